/*
 * Pins down what the code source gives for one repository file (symbol ids, calls, imports, line
 * counts, text pieces and refused reads) and how work on many files is spread over threads. Input
 * is either a string handed to index_text or files written into a temporary directory and read
 * through index_file or read_source. The last test joins the two sides: it indexes a generated
 * repository one file after another, then again through for_each_file with results kept by index,
 * and compares them field by field.
 */
#include "kg/code_source/code_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/testing/testing.hpp"

namespace rez::code_source {
namespace {

using rez::testing::TempDir;
using rez::testing::write_file;

std::string a_rs() {
  std::string s;
  for (int i = 1; i < 10; ++i) s += "// line " + std::to_string(i) + "\n";
  s += "fn run() {\n    helper_call(1);\n    xy();\n}\n";  // 10-13
  for (int i = 14; i < 40; ++i) s += "\n";
  s += "fn run() {}\n";       // 40
  s += "fn main() { run(); }\n";  // 41
  return s;
}

TEST(CodeSource, SymbolIdsTakeTheLineOnlyWhenANameRepeats) {
  // The text imports nothing, so an exists that denies every path does not affect the result.
  auto ix = index_text("src/a.rs", a_rs(), tree::Language::Rust, "h", [](const auto&) { return false; });
  std::vector<std::string> ids;
  for (const auto& s : ix.symbols) ids.push_back(s.id);
  // Both runs carry their line, the first one too, so neither id depends on which was met first;
  // main occurs once and stays bare.
  EXPECT_EQ(ids, (std::vector<std::string>{"src/a.rs#run#10", "src/a.rs#run#40", "src/a.rs#main"}));
  EXPECT_EQ(ix.lines, 41u);
  // Calls from the innermost symbol holding the reference; names of two characters never.
  EXPECT_EQ(ix.calls, (std::vector<std::pair<std::string, std::string>>{{"src/a.rs#run#10", "helper_call"},
                                                                         {"src/a.rs#main", "run"}}));
  ASSERT_FALSE(ix.pieces.empty());
  EXPECT_TRUE(ix.pieces[0].text.starts_with("[file \u00b7 src/a.rs \u00b7 path=src/a.rs \u00b7 lang=rust]\n"))
      << ix.pieces[0].text;
  EXPECT_EQ(ix.pieces[0].line, 1u);
}

TEST(CodeSource, ImportsResolveAgainstTheRepositoryOrStayTexts) {
  TempDir repo;
  write_file(repo / "src/app/main.ts", "import {u} from './util';\nimport {v} from './util.ts';\nimport React from 'react';\n");
  write_file(repo / "src/app/util.ts", "export const u = 1;\n");
  write_file(repo / "README.md", "# Readme\n\nWords.\n");
  write_file(repo / "empty.txt", "");
  walk::FileEntry main{"src/app/main.ts", 0, false, tree::Language::TypeScript};
  auto ix = index_file(repo.path(), main);
  ASSERT_TRUE(ix) << ix.error().message;
  // './util' and './util.ts' lead to the same file, which is listed once; 'react' matches no
  // repository file and stays a text.
  EXPECT_EQ(ix->resolved, std::vector<std::string>{"src/app/util.ts"});
  EXPECT_EQ(ix->unresolved, std::vector<std::string>{"react"});
  EXPECT_EQ(ix->hash, walk::file_sha256_hex(repo / "src/app/main.ts"));

  auto readme = index_file(repo.path(), walk::FileEntry{"README.md", 0, true, std::nullopt});
  ASSERT_TRUE(readme);
  EXPECT_TRUE(readme->symbols.empty());
  ASSERT_EQ(readme->pieces.size(), 1u);
  // An entry without a language gets a header without the lang part, and the file's last line feed
  // is not kept in the piece.
  EXPECT_EQ(readme->pieces[0].text, "[file \u00b7 README.md \u00b7 path=README.md]\n# Readme\n\nWords.");
  EXPECT_EQ(readme->pieces[0].line, 0u);
  auto empty = index_file(repo.path(), walk::FileEntry{"empty.txt", 0, true, std::nullopt});
  ASSERT_TRUE(empty);
  // An empty file is a success, not an error, and yields no piece at all rather than one holding
  // just the header.
  EXPECT_EQ(empty->lines, 0u);
  EXPECT_TRUE(empty->pieces.empty());
  auto missing = index_file(repo.path(), walk::FileEntry{"gone.rs", 0, false, tree::Language::Rust});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "code: could not read gone.rs");
}

TEST(CodeSource, LineRangeAnchors) {
  // The odd rows fix the lenient parts: repeated L's are skipped, a plus sign is accepted, and
  // 4294967296, one more than 32 bits can hold, gives 0 instead of wrapping round.
  struct Case {
    const char* text;
    std::uint32_t first, last;
  } cases[] = {{"L12-L34", 12, 34}, {"12", 12, 12}, {"L7-x", 7, 7},  {"x-9", 0, 9},
               {"x", 0, 0},         {"", 0, 0},     {"LL5", 5, 5},   {"+3-+4", 3, 4},
               {"4294967296", 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line_range(c.text), std::make_pair(c.first, c.last)) << c.text;
  }
  EXPECT_EQ(count_lines("a\nb"), 2u);
  EXPECT_EQ(count_lines("a\nb\n"), 2u);
  EXPECT_EQ(count_lines(""), 0u);
}

TEST(CodeSource, ForEachFileTakesEveryIndexOnceOnAtMostItsWorkers) {
  // The last column is the smaller of n and workers, except that 0 workers still means one thread:
  // {3, 8, 3} may not use more threads than files, and {200, 0, 1} must still do all 200.
  struct Case {
    std::size_t n, workers, most_threads;
  } cases[] = {{0, 8, 0}, {1, 8, 1}, {5, 1, 1}, {500, 4, 4}, {3, 8, 3}, {200, 0, 1}};
  for (const auto& c : cases) {
    // Sized once at construction, because atomics can be neither copied nor moved by a growing
    // vector.
    std::vector<std::atomic<int>> taken(c.n);
    std::mutex mu;
    std::set<std::thread::id> threads;
    for_each_file(c.n, c.workers, [&](std::size_t i) {
      taken[i].fetch_add(1);
      // The counters are atomic and need no lock; the set of thread ids is shared by the workers
      // and does.
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(taken[i].load(), 1) << c.n << "/" << c.workers << " #" << i;
    EXPECT_LE(threads.size(), c.most_threads) << c.n << "/" << c.workers;
    // With one worker or none the calling thread must be the one that works. Together with the
    // limit of one thread above, this shows that no other thread ran a call.
    if (c.workers <= 1 && c.n > 0) EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
  }
  // A call that throws: the others end, then the first failure comes back.
  std::atomic<int> running{0}, most{0};
  EXPECT_THROW(for_each_file(100, 4,
                             [&](std::size_t i) {
                               int now = running.fetch_add(1) + 1;
                               // Raises most to now unless another thread has already stored a
                               // higher value. A failed exchange reloads m, so the condition is
                               // tested again against the fresh maximum.
                               for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                               }
                               // Counted down before the throw, so call 7 also leaves the counter
                               // balanced and the zero expected below is reachable.
                               running.fetch_sub(1);
                               if (i == 7) throw std::runtime_error("bad file");
                             }),
               std::runtime_error);
  // Zero here means no call was still running when the exception reached the caller, which matters
  // because the calls use this frame's variables by reference.
  EXPECT_EQ(running.load(), 0);
  EXPECT_LE(most.load(), 4);
}

// Every file of a real repository read on many threads gives just what
// reading them one by one gives.
// A repository file is read as it stands in the repository: a link put in
// its place (a changed path is classified through its link) is not read
// through, so nothing outside the repository reaches the graph, and a FIFO
// there never holds the reindex.
TEST(CodeSource, ReadingASourceNeverGoesThroughALinkNorWaitsOnAFifo) {
  TempDir outside, repo;
  write_file(outside / "secret.ts", "export const key = 'outside';\n");
  write_file(repo / "src/plain.ts", "export const a = 1;\n");
  std::filesystem::create_directories(repo / "src");
  std::filesystem::create_symlink(outside / "secret.ts", repo / "src/linked.ts");
  // This link's target lies inside the repository and is refused as well: being a link is enough,
  // wherever it points.
  std::filesystem::create_symlink(repo / "src/plain.ts", repo / "src/inner.ts");
  ASSERT_EQ(::mkfifo((repo / "src/fifo.ts").c_str(), 0600), 0);  // nobody writes: a blocking open would hang
  struct Case {
    const char* path;
    std::optional<std::string> bytes;  // none: refused with the code source's sentence
  } cases[] = {
      {"src/plain.ts", "export const a = 1;\n"},
      {"src/linked.ts", std::nullopt},
      {"src/inner.ts", std::nullopt},
      {"src/fifo.ts", std::nullopt},
      {"src/missing.ts", std::nullopt},
  };
  for (const auto& c : cases) {
    // The entry is made by hand instead of coming from a walk, so the refusal has to come from
    // read_source itself.
    walk::FileEntry e;
    e.path = c.path;
    e.language = tree::Language::TypeScript;
    auto got = read_source(repo.path(), e);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, *c.bytes) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " read as: " << *got;
      EXPECT_EQ(got.error().message, std::string("code: could not read ") + c.path);
    }
  }
}

TEST(CodeSource, FilesReadOnManyThreadsIndexAsReadOneByOne) {
  TempDir repo;
  // 140 files over seven extensions give 20 of each, and i / 20 spreads them over the folders m0
  // to m6.
  const char* exts[] = {"rs", "go", "py", "ts", "js", "tsx", "md"};
  for (int i = 0; i < 140; ++i) {
    const std::string n = std::to_string(i), ext = exts[i % 7];
    std::string text;
    // Each Rust file defines its function twice, so ids with a line suffix are part of the
    // comparison too.
    if (ext == "rs") text = "use crate::m" + n + ";\nfn run" + n + "() { helper(1); }\nfn run" + n + "() {}\n";
    else if (ext == "go") text = "package m\n\nimport \"fmt\"\n\nfunc Run" + n + "() { fmt.Println(1) }\n";
    else if (ext == "py") text = "import os\n\nclass Item" + n + ":\n    def run(self):\n        return os.sep\n";
    else if (ext == "md") text = "# Note " + n + "\n\nSee run" + n + ".\n";
    else text = "import { u } from './util';\nexport function run" + n + "() { return u(); }\n";
    write_file(repo / ("src/m" + std::to_string(i / 20)) / ("f" + n + "." + ext), text);
  }
  // Only src/m0 gets a util.ts, so './util' can resolve for the files there and stays a text in
  // the other folders.
  write_file(repo / "src/m0/util.ts", "export const u = () => 1;\n");
  // Nothing is added or committed after the init, so the walk has to list untracked files for the
  // count below to hold.
  auto git = rez::testing::run_shell("git -C '" + repo.path().string() + "' init -q -b main");
  ASSERT_EQ(git.code, 0) << git.err;
  const auto entries = walk::walk_files(repo.path());
  ASSERT_GT(entries.size(), 140u);

  std::vector<FileIndex> one_by_one;
  for (const auto& e : entries) {
    auto ix = index_file(repo.path(), e);
    ASSERT_TRUE(ix) << ix.error().message;
    one_by_one.push_back(std::move(*ix));
  }
  for (std::size_t workers : {2u, 8u}) {
    // One slot for each entry, made before the threads start: every call writes its own element,
    // so no lock is needed, and a slot still empty afterwards would show an index that was not
    // taken.
    std::vector<std::optional<Result<FileIndex>>> slots(entries.size());
    for_each_file(entries.size(), workers, [&](std::size_t i) { slots[i] = index_file(repo.path(), entries[i]); });
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ASSERT_TRUE(slots[i] && *slots[i]) << entries[i].path;
      const FileIndex &got = **slots[i], &want = one_by_one[i];
      const std::string at = std::to_string(workers) + " workers, " + want.path;
      EXPECT_EQ(got.path, want.path) << at;
      EXPECT_EQ(got.lines, want.lines) << at;
      EXPECT_EQ(got.hash, want.hash) << at;
      EXPECT_EQ(got.language, want.language) << at;
      EXPECT_EQ(got.resolved, want.resolved) << at;
      EXPECT_EQ(got.unresolved, want.unresolved) << at;
      EXPECT_EQ(got.calls, want.calls) << at;
      ASSERT_EQ(got.symbols.size(), want.symbols.size()) << at;
      for (std::size_t k = 0; k < got.symbols.size(); ++k) {
        EXPECT_EQ(got.symbols[k].id, want.symbols[k].id) << at;
        EXPECT_EQ(got.symbols[k].symbol, want.symbols[k].symbol) << at;
      }
      ASSERT_EQ(got.pieces.size(), want.pieces.size()) << at;
      for (std::size_t k = 0; k < got.pieces.size(); ++k) {
        EXPECT_EQ(got.pieces[k].text, want.pieces[k].text) << at;
        EXPECT_EQ(got.pieces[k].line, want.pieces[k].line) << at;
        EXPECT_EQ(got.pieces[k].end_line, want.pieces[k].end_line) << at;
      }
    }
  }
  // Some files gave symbols, imports and pieces, so the comparison saw them.
  std::size_t symbols = 0, resolved = 0;
  for (const auto& f : one_by_one) symbols += f.symbols.size(), resolved += f.resolved.size();
  EXPECT_GT(symbols, 100u);
  EXPECT_GT(resolved, 0u);
}

}  // namespace
}  // namespace rez::code_source
