// rezdev change filter|id
//   filter: {"filter", "new"?} on stdin; {"ok":true} when the filter is valid,
//           {"value":bool} evaluated over `new` when given; {"error"} else.
//   id NAME: the id base a rule of that name gets.
#include <cstdio>

#include "orchestration/change_events/change_events.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace ce = rez::change_events;

// "filter" is required; without "new" the row stays empty and the filter is only validated.
struct FilterInput {
  std::string filter;
  std::optional<json::Value> row;
  static const json::Record<FilterInput>& json_record() {
    static const auto r = json::record<FilterInput>("FilterInput", json::field("filter", &FilterInput::filter),
                                                    json::field("new", &FilterInput::row));
    return r;
  }
};

void print_change(const json::Value& v) { std::printf("%s\n", json::write(v).c_str()); }

// The exit code tells a bad call from a bad filter: wrong arguments or unreadable input end in
// rezdev::fail, while a refused filter is an ordinary answer, printed as {"error"} with code 0.
int run_change(const rezdev::Args& a) {
  const std::string usage = "usage: rezdev change filter (the input on stdin) | id NAME";
  if (a.size() == 2 && a[0] == "id") {
    std::printf("%s\n", ce::rule_id_base(a[1]).c_str());
    return 0;
  }
  if (a.size() != 1 || a[0] != "filter") return rezdev::fail(usage);
  auto in = json::read<FilterInput>(rezdev::read_stdin());
  if (!in) return rezdev::fail("the input is not {filter, new?}: " + in.error().text());
  // The presence of a row chooses evaluation, not its content, so an empty object is evaluated
  // too. eval_filter reports a refused filter itself, which is why validate_filter is not called
  // first.
  if (in->row) {
    auto v = ce::eval_filter(*in->row, in->filter);
    if (!v)
      print_change(json::Value(json::Object{{"error", json::Value(v.error().message)}}));
    else print_change(json::Value(json::Object{{"value", json::Value(*v)}}));
    return 0;
  }
  auto ok = ce::validate_filter(in->filter);
  if (!ok)
    print_change(json::Value(json::Object{{"error", json::Value(ok.error().message)}}));
  else print_change(json::Value(json::Object{{"ok", json::Value(true)}}));
  return 0;
}

// A namespace-scope object: its constructor receives run_change during static initialization, so
// nothing in here calls the function directly.
const rezdev::Family family_change_events("change", "filter|id NAME", &run_change);

}  // namespace
