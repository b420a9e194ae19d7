// Screen reads of real programs in real terminals.
#include "terminals/terminals/screen.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "service/known_values/known_values.hpp"

namespace pty = rez::pty;
namespace screen = rez::terminals;
using namespace std::chrono_literals;

namespace {

// A terminal of 20 columns and 10 rows running `script` under sh, then
// waiting; the read once `marker` shows on its screen.
std::string open_with(const std::string& id, const std::string& script) {
  pty::SpawnSpec spec;
  spec.program = "/bin/sh";
  // END has no newline after it, so the cursor stays right behind it on the last row used. The
  // exec replaces the shell with sleep, which keeps the terminal alive while it is read.
  spec.args = {"-c", script + "; printf 'END'; exec sleep 60"};
  spec.cols = 20;
  spec.rows = 10;
  spec.no_shell_integration = true;
  auto t = pty::spawn_terminal(id, spec, false);
  EXPECT_TRUE(t) << t.error();
  // Waits at most about 5 s (250 times 20 ms). The id is returned even if the marker did not come,
  // and the caller's own checks then fail.
  for (int i = 0; i < 250; ++i) {
    auto r = screen::read_pane_text(id, screen::ReadSource::Visible, std::nullopt);
    if (r && r->text.ends_with("END")) break;
    std::this_thread::sleep_for(20ms);
  }
  return id;
}

// The joined text has no newline at its end, so the lines are one more than the newlines:
// "line30\nEND" is 2.
std::size_t line_count(const std::string& text) { return text.empty() ? 0 : 1 + std::count(text.begin(), text.end(), '\n'); }

}  // namespace

TEST(PaneScreen, SourcesNamesAndIds) {
  // An empty optional marks a name that must be refused; "Recent" is there because case counts.
  struct Source {
    const char* given;
    std::optional<screen::ReadSource> read;
  } sources[] = {
      {"recent_unwrapped", screen::ReadSource::RecentUnwrapped}, {"recent-unwrapped", screen::ReadSource::RecentUnwrapped},
      {"  visible ", screen::ReadSource::Visible},               {"detection", screen::ReadSource::Detection},
      {"recent", screen::ReadSource::Recent},                    {"Recent", std::nullopt},
      {"", std::nullopt},                                    {"screen", std::nullopt},
  };
  for (const auto& s : sources) {
    auto got = screen::parse_read_mode(s.given);
    if (s.read) {
      ASSERT_TRUE(got) << s.given;
      EXPECT_EQ(*got, *s.read) << s.given;
    } else {
      ASSERT_FALSE(got) << s.given;
      // Trimming alone gives the quoted name here, since none of the refused names has a "-" for
      // the parser to replace.
      EXPECT_EQ(got.error(), "source '" + std::string(rez::text::trim(s.given)) +
                                 "' is not one of: recent_unwrapped, recent, visible, detection");
    }
  }
  const std::string rule = "' is not a terminal id \u2014 they look like seat-reviewer or t2-3f9a";
  // 128 bytes is the longest id accepted, and the 129 in the next list is the first one refused.
  for (const std::string& ok : std::vector<std::string>{"seat-w1", "t2-3f9a", "a.b:c_D", std::string(128, 'x')}) EXPECT_TRUE(screen::check_terminal_id(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "a b", "a/b", "t\u00e9", std::string(129, 'x')}) {
    auto got = screen::check_terminal_id(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "'" + bad + rule);
  }
  EXPECT_EQ(screen::settle_read_lines(std::nullopt), 200u);
  EXPECT_EQ(screen::settle_read_lines(0), 1u);
  EXPECT_EQ(screen::settle_read_lines(250000), 100000u);
}

TEST(PaneScreen, RecentLinesJoinWrappedRowsAndVisibleKeepsTheScreen) {
  // Three numbered lines, one of 45 characters that wraps over three rows
  // of 20, then 30 more lines so that history holds most of it.
  const auto id = open_with("t-screen-read-01",
                            "printf 'first\\n'; printf '%045d\\n' 7; i=1; while [ $i -le 30 ]; do echo line$i; i=$((i+1)); done");
  // 1000 is more than the program prints, so nothing is cut from the start and "first" has to be
  // there.
  auto unwrapped = screen::read_pane_text(id, screen::ReadSource::RecentUnwrapped, 1000);
  ASSERT_TRUE(unwrapped) << unwrapped.error();
  // The format pads 7 to 45 digits, which makes 44 zeros and the 7. They must come back as one
  // line although the screen is 20 columns wide.
  EXPECT_TRUE(unwrapped->text.starts_with("first\n" + std::string(44, '0') + "7\nline1\n")) << unwrapped->text;
  EXPECT_TRUE(unwrapped->text.ends_with("line30\nEND")) << unwrapped->text;
  auto recent = screen::read_pane_text(id, screen::ReadSource::Recent, 1000);
  ASSERT_TRUE(recent);
  // 45 characters fill rows of 20, 20 and 5, so the unjoined read has two lines more.
  EXPECT_EQ(line_count(recent->text), line_count(unwrapped->text) + 2) << "the long line is three rows";

  auto two = screen::read_pane_text(id, screen::ReadSource::Recent, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->text, "line30\nEND");
  auto one = screen::read_pane_text(id, screen::ReadSource::Recent, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, "END") << "0 lines reads as one, the last that is not blank";

  for (auto source : {screen::ReadSource::Visible, screen::ReadSource::Detection}) {
    auto visible = screen::read_pane_text(id, source, 2);
    ASSERT_TRUE(visible);
    // With END on the last of the 10 rows, the nine above it hold line22 to line30, which is why
    // the text starts with line22.
    EXPECT_EQ(line_count(visible->text), 10u) << "every row of the screen, whatever the count: " << visible->text;
    EXPECT_TRUE(visible->text.starts_with("line22\n")) << visible->text;
  }

  auto answer = screen::read_pane(id, "visible", std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  auto v = rez::json::write(*answer);
  EXPECT_TRUE(v.starts_with(R"({"paneId":"t-screen-read-01","read":{"source":"visible","text":"line22\n)")) << v;
  // Row and column count from 0: the tenth row is 9, and END fills columns 0 to 2, so the cursor
  // stands at 3.
  EXPECT_TRUE(v.ends_with(R"(END","fellBack":false,"from":"daemon","cols":20,"rows":10,"altScreen":false,)"
                          R"("cursor":{"row":9,"col":3,"visible":true,"wrapPending":false}}})"))
      << v;
  pty::close_terminal(id);
}

TEST(PaneScreen, EmptyScreenUnknownTerminalAndBadSource) {
  pty::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exec sleep 60"};
  spec.no_shell_integration = true;
  // The program prints nothing, so there is no marker to wait for: the read gives the empty text
  // however early it comes.
  ASSERT_TRUE(pty::spawn_terminal("t-screen-empty01", spec, false));
  auto empty = screen::read_pane("t-screen-empty01", "recent_unwrapped", std::nullopt);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty->find("read")->find("text"), rez::json::Value(""));
  pty::close_terminal("t-screen-empty01");

  auto nope = screen::read_pane("t-nope", "visible", std::nullopt);
  ASSERT_FALSE(nope);
  EXPECT_EQ(nope.error(), "no such terminal: t-nope");
  // Both the terminal and the source are wrong here, so the sentence shows which one is looked at
  // first.
  auto bad = screen::read_pane("t-nope", "Recent", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "source 'Recent' is not one of: recent_unwrapped, recent, visible, detection")
      << "the source is checked before the terminal";
}

TEST(PaneScreen, KnownVaultValuesAreHiddenInEveryRead) {
  // Noted before the program prints, and shared by the whole process, which is why it is forgotten
  // again at the end of the test.
  rez::known_values::note_known_value("sk-pane-value-77");
  // The shell puts the value together from two pieces, so the whole of it appears in the output
  // but not in the command. With "key=" it is exactly 20 characters, one full row, so the reads
  // that do not join rows also see it unbroken.
  const auto id = open_with("t-screen-vault01", "printf 'key=sk-pane-%s-77\\n' value");
  for (auto source : {screen::ReadSource::RecentUnwrapped, screen::ReadSource::Recent, screen::ReadSource::Visible}) {
    auto read = screen::read_pane_text(id, source, 100);
    ASSERT_TRUE(read) << read.error();
    // Checks the mask and the absence of the value separately, so a read that lost the line
    // altogether fails too.
    EXPECT_NE(read->text.find("key=[vault:redacted]"), std::string::npos) << read->text;
    EXPECT_EQ(read->text.find("sk-pane-value-77"), std::string::npos) << read->text;
  }
  rez::known_values::forget_known_value("sk-pane-value-77");
  pty::close_terminal(id);
}
