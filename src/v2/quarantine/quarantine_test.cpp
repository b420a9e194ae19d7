/*
 * Checks the path from failure sentence to served list: parsing, listing, announcing, finding the
 * project folder and the order of the report. The list of unreadable files and the listener belong
 * to the process, not to a test. A test that lists files therefore clears them again, and one that
 * sets a listener takes it out before it ends. Temporary folders with their own rez.json serve as
 * projects.
 */
#include "v2/quarantine/quarantine.hpp"

#include <gtest/gtest.h>

#include "service/bus/bus.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "store/watch/watch.hpp"

using namespace rez::quarantine;
namespace fs = std::filesystem;
using rez::testing::write_file;

TEST(Quarantine, LineAndReasonOfFailureSentences) {
  struct Case {
    std::string sentence;
    Found want;
  };
  const std::string tail = " — fix the file; until then REZ shows its last good version, if it has one";
  const Case cases[] = {
      {"p/docs/prd/s.md does not parse (line 7: expected a key)" + tail, {7, "expected a key"}},
      {"x (line 0: zero)" + tail, {0, "zero"}},
      {"x (line +12: plus)" + tail, {12, "plus"}},
      {"  x (line -3: minus) — y ", {1, "x (line -3: minus) — y"}},
      {"x (line 3a: letter) — y", {1, "x (line 3a: letter) — y"}},
      {"x (line 18446744073709551616: too big) — y", {1, "x (line 18446744073709551616: too big) — y"}},
      {"f.json is named f but says id: g", {1, "f.json is named f but says id: g"}},
      {"x (line 2: a (nested) reason) and more", {2, "a (nested) reason"}},
      {"x (line 2:  no parenthesis at all ", {2, "no parenthesis at all"}},
      {"x (line 2 no colon) — y", {1, "x (line 2 no colon) — y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(line_and_reason(c.sentence), c.want) << c.sentence;
}

TEST(Quarantine, ListsAnnouncesOnceAndServesAProjectsFiles) {
  rez::testing::TempDir t;
  const fs::path p1 = t.path() / "p1";
  write_file(p1 / "rez.json", "{}\n");
  fs::create_directories(p1 / "docs/prd");
  std::vector<std::pair<std::string, std::string>> events;
  // The lambda holds a reference to events, so it must be taken out before this test returns.
  set_listener([&](const std::string& project, const std::string& rel) { events.emplace_back(project, rel); });

  const fs::path s1 = p1 / "docs/prd/s1.md";
  EXPECT_EQ(project_root_of(s1), p1);
  EXPECT_EQ(report_file(s1, "s1 does not parse (line 4: broken) — fix"), (Found{4, "broken"}));
  // The same line and reason again leave the list unchanged, so the count stays at 1; the new line
  // number in the next report is a change.
  report_file(s1, "s1 does not parse (line 4: broken) — fix");
  EXPECT_EQ(events.size(), 1u);
  report_file(s1, "s1 does not parse (line 5: broken) — fix");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"p1", "docs/prd/s1.md"}));
  report_file(p1 / "folders/designs.json", "p1/folders/designs.json is named designs but says id: drafts");
  report_file(p1 / "tasks/t1.md", "t1 does not parse (line 2: x) — y");
  report_file(p1 / "records/notes/a.md", "a does not parse (line 2: x) — y");

  auto listed = files_report(p1);
  const auto& first = listed.find("files")->as_array().at(0);
  // The time comes from the clock, so it is read back from the row and put into the expected text.
  const auto since = first.find("since")->as_uint();
  EXPECT_EQ(rez::json::write(first), R"({"path":"docs/prd/s1.md","kind":"prd","line":5,"message":"broken","since":)" +
                                         std::to_string(since) + "}");
  std::vector<std::string> kinds;
  for (const auto& row : listed.find("files")->as_array()) kinds.push_back(row.find("kind")->as_string());
  // The rows follow their paths, not the order of reporting: docs, folders, records, tasks.
  EXPECT_EQ(kinds, (std::vector<std::string>{"prd", "file", "record", "task"}));

  // The first clear is the sixth event, after two for s1 and one for each of the other three
  // files. The second clear and the clear of a file never listed change nothing.
  clear_file(s1);
  clear_file(s1);
  clear_file(p1 / "never.md");
  EXPECT_EQ(events.size(), 6u);  // four reports that changed the list, one clear
  EXPECT_EQ(files_report(p1).find("files")->as_array().size(), 3u);
  EXPECT_EQ(files_report(t.path() / "other").find("files")->as_array().size(), 0u);
  EXPECT_EQ(files_report(t.path() / "." / "p1" / "").find("files")->as_array().size(), 3u);  // another spelling
  // With the listener gone, the clears below only empty the shared list for later tests.
  set_listener(nullptr);
  for (auto f : {"folders/designs.json", "tasks/t1.md", "records/notes/a.md"}) clear_file(p1 / f);
}

TEST(Quarantine, ChangesGoOutOnTheChangeBus) {
  rez::testing::TempDir t;
  const fs::path p2 = t.path() / "p2";
  write_file(p2 / "rez.json", "{}\n");
  announce_on_bus();
  // The position is taken before the first report, so notices of earlier tests are left out of the
  // count.
  const auto start = rez::bus::head();
  const fs::path f = p2 / "tasks/t1.md";
  report_file(f, "t1 does not parse (line 2: x) — y");
  report_file(f, "t1 does not parse (line 2: x) — y");  // unchanged: no notice
  clear_file(f);
  clear_file(f);
  clear_file(t.path() / "loose.md");
  set_listener(nullptr);
  auto got = std::get<std::vector<rez::bus::ChangeNotice>>(rez::bus::events_since(start, 16));
  ASSERT_EQ(got.size(), 2u);
  // Listing and clearing give notices of the same form, so a receiver must fetch the list to learn
  // which one happened. seq, ts and rev differ from run to run and are copied from the notice
  // itself.
  for (const auto& e : got) {
    EXPECT_EQ(rez::json::write(rez::bus::event_json(e)),
              R"({"seq":)" + std::to_string(e.seq) + R"(,"ts":)" + std::to_string(e.ts) +
                  R"(,"project":"p2","entity":"quarantine","id":"tasks/t1.md","rev":)" + std::to_string(*e.rev) +
                  R"(,"source":"unknown"})");
  }
}

TEST(Quarantine, ProjectFolderIsTheNearestMarkerWithinSixFolders) {
  rez::testing::TempDir t;
  write_file(t.path() / "p/rez.json", "{}");
  fs::create_directories(t.path() / "q/rez.json");  // a folder of that name is no marker
  const fs::path six = t.path() / "p/a/b/c/d/e/f.md";      // rez.json five folders up
  const fs::path seven = t.path() / "p/a/b/c/d/e/g/f.md";  // six folders up: too far
  // The walk looks in e, d, c, b, a and then p, its sixth and last folder. From g the sixth is a,
  // so p is not reached and g itself comes back. The files need not exist, as only the markers are
  // looked up.
  EXPECT_EQ(project_root_of(six), t.path() / "p");
  EXPECT_EQ(project_root_of(seven), t.path() / "p/a/b/c/d/e/g");
  EXPECT_EQ(project_root_of(t.path() / "q/x.md"), t.path() / "q");
  // A bare file name has an empty parent, so the loop does not run and the empty path is returned.
  EXPECT_EQ(project_root_of("x.md"), fs::path());
  EXPECT_EQ(last_name(t.path() / "p"), "p");
  EXPECT_EQ(last_name(fs::path()), std::nullopt);
}

TEST(Quarantine, ReportOfAStoreFolderComesInByteOrderOfPaths) {
  rez::testing::TempDir t;
  const fs::path p = t.path() / "p";
  const fs::path q = t.path() / "q";
  write_file(p / "rez.json", "{}\n");
  write_file(q / "rez.json", "{}\n");
  // Listed out of order and interleaved with another store's files: upper case
  // before lower case, a multi-byte name after every ASCII one.
  const char* const rels[] = {"tasks/z.md", "tasks/\xC3\xA9t\xC3\xA9.md", "tasks/B.md", "docs/prd/a.md", "tasks/a.md"};
  for (const char* rel : rels) {
    report_file(p / rel, std::string(rel) + " does not parse (line 3: bad) — fix");
    report_file(q / rel, std::string(rel) + " does not parse (line 9: other) — fix");
  }
  const auto report = files_report(p);
  ASSERT_EQ(report.as_object().size(), 1u);
  std::vector<std::string> paths;
  for (const auto& row : report.find("files")->as_array()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "kind", "line", "message", "since"}));
    EXPECT_EQ(row.find("line")->as_uint(), 3u);
    paths.push_back(row.find("path")->as_string());
  }
  // Bytes decide the order: B is 0x42, a is 0x61, z is 0x7A, and the accented name starts with
  // 0xC3.
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/prd/a.md", "tasks/B.md", "tasks/a.md", "tasks/z.md",
                                             "tasks/\xC3\xA9t\xC3\xA9.md"}));
  for (const char* rel : rels) {
    clear_file(p / rel);
    clear_file(q / rel);
  }
  EXPECT_EQ(rez::json::write(files_report(p)), R"({"files":[]})");
}
