// rezdev agent-changes ...: the change store and its diffs on their own.
//   agent-changes append --dir PROJECT --now-ms N   a ChangeInput on stdin
//                                                   -> the event, or null
//   agent-changes hunks OLD NEW                     two files -> {"hunks", "diff"}
//   agent-changes codex FILE --session S --root R [--project P]
//                                                   a Codex rollout -> its changes
//   agent-changes retention --dir PROJECT --now-ms N [--days D]
//                                                   one sweep -> {events, patches, orphans, bytes}
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "seats/agent_changes/codex.hpp"
#include "seats/agent_changes/hunks.hpp"
#include "seats/agent_changes/retention.hpp"
#include "seats/agent_changes/store.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace ac = rez::agent_changes;
namespace json = rez::json;

// Returns the success exit code, so a subcommand can end by returning this call.
int print_changes(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

std::optional<std::string> read_whole_changes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file still gives an empty string: inserting no characters sets a fail flag on the
  // stream, but str() ignores it. Only a failed open gives none.
  s << in.rdbuf();
  return s.str();
}

// Picks the subcommand by its first word, argument count and flag positions together, so flags
// must come in the order the usage shows. A command that matches no branch falls through to the
// usage error at the end.
int run_agent_changes(const rezdev::Args& a) {
  const char* usage =
      "usage: rezdev agent-changes append --dir PROJECT --now-ms N | hunks OLD NEW | retention --dir PROJECT "
      "--now-ms N [--days D] | codex FILE --session S --root R [--project P]";
  const std::string what = a.empty() ? "" : a[0];
  // Six arguments without a project, eight with one. The size test comes first, so a[6] is read
  // only when it exists.
  if (what == "codex" && (a.size() == 6 || a.size() == 8) && a[2] == "--session" && a[4] == "--root" &&
      (a.size() == 6 || a[6] == "--project")) {
    const std::optional<std::string> project = a.size() == 8 ? std::optional(a[7]) : std::nullopt;
    json::Array out;
    for (const auto& c : ac::codex::read_session(a[1], a[3], a[5], project, std::nullopt)) {
      json::Value v = json::to_value(c);
      // The patch text is added separately, and only when the change carries one.
      if (c.patch) v.as_object().push_back("patch", json::Value(*c.patch));
      out.push_back(std::move(v));
    }
    return print_changes(json::Value(std::move(out)));
  }
  if (what == "append" && a.size() == 5 && a[1] == "--dir" && a[3] == "--now-ms") {
    std::int64_t now = 0;
    try {
      now = std::stoll(a[4]);
    } catch (const std::exception&) {
      return rezdev::fail(usage);
    }
    auto in = json::read<ac::ChangeInput>(rezdev::read_stdin());
    if (!in) return rezdev::fail(in.error().message);
    auto e = ac::append_event(ac::store_root(a[2]), std::move(*in), now);
    if (!e) return rezdev::fail(e.error().message);
    // A successful append can still hold no event, as when the same key is sent twice; that prints
    // null with exit code 0.
    return print_changes(*e ? json::to_value(**e) : json::Value(nullptr));
  }
  if (what == "retention" && (a.size() == 5 || a.size() == 7) && a[1] == "--dir" && a[3] == "--now-ms" &&
      (a.size() == 5 || a[5] == "--days")) {
    std::int64_t now = 0;
    // Without --days the fixed default of 90 applies; the workspace setting is not read here.
    std::uint32_t days = ac::kDefaultRetentionDays;
    try {
      now = std::stoll(a[4]);
      if (a.size() == 7) {
        const long long d = std::stoll(a[6]);
        // Must come before the cast: -1 would become 4,294,967,295 and end up as the longest
        // retention instead of an error.
        if (d < 0) return rezdev::fail(usage);
        // Clamped while still 64 bits wide. Cast first, 4,294,967,297 would wrap to 1 day; this
        // way it becomes 3,650. A given 0 becomes 1 in retention_days_of.
        days = ac::retention_days_of(static_cast<std::uint32_t>(std::min<long long>(d, ac::kMaxRetentionDays)));
      }
    } catch (const std::exception&) {
      return rezdev::fail(usage);
    }
    const ac::RetentionCounts c = ac::prune_patches(ac::store_root(a[2]), now, days);
    auto u = [](std::uint64_t n) { return json::Value(static_cast<unsigned long long>(n)); };
    return print_changes(json::Value(json::Object{
        {"events", u(c.events)}, {"patches", u(c.patches)}, {"orphans", u(c.orphans)}, {"bytes", u(c.bytes)}}));
  }
  if (what == "hunks" && a.size() == 3) {
    auto o = read_whole_changes(a[1]);
    auto n = read_whole_changes(a[2]);
    // When both files fail, the message names the old one.
    if (!o || !n) return rezdev::fail("cannot read " + (o ? a[2] : a[1]));
    // Computed once and used for both the JSON list and the diff text, so the two describe the
    // same hunks.
    const auto hunks = ac::line_hunks(*o, *n);
    json::Array hs;
    for (const auto& h : hunks) hs.push_back(json::to_value(h));
    const auto d = ac::unified_diff(a[2], false, hunks);
    return print_changes(json::Value(json::Object{{"hunks", json::Value(std::move(hs))},
                                                  {"diff", json::Value(d.text)},
                                                  {"added", json::Value(static_cast<unsigned long long>(d.added))},
                                                  {"removed", json::Value(static_cast<unsigned long long>(d.removed))}}));
  }
  return rezdev::fail(usage);
}

}  // namespace

// The constructor of this static object runs at program start and hands over the handler's
// address, which is how run_agent_changes gets called.
static rezdev::Family agent_changes_family("agent-changes",
                                           "append --dir PROJECT --now-ms N|hunks OLD NEW|retention --dir PROJECT "
                                           "--now-ms N [--days D]|codex FILE --session S --root R [--project P]",
                                           &run_agent_changes);
