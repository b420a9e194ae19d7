// The rezdev term command as a real child process: input on stdin, one JSON
// object on stdout.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace {

// rc stays -1 when the child could not be started or did not exit normally. For any other non-zero
// code, out holds the error text in place of the output.
struct Outcome {
  int rc = -1;
  std::string out;
};

// The command line goes through the shell with args pasted in as they are, so a caller has to
// quote special characters itself. The temporary folder lives until the return, which is why the
// error file is read in here.
Outcome rezdev(const std::string& input, const std::string& args) {
  rez::testing::TempDir dir;
  rez::testing::write_file(dir / "in", input);
  std::string cmd = (rez::testing::bin_dir() / "rezdev").string() + " term " + args + " < " + (dir / "in").string() +
                    " 2>" + (dir / "err").string();
  Outcome r;
  // The pipe carries standard output alone; errors go to their own file and cannot mix with the
  // JSON.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (r.rc != 0) r.out = rez::testing::read_file(dir / "err");
  return r;
}

TEST(RezdevTerm, PrintsTheGridAsJson) {
  REZ_NEED_REZDEV();
  // Chunks of 3 bytes split the title, notification and query sequences across feeds. The first
  // line is 13 characters, so it wraps at 10 columns before the resize to 20 joins it again.
  Outcome r = rezdev("0123456789abc\r\n\x1b]0;T\x07\x1b]9;hi\x07\x1b[5nxyz",
                 "--cols 10 --rows 2 --answer --chunk 3 --events --ansi 10 --transcript 10 --search b --resize 20x2");
  ASSERT_EQ(r.rc, 0) << r.out;
  auto v = rez::json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  const rez::json::Value& j = *v;
  EXPECT_EQ(*j.find("title"), rez::json::Value("T"));
  EXPECT_EQ(*j.find("replies"), rez::json::Value("\x1b[0n"));
  EXPECT_EQ(*j.find("info")->find("cols"), rez::json::Value(20u));
  // Rewrapped to 20 columns: the first line is whole again.
  const auto& screen = j.find("screen")->as_array();
  ASSERT_EQ(screen.size(), 2u);
  EXPECT_EQ(*screen[0].find("text"), rez::json::Value("0123456789abc"));
  EXPECT_EQ(*screen[1].find("text"), rez::json::Value("xyz"));
  const auto& events = j.find("events")->as_array();
  // The title sequence queues no event; only the notification does.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].find("kind"), rez::json::Value("notification"));
  EXPECT_EQ(events[0].find("at"), nullptr);
  EXPECT_EQ(j.find("matches")->find("hits")->as_array().size(), 1u);
  EXPECT_TRUE(j.find("ansi")->is_string());
  EXPECT_TRUE(j.find("transcript")->find("lines")->is_integer());

  // 1,025 events before the first take: the oldest is lost; a malformed
  // status report is counted.
  std::string flood = "\x1b]7501;state=idle:app=\x07";
  for (int i = 0; i < 1025; ++i) flood += "\x1b]9;n" + std::to_string(i) + "\x07";
  Outcome f = rezdev(flood, "--events");
  ASSERT_EQ(f.rc, 0) << f.out;
  auto fv = rez::json::parse(f.out);
  ASSERT_TRUE(fv) << f.out;
  const auto& fe = fv->find("events")->as_array();
  ASSERT_EQ(fe.size(), 1024u);
  EXPECT_EQ(*fe[0].find("text"), rez::json::Value("n1"));
  EXPECT_EQ(*fv->find("signals")->find("eventsLost"), rez::json::Value(1u));
  EXPECT_EQ(*fv->find("signals")->find("droppedReports"), rez::json::Value(1u));

  // The single quotes keep the shell from reading the parenthesis, which then reaches the search
  // as an unclosed group.
  Outcome bad = rezdev("", "--search '(' --regex");
  EXPECT_EQ(bad.rc, 1);
  EXPECT_TRUE(bad.out.starts_with("not a valid pattern: ")) << bad.out;
}

}  // namespace

namespace {

// Screens that xterm shows for edits over a wide character and for a tab at a
// pending wrap, through the command on a 10x3 terminal.
TEST(RezdevTerm, WideCharacterEditsAndTabsAtThePendingWrap) {
  REZ_NEED_REZDEV();
  // The wide character fills columns 3 and 4. Inserting at column 3 shifts it whole, while
  // inserting at column 4 hits its second half and wipes it. In the last two cases ten letters
  // fill the row, and the X after the tab lands on the next one.
  struct Case {
    std::string input;
    std::vector<std::string> rows;
  } cases[] = {
      {"ab\u305e\x1b[3G\x1b[@", {"ab \u305e", "", ""}},
      {"ab\u305e\x1b[3G\x1b[4hX", {"abX\u305e", "", ""}},
      {"ab\u305e\x1b[4G\x1b[@", {"ab", "", ""}},
      {"abcdefghij\tX", {"abcdefghij", "X", ""}},
      {"abcdefghij\x1b[2IX", {"abcdefghij", "X", ""}},
  };
  for (auto& c : cases) {
    Outcome r = rezdev(c.input, "--cols 10 --rows 3");
    ASSERT_EQ(r.rc, 0) << r.out;
    auto v = rez::json::parse(r.out);
    ASSERT_TRUE(v) << r.out;
    std::vector<std::string> rows;
    for (const auto& row : v->find("screen")->as_array()) rows.push_back(row.find("text")->as_string());
    EXPECT_EQ(rows, c.rows) << c.input;
  }
}

}  // namespace
