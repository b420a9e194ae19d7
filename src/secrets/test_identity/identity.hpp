#pragma once
// The test identities at the hosted identity service: an owner, a staff
// account, a customer and a test business the owner owns, made through the
// service's ordinary password sign-up and kept as the test accounts
// mossgate/<kind>. Every call blocks.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::daemon {
class HttpClient;
}

namespace rez::test_identity {

// REZ_IDENTITY_URL trimmed and without trailing '/', else the built-in
// address.
std::string identity_base_url();

// One POST's answer: its status, the set-auth-token header when it is all
// visible ASCII or tabs, and the body as JSON (null when it is not).
struct IdentityAnswer {
  long status = 0;
  json::Value body;
  std::optional<std::string> session;
};
// The base address followed by the path; "the identity service is
// unreachable: <error>" when nothing came back.
Result<IdentityAnswer> post(const daemon::HttpClient& client, const std::string& path,
                            const std::optional<std::string>& session, const json::Value& body);
// "<code>: <message>", either alone, or "no reason given"; the message cut
// to 160 characters.
std::string answer_reason(const json::Value& body);
// The session of a password sign-in, or "signing in as <email> was refused
// (<status>): <reason>".
Result<std::string> sign_in_with_email(const daemon::HttpClient& client, const std::string& email,
                                       const std::string& password);
// A header value of tabs and visible ASCII only.
bool header_is_visible(std::string_view v);
// 2n lower-case hex digits of n random bytes.
std::string random_hex(std::size_t n);

// The wanted kinds (all when `only` is none) made when not stored:
// {created, present, notes, identity}.
Result<json::Value> ensure_identities(const std::optional<std::vector<std::string>>& only);

}  // namespace rez::test_identity
