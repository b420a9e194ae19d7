// rezdev grants tables|kinds|approval: what the built-in route tables hold,
// the action kinds of one request, and an approval token made under a
// given key.
#include <cstdio>

#include "governance/agent_grants/policy.hpp"
#include "governance/grant_approval/grant_approval.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

int print_grant_tables(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

// A missing member and one that is not a string both give the fallback, so a wrong type is never
// reported. The callers make sure first that v is an object.
std::string text_grant_tables(const json::Value& v, std::string_view key, std::string fallback = {}) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : fallback;
}

int run_tables(const rezdev::Args& a) {
  if (!a.empty()) return rezdev::fail("usage: rezdev grants tables");
  return print_grant_tables(rez::agent_grants::tables_summary());
}

// stdin {"method", "pattern", "query", "body"}: body is the JSON value sent,
// or a text of bytes that are not JSON under "bodyText".
int run_kinds(const rezdev::Args& a) {
  auto in = json::parse(rezdev::read_stdin());
  if (!a.empty() || !in || !in->is_object())
    return rezdev::fail("usage: rezdev grants kinds < {\"method\",\"pattern\",\"query\",\"body\"}");
  namespace ra = rez::route_actions;
  // Only an absent or non-string method becomes GET; a given one is passed on in the case it was
  // typed, unlike in run_approval.
  const std::string method = text_grant_tables(*in, "method", "GET");
  const std::string pattern = text_grant_tables(*in, "pattern");
  const auto rows = ra::lookup(method, pattern);
  // Declared outside the branches so that it is still alive when kinds_for_request reads body.
  std::optional<json::Value> held;
  ra::BodyState body;
  // "body" wins when both members are there, and with neither, body stays as constructed. A body
  // of "x" is written back as JSON, quotes included, while a bodyText of "x" hands over the bare
  // x.
  if (const json::Value* b = in->find("body"))
    body = ra::body_state(json::write(*b), held);
  else if (const json::Value* t = in->find("bodyText"); t && t->is_string())
    body = ra::body_state(t->as_string(), held);
  const auto k = ra::kinds_for_request(rows, method, text_grant_tables(*in, "query"), body);
  json::Array kinds;
  for (const auto& kind : k.kinds) kinds.push_back(kind);
  json::Object out;
  out.push_back("kinds", json::Value(std::move(kinds)));
  out.push_back("readsOnly", k.reads_only);
  // Tells an empty kinds list where no row matched from one whose rows gave no kinds.
  out.push_back("rows", static_cast<std::uint64_t>(rows.size()));
  return print_grant_tables(json::Value(std::move(out)));
}

// Turns each pair of digits into one byte: "4a" gives 4 * 16 + 10 = 74. Odd lengths and capital
// digits are refused. Bytes are appended to out, so it must come in empty, and after a refusal it
// may hold the pairs already read.
bool hex_key_grant_tables(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// stdin {"key" (lowercase hex), "grant", "method", "target", "digest",
// "exp", "nonce"}: the token a control plane holding that key would make.
int run_approval(const rezdev::Args& a) {
  auto in = json::parse(rezdev::read_stdin());
  std::uint64_t exp = 0;
  // Null for input that does not parse, is no object or has no "exp", so the one test of e below
  // also makes *in valid to use.
  const json::Value* e = in && in->is_object() ? in->find("exp") : nullptr;
  std::string key;
  if (!a.empty() || !e || !e->get_u64(exp) || !hex_key_grant_tables(text_grant_tables(*in, "key"), key))
    return rezdev::fail(
        "usage: rezdev grants approval < {\"key\" (hex),\"grant\",\"method\",\"target\",\"digest\",\"exp\",\"nonce\"}");
  std::string method = text_grant_tables(*in, "method");
  // The signature covers the method's text, so "get" and "GET" must become the same bytes before
  // signing.
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string nonce = text_grant_tables(*in, "nonce");
  const std::string sig = rez::grant_approval::signature_with_key(
      key, text_grant_tables(*in, "grant"), method, text_grant_tables(*in, "target"), text_grant_tables(*in, "digest"),
      exp, nonce);
  json::Object out;
  // The token carries the same exp and nonce that were signed above; changing either on one side
  // only would part the token from its signature.
  out.push_back("token", rez::grant_approval::token_text(static_cast<std::int64_t>(exp), nonce, sig));
  out.push_back("signature", sig);
  return print_grant_tables(json::Value(std::move(out)));
}

// Built at program start, these objects tie each command's name and usage text to its handler; no
// other code here calls the handlers.
rezdev::Family tables_family("grants tables", "(the route tables' counts)", &run_tables);
rezdev::Family kinds_family("grants kinds", "< {\"method\",\"pattern\",\"query\",\"body\"}", &run_kinds);
rezdev::Family approval_family("grants approval", "< {\"key\",\"grant\",\"method\",\"target\",\"digest\",\"exp\",\"nonce\"}",
                               &run_approval);

}  // namespace
