// rezdev hooks ...: the hook channel's rules on their own.
//   hooks ingest           JSON lines {event, tab, at} on stdin, each taken at its
//                          own time; prints {entries, tab_sessions, events}
//   hooks label TEXT       the command label of a command line, or null
//   hooks target [JSON]    {tool, input, cwd} (else stdin): the tool target, or null
//   hooks clip N           stdin clipped to N characters
//   hooks command          the hook command this machine wants
//   hooks managed [JSON]   {entry, wanted} (else stdin): whether the entry is the system's own
//   hooks install FOLDER   the system's hook into FOLDER/.claude/settings.json
#include <algorithm>
#include <cstdio>
#include <string>

#include "terminals/hook_channel/fields.hpp"
#include "terminals/hook_channel/install.hpp"
#include "terminals/hook_channel/intake.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/hook_channel/store.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace hooks = rez::hooks;
namespace json = rez::json;

int print_hooks(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

// The argument's JSON, else standard input's.
std::optional<json::Value> json_arg(const rezdev::Args& a, std::size_t i) {
  auto v = json::parse(a.size() > i ? a[i] : rezdev::read_stdin());
  if (!v) return std::nullopt;
  return std::move(*v);
}

int run_ingest() {
  // The tables of this run only: the person's saved tables stay as they are.
  hooks::set_saving(false);
  hooks::clear_tables();
  rez::clock::ManualClock clk(0);
  const std::string input = rezdev::read_stdin();
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto v = json::parse(line);
    if (!v || !v->is_object()) return rezdev::fail("not a JSON object: " + line);
    std::optional<std::string> tab;
    if (const auto* t = v->find("tab"); t && t->is_string()) tab = t->as_string();
    if (const auto* at = v->find("at")) {
      std::int64_t ms = 0;
      if (!at->get_i64(ms)) return rezdev::fail("`at` is not a time in milliseconds: " + line);
      clk.set(ms);
    }
    const json::Value* ev = v->find("event");
    hooks::ingest_event(ev ? *ev : json::Value(), tab);
  }
  auto t = hooks::snapshot();
  std::sort(t.entries.begin(), t.entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.cwd, a.session_id) < std::tie(b.cwd, b.session_id);
  });
  std::sort(t.tab_sessions.begin(), t.tab_sessions.end(), [](const auto& a, const auto& b) {
    return std::tie(a.cwd, a.tab_id) < std::tie(b.cwd, b.tab_id);
  });
  json::Array entries, tabs, events;
  for (const auto& e : t.entries) entries.push_back(json::to_value(e));
  for (const auto& b : t.tab_sessions) tabs.push_back(json::to_value(b));
  for (const auto& e : hooks::events_since(0).second) events.push_back(json::to_value(e));
  json::Object o;
  o.push_back("entries", json::Value(std::move(entries)));
  o.push_back("tab_sessions", json::Value(std::move(tabs)));
  o.push_back("events", json::Value(std::move(events)));
  return print_hooks(json::Value(std::move(o)));
}

int run_hooks(const rezdev::Args& a) {
  const char* usage = "usage: rezdev hooks ingest|label TEXT|target [JSON]|clip N|command|managed [JSON]|install FOLDER";
  if (a.empty()) return rezdev::fail(usage);
  const std::string& what = a[0];
  if (what == "ingest") return run_ingest();
  if (what == "label" && a.size() == 2) return print_hooks(text_or_null(hooks::command_label(a[1])));
  if (what == "target") {
    auto v = json_arg(a, 1);
    if (!v || !v->is_object()) return rezdev::fail("hooks target takes {tool, input, cwd}");
    const auto* tool = v->find("tool");
    const auto* cwd = v->find("cwd");
    const auto* input = v->find("input");
    return print_hooks(text_or_null(hooks::tool_target(tool && tool->is_string() ? tool->as_string() : "",
                                                 input ? *input : json::Value(),
                                                 cwd && cwd->is_string() ? cwd->as_string() : "")));
  }
  if (what == "clip" && a.size() == 2) {
    std::size_t n = 0;
    try {
      n = static_cast<std::size_t>(std::stoull(a[1]));
    } catch (const std::exception&) {
      return rezdev::fail(usage);
    }
    return print_hooks(json::Value(hooks::clip_text(rezdev::read_stdin(), n)));
  }
  if (what == "command") return print_hooks(json::Value(hooks::hook_command()));
  if (what == "managed") {
    auto v = json_arg(a, 1);
    const json::Value* wanted = v ? v->find("wanted") : nullptr;
    const json::Value* entry = v ? v->find("entry") : nullptr;
    if (!wanted || !wanted->is_string() || !entry) return rezdev::fail("hooks managed takes {entry, wanted}");
    return print_hooks(json::Value(hooks::is_managed_entry(*entry, wanted->as_string())));
  }
  if (what == "install" && a.size() == 2) {
    auto r = hooks::ensure_project_hook(a[1]);
    if (!r) return rezdev::fail(r.error());
    return print_hooks(json::Value(json::Object{{"ok", true}}));
  }
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family hooks_family("hooks",
                                   "ingest|label TEXT|target [JSON]|clip N|command|managed [JSON]|install FOLDER",
                                   &run_hooks);
