/*
 * Exercises the scan's run files, its guarded source reader and the comparison of file
 * fingerprints that decides how much of a scan runs again. The file tests build real folders under
 * a temporary directory and check both the returned result and what is left on disk. Write
 * failures are provoked either by a folder placed in the way or by an installed file system that
 * fails a chosen flush. The planning tests need no disk: they build maps from path to fingerprint,
 * change a few entries and compare the action number and the exact reason text.
 */
#include "app_scan/scan_files/scan_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <thread>

#include "base/filesys/faulty.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::scan_files {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ScanFolder, StateRecords) {
  testing::RecordCases cases;
  cases.add<ScanState>("ScanState").add<Fingerprint>("Fingerprint").add<Profile>("Profile");
  // The lower bound makes the test fail when the records file yields fewer cases than expected,
  // which passing cases alone would not show.
  EXPECT_GE(cases.run("src/app_scan/scan_files/testdata/records.txt"), 18);
}

TEST(ScanFolder, StateDirAndIds) {
  {
    testing::ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(state_dir("p1"), fs::path("/x/data/rez-platform/app-scan/p1"));
  }
  {
    testing::ScopedEnv xdg("XDG_DATA_HOME", "");
    // HOME is pinned too, because the expected path is built from it and would otherwise depend on
    // the account running the test.
    testing::ScopedEnv home("HOME", "/h");
    EXPECT_EQ(state_dir("p1"), fs::path("/h/.local/share/rez-platform/app-scan/p1"));
  }
  EXPECT_EQ(state_dir_in("/d", "p1"), fs::path("/d/rez-platform/app-scan/p1"));
  const std::string form("scan_[0-9a-f]{12}");
  const auto a = new_scan_id(), b = new_scan_id();
  EXPECT_TRUE(rez::testing::matches(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST(ScanFolder, RunFilesAndJournal) {
  TempDir t;
  const fs::path dir = t / "s";
  ScanState s;
  s.version = 1;
  s.prints["src/a.ts"] = file_print("x", std::nullopt);
  s.generation = 4;
  // The folder "s" has not been made yet, so the write also has to create the missing parent.
  ASSERT_TRUE(write_json_atomic(dir / "state.json", json::to_value(s)));
  // The temporary takes the target's name with the extension replaced, so state.json is written
  // through state.tmp in the same folder.
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));
  const auto back = read_state(dir / "state.json");
  EXPECT_EQ(back.version, 1u);
  EXPECT_EQ(back.generation, std::optional<std::uint64_t>(4));
  EXPECT_EQ(back.prints.at("src/a.ts").content_hash, sha256_hex("x"));
  const auto written = json::parse(testing::read_file(dir / "state.json"));
  ASSERT_TRUE(written);
  std::vector<std::string> keys;
  for (const auto& [k, _] : written->as_object()) keys.push_back(k);
  // Pins the order of the keys in the file, not just their presence. The members this test never
  // set, such as "symbols" and "archPrints", are written as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commits", "prints", "symbols", "savedAt", "generation",
                                            "archPrints"}));
  write_file(dir / "bad.json", "{not json");
  // A broken file and a missing one both come back as a state of version 0 instead of an error, so
  // a caller can tell "nothing usable" by the version alone.
  EXPECT_EQ(read_state(dir / "bad.json").version, 0u);
  EXPECT_EQ(read_state(dir / "missing.json").version, 0u);
  // A blocked target leaves the old file and says which temporary it could not write.
  fs::create_directories(t / "ro" / "f.tmp");
  // The folder named f.tmp sits exactly where the temporary would be opened. A folder cannot be
  // opened for writing whatever the user's rights, so this fails for root as well.
  auto r = write_json_atomic(t / "ro" / "f.json", json::Value(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("cannot write ")) << r.error().message;

  // A temporary a killed scan left is replaced; the bytes reach the disk
  // before the rename, and a failed flush leaves the old file and no temporary.
  write_file(dir / "state.tmp", "{\"half");
  ASSERT_TRUE(write_text_atomic(dir / "state.json", R"({"version":1})"));
  EXPECT_EQ(testing::read_file(dir / "state.json"), R"({"version":1})");
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));
  // Several at once: flushed together before any rename, renamed in order.
  {
    const RunFileText two[] = {{dir / "state.json", "{\"n\":2}"}, {dir / "map.json", "{\"m\":2}"}};
    // Starts at 9, a count two files cannot produce, so the 0 expected below proves that the call
    // sets it even when it fails.
    std::size_t renamed = 9;
    filesys::FaultyFileSystem faulty;
    filesys::Installed installed(faulty);
    // The second flush belongs to map.json, so state.json's temporary is already complete on disk
    // when the error comes.
    faulty.fail(filesys::Op::Fsync, 2, EIO);
    auto failed = write_texts_atomic(two, &renamed);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cannot write " + (dir / "map.tmp").string() + ": Input/output error");
    // Nothing was renamed although the first file had been flushed without error: one bad flush
    // stops the whole group, and both temporaries are removed.
    EXPECT_EQ(renamed, 0u);
    EXPECT_EQ(testing::read_file(dir / "state.json"), R"({"version":1})");
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
    EXPECT_FALSE(fs::exists(dir / "map.tmp"));
    // The planned failure is used up by one hit, so the same call now goes through under the same
    // file system.
    ASSERT_TRUE(write_texts_atomic(two, &renamed));
    EXPECT_EQ(renamed, 2u);
    EXPECT_EQ(testing::read_file(dir / "state.json"), "{\"n\":2}");
    EXPECT_EQ(testing::read_file(dir / "map.json"), "{\"m\":2}");
  }
  {
    // The second cannot take its place: the first is in place, the second's temporary gone.
    fs::create_directories(t / "two" / "b.json" / "in");
    // b.json is a folder with something in it, so renaming a file onto it fails after both
    // temporaries were written.
    const RunFileText two[] = {{t / "two" / "a.json", "1"}, {t / "two" / "b.json", "2"}};
    std::size_t renamed = 9;
    EXPECT_FALSE(write_texts_atomic(two, &renamed));
    // The renames are not undone on failure. The count is how a caller learns that a.json already
    // holds its new text while b.json does not.
    EXPECT_EQ(renamed, 1u);
    EXPECT_EQ(testing::read_file(t / "two" / "a.json"), "1");
    EXPECT_FALSE(fs::exists(t / "two" / "b.tmp"));
  }
  // Puts the old text back, since the group write above left {"n":2} in this file.
  write_file(dir / "state.json", R"({"version":1})");
  {
    filesys::FaultyFileSystem faulty;
    filesys::Installed installed(faulty);
    ASSERT_TRUE(write_text_atomic(dir / "passes.json", "{}"));
    // A lower bound, so that further flushes beside the one for the file itself would not break
    // the test.
    EXPECT_GE(faulty.calls(filesys::Op::Fsync), 1u);
    const auto log = faulty.log();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "rename " + (dir / "passes.tmp").string() + " -> " + (dir / "passes.json").string()),
              log.end());
    // The count runs from this call, not from the installation: the write of passes.json has
    // already flushed, and 1 still means the next flush.
    faulty.fail(filesys::Op::Fsync, 1, EIO);
    auto failed = write_text_atomic(dir / "state.json", R"({"version":2})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cannot write " + (dir / "state.tmp").string() + ": Input/output error");
  }
  EXPECT_EQ(testing::read_file(dir / "state.json"), R"({"version":1})");
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));

  // Builds a journal of three "end" entries numbered 0 to 2, a "phase" entry and finally a line
  // without its end, as a process stopped in mid-write would leave it.
  for (int i = 0; i < 3; ++i) append_journal(dir, json::Object{{"event", "end"}, {"n", i}});
  append_journal(dir, json::Object{{"event", "phase"}});
  {
    std::FILE* f = std::fopen((dir / "journal.jsonl").c_str(), "ab");
    std::fputs("{\"event\":\"end\",\"n\":", f);  // a line cut short
    std::fclose(f);
  }
  // Two are asked for and the entries 1 and 2 come back, oldest first. The "phase" entry and the
  // broken last line neither appear nor use up a place.
  auto last2 = scan_history(dir, 2);
  ASSERT_EQ(last2.size(), 2u);
  EXPECT_EQ(*last2[0].find("n"), json::Value(1));
  // Asking for more than the journal holds gives what is there, and a folder without a journal
  // gives an empty list.
  EXPECT_EQ(scan_history(dir, 10).size(), 3u);
  EXPECT_TRUE(scan_history(t / "none", 5).empty());
}

// Two runs of one application may append at once (one's end beside the
// next one's start): each line lands whole, however long, never
// interleaved with another's.
TEST(ScanFolder, JournalLinesAppendedAtOnceStayWhole) {
  TempDir t;
  const fs::path dir = t / "s";
  constexpr int kWriters = 8, kLines = 40;
  std::vector<std::thread> writers;
  // The writer number is captured by value because the loop changes it while the threads run. The
  // rest is captured by reference, which holds because the threads are joined before those
  // variables go away.
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      // Longer than a stdio buffer, so a buffered writer would split it.
      const std::string note(12'000 + w * 100, static_cast<char>('a' + w));
      for (int i = 0; i < kLines; ++i)
        append_journal(dir, json::Object{{"event", "end"}, {"writer", w}, {"n", i}, {"note", note}});
    });
  // The file may be read only after all writers have finished, or lines would be missing from the
  // count.
  for (auto& w : writers) w.join();
  std::istringstream lines(testing::read_file(dir / "journal.jsonl"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto v = json::parse(line);
    // A line mixed with another's bytes would not parse as an object. The count below, 8 * 40 =
    // 320, catches lines that were lost, merged or split.
    ASSERT_TRUE(v && v->is_object()) << "line " << count << " of " << line.size() << " bytes";
  }
  EXPECT_EQ(count, kWriters * kLines);
}

TEST(ScanFolder, GuardedReader) {
  TempDir t;
  // The temporary directory may itself be reached through a link on some systems, and a source
  // root behind a link is refused, as the end of this test shows. Resolving it first keeps the
  // plain cases readable.
  const fs::path root = fs::canonical(t.path()) / "app";
  write_file(root / "src/ok.ts", "x");
  // Exactly at the size limit is still read; the next file is one byte longer and is refused.
  write_file(root / "src/edge.bin", std::string(kMaxFileBytes, 'a'));
  write_file(root / "src/big.bin", std::string(kMaxFileBytes + 1, 'a'));
  write_file(root / "docs/d.md", "d");
  write_file(t / "outside/secret.txt", "s");
  fs::create_symlink(root / "src/ok.ts", root / "src/link.ts");
  fs::create_directory_symlink(t / "outside", root / "src/out");
  // The third member lists the folders of the source that may be read. Left empty it opens the
  // whole root; with "src" the file in docs is refused.
  std::vector<Source> whole{{"", root, {}, std::nullopt}};
  std::vector<Source> scoped{{"", root, {"src"}, std::nullopt}};
  EXPECT_EQ(read_source_file(whole, root / "src/ok.ts"), std::optional<std::string>("x"));
  EXPECT_EQ(read_source_file(whole, root / "src/edge.bin")->size(), kMaxFileBytes);
  EXPECT_FALSE(read_source_file(whole, root / "src/big.bin"));
  // A link is refused even when its target lies inside the root and is readable by its own path.
  EXPECT_FALSE(read_source_file(whole, root / "src/link.ts"));
  // Here the link is a folder in the middle of the path, so checking just the last component would
  // let the file through.
  EXPECT_FALSE(read_source_file(whole, root / "src/out/secret.txt"));
  EXPECT_FALSE(read_source_file(whole, root / "src"));
  EXPECT_FALSE(read_source_file(whole, t / "outside/secret.txt"));
  // The path begins with the root as text but leaves it through "..", so a comparison of prefixes
  // is not enough.
  EXPECT_FALSE(read_source_file(whole, root / "src/../../outside/secret.txt"));
  EXPECT_TRUE(read_source_file(scoped, root / "src/ok.ts"));
  EXPECT_FALSE(read_source_file(scoped, root / "docs/d.md"));
  // A source whose own folder is reached through a link: no file under it is
  // read, by the plain path or by one the reader works out.
  const fs::path via = fs::canonical(t.path()) / "app-link";
  fs::create_directory_symlink(root, via);
  std::vector<Source> linked{{"", via, {}, std::nullopt}};
  EXPECT_FALSE(read_source_file(linked, via / "src/ok.ts"));
  EXPECT_FALSE(read_source_file(linked, via / "src/./ok.ts"));

  std::vector<Source> named{{"web", root, {}, std::nullopt}, {"api", root, {}, std::nullopt}};
  EXPECT_EQ(source_relative_path(named, "api/src/x.ts"), std::optional<std::string>("src/x.ts"));
  EXPECT_FALSE(source_relative_path(named, "docs/readme.md"));
  // The first path component has to equal a source's name in full: "webapp" merely begins with
  // "web".
  EXPECT_FALSE(source_relative_path(named, "webapp/x.ts"));
  EXPECT_EQ(source_relative_path(whole, "a/b.ts"), std::optional<std::string>("a/b.ts"));
}

// Builds a print that counts as structural, so a comparison looks at its symbols and exports. The
// hash is free text here, because the tests compare it just for equality.
Fingerprint print_of(const char* hash, std::vector<SymbolPrint> syms = {}, std::vector<std::string> exports = {}) {
  Fingerprint f;
  f.content_hash = hash;
  f.structural = true;
  f.symbols = std::move(syms);
  f.exports = std::move(exports);
  return f;
}

TEST(ScanFolder, ChangePlans) {
  using Prints = std::map<std::string, Fingerprint>;
  const SymbolPrint fa{"function", "a", "function a()", true, 3};
  Prints base;
  for (int i = 0; i < 40; ++i) base["src/f" + std::to_string(i) + ".ts"] = print_of("h", {fa}, {"a"});

  // Nothing stored: every file is new, and 40 of "at least one" earlier
  // file passes both rebuild limits; three files pass only the share.
  auto p = classify_changes({}, base);
  EXPECT_EQ(plan_action_name(p.action), json::Value("FULL"));
  EXPECT_EQ(p.reason, "40 files changed structurally (more than 30): a full rebuild");
  EXPECT_TRUE(p.rerun_architecture && p.rerun_tour);
  EXPECT_EQ(p.new_files.size(), 40u);
  const Prints three{{"a.ts", print_of("1")}, {"b.ts", print_of("2")}, {"c.ts", print_of("3")}};
  // With no earlier files the share is taken of 1, so three new files are 300%: above half, though
  // far below the limit of 30.
  p = classify_changes({}, three);
  EXPECT_EQ(p.action, 3);
  EXPECT_EQ(p.reason, "3 files changed structurally (more than 50% of the files): a full rebuild");
  // Empty against empty must give "no changes", not a share of zero files.
  p = classify_changes({}, {});
  EXPECT_EQ(p.action, 0);
  EXPECT_EQ(p.reason, "no changes");

  p = classify_changes(base, base);
  EXPECT_EQ(p.action, 0);
  EXPECT_EQ(p.reason, "no changes");
  EXPECT_EQ(p.unchanged, 40u);

  Prints cosmetic = base;
  // A new hash with the same symbols and exports is a cosmetic change, which asks for no work.
  cosmetic["src/f1.ts"].content_hash = "h2";
  p = classify_changes(base, cosmetic);
  EXPECT_EQ(p.action, 0);
  EXPECT_EQ(p.reason, "1 file(s) changed in comments or formatting only");
  EXPECT_EQ(p.cosmetic_files, std::vector<std::string>{"src/f1.ts"});

  Prints added = base;
  added["src/f1.ts"] = print_of("h3", {fa, {"function", "b", "function b()", true, 2}}, {"a", "b"});
  p = classify_changes(base, added);
  EXPECT_EQ(p.action, 1);
  EXPECT_EQ(p.reason, "1 file(s) changed structurally (0 new, 0 deleted, 1 modified)");
  EXPECT_FALSE(p.rerun_architecture);
  EXPECT_EQ(plan_action_name(p.action), json::Value("PARTIAL"));

  Prints many = base;
  for (int i = 0; i < 12; ++i) {
    auto& f = many["src/f" + std::to_string(i) + ".ts"];
    f.content_hash = "h4";
    // The exported flag alone makes the change structural; a new hash by itself would be cosmetic.
    // Twelve of 40 files is above 10, but neither above 30 nor above half.
    f.symbols[0].exported = false;
  }
  p = classify_changes(base, many);
  EXPECT_EQ(p.action, 2);
  EXPECT_EQ(p.reason, "12 files changed structurally (more than 10): the architecture passes run again");
  EXPECT_TRUE(p.rerun_architecture && p.rerun_tour);

  Prints top = base;
  // One new file would normally be handled by itself, but "lib" is a top folder the earlier files
  // did not have, which raises the action to 2.
  top["lib/x.ts"] = print_of("h");
  p = classify_changes(base, top);
  EXPECT_EQ(p.action, 2);
  EXPECT_EQ(p.reason, "a top folder came or went (1 new, 0 deleted files): the architecture passes run again");

  Prints gone;
  // Keeps 5 of 40 files, so 35 are deleted. That passes both the limit of 30 and the share of
  // half, and the reason names the count.
  for (int i = 0; i < 5; ++i) gone["src/f" + std::to_string(i) + ".ts"] = base["src/f0.ts"];
  p = classify_changes(base, gone);
  EXPECT_EQ(p.action, 3);
  EXPECT_EQ(p.deleted_files.size(), 35u);
  EXPECT_EQ(p.reason, "35 files changed structurally (more than 30): a full rebuild");
}

TEST(ScanFolder, ChangeReasonsAndTheStrictLimits) {
  using Prints = std::map<std::string, Fingerprint>;
  // The signature is the same for all, so the symbols differ in name and line count alone.
  auto fn = [](const char* name, std::uint64_t lines) { return SymbolPrint{"function", name, "function()", true, lines}; };
  const Prints before{{"src/a.ts", print_of("h", {fn("a", 10), fn("z", 0)})},
                      {"src/b.ts", print_of("h", {fn("old", 4)})},
                      {"src/c.ts", print_of("h", {fn("c", 10)})},
                      {"src/d.txt", [] {
                         Fingerprint f = print_of("h");
                         f.structural = false;
                         return f;
                       }()}};
  Prints after = before;
  after["src/a.ts"] = print_of("h2", {fn("a", 15), fn("z", 40)});  // 1.5 times and from nothing: no size change
  // A renamed function is seen as one added and one removed, and the added one is listed first.
  after["src/b.ts"] = print_of("h2", {fn("new", 4)});
  // From 10 to 16 lines is 1.6 times, just past the factor of 1.5 that src/a.ts meets exactly
  // without passing.
  after["src/c.ts"] = print_of("h2", {fn("c", 16)});
  after["src/d.txt"].content_hash = "h2";
  // The share limit of 2.0 is out of reach on purpose: three structural changes among four files
  // are 75%, which would otherwise force a rebuild and hide the action checked below.
  const auto p = classify_changes(before, after, ChangeLimits{10, 30, 2.0});
  EXPECT_EQ(p.cosmetic_files, std::vector<std::string>{"src/a.ts"});
  EXPECT_FALSE(p.file_reasons.contains("src/a.ts"));
  EXPECT_EQ(p.file_reasons.at("src/b.ts"), (std::vector<std::string>{"new function: new", "removed function: old"}));
  EXPECT_EQ(p.file_reasons.at("src/c.ts"), std::vector<std::string>{"significant size change: c (10 -> 16 lines)"});
  EXPECT_EQ(p.file_reasons.at("src/d.txt"),
            std::vector<std::string>{"no structure was read for this file: a change of content counts as structural"});
  EXPECT_EQ(p.action, 1);

  // Ten structural changes of two hundred files stay file by file, eleven
  // run the architecture passes; a share of the earlier files above half
  // rebuilds, and root files bring no top folder.
  Prints two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred["src/f" + std::to_string(i) + ".ts"] = print_of("h", {fn("a", 3)});
  for (int n : {10, 11}) {
    Prints changed = two_hundred;
    for (int i = 0; i < n; ++i) changed["src/f" + std::to_string(i) + ".ts"] = print_of("h2", {fn("b", 3)});
    EXPECT_EQ(classify_changes(two_hundred, changed).action, n == 10 ? 1 : 2) << n;
  }
  const Prints small{{"src/x.ts", print_of("h")}, {"src/y.ts", print_of("h")}};
  Prints grown = small;
  grown["README.md"] = print_of("r");
  EXPECT_EQ(classify_changes(small, grown).action, 1) << "exactly half is not above half";
  // Now 2 new files stand against 2 earlier ones, which is 100%. The share is taken of the earlier
  // files: measured against the 4 present now it would be exactly half and not rebuild.
  grown["LICENSE"] = print_of("l");
  const auto rebuilt = classify_changes(small, grown);
  EXPECT_EQ(rebuilt.action, 3);
  EXPECT_EQ(rebuilt.reason, "2 files changed structurally (more than 50% of the files): a full rebuild");
}

TEST(ScanFolder, PrintsSortAndRecordStructure) {
  structure::FileStructure fs;
  fs.symbols = {{"function", "function", "z", 1, 4, "function z()", true}, {"class", "class", "A", 5, 5, "class A", false}};
  fs.imports = {"./b", "./a", "./b"};
  fs.exports = {"z"};
  const auto f = file_print("text", fs);
  EXPECT_TRUE(f.structural);
  ASSERT_EQ(f.symbols.size(), 2u);
  EXPECT_EQ(f.symbols[0].name, "A");
  EXPECT_EQ(f.symbols[1].lines, 4u);
  // Imports are sorted and the repeated "./b" is dropped, so reordering imports does not alter the
  // print.
  EXPECT_EQ(f.imports, (std::vector<std::string>{"./a", "./b"}));
  EXPECT_EQ(f.content_hash.size(), 64u);
  EXPECT_FALSE(file_print("text", std::nullopt).structural);
}

}  // namespace
}  // namespace rez::scan_files
