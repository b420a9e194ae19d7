// rezdev find ...: the scoped ask's fixed steps on their own.
//   find route        a question on stdin -> {"routedTo": [...]}
//   find citations    {answer, passages} on stdin -> the citations
#include <cstdio>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "planning/find/ask.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace find = rez::find;
namespace json = rez::json;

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

int run_find_cli(const rezdev::Args& a) {
  const char* usage = "usage: rezdev find route | citations";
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
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family find_family("find", "route|citations", &run_find_cli);
