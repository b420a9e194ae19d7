/*
 * Feeds byte strings to the output scanner and checks the events it queues, the fields it keeps
 * and the counters it raises. Most tests go through a helper that scans and then empties the
 * queue, so each step sees just its own events while the scanner's state carries over to the next.
 * A manual clock fixes the event times and drives the bell limit. The host-name test differs: it
 * puts a fake program on PATH and changes the process environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "term/osc/scanner.hpp"
#include "term/vt/byte_search.hpp"

namespace rez::osc {
namespace {

const std::string ESC = "\x1b";
const std::string BEL = "\x07";
const std::string ST = "\x1b\\";

// The scanner outlives the call, so an unfinished sequence, the current folder or a running
// command is still there for the next one. Events left over from an earlier plain scan come back
// too.
std::vector<OutputEvent> feed(OutputScanner& s, const std::string& bytes) {
  scan(s, bytes);
  return take_events(s);
}

// Builds the base64 values for the status tests. Bits gather in acc and leave six at a time; the
// high bits that fall off the top have already been written.
std::string b64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) { bits -= 6; out.push_back(a[(acc >> bits) & 63]); }
  }
  // Two or four bits can be left over, filled up with zeros on the right. For "a" (0x61) the first
  // six bits give Y, the remaining 01 becomes 010000 and gives Q, and padding makes it "YQ==".
  if (bits) out.push_back(a[(acc << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// The sixteen-at-a-time search against a plain loop, for every length and
// every place of the byte sought, both bytes and neither.
TEST(Scanner, EscapeSearchFindsTheFirstOfEitherByte) {
  // Lengths up to 48 cover three full blocks of sixteen and every shorter tail. A place equal to
  // the length means the byte is absent and the end pointer is expected.
  for (std::size_t len = 0; len <= 48; ++len)
    for (std::size_t at = 0; at <= len; ++at)
      for (char b : {'\x1b', '\x07'}) {
        std::string s(len, 'x');
        if (at < len) s[at] = b;
        if (at + 3 < len) s[at + 3] = b == '\x1b' ? '\x07' : '\x1b';  // the other one later
        const char* end = s.data() + s.size();
        EXPECT_EQ(vt::find_either(s.data(), end, '\x1b', '\x07') - s.data(), std::ptrdiff_t(at)) << len << " " << at;
        // With the same byte passed twice, the other one planted three places later must not
        // matter.
        EXPECT_EQ(vt::find_either(s.data(), end, b, b) - s.data(), std::ptrdiff_t(at)) << len << " " << at;
      }
}

TEST(Scanner, WorkingFolderReports) {
  clock::ManualClock clk(1000);
  OutputScanner s;
  auto e = feed(s, ESC + "]7;file:///home/me/a%20b" + ST);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].payload, EventPayload(ev::CwdChanged{"/home/me/a b"}));
  EXPECT_EQ(e[0].at, 1000);
  EXPECT_EQ(s.generation, 1u);
  // The localhost form decodes to the folder already stored, so neither an event nor a new
  // generation follows.
  EXPECT_TRUE(feed(s, ESC + "]7;file://localhost/home/me/a%20b" + BEL).empty()) << "same folder again";
  // Reports that change nothing: bad escape, bidi override, foreign host, unknown scheme.
  for (std::string body : {"7;file:///x%2", "7;file:///x%E2%80%AE", "7;file:///x\u202e", "7;file://other-host.invalid/x",
                           "7;http:///x", "7;file://"})
    EXPECT_TRUE(feed(s, ESC + "]" + body + BEL).empty()) << body;
  // None of the rejected reports may clear or replace the last good folder.
  EXPECT_EQ(*s.cwd, "/home/me/a b");
  // A 600-byte folder report is still read.
  std::string longp = "/" + std::string(599, 'd');
  EXPECT_EQ(feed(s, ESC + "]7;kitty-shell-cwd://" + longp + BEL).size(), 1u);
  // A body of 4,096 bytes is read whole; one byte more and it is ignored.
  std::string at_cap = "7;file:///" + std::string(4086, 'c');
  EXPECT_EQ(feed(s, ESC + "]" + at_cap + BEL).size(), 1u);
  EXPECT_TRUE(feed(s, ESC + "]" + at_cap + "c" + BEL).empty());
  EXPECT_EQ(s.cwd->size(), 4087u);
}

TEST(Scanner, HostNamesAndWindowsForms) {
  // The first name has exactly 15 characters and no dot, the form in which a longer machine name
  // may have been cut. "VeryLongMachineName" matches it by its first 15 letters, whatever their
  // case.
  std::vector<std::string> names = {"verylongmachine", "box.corp"};
  struct Case { const char* host; bool local; } cases[] = {
      {"", true}, {"LocalHost", true}, {"box", true}, {"box.corp", true}, {"VeryLongMachineName.corp", true},
      {"elsewhere", false}};
  for (auto& c : cases) EXPECT_EQ(host_is_local(c.host, names), c.local) << c.host;
  // A known name whose first label has 16 or more characters shows that names are not cut here, so
  // the 15-character match is switched off.
  EXPECT_FALSE(host_is_local("VeryLongMachineName.corp", {"verylongmachine", "sixteen-letters-x.corp"}));
  // With no names known, just an empty host or localhost would count as local.
  EXPECT_FALSE(host_is_local("x", {}));
  // Called directly, so the Windows forms are tested on every platform. "/d/work" is a drive
  // because a slash follows the single letter; "/home/me" is not.
  struct W { const char* in; const char* out; } win[] = {
      {"/c:/Users/me", "C:\\Users\\me"}, {"/C:", "C:\\"}, {"//server/share/x", "\\\\server\\share\\x"},
      {"/d/work", "D:\\work"}, {"/d", "D:\\"}, {"/", "/"}, {"/home/me", "/home/me"}};
  for (auto& w : win) EXPECT_EQ(to_windows_path(w.in), w.out) << w.in;
}

TEST(Scanner, BellsAreRateLimited) {
  clock::ManualClock clk(5000);
  OutputScanner s;
  EXPECT_EQ(feed(s, BEL).size(), 1u);
  // At 999 ms the bell is counted but not reported, and it does not restart the interval: one more
  // millisecond, measured from the first bell, lets the next through.
  clk.advance(999);
  EXPECT_TRUE(feed(s, "text" + BEL).empty());
  clk.advance(1);
  EXPECT_EQ(feed(s, BEL).size(), 1u);
  EXPECT_EQ(s.bell_count, 3u);
  // A BEL that ends a DCS or an OSC is no bell; one right after is.
  clk.advance(5000);
  // The clock has moved on 5 seconds, so the rate limit cannot be what keeps these two quiet.
  EXPECT_TRUE(feed(s, ESC + "Pdata" + BEL + ESC + "]0;title" + BEL).empty());
  EXPECT_EQ(feed(s, BEL).size(), 1u);
  // Bells leave the generation alone.
  EXPECT_EQ(s.generation, 0u);
}

TEST(Scanner, ProgressNotificationsAndMarks) {
  clock::ManualClock clk(1);
  OutputScanner s;
  // The cases share one scanner, so their order matters. The first 133;C starts a command, so the
  // second gives only a mark; the 133;D cases end it, and the last 133;C can start one again. A
  // percentage of 150 is cut to 100, but 300 does not fit 8 bits and counts as no percentage.
  struct Case { std::string body; std::vector<EventPayload> want; } cases[] = {
      {"9;4;1;150", {Progress{true, 100, 1}}},
      {"9;4;1;300", {Progress{false, 0, 1}}},
      {"9;4;2; 40 ", {Progress{true, 40, 2}}},
      {"9;4;5;10", {}},
      {"9;4", {}},
      {"9;Build finished", {ev::Notification{"Build finished"}}},
      {"9;", {}},
      {"9;   ", {ev::Notification{""}}},
      {"777;notify;Title;Body;more", {ev::Notification{"Title - Body;more"}}},
      {"777;notif", {}},
      {"9;" + std::string(600, 'x'), {}},
      {"133;C;cmdline_url=git%20status", {ev::Mark{4, 0}, ev::CommandStarted{"git status"}}},
      {"133;C;cmdline=ls", {ev::Mark{4, 0}}},
      {"133;D;2", {ev::Mark{1, 2}}},
      {"133;D;x", {ev::Mark{0, 0}}},
      {"133;D", {ev::Mark{0, 0}}},
      {"133;AB", {}},
      {"133;C;foo;cmdline_url=%zz;cmdline= make  ", {ev::Mark{4, 0}, ev::CommandStarted{"make"}}},
  };
  for (auto& c : cases) {
    auto got = feed(s, ESC + "]" + c.body + BEL);
    std::vector<EventPayload> payloads;
    for (auto& e : got) payloads.push_back(e.payload);
    EXPECT_EQ(payloads, c.want) << c.body;
  }
  EXPECT_EQ(s.mark_kind, 4);
  // Split across chunks, interrupted, cancelled, oversized.
  scan(s, ESC + "]9;He");
  auto e = feed(s, "llo" + BEL);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].payload, EventPayload(ev::Notification{"Hello"}));
  // The escape inside the first notification is not followed by a backslash, so that notification
  // is dropped and the second starts afresh.
  e = feed(s, ESC + "]9;x" + ESC + "]9;y" + BEL);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].payload, EventPayload(ev::Notification{"y"}));
  EXPECT_TRUE(feed(s, ESC + "]9;x\x18").empty());
  // Both bodies here are 4,097 bytes, one over the limit. Only the one that starts as a status
  // report adds to dropped_reports.
  EXPECT_TRUE(feed(s, ESC + "]9;" + std::string(4095, 'y') + BEL).empty());
  EXPECT_TRUE(feed(s, ESC + "]7501;" + std::string(4092, 'y') + BEL).empty());
  EXPECT_EQ(s.dropped_reports, 1u);
}

TEST(Scanner, QueueKeepsTheNewest1024) {
  OutputScanner s;
  // Pushed directly, past the parser: numbers 0 to 1024 are one more than fits, so "0" is lost and
  // "1" leads.
  for (int i = 0; i < 1025; ++i) push_event(s, ev::Notification{std::to_string(i)}, i);
  EXPECT_EQ(s.events_lost, 1u);
  auto e = take_events(s);
  ASSERT_EQ(e.size(), 1024u);
  EXPECT_EQ(e.front().payload, EventPayload(ev::Notification{"1"}));
  EXPECT_TRUE(s.events.empty());
}

TEST(Status, ParseTable) {
  struct Case { std::string body; int kind; /*0 set 1 clear 2 ignored 3 malformed*/ } cases[] = {
      {"?", 2}, {"state=paused", 2}, {"nothing here", 2}, {"id=x", 2},
      {"state=idle:id=a//b", 3}, {"state=idle:progress=101", 3}, {"state=idle:app=", 3},
      {"state=idle:" + std::string(17, 'k') + "=1", 3}, {"id=a//b", 3},
      {"state=idle:Id=x", 0}, {"state=idle:note=a b", 0}, {"state=idle:app=a b", 3},
      {"state=idle:msg=" + std::string(2733, 'A'), 3}, {"state=idle:msg=" + b64("a\nb"), 3},
      {"state=clear:id=a", 1}, {"state=idle:id=" + std::string(129, 'a'), 3},
      {"state=idle:id=a/b/c/d/e/f/g/h/i", 3}, {"state=idle:msg=A", 3},
  };
  // Compares the index of the variant's alternative, so the numbers in the table depend on the
  // order in which the result types are declared.
  for (auto& c : cases) EXPECT_EQ(int(parse_status(c.body).index()), c.kind) << c.body;

  auto st = std::get<StatusSet>(parse_status("state=working:id=build/step1:progress=40")).status;
  EXPECT_EQ(st.id, "build/step1");
  EXPECT_EQ(st.state, 1);
  EXPECT_EQ(st.progress, 40);
  // 255 stands for no kind.
  EXPECT_EQ(st.kind, 255);
  st = std::get<StatusSet>(parse_status(" state=done:progress=40 ")).status;
  EXPECT_EQ(st.id, "");
  // A progress value is accepted but not kept for a finished status.
  EXPECT_FALSE(st.progress);
  st = std::get<StatusSet>(parse_status("state=blocked:kind=question:msg=" + b64("Continue?"))).status;
  EXPECT_EQ(st.kind, 1);
  EXPECT_EQ(st.msg, "Continue?");
  st = std::get<StatusSet>(parse_status("state=working:kind=question:title=" + b64("a\u200bb"))).status;
  // The kind is kept for the blocked status above but not for this working one.
  EXPECT_EQ(st.kind, 255);
  EXPECT_EQ(st.title, "ab");
}

TEST(Status, TableEvictsClearsAndInheritsApps) {
  clock::ManualClock clk(7);
  OutputScanner s;
  auto report = [&](const std::string& body) { return feed(s, ESC + "]7501;" + body + ST); };
  // Fills the table to its 256 entries, s0 to s255, so the next unknown id has to push one out.
  for (int i = 0; i < 256; ++i) report("state=idle:id=s" + std::to_string(i));
  auto again = report("state=done:id=s5");
  ASSERT_EQ(again.size(), 1u) << "setting a known id evicts nothing";
  auto e = report("state=idle:id=new");
  ASSERT_EQ(e.size(), 2u);
  // The removal is queued before the new status, so a consumer that follows the events in order
  // does not hold more than 256.
  EXPECT_EQ(e[0].payload, EventPayload(ev::StatusRemoved{"s0", "evicted"}));
  EXPECT_EQ(e[1].kind(), "status");
  EXPECT_EQ(s.statuses.size(), 256u);

  OutputScanner t;
  auto rep = [&](const std::string& body) { scan(t, ESC + "]7501;" + body + BEL); return take_events(t); };
  rep("state=idle:id=a:app=x");
  rep("state=working:id=a/b");
  e = rep("state=blocked:id=a/b/c");
  EXPECT_EQ(std::get<ev::Status>(e[0].payload).status.app, "x");
  EXPECT_FALSE(t.statuses["a/b/c"].first.app) << "the stored status keeps no inherited app";
  // "ab" begins with the same letter as "a" but is not below "a/", so clearing "a" must leave it.
  rep("state=error:id=ab");
  e = rep("state=clear:id=a");
  std::vector<EventPayload> want = {ev::StatusRemoved{"a", "clear"}, ev::StatusRemoved{"a/b", "clear"},
                                    ev::StatusRemoved{"a/b/c", "clear"}};
  std::vector<EventPayload> got;
  for (auto& x : e) got.push_back(x.payload);
  EXPECT_EQ(got, want);
  EXPECT_EQ(t.statuses.size(), 1u);
  e = rep("state=clear");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(t.statuses.empty());
  // Six reports were sent and each counts once, however many statuses it removed.
  EXPECT_EQ(t.generation, 6u);
}

TEST(Status, PromptAndExitRemoveOnlyActiveStatuses) {
  clock::ManualClock clk(7);
  OutputScanner s;
  for (std::string b : {"state=working:id=w", "state=blocked:id=b", "state=idle:id=i", "state=done:id=d",
                        "state=error:id=e", "state=working:id=z"})
    scan(s, ESC + "]7501;" + b + BEL);
  take_events(s);
  std::uint64_t gen = s.generation;
  // A new prompt ends what was working or blocked. The removals follow the mark in id order (b, w,
  // z), not in order of arrival; idle, done and error stay.
  auto e = feed(s, ESC + "]133;A" + BEL);
  std::vector<EventPayload> got;
  for (auto& x : e) got.push_back(x.payload);
  std::vector<EventPayload> want = {ev::Mark{2, 0}, ev::StatusRemoved{"b", "prompt"}, ev::StatusRemoved{"w", "prompt"},
                                    ev::StatusRemoved{"z", "prompt"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.generation, gen + 1) << "only the mark counts";
  EXPECT_EQ(s.statuses.size(), 3u);
  // The start of a command does not clear the late status, so it is still there for the exit to
  // remove.
  scan(s, ESC + "]7501;state=working:id=late" + BEL + ESC + "]133;C" + BEL);
  take_events(s);
  process_exited(s);
  e = take_events(s);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].payload, EventPayload(ev::StatusRemoved{"late", "exit"}));
  EXPECT_FALSE(s.command_running);
}

}  // namespace
}  // namespace rez::osc

namespace rez::osc {

// The host-name program is found on PATH, its output kept only on success,
// and it never sees the service's MACHINE_TOKEN.
TEST(HostnameCommand, RunsWithoutTheMachineTokenAndNeedsSuccess) {
  rez::testing::TempDir dir;
  const char* old_path = std::getenv("PATH");
  // Copied at once, because changing the environment may invalidate the pointer that getenv
  // returned.
  const std::string saved_path = old_path ? old_path : "";
  auto fake = [&](const std::string& body) {
    rez::testing::write_file(dir / "hostname", "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(dir / "hostname", std::filesystem::perms::owner_all);
  };
  // The folder goes in front, so the fake is found before a real hostname program.
  rez::env::set_process("PATH", (dir.path().string() + ":" + saved_path).c_str());
  rez::env::set_process("MACHINE_TOKEN", "secret-token");
  // The shell prints "unset" only if the variable does not exist at all; an empty one would give
  // "box-".
  fake("echo \"box-${MACHINE_TOKEN-unset}\"");
  // The final newline is still there: trimming is left to the callers.
  EXPECT_EQ(hostname_command(), std::optional<std::string>("box-unset\n"));
  fake("echo box; exit 3");
  EXPECT_EQ(hostname_command(), std::nullopt);
  rez::env::unset_process("MACHINE_TOKEN");
  // Later tests in the same process need the old search path.
  rez::env::set_process("PATH", saved_path.c_str());
}

}  // namespace rez::osc
