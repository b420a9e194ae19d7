// ANY /api/builder/admin/*rest: a super-admin's request to the hosted
// builder's admin API, checked here before anything leaves the machine (the
// gate has already refused every other role), sent with the signed-in
// account's own token, the builder's envelope unwrapped and its status and
// error passed back as they came.
#include "repo/builder_admin/forward.hpp"

#include <optional>
#include <string>
#include <variant>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "control/auth/auth.hpp"
#include "control/errors/errors.hpp"
#include "control/gate/gate.hpp"
#include "repo/builder/builder.hpp"
#include "repo/builder_admin/admin.hpp"

namespace rez::builder_admin {

namespace {

constexpr std::size_t kBodyLimit = 1048576;

http::Response forward_refusal(std::uint16_t status, std::string sentence) {
  return api::error_reply(status, std::move(sentence));
}

}  // namespace

http::Response forward(api::Context& cx) {
  const http::Request& req = cx.request();
  const std::string rest(cx.param("rest").value_or(""));
  const std::string& method = req.method;
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
    return forward_refusal(405, "only GET, POST, PUT, PATCH and DELETE are forwarded");
  auto path = admin_path(rest);
  if (!path) return forward_refusal(400, path.error().message);
  if (names_protected_namespace(method, rest))
    return forward_refusal(403, "The '" + std::string(kProtectedNamespace) +
                            "' namespace holds our own repositories and is never deleted from here.");
  auto query = admin_query(req.query.empty() ? std::nullopt : std::optional<std::string_view>(req.query));
  if (!query) return forward_refusal(400, query.error().message);
  if (req.body.size() > kBodyLimit) return forward_refusal(413, "the request body is over 1 MiB");
  std::optional<json::Value> body;
  if (!req.body.empty()) {
    auto parsed = json::parse(req.body);
    if (!parsed) return forward_refusal(400, "the request body is not JSON");
    body = std::move(*parsed);
  }
  // A caller who came with a sign-in token of their own is sent as that
  // account; the owner on this machine as the account signed in here.
  const auto& seat = cx.call().seat;
  const std::optional<std::string_view> own =
      seat && std::holds_alternative<gate::SignedIn>(*seat) ? auth::bearer_token(req.headers) : std::nullopt;
  const std::string target = *path + *query;
  auto answer = own ? builder::request_as(*own, method, target, body) : builder::request(method, target, body);
  if (!answer) {
    const std::string& why = answer.error().message;
    if (why == builder::kSignedOut) return forward_refusal(401, "Sign in to reach the builder.");
    return forward_refusal(502, why);
  }
  const auto status =
      answer->status >= 100 && answer->status <= 999 ? static_cast<std::uint16_t>(answer->status) : std::uint16_t{502};
  return http::Response::json_text(status, json::write(answer->body));
}

}  // namespace rez::builder_admin
