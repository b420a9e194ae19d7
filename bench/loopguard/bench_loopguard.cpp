// rez_bench_loopguard [events]: the loop guard's whole look at one
// PostToolUse hook event — the event read from its JSON text, the
// observation drawn from it, the turn's counters and envelope under the
// guard's lock — against reading the same JSON text alone. The two
// alternate in rounds so a busy machine weighs on both alike; the figures
// are the best rounds. The judge and notice jobs are dropped (they run on
// the pool and are not the hook's cost). Aim: at most 3 times the read.
// Exits 1 when the aim is missed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "orchestration/loopguard/monitor.hpp"
#include "orchestration/loopguard/observe.hpp"
#include "orchestration/loopguard/records.hpp"
#include "aim.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace lg = rez::loopguard;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int events = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-loopguard-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Before any thread: the guard's files go to a folder of this run.
  rez::env::set_process("XDG_CONFIG_HOME", dir.c_str());
  rez::env::set_process("REZ_ECONOMY_LOOPGUARD", "propose");

  // What Claude Code posts in a working turn: tools that ran (a read, an
  // edit, a shell command, one in eight failing), and every 24 events the
  // next prompt of the session, which opens its next turn.
  std::vector<std::string> texts;
  for (int i = 0; i < 96; ++i) {
    const std::string session = "sess-bench-" + std::to_string(i % 4);
    const std::string head = R"({"session_id":")" + session + R"(","cwd":")" + dir.string() + R"(",)";
    if (i % 24 == 0) {
      texts.push_back(head + R"("hook_event_name":"UserPromptSubmit","prompt":"go on with step )" + std::to_string(i) +
                      R"("})");
      continue;
    }
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        texts.push_back(head + R"("hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"file_path":"src/file_)" +
                        n + R"(.cpp"},"tool_response":{"type":"text","file":{"filePath":"src/file_)" + n +
                        R"(.cpp","numLines":120}}})");
        break;
      case 1:
        texts.push_back(head + R"("hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"src/file_)" +
                        n + R"(.cpp","old_string":"int a = 1;","new_string":"int a = 2;"},"tool_response":{"filePath":"src/file_)" +
                        n + R"(.cpp"}})");
        break;
      default:
        if (i % 8 == 2)
          texts.push_back(head + R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make test -j4"},)"
                                 R"("tool_response":{"stdout":"","stderr":"error: undefined reference to foo_)" +
                          n + R"( at src/a.c:12","exit_code":2,"interrupted":false}})");
        else
          texts.push_back(head + R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls src/dir_)" +
                          n + R"("},"tool_response":{"stdout":"a.cpp\nb.cpp","stderr":"","exit_code":0,"interrupted":false}})");
    }
  }
  lg::Services services;
  services.spawn = [](std::function<void()>) {};
  services.ask = [](const lg::JudgeAsk&) -> rez::Result<lg::JudgeAnswer> {
    return std::unexpected(rez::Error{"no judge in a benchmark"});
  };
  services.post = [](const lg::TurnState&, const std::string&) -> rez::Result<std::pair<std::string, bool>> {
    return std::unexpected(rez::Error{"no Inbox in a benchmark"});
  };
  const lg::TurnContext cx{std::string("seat-bench"), std::nullopt, std::nullopt, std::nullopt};

  std::size_t sink = 0;
  bool all_seen = true;
  auto read_only = [&] {
    for (int i = 0; i < events; ++i) {
      auto v = rez::json::parse(texts[i % texts.size()]);
      sink += v && v->is_object();
    }
  };
  auto guarded = [&] {
    for (int i = 0; i < events; ++i) {
      auto v = rez::json::parse(texts[i % texts.size()]);
      if (!v) continue;
      auto o = lg::parse_hook_event(*v);
      if (!o) {
        all_seen = false;
        continue;
      }
      auto text = lg::observe(std::move(*o), cx, services);
      sink += text ? text->size() : 1;
    }
  };
  // A second figure, not aimed at: the observation drawn from the event
  // without the turn's counters, to tell the two parts apart.
  auto drawn = [&] {
    for (int i = 0; i < events; ++i) {
      auto v = rez::json::parse(texts[i % texts.size()]);
      if (!v) continue;
      auto o = lg::parse_hook_event(*v);
      sink += o ? o->what.size() : 1;
    }
  };
  guarded();  // the turns and the settings cache warm
  double floor_ms = 1e300, guard_ms = 1e300, drawn_ms = 1e300;
  for (int r = 0; r < 15; ++r) {
    floor_ms = std::min(floor_ms, rez::bench::best_ms(read_only, [] {}, 1));
    guard_ms = std::min(guard_ms, rez::bench::best_ms(guarded, [] {}, 1));
    drawn_ms = std::min(drawn_ms, rez::bench::best_ms(drawn, [] {}, 1));
  }
  aims.holds("every event is read as a hook observation", all_seen);
  const double ratio = floor_ms > 0 ? guard_ms / floor_ms : 0;
  std::printf("loop guard: %d hook events a round (mostly PostToolUse), best of 15 rounds (sink %zu)\n", events, sink);
  std::printf("  read the event JSON       %9.3f ms\n", floor_ms);
  std::printf("  read it, draw what it did %9.3f ms\n", drawn_ms);
  std::printf("  read it and observe it    %9.3f ms\n", guard_ms);
  std::printf("  ratio                     %9.3f (aim: at most 3)\n", ratio);
  aims.at_most("observe per PostToolUse / reading its JSON", ratio, 3.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
