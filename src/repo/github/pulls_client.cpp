/*
 * Sends authenticated requests about one GitHub repository and turns the outcomes into
 * host-neutral records and faults. `request` fails only when no reply came; otherwise the caller
 * judges the status itself and hands one it cannot accept, with the body, to `answer_error`. The
 * client is a plain value, and nothing is remembered between calls.
 */
#include "repo/github/pulls_client.hpp"

#include "base/text/percent.hpp"
#include "repo/github/client.hpp"

namespace rez::pulls_github {

using hosting::Fault;
using hosting::FaultKind;

Client client_new(std::string owner, std::string name, std::string token) {
  return Client{std::move(owner), std::move(name), std::move(token), github::api_base()};
}

Result<Answer, Fault> request(const Client& c, std::string_view method, std::string_view path,
                              const json::Value* body) {
  // Only owner and name are encoded here, so a caller that puts a branch name into `path` must
  // encode it first.
  std::string full = "/repos/" + text::percent_encode(c.owner) + "/" + text::percent_encode(c.name) + std::string(path);
  auto reply = github::request_at(c.base, method, full, github::Token{c.token, "secret"}, body);
  if (!reply) return std::unexpected(Fault{FaultKind::HostUnavailable, reply.error().message});
  return Answer{reply->status, std::move(reply->body)};
}

hosting::Pull parse_pull(const Client& c, const json::Value& pull) {
  auto p = hosting::pull_fields(pull);
  // Read before the address, because the fallback below is built from the number, as in
  // `/o/n/pull/7`.
  if (const auto* n = pull.find("number")) {
    std::uint64_t v = 0;
    if (n->get_u64(v)) p.number = v;
  }
  if (const auto* u = pull.find("html_url"); u && u->is_string() && !u->as_string().empty())
    p.url = u->as_string();
  else
    p.url = github::web_base() + "/" + c.owner + "/" + c.name + "/pull/" + std::to_string(p.number);
  return p;
}

Fault answer_error(const Client& c, std::uint16_t status, const json::Value& body, std::string_view context) {
  const std::string repo = c.owner + "/" + c.name;
  if (status == 401 || status == 403)
    return Fault{FaultKind::HostRefused, "GitHub refused the token for " + std::string(context) + " (" +
                                             hosting::api_message(body) + "): it needs pull requests: write on " +
                                             repo};
  if (status == 404)
    return Fault{FaultKind::HostRefused,
                 "GitHub has no repository " + repo + " that this token can see, for " + std::string(context)};
  // A 502 becomes HostUnavailable, a 422 HostRefused.
  return Fault{status >= 500 ? FaultKind::HostUnavailable : FaultKind::HostRefused,
               "GitHub answered " + std::to_string(status) + " to " + std::string(context) + ": " +
                   hosting::api_message(body)};
}

}  // namespace rez::pulls_github
