// rez_bench_agent_sessions [rollout MiB] [transcripts]
//   Codex: the change reader over a generated rollout (200 MiB; one line in
//   twenty a patch call with its output) beside `grep -c
//   '"type":"response_item"'` of the same file. Aim: at most 5 times grep.
//   Listing: the session listing over 2,000 transcripts all answered from
//   the cache file (the memory copy forgotten each round), joined with 5
//   projects' git worktrees, beside parsing that cache file and one `git
//   worktree list` per project. Aim: at most 3 times the floor.
// Exits 1 when an aim is missed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "repo/worktrees/registry.hpp"
#include "rounds.hpp"
#include "seats/agent_changes/codex.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/claude_sessions/history.hpp"

namespace fs = std::filesystem;
namespace cs = rez::claude_sessions;

namespace {

// Writes a rollout of at least the given MiB whose session_meta names cwd, the same folder the
// reader is later given as its root. The path goes into the JSON unescaped, so it must hold no
// quote or backslash.
void write_rollout_bench(const fs::path& file, const fs::path& cwd, std::size_t mib) {
  std::ofstream out(file, std::ios::binary);
  out << R"({"timestamp":"2026-01-02T10:00:00Z","type":"session_meta","payload":{"id":"bench","cwd":")" << cwd.string()
      << R"("}})" "\n";
  const std::string said(1800, 'x');
  std::size_t written = 0;
  // The shift binds before the comparison, so 200 means 209,715,200 bytes. The size is tested
  // before each step, so the file ends up to one step over it.
  for (int i = 0; written < mib << 20; ++i) {
    std::string lines;
    const std::string n = std::to_string(i);
    // Each block of twenty steps opens with a user message, written as an event_msg, which the
    // grep pattern doesn't count.
    if (i % 20 == 0) {
      lines += R"({"timestamp":"2026-01-02T10:00:01Z","type":"event_msg","payload":{"type":"user_message","message":"step )" + n + R"("}})" "\n";
    }
    // Steps 7, 27, 47 and so on hold a patch call and its output; the other nineteen in twenty
    // hold a long assistant message that the reader has to get past.
    if (i % 20 == 7) {
      // The doubled backslashes put a backslash and an n in the file, the JSON escape for a
      // newline, so the whole patch stays on one line of the rollout. The step number gives every
      // patch its own file, such as src/f7.cpp.
      const std::string env = "*** Begin Patch\\n*** Update File: src/f" + n + ".cpp\\n@@\\n-int a = 1;\\n+int a = 2;\\n*** End Patch";
      lines += R"({"timestamp":"2026-01-02T10:00:02Z","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","call_id":"call_)" +
               n + R"(","input":")" + env + R"("}})" "\n";
      // Carries the same call_id as the call above, which ties the result to its patch. The output
      // is itself JSON inside a JSON string, hence the escaped quotes, and reports exit code 0.
      lines += R"({"timestamp":"2026-01-02T10:00:03Z","type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"call_)" +
               n + R"(","output":"{\"output\":\"Success.\",\"metadata\":{\"exit_code\":0}}"}})" "\n";
    } else {
      lines += R"({"timestamp":"2026-01-02T10:00:02Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
               said + R"("}]}})" "\n";
    }
    written += lines.size();
    out << lines;
  }
}

// Spreads the transcripts over 40 folders and the given repositories. With five repositories each
// folder keeps to one of them, as 40 is a multiple of 5: transcript 43 goes to folder 3 and
// repository 3, as transcript 3 does.
void write_transcripts_bench(const fs::path& claude, const std::vector<fs::path>& repos, int count) {
  for (int i = 0; i < count; ++i) {
    const fs::path folder = claude / ("-proj-" + std::to_string(i % 40));
    fs::create_directories(folder);
    const std::string id = "sess-" + std::to_string(i);
    // The session runs in src below the repository, so its folder is not equal to any project root
    // and has to be matched as lying inside one.
    const std::string cwd = repos[static_cast<std::size_t>(i) % repos.size()].string() + "/src";
    std::ofstream out(folder / (id + ".jsonl"));
    out << R"({"type":"user","sessionId":")" << id << R"(","cwd":")" << cwd
        << R"(","timestamp":"2026-01-02T10:00:00Z","message":{"content":"fix the parser )" << i << R"("}})" "\n";
    // Twenty replies of 400 characters make the transcript much larger than what a listing row
    // needs. The seconds use t % 10 to stay two digits wide, so they start again at 00 after the
    // tenth reply.
    for (int t = 0; t < 20; ++t)
      out << R"({"type":"assistant","timestamp":"2026-01-02T10:00:0)" << (t % 10)
          << R"(Z","message":{"model":"m","usage":{"input_tokens":10,"output_tokens":5},"content":[{"type":"text","text":")"
          << std::string(400, 'y') << R"("}]}})" "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Clamped to at least 1 MiB, which is already hundreds of steps and so holds patches for the
  // check that the reader finds some.
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 200;
  const int transcripts = argc > 2 ? std::max(10, std::atoi(argv[2])) : 2000;
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-agent-sessions-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // ---- Codex's reader
  const fs::path root = dir / "p1";
  fs::create_directories(root);
  const fs::path rollout = dir / "rollout.jsonl";
  write_rollout_bench(rollout, root, mib);
  std::size_t found = 0;
  // Each run reads the whole file again and overwrites found, so the count printed is that of one
  // run, not a sum.
  const double reader_ms = rez::bench::best_ms(
      [&] { found = rez::agent_changes::codex::read_session(rollout, "bench", root, std::nullopt, std::nullopt).size(); },
      [] {}, 3);
  // The count goes to a real file because GNU grep stops at the first match when its output is
  // /dev/null, which would make the floor far too small. The time includes starting the shell and
  // grep.
  const std::string grep = "grep -c '\"type\":\"response_item\"' '" + rollout.string() + "' > '" + (dir / "count").string() + "'";
  const double grep_ms = rez::bench::best_ms([&] { (void)std::system(grep.c_str()); }, [] {}, 3);
  // The lower bound of a microsecond keeps the division defined if grep's time came out as 0.
  std::printf("codex rollout %zu MiB: reader %.1f ms (%zu changes), grep -c %.1f ms, ratio %.2f\n", mib, reader_ms,
              found, grep_ms, reader_ms / std::max(grep_ms, 1e-3));
  aims.holds("the reader finds the patches", found > 0);
  aims.at_most("codex reader / grep", reader_ms / std::max(grep_ms, 1e-3), 5.0);
  // Nothing below reads the rollout, so its space is given back before the transcripts are
  // written.
  fs::remove(rollout);

  // ---- the listing over cached transcripts
  std::vector<fs::path> repos;
  std::vector<cs::ProjectRoot> known;
  for (int p = 0; p < 5; ++p) {
    const fs::path repo = dir / "repos" / ("r" + std::to_string(p));
    // Makes the repository folder and the src folder that the transcripts name as their cwd; git
    // init then runs in the existing folder.
    fs::create_directories(repo / "src");
    (void)std::system(("git init -q '" + repo.string() + "'").c_str());
    repos.push_back(repo);
  }
  const fs::path claude = dir / "claude";
  const fs::path cache = dir / "cache" / "index.json";
  write_transcripts_bench(claude, repos, transcripts);
  // These have to be set before the first list_sessions call, so that it reads the generated
  // transcripts and writes the cache file the floor parses. The Codex folder is never created
  // here, which leaves the listing with Claude transcripts only.
  rez::env::set_process("REZ_CLAUDE_PROJECTS_DIR", claude.string());
  rez::env::set_process("REZ_CLAUDE_SESSIONS_CACHE", cache.string());
  rez::env::set_process("REZ_CODEX_SESSIONS_DIR", (dir / "codex").string());
  rez::env::set_process("HOME", dir.string());
  (void)cs::list_sessions(true);  // fills the cache file
  std::size_t listed = 0, bytes = 0;
  // One full listing as a request would need it: the index, the project roots with their
  // worktrees, the joined answer and its JSON text.
  const auto list_once = [&] {
    // Without this, rounds after the first could be answered from memory and the cache file's cost
    // would drop out of the measurement.
    cs::forget_listing();
    const auto index = cs::list_sessions(false);
    std::vector<cs::ProjectRoot> roots;
    for (std::size_t p = 0; p < repos.size(); ++p) {
      // The project's own folder goes in first without a worktree name, then one entry per
      // worktree named after its folder. If git can't list them, the project still has its own
      // root.
      roots.push_back({"p" + std::to_string(p), std::nullopt, repos[p].string()});
      if (auto w = rez::worktrees::list_worktrees(repos[p]))
        for (const auto& t : *w) roots.push_back({"p" + std::to_string(p), fs::path(t.path).filename().string(), t.path});
    }
    const auto answer = cs::list_answer({}, index, roots, cs::live_sessions(), 0);
    listed = answer.sessions.size();
    bytes = rez::json::write(rez::json::to_value(answer)).size();  // the answer's body, as the route writes it
  };
  std::size_t parsed_entries = 0;
  // The least the listing can't avoid: reading and parsing the same cache file, and one git
  // process per repository.
  const auto floor_once = [&] {
    std::ifstream in(cache, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    auto v = rez::json::parse(s.str());
    // Counts the top-level members, one per transcript, for the check below; a file that is
    // missing or doesn't parse to an object counts as 0.
    parsed_entries = v && v->is_object() ? v->as_object().size() : 0;
    for (const auto& repo : repos)
      (void)std::system(("git -C '" + repo.string() + "' worktree list --porcelain > /dev/null").c_str());
  };
  // The floor is passed first, so r.a is its time and r.b the listing's, both in seconds, and
  // r.ratio is listing over floor.
  const auto r = rez::bench::paired(5, floor_once, list_once);
  std::printf("listing %d cached transcripts, %zu projects: %.1f ms (%zu rows, %zu bytes), floor %.1f ms (%zu entries), ratio %.2f\n",
              transcripts, repos.size(), r.b * 1000, listed, bytes, r.a * 1000, parsed_entries, r.ratio);
  // The answer is cut at 200 rows when no limit is asked for: 2,000 transcripts give 200, while a
  // run with 50 gives 50.
  aims.holds("the listing answers its rows", listed == std::min<std::size_t>(200, static_cast<std::size_t>(transcripts)));
  // Shows that the floor parsed a complete cache; a partly filled one would make the floor cheaper
  // and the ratio meaningless.
  aims.holds("the cache file holds every transcript", parsed_entries == static_cast<std::size_t>(transcripts));
  aims.at_most("session listing / floor", r.ratio, 3.0);
  fs::remove_all(dir);
  return aims.exit_code();
}
