// The report's form, the pane's terminal id and the folder check.
#include "orchestration/session_restore/restore.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "seats/session_journal/files.hpp"

namespace sr = rez::session_restore;
namespace fs = std::filesystem;

TEST(RestoreReport, AnEmptyRunWritesAllFourteenKeys) {
  sr::RestoreReport r;
  r.boot_id = "b1";
  EXPECT_EQ(rez::json::write(sr::report_json(r)),
            R"({"bootId":"b1","files":0,"restored":0,"started":0,"held":[],"fellBack":[],"skipped":[],"deferred":[],)"
            R"("refused":[],"archived":0,"historyPanes":0,"historyBytes":0,"elapsedMs":0,"inbox":null})");
  r.held.push_back(sr::HeldPane{"t2-rabcdef", "p1", std::nullopt, "claude", "claude", "C", "", "claude --resume C in ."});
  r.inbox = sr::InboxNote{"p1", "q1"};
  const auto v = sr::report_json(r);
  EXPECT_EQ(rez::json::write(v.find("held")->as_array()[0]),
            R"({"id":"t2-rabcdef","projectId":"p1","tabId":null,"kind":"claude","profile":"claude","conversationId":"C","cwd":"","what":"claude --resume C in ."})");
  EXPECT_EQ(rez::json::write(*v.find("inbox")), R"({"projectId":"p1","questionId":"q1"})");
}

TEST(RestorePane, TerminalIdsAndTheWhenSentence) {
  rez::session_journal::Pane p;
  p.key = "k1";
  EXPECT_EQ(sr::terminal_id(p), "restored-k1");
  p.tab_id = "t9";
  const auto a = sr::terminal_id(p), b = sr::terminal_id(p);
  EXPECT_EQ(a.size(), std::string("t9-r").size() + 6);
  EXPECT_TRUE(a.starts_with("t9-r"));
  EXPECT_NE(a, b);
  p.seat = rez::json::Value(rez::json::Object{{"name", "lead"}});
  EXPECT_EQ(sr::terminal_id(p), "seat-lead");
  EXPECT_EQ(sr::when_text(sr::Mode::Lazy, std::nullopt), "It starts when its tab is shown, or press Enter here.");
  EXPECT_EQ(sr::when_text(sr::Mode::Ask, std::nullopt), "It starts when you start it from the Inbox, or press Enter here.");
  EXPECT_EQ(sr::when_text(sr::Mode::Ask, std::string("Wait.")), "Wait. It starts when its tab is shown, or press Enter here.");
}

// A saved folder counts only when, canonical, it lies in the project's
// folders: a link out of the project, a sibling whose name starts the same
// and a traversal are outside.
TEST(RestorePane, FolderBelongsToProjectCanonicalises) {
  rez::testing::TempDir d;
  const fs::path root = d / "root";
  fs::create_directories(root / "p1" / "src");
  fs::create_directories(root / "p10");
  fs::create_directories(root / ".worktrees" / "p1" / "w");
  fs::create_directories(d / "outside");
  fs::create_directory_symlink(d / "outside", root / "p1" / "link");
  struct Case {
    std::string project;
    fs::path folder;
    bool inside;
  } cases[] = {
      {"p1", root / "p1", true},
      {"p1", root / "p1" / "src", true},
      {"p1", root / ".worktrees" / "p1" / "w", true},
      {"p1", root / "p1" / "link", false},
      {"p1", root / "p10", false},
      {"p1", root / "p1" / ".." / "p10", false},
      {"p1", root / "p1" / "missing", false},
      {"..", root, false},
      {"", root / "p1", false},
      {"p1/src", root / "p1" / "src", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sr::folder_belongs_to_project(root, c.project, c.folder), c.inside) << c.project << " " << c.folder;
}
