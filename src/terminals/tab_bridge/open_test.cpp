// The report mirror and the tabs event, the address check and a pane's
// command check, in process.
#include <gtest/gtest.h>

#include <atomic>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "service/bus/events.hpp"
#include "terminals/tab_bridge/control.hpp"
#include "terminals/tab_bridge/open.hpp"

namespace rez::tab_bridge {
namespace {

// The counter is read straight after each report, so the test relies on the bus reaching the
// listener before record_report returns. The counts run 1, 1, 2, 3 over the four accepted reports.
TEST(TabBridgeReports, ATabsEventOnlyWhenTheTabsOrTheActiveOneChange) {
  std::atomic<int> tabs{0};
  const auto id = bus::listen_events([&](const bus::Event& e) {
    if (e.name == "tabs") ++tabs;
  });
  auto report = [](const char* text) { return record_report("rp1", *json::parse(text)).status; };
  EXPECT_EQ(report(R"({"workspaceKey":"w","projectId":"rp1","tabs":[{"id":"a","kind":"run","title":"A"}],"activeId":"a"})"), 200u);
  EXPECT_EQ(tabs.load(), 1);
  // The added "extra" member makes the report text differ while tabs and activeId stay equal, so
  // the count must stay at 1.
  EXPECT_EQ(report(R"({"workspaceKey":"w","projectId":"rp1","tabs":[{"id":"a","kind":"run","title":"A"}],"activeId":"a","extra":1})"), 200u);
  EXPECT_EQ(tabs.load(), 1) << "the same tabs and active tab";
  // Two separate changes: the list grows from one tab to two, then only activeId moves from a to
  // b, taking the count from 1 to 3.
  EXPECT_EQ(report(R"({"workspaceKey":"w","projectId":"rp1","tabs":[{"id":"a","kind":"run","title":"A"},{"id":"b","kind":"run","title":"B"}],"activeId":"a"})"), 200u);
  EXPECT_EQ(report(R"({"workspaceKey":"w","projectId":"rp1","tabs":[{"id":"a","kind":"run","title":"A"},{"id":"b","kind":"run","title":"B"}],"activeId":"b"})"), 200u);
  EXPECT_EQ(tabs.load(), 3);
  // An empty key and a body that is not an object are refused, and a refused report must raise no
  // event.
  EXPECT_EQ(report(R"({"workspaceKey":"","projectId":"rp1","tabs":[]})"), 400u);
  EXPECT_EQ(report(R"([1])"), 400u);
  EXPECT_EQ(tabs.load(), 3);
  // The listener holds a reference to the local counter, so it has to go before the test returns;
  // the ASSERT below can return early.
  bus::unlisten_events(id);
  // All accepted reports share the key "w", so each replaces the one before: one entry remains,
  // with the last activeId.
  const json::Value listed = reported_workspaces("rp1");
  ASSERT_EQ(listed.find("workspaces")->as_array().size(), 1u);
  EXPECT_EQ(*listed.find("workspaces")->as_array()[0].find("activeId"), json::Value("b"));
}

// An accepted address comes back normalised: scheme and host in lower case, an empty path as "/",
// and https's default port 443 dropped, while 8080, the user part and the path's case stay.
TEST(TabBridgeReports, AddressesABrowserTabOpens) {
  struct Case {
    const char* url;
    bool ok;
    const char* text;
  } cases[] = {
      {" https://example.org/a?b ", true, "https://example.org/a?b"},
      {"HTTP://x", true, "http://x/"},
      {"HTTPS://Example.ORG:443?q#f", true, "https://example.org/?q#f"},
      {"http://u:p@Host:8080/P", true, "http://u:p@host:8080/P"},
      {"ftp://x", false, "scheme 'ftp' is not allowed — a center browser tab only opens http and https URLs"},
      {"javascript:alert(1)", false,
       "scheme 'javascript' is not allowed — a center browser tab only opens http and https URLs"},
      {"example.org", false, "\"example.org\" is not a URL (relative URL without a base) — try https://example.org"},
      {"http://", false, "\"http://\" is not a URL (empty host) — try https://http://"},
  };
  for (const auto& c : cases) {
    const UrlCheck u = check_url(c.url);
    EXPECT_EQ(u.ok, c.ok) << c.url;
    EXPECT_EQ(u.text, c.text) << c.url;
  }
  // Both calls may fall in the same millisecond, so the counter has to keep the ids apart.
  EXPECT_TRUE(next_request_id() != next_request_id());
}

// A pane's command: CR LF made LF and the ends trimmed of spaces and line
// feeds; tabs and inner lines pass, other controls and the invisible or
// direction-changing characters do not; 4000 characters at most.
TEST(TabBridgeCommands, ThePaneCommandCheck) {
  // A lone CR, as in "ls\r", is neither part of a CR LF nor trimmed, so it is refused. The limit
  // counts characters, not bytes: 3999 x plus a two-byte é is 4001 bytes yet passes.
  const std::string hidden = "command carries a control or direction-changing character";
  const struct {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"  make\r\n\tmake test \n", true, "make\n\tmake test"},
      {std::string(4000, 'x'), true, std::string(4000, 'x')},
      {std::string(3999, 'x') + "\xC3\xA9", true, std::string(3999, 'x') + "\xC3\xA9"},
      {std::string(4001, 'x'), false, "command must be 4000 characters or fewer"},
      {" \n\r\n ", false, "command is empty"},
      {"ls\r", false, hidden},
      {"ls \x1b[2J", false, hidden},
      {"ls \x7f", false, hidden},
      {"ls \xC2\x85", false, hidden},                  // U+0085
      {"ls \xE2\x80\xAE x", false, hidden},           // U+202E
      {"ls \xE2\x81\xA6 x", false, hidden},           // U+2066
      {"\xEF\xBB\xBFls", false, hidden},              // U+FEFF
      {"ls \xF3\xA0\x80\x81", false, hidden},        // U+E0001
      {"echo \xE2\x80\x94 done", true, "echo \xE2\x80\x94 done"},  // U+2014 is plain text
  };
  // The text field carries the cleaned command or the refusal, so one expected column serves both
  // outcomes.
  for (const auto& c : cases) {
    const CommandCheck got = check_command(c.in);
    EXPECT_EQ(got.ok, c.ok) << c.in;
    EXPECT_EQ(got.text, c.out) << c.in;
  }
}

}  // namespace
}  // namespace rez::tab_bridge
