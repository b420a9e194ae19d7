/*
 * Creates a GitHub repository and sorts the answer into an outcome. create_repo first asks which
 * login the token belongs to, because that login decides both the endpoint and the owner a name
 * clash is compared with. A 201 becomes Created. A 422 that speaks of an existing name leads to a
 * second lookup, which separates AlreadyYours from Taken, and other statuses become an error with
 * the API's text.
 */
#include "repo/github/create.hpp"

#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "repo/hosting/pull.hpp"

namespace rez::github {

namespace {

using hosting::text_of;

// Looks at the messages inside the errors array, since a 422 can also report other validation
// failures. Without that array the answer is false, and create_repo returns the API's error text.
bool says_already_exists(const json::Value& body) {
  const auto* errors = body.find("errors");
  if (!errors || !errors->is_array()) return false;
  for (const auto& e : errors->as_array())
    if (text_of(e, "message").find("already exists") != std::string::npos) return true;
  return false;
}

}  // namespace

CreatedRepo created_repo_summary(const json::Value& repo) {
  const auto* owner = repo.find("owner");
  return CreatedRepo{owner ? text_of(*owner, "login") : std::string(), text_of(repo, "name"),
                     text_of(repo, "html_url"), text_of(repo, "clone_url")};
}

Result<CreateOutcome> create_repo(const Token& token, std::string_view name, bool is_private,
                                  const std::optional<std::string>& description,
                                  const std::optional<std::string>& org) {
  auto me = get_json("/user", token);
  if (!me) return std::unexpected(me.error());
  if (me->status != 200) return fail(api_error_text(*me));
  const auto login = text_of(me->body, "login");
  if (login.empty()) return fail("GitHub did not return a login for this token");
  json::Object body;
  body.push_back("name", std::string(name));
  body.push_back("private", is_private);
  body.push_back("auto_init", false);
  if (description && !text::trim(*description).empty()) body.push_back("description", std::string(text::trim(*description)));
  // An org equal to the login counts as a personal repository: login "ann" with org "ann" posts to
  // /user/repos, not /orgs/ann/repos.
  const bool for_org = org && !org->empty() && *org != login;
  const std::string owner = for_org ? *org : login;
  auto made = send_json("POST", for_org ? "/orgs/" + text::percent_encode(*org) + "/repos" : std::string("/user/repos"),
                        token, json::Value(std::move(body)));
  if (!made) return std::unexpected(made.error());
  if (made->status == 201) return Created{created_repo_summary(made->body), made->body};
  if (made->status == 422 && says_already_exists(made->body)) {
    auto existing = get_json("/repos/" + owner + "/" + std::string(name), token);
    if (!existing) return std::unexpected(existing.error());
    if (existing->status != 200) return fail(api_error_text(*existing));
    auto summary = created_repo_summary(existing->body);
    // For an organisation the owner compared is the organisation, so its existing repository is
    // AlreadyYours too.
    if (summary.owner == owner) return AlreadyYours{std::move(summary)};
    return Taken{};
  }
  return fail(api_error_text(*made));
}

}  // namespace rez::github
