// rezdev stall record SEAT: hook payloads on stdin, one a line, recorded for
// the seat -> the stall watch's finding or null. With SEAT "-", each line is
// {"seat", "payload"} -> {"seats": count, "names": [...]}.
#include <cstdio>
#include <sstream>
#include <string>

#include "orchestration/stall_watch/stall_watch.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace sw = rez::stall_watch;

// Replays the input through the process's own table, then prints a single JSON value once all
// lines are read.
int run_stall_stall_watch(const rezdev::Args& a) {
  if (a.size() != 2 || a[0] != "record") return rezdev::fail("usage: rezdev stall record SEAT|-");
  std::istringstream in(rezdev::read_stdin());
  std::string line;
  json::Array names;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = json::parse(line);
    // Ends the whole run at the first bad line; nothing is printed for the lines recorded before
    // it.
    if (!v) return rezdev::fail("not JSON: " + v.error().message);
    if (a[1] == "-") {
      const json::Value* seat = v->find("seat");
      const json::Value* payload = v->find("payload");
      // A line without a text seat or without a payload is passed over silently.
      if (seat && seat->is_string() && payload) {
        sw::record_hook(*payload, seat->as_string());
        names.push_back(*seat);
      }
    } else {
      sw::record_hook(*v, a[1]);
    }
  }
  json::Value out;
  if (a[1] == "-") {
    json::Array kept;
    // Checked after all input, since later seats may have pushed out earlier ones. A name appears
    // once for each line that recorded it.
    for (const auto& n : names)
      if (sw::snapshot(n.as_string())) kept.push_back(n);
    out = json::Value(json::Object{{"seats", static_cast<unsigned long long>(sw::seat_count())}, {"names", json::Value(std::move(kept))}});
  } else if (auto s = sw::snapshot(a[1])) {
    // With an empty scope the edited files are not judged. No finding leaves `out` as null.
    if (auto f = sw::check(*s, {}, {})) out = json::Value(json::Object{{"kind", f->kind}, {"key", f->key}, {"message", f->message}});
  }
  std::printf("%s\n", json::write(out).c_str());
  return 0;
}

}  // namespace

static rezdev::Family stall_family_stall_watch("stall", "record SEAT|-", &run_stall_stall_watch);
