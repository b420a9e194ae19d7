// rezdev find ...: the scoped ask's fixed steps on their own.
//   find route        a question on stdin -> {"routedTo": [...]}
//   find citations    {answer, passages} on stdin -> the citations
//   find ask-context ROOT PROJECT SCOPE K
//                     a question on stdin -> {routedTo, passages, instructions}
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "planning/find/ask.hpp"
#include "planning/find/ask_context.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace find = rez::find;
namespace json = rez::json;

// Neither field has a default, so an input that lacks one is refused when it is read.
struct CitationsInput {
  std::string answer;
  std::vector<find::Citation> passages;
  static const json::Record<CitationsInput>& json_record() {
    static const auto r = json::record<CitationsInput>("CitationsInput", json::field("answer", &CitationsInput::answer),
                                                       json::field("passages", &CitationsInput::passages));
    return r;
  }
};

int print_find(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

// Each command is matched together with its exact number of arguments, so one too many or too few
// ends at the usage message. Stdin is read only once a command has matched.
int run_find_cli(const rezdev::Args& a) {
  const char* usage = "usage: rezdev find route | citations | ask-context ROOT PROJECT SCOPE K";
  const std::string what = a.empty() ? "" : a[0];
  if (what == "route" && a.size() == 1) {
    json::Array routes;
    for (auto r : find::route_question(rezdev::read_stdin())) routes.push_back(json::Value(std::string(find::route_name(r))));
    return print_find(json::Value(json::Object{{"routedTo", json::Value(std::move(routes))}}));
  }
  if (what == "citations" && a.size() == 1) {
    auto in = json::read<CitationsInput>(rezdev::read_stdin());
    if (!in) return rezdev::fail(in.error().message);
    json::Array out;
    for (const auto& c : find::parse_citations(in->answer, in->passages)) out.push_back(json::to_value(c));
    return print_find(json::Value(std::move(out)));
  }
  if (what == "ask-context" && a.size() == 5) {
    // The scope goes through the same parse_request as a find body, so both accept the same
    // scopes. Only the scope is used from the result; the question comes from stdin further down.
    json::Object body{{"q", "-"}, {"scope", a[3]}};
    auto req = find::parse_request(*json::from_value<find::FindBody>(json::Value(std::move(body))));
    if (!req) return rezdev::fail(req.error().message);
    char* end = nullptr;
    const unsigned long k = std::strtoul(a[4].c_str(), &end, 10);
    // strtoul stops at the first character it cannot use, so "12x" leaves `end` on the "x" and is
    // refused. An empty text leaves `end` on the terminator and needs its own check.
    if (a[4].empty() || *end != '\0' || k == 0) return rezdev::fail("K must be a whole number above 0");
    // A larger K is lowered to 12 without an error: 50 asks for 12 passages.
    auto cx = find::scoped_ask_context(a[1], a[2], req->scope, rezdev::read_stdin(), std::min<unsigned long>(k, 12));
    if (!cx) return rezdev::fail(cx.error().message);
    return print_find(json::to_value(*cx));
  }
  return rezdev::fail(usage);
}

}  // namespace

// Nothing above calls run_find_cli; it is reached through the pointer handed to this object.
static rezdev::Family find_family("find", "route|citations|ask-context ROOT PROJECT SCOPE K", &run_find_cli);
