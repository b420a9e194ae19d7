#pragma once
// Pull requests of one repository on the Git server: the request about the
// repository, its pull objects read into the host-neutral record, failed
// answers read into sentences, and the host operations the pull-request
// routes call (default branch, a branch, the open and the closed pull
// request of a branch, a comparison, opening one, reading one, recognising
// its address).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/forgejo/forgejo.hpp"
#include "repo/hosting/pull.hpp"

namespace rez::pulls_forgejo {

struct Repo {
  forgejo::Server server;
  std::string web;                         // the origin pull requests are shown under
  std::optional<std::string> second_web;   // another origin of the same server
  std::string owner;
  std::string name;
};

inline constexpr std::string_view kHostName = "forgejo";
std::string full_name(const Repo& r);

struct Answer {
  std::uint16_t status = 0;
  json::Value body;
};
// `suffix` follows "/repos/<owner>/<name>" (owner and name encoded).
Result<Answer, hosting::Fault> repo_request(const Repo& r, std::string_view method, std::string_view suffix,
                                            const json::Value* body = nullptr);
hosting::Pull pull_from_json(const Repo& r, const json::Value& pull);
hosting::Fault status_error(const Repo& r, std::uint16_t status, const json::Value& body, std::string_view label);

Result<std::string, hosting::Fault> default_branch(const Repo& r);
struct Branch {
  std::string sha;
  bool is_protected = false;
};
Result<std::optional<Branch>, hosting::Fault> read_branch(const Repo& r, std::string_view branch);
Result<std::optional<hosting::Pull>, hosting::Fault> find_open_pull(const Repo& r, std::string_view head,
                                                                    std::string_view base);
// A pull request from head into base closed without a merge while head was
// at `head_sha`; pages 1 and 2 only.
Result<std::optional<hosting::Pull>, hosting::Fault> find_closed_pull(const Repo& r, std::string_view head,
                                                                      std::string_view base, std::string_view head_sha);
// How many commits `to` has that `from` lacks; none when unknown.
Result<std::optional<std::uint64_t>, hosting::Fault> count_commits(const Repo& r, std::string_view from,
                                                                   std::string_view to);
Result<hosting::Pull, hosting::Fault> open_pull(const Repo& r, std::string_view head, std::string_view base,
                                                std::string_view title, std::string_view body);
Result<std::optional<hosting::Pull>, hosting::Fault> get_pull(const Repo& r, std::uint64_t number);

struct PullAddress {
  std::string owner;
  std::string name;
  std::uint64_t number = 0;
};
std::optional<PullAddress> parse_pull_url(const Repo& r, std::string_view address);

}  // namespace rez::pulls_forgejo
