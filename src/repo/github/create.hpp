#pragma once
// A new repository under the signed-in GitHub account (the first publish of
// a project, the repositories API's creation). Blocks.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/github/client.hpp"

namespace rez::github {

// owner.login, name, html_url, clone_url of a repository object ("" when
// missing).
struct CreatedRepo {
  std::string owner;
  std::string name;
  std::string html_url;
  std::string clone_url;
};
CreatedRepo created_repo_summary(const json::Value& repo);

struct Created {
  CreatedRepo repo;
  json::Value raw;  // GitHub's repository object
};
// The name was already the account's own repository.
struct AlreadyYours {
  CreatedRepo repo;
};
// GitHub says the name exists, but not as the account's own.
struct Taken {};
using CreateOutcome = std::variant<Created, AlreadyYours, Taken>;

// No auto-init: the repository starts empty. Under the organisation `org`
// when one is given that is not the account's own login. The error is the
// person's sentence.
Result<CreateOutcome> create_repo(const Token& token, std::string_view name, bool is_private,
                                  const std::optional<std::string>& description,
                                  const std::optional<std::string>& org = std::nullopt);

}  // namespace rez::github
