// rez_bench_change_events [changes] [transcript MiB]
//   Matching: `changes` bus changes (10,000) against 20 "tasks" rules that
//   each carry the filter json_extract(new,'$.project') = 'p1' and
//   new ->> '$.source' <> 'agent', beside the same 20 rules without a filter,
//   alternating in rounds; the ratio and the filtered changes a second. Aim:
//   at least 500 filtered changes a second.
//   Transcript: the reader over a generated Claude Code transcript (100 MiB)
//   beside `grep -c '"tool_use"'` of the same file. Aim: at most 3 times grep.
// Exits 1 when an aim is missed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "seats/agent_changes/transcript.hpp"
#include "orchestration/change_events/change_events.hpp"
#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace ce = rez::change_events;

namespace {

std::vector<ce::ChangeRule> rules_bench(bool filtered) {
  std::vector<ce::ChangeRule> out;
  for (int i = 0; i < 20; ++i) {
    ce::ChangeRule r;
    r.id = "rule-" + std::to_string(i);
    r.name = r.id;
    r.schema = "rez";
    r.table = "tasks";
    r.ops = {"update"};
    r.target = ce::InternalTarget{};
    if (filtered) r.filter = "json_extract(new,'$.project') = 'p1' and new ->> '$.source' <> 'agent'";
    out.push_back(std::move(r));
  }
  return out;
}

std::size_t match_all_bench(const std::vector<ce::ChangeRule>& rules, const std::vector<ce::ChangeEvent>& events) {
  std::size_t queued = 0;
  for (const auto& e : events) queued += ce::match_rules(rules, e).queued.size();
  return queued;
}

// A transcript of about `mib` MiB as a working session writes it: prompts,
// assistant texts, file reads whose results carry the file, and every third
// step an edit with its result.
void write_transcript_bench(const fs::path& file, std::size_t mib) {
  std::ofstream out(file);
  const std::string said(1500, 'x');
  std::string body;
  for (int l = 0; l < 300; ++l) body += "    int value_" + std::to_string(l) + " = compute(" + std::to_string(l) + ");\\n";
  std::size_t written = 0;
  for (int i = 0; written < mib << 20; ++i) {
    std::string lines;
    const std::string n = std::to_string(i);
    if (i % 10 == 0)
      lines += R"({"type":"user","message":{"role":"user","content":"step )" + n +
               R"("},"timestamp":"2026-01-01T00:00:00.000Z"})" "\n";
    lines += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" + said +
             R"("}]},"timestamp":"2026-01-01T00:00:01.000Z"})" "\n";
    lines += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_r)" + n +
             R"(","name":"Read","input":{"file_path":"/w/src/f)" + n + R"(.cpp"}}]},"timestamp":"2026-01-01T00:00:02.000Z"})"
             "\n";
    lines += R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_r)" + n +
             R"(","type":"tool_result","content":")" + body + R"("}]},"toolUseResult":{"type":"text","file":{"filePath":"/w/src/f)" +
             n + R"(.cpp","content":")" + body + R"("}}})" "\n";
    if (i % 3 == 0) {
      const std::string id = "toolu_e" + n;
      lines += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
               R"(","name":"Edit","input":{"file_path":"/w/src/f)" + n +
               R"(.cpp","old_string":"int a = 1;","new_string":"int a = 2;"}}]},"timestamp":"2026-01-01T00:00:03.000Z"})"
               "\n";
      lines += R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
               R"(","is_error":false,"content":"ok"}]},"toolUseResult":{"originalFile":"int a = 1;\\n","oldString":"int a = 1;","newString":"int a = 2;"}})"
               "\n";
    }
    written += lines.size();
    out << lines;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int changes = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10'000;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 100;
  rez::bench::Aims aims;

  std::vector<ce::ChangeEvent> events;
  for (int i = 0; i < changes; ++i) {
    ce::ChangeEvent e;
    e.id = "0123456789abcdef:" + std::to_string(i + 1);
    e.at = ce::stamp_ms(1'700'000'000'000 + i);
    e.entity = "tasks";
    e.fields = {"title"};
    e.source = i % 4 == 0 ? "agent" : "ui";
    e.project = i % 2 == 0 ? "p1" : "p2";
    e.item_id = "t" + std::to_string(i);
    events.push_back(std::move(e));
  }
  const auto filtered = rules_bench(true), plain = rules_bench(false);
  std::size_t got_filtered = 0, got_plain = 0;
  double filtered_ms = 1e300, plain_ms = 1e300;
  for (int round = 0; round < 3; ++round) {
    plain_ms = std::min(plain_ms, rez::bench::best_ms([&] { got_plain = match_all_bench(plain, events); }, [] {}, 1));
    filtered_ms =
        std::min(filtered_ms, rez::bench::best_ms([&] { got_filtered = match_all_bench(filtered, events); }, [] {}, 1));
  }
  const double per_second = changes / (filtered_ms / 1000.0);
  std::printf("matching %d changes, 20 rules: filtered %.1f ms (%.0f changes/s), unfiltered %.1f ms, ratio %.1f\n",
              changes, filtered_ms, per_second, plain_ms, filtered_ms / std::max(plain_ms, 1e-3));
  std::size_t wanted = 0;
  for (const auto& e : events) wanted += e.project == "p1" && e.source != "agent" ? 20 : 0;
  aims.holds("the filters pass the changes of p1 not made by an agent", got_filtered == wanted);
  aims.holds("without filters every rule takes every change", got_plain == static_cast<std::size_t>(changes) * 20);
  aims.at_least("filtered changes a second", per_second, 500);

  const fs::path dir = fs::temp_directory_path() / ("rez-bench-change-events-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "session.jsonl";
  write_transcript_bench(file, mib);
  std::size_t found = 0;
  const double reader_ms = rez::bench::best_ms(
      [&] { found = rez::transcript::claude_changes(file, "sess-bench", std::string("/w"), 0).size(); }, [] {}, 3);
  // Into a file: grep stops at its first match when its output is /dev/null.
  const std::string grep = "grep -c '\"tool_use\"' '" + file.string() + "' > '" + (dir / "count").string() + "'";
  const double grep_ms = rez::bench::best_ms([&] { (void)std::system(grep.c_str()); }, [] {}, 3);
  std::printf("transcript %zu MiB: reader %.1f ms (%zu changes), grep -c %.1f ms, ratio %.2f\n", mib, reader_ms, found,
              grep_ms, reader_ms / std::max(grep_ms, 1e-3));
  aims.holds("the reader finds the edits", found > 0);
  aims.at_most("transcript reader / grep", reader_ms / std::max(grep_ms, 1e-3), 3.0);
  fs::remove_all(dir);
  return aims.exit_code();
}
