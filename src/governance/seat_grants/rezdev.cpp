// rezdev who [same] and rezdev grants ttl|verdict|scope: caller identity,
// the seat-grant lifetime, standing-order verdicts and the projects a
// request names.
#include <cstdio>

#include "governance/agent_grants/policy.hpp"
#include "governance/seat_grants/caller.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "governance/agent_grants/store.hpp"
#include "governance/grants/grants.hpp"
#include "rezdev/rezdev.hpp"
#include "terminals/terminal_control/holder.hpp"

namespace {

namespace json = rez::json;
namespace sg = rez::seat_grants;
namespace so = rez::standing_order;

// Prints the result as one line of JSON and returns the zero that the commands pass on as their
// success code.
int print_seat_grants(json::Value v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

// A member of another type counts as absent, so a number given as a seat reads as no seat at all.
std::optional<std::string> text_seat_grants(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? std::optional<std::string>(m->as_string()) : std::nullopt;
}

// Yields empty headers when the member is missing or not an object; a header whose value is not a
// string is skipped without an error.
rez::http::Headers headers_of(const json::Value& v) {
  rez::http::Headers h;
  if (const json::Value* o = v.find("headers"); o && o->is_object())
    for (const auto& [k, val] : o->as_object())
      if (val.is_string()) h.add(k, val.as_string());
  return h;
}

// The values are positional and must follow the order in which Who declares its members. All four
// have the same type, so a swapped pair would still compile.
sg::Who who_of(const json::Value& v) {
  return sg::Who{text_seat_grants(v, "seat"), text_seat_grants(v, "session"), text_seat_grants(v, "tab"), text_seat_grants(v, "terminal")};
}

// stdin {"headers": {...}, "grant": {"id", "agent", "seat"} or null, "body": any}
int run_who(const rezdev::Args& a) {
  if (!a.empty()) return rezdev::fail("usage: rezdev who < {\"headers\",\"grant\",\"body\"} | rezdev who same < [A,B]");
  auto in = json::parse(rezdev::read_stdin());
  if (!in || !in->is_object()) return rezdev::fail("stdin is not a JSON object");
  const auto headers = headers_of(*in);
  std::optional<std::string> grant_name;
  std::optional<rez::terminal_control::GrantCaller> grant;
  // A null or absent grant leaves both the name and the holder's grant unset, which is the case of
  // a request outside a grant.
  if (const json::Value* g = in->find("grant"); g && g->is_object()) {
    const std::string agent = text_seat_grants(*g, "agent").value_or("");
    // The seat's name wins over the agent's: agent "lead1" with seat "w2" speaks as "w2". With
    // neither, the name is an empty string but still set, so the request still counts as under a
    // grant.
    grant_name = text_seat_grants(*g, "seat").value_or(agent);
    grant = rez::terminal_control::GrantCaller{text_seat_grants(*g, "id").value_or("grant"), agent};
  }
  const json::Value* body = in->find("body");
  // The grant's name is handed over explicitly because it comes from stdin here, not from a
  // request being served.
  const sg::Who who = sg::caller_from_headers(headers, grant_name);
  json::Object out;
  out.push_back("who", json::to_value(who));
  // A missing body is passed as a null value. The hook identity ignores the grant and is worked
  // out from the headers and body alone.
  out.push_back("hook", json::to_value(sg::hook_caller(headers, body ? *body : json::Value())));
  out.push_back("label", sg::caller_label(who));
  out.push_back("holder", rez::terminal_control::holder_text(rez::terminal_control::terminal_holder(grant, headers)));
  return print_seat_grants(json::Value(std::move(out)));
}

// The checks run left to right, so the parse result is tested before it is used and the length is
// known to be two before either element is read.
int run_who_same(const rezdev::Args& a) {
  auto in = json::parse(rezdev::read_stdin());
  if (!a.empty() || !in || !in->is_array() || in->as_array().size() != 2)
    return rezdev::fail("usage: rezdev who same < [A, B]");
  const auto x = who_of(in->as_array()[0]), y = who_of(in->as_array()[1]);
  return print_seat_grants(json::Value(json::Object{{"same", sg::same_caller(x, y)}, {"sameSession", sg::same_session(x, y)}}));
}

// This is the lifetime a mint starts from; a parent grant that ends sooner shortens it further.
int run_ttl(const rezdev::Args& a) {
  if (!a.empty()) return rezdev::fail("usage: rezdev grants ttl");
  return print_seat_grants(json::Value(json::Object{{"ttlSecs", rez::agent_grants::seat_grant_ttl_secs()}}));
}

std::string_view verdict_word(so::Verdict v) {
  switch (v) {
    case so::Verdict::Alone: return "alone";
    case so::Verdict::Ask: return "ask";
    case so::Verdict::Never: return "never";
    case so::Verdict::Unlisted: return "unlisted";
  }
  // Reached only by a value outside the enumerators above. The switch has no default, so a
  // compiler can warn when a verdict is added without a word.
  return "unlisted";
}

// ORDER: default, open, none or the lists as JSON; then the kinds.
int run_verdict(const rezdev::Args& a) {
  if (a.empty()) return rezdev::fail("usage: rezdev grants verdict ORDER KIND...");
  // Holds either an order's name or its lists. A leading brace selects the lists, and other text
  // goes to resolve as it stands.
  std::optional<so::OrderSpec> spec;
  if (a[0].starts_with("{")) {
    auto lists = json::read<so::OrderLists>(a[0]);
    if (!lists) return rezdev::fail(lists.error().text());
    spec = *lists;
  } else {
    spec = a[0];
  }
  auto order = so::resolve(spec);
  if (!order) return rezdev::fail(order.error().message);
  // An order that resolves can still be refused here, so no verdict is asked of one that did not
  // validate.
  if (auto ok = so::validate(*order); !ok) return rezdev::fail(ok.error().message);
  std::vector<std::string> kinds(a.begin() + 1, a.end());
  json::Object each;
  // Judges each kind on its own; evaluate below judges the whole list together and gives one
  // decision.
  for (const auto& k : kinds) each.set(k, std::string(verdict_word(so::verdict(*order, k))));
  const auto e = so::evaluate(*order, kinds, false);
  json::Object out;
  out.push_back("kinds", json::Value(std::move(each)));
  out.push_back("decision", std::string(verdict_word(e.verdict)));
  // An empty kind means that the decision names none, and is written as null.
  out.push_back("kind", e.kind.empty() ? json::Value(nullptr) : json::Value(e.kind));
  return print_seat_grants(json::Value(std::move(out)));
}

// stdin {"method", "pattern", "path", "query", "body"}: the project ids the
// request names, path first, then query, then body.
int run_scope(const rezdev::Args& a) {
  auto in = json::parse(rezdev::read_stdin());
  if (!a.empty() || !in || !in->is_object())
    return rezdev::fail("usage: rezdev grants scope < {\"method\",\"pattern\",\"path\",\"query\",\"body\"}");
  const std::string method = text_seat_grants(*in, "method").value_or("GET");
  const std::string pattern = text_seat_grants(*in, "pattern").value_or("");
  // Without a concrete path the pattern stands in for it, so a route with no variable parts needs
  // only its pattern.
  const std::string path = text_seat_grants(*in, "path").value_or(pattern);
  const std::string query = text_seat_grants(*in, "query").value_or("");
  namespace ag = rez::agent_grants;
  // Ids are appended as found and duplicates stay: one named in both path and query is printed
  // twice.
  json::Array ids;
  for (auto& p : ag::path_projects(pattern, path)) ids.push_back(std::move(p));
  for (auto& p : ag::query_projects(query)) ids.push_back(std::move(p));
  // The body is read by a key built from the method and the pattern, not from the concrete path,
  // so both must match the route being tried.
  if (const json::Value* body = in->find("body"))
    for (auto& p : ag::body_projects(ag::route_key(method, pattern), *body)) ids.push_back(std::move(p));
  return print_seat_grants(json::Value(std::move(ids)));
}

// These objects are built during static initialisation; each ties a command's words to its usage
// text and its handler.
rezdev::Family who_family("who", "< {\"headers\",\"grant\",\"body\"}", &run_who);
rezdev::Family who_same_family("who same", "< [A, B]", &run_who_same);
rezdev::Family ttl_family("grants ttl", "(the seat-grant lifetime)", &run_ttl);
rezdev::Family verdict_family("grants verdict", "ORDER KIND...", &run_verdict);
rezdev::Family scope_family("grants scope", "< {\"method\",\"pattern\",\"path\",\"query\",\"body\"}", &run_scope);

}  // namespace
