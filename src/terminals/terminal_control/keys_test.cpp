// Logical keys and the input marks of several writers.
#include "terminals/terminal_control/keys.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/clock/clock.hpp"
#include "terminals/terminal_control/input.hpp"

namespace seats = rez::seats;
namespace ti = rez::terminal_input;
namespace pty = rez::pty;
using namespace std::chrono_literals;

TEST(LogicalKeys, BytesOfEachKey) {
  struct Case {
    const char* name;
    bool app_cursor;
    // A std::string rather than a C string, so that the single zero byte of ctrl+space counts in
    // the comparison.
    std::string bytes;
  } cases[] = {
      {"enter", false, "\r"},          {"return", false, "\r"},          {"esc", false, "\x1b"},
      {"tab", false, "\t"},            {"shift+tab", false, "\x1b[Z"},   {"ctrl+shift+tab", false, "\t"},
      {"up", false, "\x1b[A"},         {"up", true, "\x1bOA"},           {"shift+up", true, "\x1b[1;2A"},
      {"ctrl+alt+left", false, "\x1b[1;7D"}, {"home", false, "\x1b[H"}, {"end", true, "\x1bOF"},
      {"space", false, " "},           {"ctrl+space", false, std::string(1, '\0')},
      {"backspace", false, "\x7f"},    {"alt+backspace", false, "\x1b\x7f"},
      {"delete", false, "\x1b[3~"},    {"shift+pgdn", false, "\x1b[6;2~"}, {"insert", false, "\x1b[2~"},
      {"f1", false, "\x1bOP"},         {"ctrl+f4", false, "\x1b[1;5S"},  {"f5", false, "\x1b[15~"},
      {"f12", false, "\x1b[24~"},      {"shift+f6", false, "\x1b[17;2~"},
      {"ctrl+c", false, "\x03"},       {"shift+a", false, "A"},          {"alt+x", false, "\x1bx"},
      {"ctrl+shift+a", false, "\x01"}, {"7", false, "7"},                {"alt+enter", false, "\r"},
  };
  for (const auto& c : cases) {
    auto got = seats::key_bytes(c.name, c.app_cursor);
    // Stops before the result is dereferenced, and shows the refusal of the key that failed.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.bytes) << c.name;
  }
  const std::string rule = "' is not a logical key. Use names like enter, esc, tab, up, ctrl+c, shift+tab \u2014 text belongs in a prompt, not in keys.";
  // The first five names fail check_key_name: a capital, an empty part, an empty name, a dash, and
  // 25 letters where 24 is the limit. The others pass it and are refused further on in key_bytes,
  // each with the sentence of the step that stopped it.
  struct Refusal {
    const char* name;
    std::string error;
  } refusals[] = {
      {"Enter", "'Enter" + rule},
      {"ctrl+", "'ctrl+" + rule},
      {"", "'" + rule},
      {"a-b", "'a-b" + rule},
      {"abcdefghijklmnopqrstuvwxy", "'abcdefghijklmnopqrstuvwxy" + rule},
      {"hyper+a", "'hyper' is not a modifier in 'hyper+a' (ctrl, alt, shift)"},
      {"f13", "'f13' is not a function key (f1 to f12)"},
      {"f0", "'f0' is not a function key (f1 to f12)"},
      {"f256", "'f256' is not a function key"},
      {"ctrl+nope", "'nope' is not a key REZ knows (in 'ctrl+nope'). Names like enter, esc, tab, up, down, ctrl+c, shift+tab, f5."},
  };
  for (const auto& r : refusals) {
    auto got = seats::key_bytes(r.name, false);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.error) << r.name;
  }
}

TEST(TerminalInput, AnotherWritersClaimHoldsTheTerminalForTwoSeconds) {
  // The test moves the monotonic clock by hand, so 1999 ms and 2000 ms after a write can be told
  // apart without sleeping.
  rez::clock::ManualMonotonic mono;
  pty::SpawnSpec spec;
  // With no arguments cat waits on its input, so the terminal stays open for the writes below.
  spec.program = "cat";
  auto t = pty::spawn_terminal("run-input0000001", spec, false);
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(ti::other_writer_within(t->id, "api", 2s)) << "never typed into: no claim";
  // Releasing a terminal that has no claim changes nothing.
  ti::release_writer(t->id, "api");

  EXPECT_EQ(ti::write_as(t->id, "remote", "x").wrote, ti::Wrote::Written);
  EXPECT_TRUE(ti::other_writer_within(t->id, "api", 2s));
  EXPECT_FALSE(ti::other_writer_within(t->id, "remote", 2s)) << "the claim's own writer";
  // Elapsed time is at least 0 and must be less than the window, so a window of zero matches no
  // claim.
  EXPECT_FALSE(ti::other_writer_within(t->id, "api", 0s));
  auto busy = rez::terminal_control::type_as_api(*t, "y");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(rez::json::write(rez::json::Value(busy->body)),
            R"({"error":"someone else is typing in this terminal right now; try again in a moment","code":"busy"})");

  // The holder goes on typing and moves its claim forward each time.
  mono.advance(1500);
  // This write stamps the claim again at 1500 ms, so the two seconds count from here and not from
  // the first write.
  EXPECT_EQ(ti::write_as(t->id, "remote", "z").wrote, ti::Wrote::Written);
  mono.advance(1500);
  // Comparing with false means busy; a failed write would hold an error and not be equal to it.
  EXPECT_EQ(rez::terminal_control::write_guarded(t->id, "seat-api", "w"), false) << "1.5 s after the holder's last write";
  // 1500 + 499 = 1999 ms is still under 2000. The refused tries did not move the holder's stamp,
  // so one more millisecond frees the terminal.
  mono.advance(499);
  EXPECT_EQ(rez::terminal_control::write_guarded(t->id, "seat-api", "w"), false);
  mono.advance(1);
  EXPECT_EQ(rez::terminal_control::write_guarded(t->id, "seat-api", "w"), true) << "2 s after: the claim changes hands";
  // Asked on behalf of "remote", the other writer is now "seat-api".
  EXPECT_TRUE(ti::other_writer_within(t->id, "remote", 2s));

  ti::release_writer(t->id, "api");
  EXPECT_TRUE(ti::other_writer_within(t->id, "api", 2s)) << "only the holder's own release drops the claim";
  ti::release_writer(t->id, "seat-api");
  // No refusal means the bytes were written, and "api" now holds the claim.
  EXPECT_FALSE(rez::terminal_control::type_as_api(*t, "y"));
  // Without this, "seat-api" would be refused, since "api" wrote at the same clock time.
  ti::clear(t->id);
  EXPECT_EQ(rez::terminal_control::write_guarded(t->id, "seat-api", "w"), true) << "cleared, whoever held it";

  // An alias of the terminal competes for the same claim, and its release counts.
  ASSERT_TRUE(pty::add_alias("run-input-alias1", t->id));
  // "seat-api" took the claim through the terminal's own id. Both ids lead to one canonical id, so
  // "api" is refused through the alias too.
  EXPECT_EQ(rez::terminal_control::write_guarded("run-input-alias1", "api", "a"), false);
  EXPECT_TRUE(ti::other_writer_within("run-input-alias1", "api", 2s));
  ti::release_writer("run-input-alias1", "seat-api");
  EXPECT_EQ(rez::terminal_control::write_guarded("run-input-alias1", "api", "a"), true);

  // Closing runs the listener registered when the claims table was made, which erases this
  // terminal's entry.
  pty::close_terminal(t->id);
  EXPECT_FALSE(ti::other_writer_within(t->id, "seat-api", 2s)) << "a closed terminal's claim goes with it";
  // With the claim gone nothing reports busy, so the call reaches the write, whose failure becomes
  // the 404.
  auto gone = rez::terminal_control::type_as_api(*t, "y");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);

  // A write to a terminal that does not exist fails, and its claim is still taken.
  auto none = rez::terminal_control::write_guarded("run-no-such-0001", "api", "x");
  // Tests for an error, not for a value of false, which would mean busy.
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().empty());
  EXPECT_TRUE(ti::other_writer_within("run-no-such-0001", "seat-api", 2s));
}
