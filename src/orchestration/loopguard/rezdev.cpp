// rezdev loopguard ...: the loop guard's readings on their own.
//   loopguard observe [JSON]   a hook event (else stdin) -> {"observation": ... or null}
//   loopguard verdict          the judge's answer text on stdin -> the verdict, or the sentence
#include <cstdio>
#include <string>

#include "orchestration/loopguard/monitor.hpp"
#include "orchestration/loopguard/observe.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace lg = rez::loopguard;
namespace json = rez::json;

// Returns the exit status 0 so that a command can end with this call; the flush makes the line
// visible to a reader on a pipe at once.
int print_loopguard(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

json::Value observation_json(const lg::HookObservation& o) {
  // Indexed by the number of the kind, so the order must match the enum's, and a new kind needs
  // its name here before it can be printed.
  static const char* const kKinds[] = {"Prompt", "Tool", "Stop", "SessionEnd"};
  json::Array edits;
  for (const auto& e : o.edits) edits.push_back(json::Value(e));
  json::Object out;
  out.push_back("kind", kKinds[static_cast<int>(o.kind)]);
  out.push_back("session", o.session);
  out.push_back("cwd", o.cwd);
  out.push_back("event", o.event);
  out.push_back("tool", o.tool);
  out.push_back("what", o.what);
  out.push_back("error", o.error);
  out.push_back("edits", json::Value(std::move(edits)));
  out.push_back("failed", o.failed);
  out.push_back("verify", o.verify);
  out.push_back("shellEdit", o.shell_edit);
  return json::Value(std::move(out));
}

int run_loopguard(const rezdev::Args& a) {
  const char* usage = "usage: rezdev loopguard observe [JSON] | verdict";
  const std::string what = a.empty() ? "" : a[0];
  // The event may follow as one argument; with none it is read from stdin. More arguments than
  // that fall through to the usage line.
  if (what == "observe" && a.size() <= 2) {
    auto v = json::parse(a.size() == 2 ? a[1] : rezdev::read_stdin());
    if (!v) return rezdev::fail("not JSON: " + v.error().message);
    auto o = lg::parse_hook_event(*v);
    // An event the guard does not act on is no failure: it prints null and still exits 0.
    return print_loopguard(json::Value(json::Object{{"observation", o ? observation_json(*o) : json::Value(nullptr)}}));
  }
  if (what == "verdict" && a.size() == 1) {
    auto v = lg::parse_verdict(rezdev::read_stdin(), "");
    if (!v) return rezdev::fail(v.error().message);
    return print_loopguard(json::to_value(*v));
  }
  return rezdev::fail(usage);
}

}  // namespace

// Built before main runs; this is where run_loopguard is handed over under its command name.
static rezdev::Family loopguard_family("loopguard", "observe [JSON]|verdict", &run_loopguard);
