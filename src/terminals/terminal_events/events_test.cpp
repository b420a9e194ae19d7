// The terminal event stream's filter: the type list as written in a query,
// and which stored events a filter lets through.
#include "terminals/terminal_events/events.hpp"

#include <gtest/gtest.h>

namespace rez::terminal_events {
namespace {

TEST(TerminalEventFilter, TypesAreReadExactly) {
  // Spaces and the tab around names are trimmed, and the empty parts after the last comma vanish
  // instead of being refused as unknown types.
  auto listed =
      make_filter(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("  exited,\tclosed ,,"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->types, (std::vector<std::string>{"exited", "closed"}));
  // Duplicates are kept as written; they do no harm, as the filter only looks for a match.
  auto twice = make_filter(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("bell,bell"));
  EXPECT_EQ(twice->types, (std::vector<std::string>{"bell", "bell"}));
  // Types are case-sensitive, unlike labels. One bad name refuses the whole list even though
  // "created" is valid, and the message follows the order of the type table.
  auto wrong = make_filter(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("created,Exited"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "unknown event type 'Exited' (one of: created, restarted, exited, closed, title_changed, notification, "
            "progress, cwd_changed, bell, status, status_removed, command_started, command_finished, idle, active, "
            "output_matched)");
}

TEST(TerminalEventFilter, StoredEventsPassWhatTheFilterAsks) {
  // The stream is shared by the whole process, so the cursor is taken first to leave out events
  // published by earlier tests.
  const std::uint64_t before = head();
  // The labels differ by more than case, so the search for "Build" below shows that "BUILD"
  // matches while the longer "Builds" does not.
  Descriptor build{"term-build-1", "pty-9", "BUILD", std::nullopt, std::nullopt, "run", 0};
  Descriptor web{"term-web-1", "pty-10", "Builds", std::string("p1"), std::nullopt, "tab", 0};
  // Both types are exempt from rate limiting, so these publishes cannot fail for want of tokens.
  ASSERT_TRUE(publish(build, Event{"created", {}}));
  ASSERT_TRUE(publish(web, Event{"exited", {}}));
  auto ids = [&](std::optional<std::string> project, std::optional<std::string> kind, std::optional<std::string> label,
                 std::optional<std::string> terminal, std::optional<std::string> events) {
    auto f = make_filter(std::move(project), std::move(kind), std::move(label), std::move(terminal), events);
    EXPECT_TRUE(f);
    std::vector<std::string> out;
    // Passing the current epoch with a cursor from head() avoids a restart from the oldest event.
    for (const auto& e : events_since(before, epoch(), *f, 100).events) out.push_back(e.terminal.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            (V{"term-build-1", "term-web-1"}));
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string(" , ")),
            (V{"term-build-1", "term-web-1"}))
      << "an empty type list lets every type through";
  EXPECT_EQ(ids(std::string("p1"), std::nullopt, std::nullopt, std::nullopt, std::nullopt), V{"term-web-1"})
      << "a terminal without a project never matches a project";
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::string("Build"), std::nullopt, std::nullopt), V{"term-build-1"});
  EXPECT_EQ(ids(std::nullopt, std::string("tab"), std::nullopt, std::nullopt, std::nullopt), V{"term-web-1"});
  // Here the terminal is named by its PTY id, though the result lists stable ids.
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::nullopt, std::string("pty-9"), std::nullopt), V{"term-build-1"});
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("exited,closed")), V{"term-web-1"});
}

}  // namespace
}  // namespace rez::terminal_events
