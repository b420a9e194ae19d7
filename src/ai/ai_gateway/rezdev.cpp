// rezdev gateway ...: the local AI gateway's core on its own.
//   gateway route PATH                           -> {"preset","path"} or null
//   gateway mint --subject S --kind K --provider P [--lifetime N]
//                                                -> {"token", "record"}
//   gateway seat-env AGENT [--keys openai=set,...] -> {"env", "notes"}, as if
//                                                   the gateway listened on its port
//   gateway meter CONTENT-TYPE                   -> the usage of the answer on stdin
//   gateway model PATH                           -> the model of a call whose body is on stdin, or null
//   gateway token                                -> the token of {headers, query} on stdin, or null
#include <cstdio>
#include <map>
#include <string>

#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_gateway/meter.hpp"
#include "ai/ai_gateway/proxy.hpp"
#include "ai/ai_gateway/tokens.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace gw = rez::ai_gateway;
namespace json = rez::json;

// Prints one value on one line and returns 0, which run_gateway passes on, so a null answer still
// counts as success. Refusals go through rezdev::fail instead.
int print_gateway(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

// --name value pairs after the first `skip` words.
std::optional<std::map<std::string, std::string>> gateway_options(const rezdev::Args& a, std::size_t skip) {
  std::map<std::string, std::string> out;
  // Words are taken two at a time, so a value may itself begin with "--": `--kind --provider` sets
  // kind to "--provider". A name without a value, or a word that is not a name, gives nullopt. A
  // repeated name keeps its last value, and names no command asks for are kept but not reported.
  for (std::size_t i = skip; i < a.size(); i += 2) {
    if (!a[i].starts_with("--") || i + 1 >= a.size()) return std::nullopt;
    out[a[i].substr(2)] = a[i + 1];
  }
  return out;
}

// Blocks until stdin ends, so the commands that use it need piped input or an end-of-file typed by
// hand. Empty input gives an empty string.
std::string gateway_stdin() {
  std::string in;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) in.append(buf, n);
  return in;
}

// An absent value becomes JSON null, so the meter answer keeps the same set of keys whatever the
// provider reported.
json::Value gateway_opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Each branch checks its own word count before it touches the arguments, so a known command with
// the wrong number of words falls through to the usage text at the end.
int run_gateway(const rezdev::Args& a) {
  const char* usage =
      "usage: rezdev gateway route PATH | mint --subject S --kind K --provider P [--lifetime N] | seat-env AGENT "
      "[--keys openai=set,...] | meter CONTENT-TYPE | model PATH | token";
  const std::string what = a.empty() ? "" : a[0];
  if (what == "route" && a.size() == 2) {
    auto r = gw::route_request_path(a[1]);
    if (!r) return print_gateway(json::Value(nullptr));
    return print_gateway(json::Value(
        json::Object{{"preset", json::Value(std::string(r->first->id))}, {"path", json::Value(r->second)}}));
  }
  if (what == "mint") {
    auto o = gateway_options(a, 1);
    // The three names are checked before operator[] reads them below, since on a map that operator
    // would add an empty string for a missing name instead of failing.
    if (!o || !o->contains("subject") || !o->contains("kind") || !o->contains("provider")) return rezdev::fail(usage);
    gw::tokens::IssueSpec spec;
    spec.subject = (*o)["subject"];
    spec.kind = (*o)["kind"];
    spec.provider = (*o)["provider"];
    // The default is 604800 seconds, seven days. A given --lifetime replaces it, but make_record
    // raises anything under 60, so `--lifetime 5` yields a token that lives 60 seconds.
    spec.lifetime = gw::tokens::kSeatLifetime;
    if (auto it = o->find("lifetime"); it != o->end()) {
      try {
        spec.lifetime = std::stoll(it->second);
      } catch (const std::exception&) {
        return rezdev::fail("--lifetime is a number of seconds");
      }
    }
    // This is a real token: mint saves its record in the user's token file, so it stays valid
    // after the command ends. The text has to be taken from this output, because the file keeps
    // only its digest.
    auto [token, record] = gw::tokens::mint(spec);
    return print_gateway(json::Value(json::Object{{"token", json::Value(token)}, {"record", json::to_value(record)}}));
  }
  if (what == "seat-env" && a.size() >= 2) {
    auto o = gateway_options(a, 2);
    if (!o) return rezdev::fail(usage);
    std::map<std::string, std::string, std::less<>> keys;
    if (auto it = o->find("keys"); it != o->end()) {
      std::string_view list = it->second;
      // For "openai=set,x=missing" the first turn stores openai and leaves "x=missing"; the second
      // finds no comma, takes the rest and empties the list, which ends the loop. A trailing comma
      // is accepted, while an empty item before another one has no '=' and gives the usage text.
      while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) return rezdev::fail(usage);
        keys[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    }
    // Without --keys the gateway's own view of the keys stays in place. With it, a provider not
    // listed counts as "missing". The lambda holds its own copy of the map, so it does not depend
    // on this block's locals.
    if (o->contains("keys"))
      gw::set_key_states([keys](std::string_view p) {
        auto it = keys.find(p);
        return it == keys.end() ? std::string("missing") : it->second;
      });
    gw::set_listening_address("127.0.0.1:" + std::to_string(gw::port()));
    auto env = gw::seat_env(a[1], std::nullopt, {});
    json::Object pairs;
    for (auto& [k, v] : env.env) pairs.push_back(k, v);
    json::Array notes;
    for (auto& n : env.notes) notes.push_back(json::Value(n));
    return print_gateway(
        json::Value(json::Object{{"env", json::Value(std::move(pairs))}, {"notes", json::Value(std::move(notes))}}));
  }
  if (what == "meter" && a.size() == 2) {
    gw::UsageMeter meter(a[1]);
    // The whole answer goes in as a single piece, where the proxy feeds a meter chunk by chunk.
    // The totals are read only after finish.
    meter.feed(gateway_stdin());
    const auto& t = meter.finish();
    json::Object o;
    o.push_back("stream", meter.sse());
    o.push_back("bytes", json::Value(static_cast<unsigned long long>(meter.bytes())));
    o.push_back("model", gateway_opt(t.model));
    o.push_back("input", json::Value(static_cast<unsigned long long>(t.input)));
    o.push_back("output", json::Value(static_cast<unsigned long long>(t.output)));
    o.push_back("cacheRead", json::Value(static_cast<unsigned long long>(t.cache_read)));
    o.push_back("cacheWrite", json::Value(static_cast<unsigned long long>(t.cache_write)));
    // An unknown cost is null, which keeps it apart from a cost of 0.
    o.push_back("costUsd", t.cost_usd ? json::Value(*t.cost_usd) : json::Value(nullptr));
    return print_gateway(json::Value(std::move(o)));
  }
  if (what == "model" && a.size() == 2) return print_gateway(gateway_opt(gw::proxy::request_model(a[1], gateway_stdin())));
  if (what == "token" && a.size() == 1) {
    auto in = json::parse(gateway_stdin());
    if (!in || !in->is_object()) return rezdev::fail("gateway token reads {\"headers\": {name: value}, \"query\": text}");
    gw::proxy::HeaderItems headers;
    // A missing or non-object "headers" counts as no headers, and a header whose value is not a
    // string is skipped; neither is an error. Only input that is not a JSON object is refused.
    if (const json::Value* h = in->find("headers"); h && h->get_object())
      for (const auto& [k, v] : *h->get_object())
        if (v.get_string()) headers.emplace_back(k, *v.get_string());
    const json::Value* q = in->find("query");
    const std::string query = q && q->get_string() ? *q->get_string() : std::string();
    return print_gateway(gateway_opt(gw::proxy::request_key(headers, query)));
  }
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family gateway_family("gateway",
                                     "route PATH|mint --subject S --kind K --provider P|seat-env AGENT|meter CONTENT-TYPE|"
                                     "model PATH|token",
                                     &run_gateway);
