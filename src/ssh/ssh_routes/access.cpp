/*
 * Decides who is behind an SSH request and gives failures one JSON form. caller_of reduces the
 * gate's seat to a Caller, caller_agent combines it with the agent header into an Acting, and
 * require_owner refuses when that is an agent. On the failure side, from_manager turns a manager
 * error into an ApiError with details, and error_body writes it as the response. The remaining
 * helpers read bodies, flags and secret kinds, and fetch the shared manager.
 */
#include "ssh/ssh_routes/access.hpp"

#include <variant>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "control/actor/actor.hpp"
#include "control/gate/gate.hpp"
#include "control/router/router.hpp"

namespace rez::ssh_routes {

namespace {

// {host, port, algorithm, fingerprint, state} of a key a session met.
json::Value host_key_details(const ssh::HostKeySeen& k, const char* state) {
  // Members are written in the order they are pushed, and access_test.cpp compares the exact text.
  json::Object o;
  o.push_back("host", json::Value(k.host));
  o.push_back("port", json::Value(static_cast<std::uint64_t>(k.port)));
  o.push_back("algorithm", json::Value(k.algorithm));
  o.push_back("fingerprint", json::Value(k.fingerprint));
  o.push_back("state", json::Value(state));
  return json::Value(std::move(o));
}

}  // namespace

ApiError from_manager(const ssh_manager::ManagerError& e) {
  ApiError out{static_cast<std::uint16_t>(e.status), e.code, e.message, {}};
  // Set before the cause is looked at, so "needed" is reported even when there is no cause, and
  // stands ahead of "hop".
  if (e.needed) out.details.set("needed", json::Value(*e.needed));
  if (!e.cause) return out;
  // What the person needs to decide: the hop where the attempt stopped and
  // the key it met there.
  using K = ssh::SshError::Kind;
  const ssh::SshError& c = *e.cause;
  if (c.kind == K::HostKeyUnknown) {
    out.details.set("hop", json::Value(c.label));
    out.details.set("hostKey", host_key_details(c.key, "unknown"));
    out.details.set("otherAlgorithms", json::Value(json::Array{}));
    out.details.set("question", json::Value("Trust the SSH host key of " + c.label + "? It shows " + c.key.fingerprint +
                                            ". Compare it with the one your provider or the server's own `ssh-keygen "
                                            "-lf /etc/ssh/ssh_host_*_key.pub` prints; trust it only when they are "
                                            "the same."));
  } else if (c.kind == K::HostKeyChanged) {
    // A changed key gets no question to answer. It names the known hosts file and the line of the
    // clashing entry instead.
    out.details.set("hop", json::Value(c.label));
    out.details.set("hostKey", host_key_details(c.key, "changed"));
    out.details.set("knownHostsFile", json::Value(c.file.string()));
    out.details.set("line", json::Value(static_cast<std::uint64_t>(c.line)));
  } else if (c.kind == K::NeedsSecret) {
    out.details.set("hop", json::Value(c.label));
  }
  return out;
}

// Going through the JSON writer escapes quotes and control characters, so a caller's text cannot
// break up the message it is quoted in.
std::string in_quotes(std::string_view s) { return json::write(json::Value(std::string(s))); }

// An owner's seat without the terminal credential leaves every field unset, which caller_agent
// reads as the owner. A new seat type would fall into the last branch and be refused with 403
// until it gets a branch of its own.
Caller caller_of(const router::Call& call) {
  Caller c;
  if (!call.seat) return c;
  std::visit(
      [&](const auto& seat) {
        using S = std::decay_t<decltype(seat)>;
        if constexpr (std::is_same_v<S, gate::Owner>) c.terminal = seat.terminal;
        else if constexpr (std::is_same_v<S, gate::Agent>) c.agent = seat.agent;
        else c.other = true;
      },
      *call.seat);
  return c;
}

namespace {
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  // Needed before substr, which throws when it starts at npos.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  // Both positions are inclusive, hence the + 1: in "  ab " b is 2 and e is 3, so two characters
  // are kept.
  return std::string(s.substr(b, e - b + 1));
}
bool visible_ascii(std::string_view s) {
  // A tab passes so that trim can strip it later; 0x7F and everything above it fail.
  for (unsigned char ch : s)
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return false;
  return true;
}
}  // namespace

// The order of the checks is the rule: another account is refused, then a grant's name wins, then
// the terminal credential, and only a plain owner's header is read.
Result<Acting, ApiError> caller_agent(const Caller& caller, std::optional<std::string_view> header) {
  if (caller.other)
    return std::unexpected(ApiError{403, "owner_only",
                                    "SSH connections are this computer's owner's: a remote seat or another account "
                                    "does not see or change them",
                                    {}});
  // A grant "builder" that sends the header "other" still acts as "builder".
  if (caller.agent) return Acting{caller.agent};
  // The terminal credential is held by every child the service starts: the
  // owner's data stays out of its reach, whatever header it sends.
  if (caller.terminal) return Acting{std::string()};
  // A header with a byte outside visible ASCII counts as absent, not as an error.
  if (!header || !visible_ascii(*header)) return Acting{};
  const std::string name = trim(*header);
  if (name.empty()) return Acting{};
  // Trimming came first, so "  reviewer" is accepted, while "Reviewer" is refused for its capital.
  if (actor::usable_agent_name(name)) return Acting{name};
  return std::unexpected(ApiError{400, "bad_request",
                                  "X-REZ-Agent " + in_quotes(name) +
                                      " is not an agent's name (1 to 32 characters: a lowercase letter first, then "
                                      "lowercase letters, digits, '_' or '-')",
                                  {}});
}

Result<void, ApiError> require_owner(const Caller& caller, std::optional<std::string_view> header) {
  auto acting = caller_agent(caller, header);
  if (!acting) return std::unexpected(std::move(acting.error()));
  // The terminal credential's empty name still counts as an agent, and so does an owner who sends
  // a usable agent header.
  if (acting->is_agent())
    return std::unexpected(
        ApiError{403, "owner_only", "this changes or reads a connection's details: it is the owner's, not an agent's", {}});
  return {};
}

http::Response error_body(const ApiError& e) {
  json::Object o;
  o.push_back("error", json::Value(e.message));
  o.push_back("code", json::Value(e.code));
  // set replaces a member already there, so a detail named "code" takes over the general code in
  // its place.
  for (const auto& [k, v] : e.details) o.set(k, v);
  // A status that does not have three digits, such as 0 or 1000, goes out as 500.
  const std::uint16_t status = e.status >= 100 && e.status <= 999 ? e.status : 500;
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

Result<json::Object, ApiError> json_body(std::string_view body) {
  // A blank body counts as {}, so routes with only optional members need no body.
  if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return json::Object{};
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(ApiError{400, "bad_request", "the body: " + parsed.error().text(), {}});
  if (!parsed->is_object()) return std::unexpected(ApiError{400, "bad_request", "the body is a JSON object", {}});
  return std::move(parsed->as_object());
}

// An absent member is false. Strings match by exact case, so "Yes" is false, and a number written
// 1.0 is false because it is neither Uint nor Int.
bool flag(const json::Value* v) {
  if (!v) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->kind() == json::Kind::Uint) return v->as_uint() != 0;
  if (v->kind() == json::Kind::Int) return v->as_int() > 0;
  if (v->is_string()) return v->as_string() == "1" || v->as_string() == "yes" || v->as_string() == "true";
  return false;
}

// The match is exact: "Password" is refused with 400.
Result<ssh_store::SecretKind, ApiError> secret_kind(std::string_view kind) {
  if (kind == "password") return ssh_store::SecretKind::Password;
  if (kind == "passphrase") return ssh_store::SecretKind::Passphrase;
  return std::unexpected(ApiError{400, "bad_request", "a secret is password or passphrase, not " + in_quotes(kind), {}});
}

// A manager that cannot be had is reported as 500, the service's failure and not the caller's.
Result<std::shared_ptr<ssh_manager::Manager>, ApiError> connections_store() {
  auto m = ssh_manager::shared();
  if (!m) return std::unexpected(ApiError{500, "internal", "the connections store: " + m.error().message, {}});
  return std::move(*m);
}

}  // namespace rez::ssh_routes
