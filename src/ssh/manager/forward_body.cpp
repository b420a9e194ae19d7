// A forward from the person's request body: its kind, ports and hosts read
// leniently, then the checks every stored forward passes.
#include "base/json/value.hpp"
#include "base/text/text.hpp"
#include "ssh/manager/manager.hpp"
#include "ssh/store/checks.hpp"

namespace rez::ssh_manager {

namespace {

// A JSON number or a text of decimal digits (a leading "+" allowed); none
// for anything else, a fraction, a negative or more than 64 bits.
std::optional<std::uint64_t> port_number(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::Uint) return v->as_uint();
  if (v->kind() == json::Kind::Int) {
    if (v->as_int() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->as_int());
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view t = v->as_string();
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string text_or(const json::Value* v, std::string fallback) { return v && v->is_string() ? v->as_string() : fallback; }

}  // namespace

Result<ssh_store::ForwardSpec, ManagerError> forward_from_body(const json::Object& body) {
  auto bad = [](std::string s) { return std::unexpected(ManagerError{400, "bad_request", std::move(s), {}}); };
  ssh_store::ForwardSpec f;
  if (const json::Value* k = body.find("kind"); k && k->is_string()) {
    if (k->as_string() == "remote") f.kind = ssh_store::ForwardKind::Remote;
    else if (k->as_string() != "local") return bad("kind is local or remote, not " + k->as_string());
  }
  const auto target = port_number(body.find("targetPort"));
  if (!target) return bad("targetPort is the port to reach");
  const auto listen = port_number(body.find("listenPort")).value_or(0);
  if (*target < 1 || *target > 65535 || listen > 65535)
    return bad("a port is 1 to 65535 (listenPort 0 asks for a free one)");
  f.id = ssh_store::new_forward_id();
  f.target_port = static_cast<std::uint16_t>(*target);
  f.listen_port = static_cast<std::uint16_t>(listen);
  f.listen_host = text_or(body.find("listenHost"), "127.0.0.1");
  f.target_host = text_or(body.find("targetHost"), "127.0.0.1");
  const json::Value* a = body.find("auto");
  f.auto_start = a && a->is_bool() ? a->as_bool() : true;
  f.note = text_or(body.find("note"), "");
  f.note = std::string(text::truncate_chars(f.note, 200));
  // The checks of a stored forward: no host can read as an option.
  if (auto h = ssh_store::token_rule("host", f.target_host); !h) return bad("forward target: " + h.error().message);
  if (auto h = ssh_store::token_rule("host", f.listen_host); !h)
    return bad("forward listen address: " + h.error().message);
  return f;
}

}  // namespace rez::ssh_manager
