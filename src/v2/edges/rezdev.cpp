// rezdev families of dependencies and order: edges list|put|delete ROOT
// PROJECT ..., dep-spec parse TEXT | render TYPE LAG, and order assign (a
// JSON list of current ranks or null on stdin).
#include <cstdio>
#include <optional>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "project/project_store/project.hpp"
#include "rezdev/rezdev.hpp"
#include "store/handle/handle.hpp"
#include "v2/edges/dep_spec.hpp"
#include "v2/edges/edges.hpp"
#include "v2/order/order.hpp"
#include "v2/tasks/tasks.hpp"

namespace {

namespace json = rez::json;

// Returns 0 so that a handler can end with this call as its success result. The dep-spec and order
// families print through it as well.
int print_edges(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

// The project is checked and opened before the subcommand is looked at, so a misspelt subcommand
// with three or more words still needs a valid project to get as far as the usage text.
int run_edges(const rezdev::Args& a) {
  const std::string usage =
      "usage: rezdev edges list ROOT PROJECT | put ROOT PROJECT FROM TO TYPE LAG [--to-project P] | delete ROOT "
      "PROJECT EDGE_ID";
  if (a.size() < 3) return rezdev::fail(usage);
  // The id is checked before it is used to open a store.
  if (auto ok = rez::project::validate_id(a[2]); !ok) return rezdev::fail(ok.error().message);
  rez::v2_tasks::set_warm_up(false);  // one command, then the process ends
  auto h = rez::store::projects::open_store(a[1], a[2]);
  if (!h) return rezdev::fail(h.error());
  if (a[0] == "list" && a.size() == 3) {
    auto o = rez::edges::load_outline(**h);
    if (!o) return rezdev::fail(o.error());
    return print_edges(rez::edges::outline_json(*o));
  }
  // After the subcommand, ROOT and PROJECT come FROM in a[3], TO in a[4], TYPE in a[5] and LAG in
  // a[6]. Eight words, a --to-project with no value, match neither size and end at the usage text.
  if (a[0] == "put" && (a.size() == 7 || (a.size() == 9 && a[7] == "--to-project"))) {
    // Only the type is taken from this result; the lag comes from its own argument below.
    auto spec = rez::dep_spec::parse(a[5]);
    if (!spec) return rezdev::fail(spec.error());
    std::int64_t lag = 0;
    // stoll throws when no number starts the text or the number does not fit, and stops at the
    // first character after the digits, so +2d gives 2 and -1d gives -1.
    try {
      lag = std::stoll(a[6]);
    } catch (const std::exception&) {
      return rezdev::fail("'" + a[6] + "': the lag is a whole number of days, like +2d or -1d");
    }
    // Stays empty without the option, which stands for an edge inside this project.
    std::optional<std::string> to_project;
    if (a.size() == 9) to_project = a[8];
    auto e = rez::edges::put_edge(**h, a[3], a[4], to_project, spec->type, lag, true);
    if (!e) return rezdev::fail(e.error());
    return print_edges(rez::edges::edge_json(*e));
  }
  if (a[0] == "delete" && a.size() == 4) {
    auto r = rez::edges::delete_edge(**h, a[3]);
    if (!r) return rezdev::fail(r.error());
    return print_edges(json::Object{{"deleted", *r}});
  }
  return rezdev::fail(usage);
}

// The two directions of the dependency text: parse gives an object with type and lag, render gives
// one JSON string. Neither opens a store.
int run_dep_spec(const rezdev::Args& a) {
  if (a.size() == 2 && a[0] == "parse") {
    auto s = rez::dep_spec::parse(a[1]);
    if (!s) return rezdev::fail(s.error());
    return print_edges(json::Object{{"type", s->type}, {"lag", s->lag}});
  }
  if (a.size() == 3 && a[0] == "render") {
    std::int64_t lag = 0;
    try {
      lag = std::stoll(a[2]);
    } catch (const std::exception&) {
      return rezdev::fail("'" + a[2] + "' is not a whole number of days");
    }
    return print_edges(json::Value(rez::dep_spec::render(a[1], lag)));
  }
  return rezdev::fail("usage: rezdev dep-spec parse TEXT | render TYPE LAG");
}

int run_order(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "assign") return rezdev::fail("usage: rezdev order assign < [rank or null, ...]");
  auto input = json::parse(rezdev::read_stdin());
  if (!input || !input->is_array()) return rezdev::fail("the input is not a list of ranks or nulls");
  std::vector<std::optional<std::string>> current;
  for (const auto& v : input->as_array()) {
    // An element that is not a string becomes an empty slot instead of being dropped, so the list
    // keeps its length and positions: ["a0", null] gives two entries, the second without a rank.
    if (v.is_string()) current.emplace_back(v.as_string());
    else current.emplace_back();
  }
  auto r = rez::order::assign_ranks(current);
  if (!r) return rezdev::fail(r.error());
  json::Array out;
  for (const auto& k : *r) out.push_back(json::Value(k));
  return print_edges(json::Value(std::move(out)));
}

// Nothing here calls the handlers directly; these objects pass their addresses to rezdev when the
// program's static objects are set up.
const rezdev::Family edges_family("edges", "list|put|delete ROOT PROJECT ...", &run_edges);
const rezdev::Family dep_spec_family("dep-spec", "parse TEXT | render TYPE LAG", &run_dep_spec);
const rezdev::Family order_family("order", "assign < ranks", &run_order);

}  // namespace
