// The tail readers over texts as the programs that append them leave them:
// cut last lines, CRLF endings, lines that are not records.
#include "files/tail_scan/tail_scan.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::tail_scan {
namespace {

// A JSON string would be written with its quotes, so a bare none cannot be mistaken for a value.
std::string as_json(const std::optional<json::Value>& v) { return v ? json::write(*v) : std::string("none"); }

// One final newline adds no line, while a blank line in the middle is visited as an empty one.
TEST(TailScan, LinesNewestFirstAndTheirEndings) {
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"b", "a"}},
      {"a\r\nb\r\n", {"b", "a"}},
      {"a\nb", {"b", "a"}},
      {"a\n\nb\n", {"b", "", "a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    // The callback never accepts, so the walk covers the whole text and has to answer false.
    EXPECT_FALSE(each_line_newest_first(c.text, [&](std::string_view l) {
      seen.emplace_back(l);
      return false;
    }));
    EXPECT_EQ(seen, c.want) << c.text;
  }
}

// Most cases put an unusable newest line after a good older one and expect the older one's
// numbers, which shows that the walk goes on past it.
TEST(TailScan, ContextUsageOfClaudeAndCodex) {
  // 10 + 2000 + 300 gives the 2310 expected below; the 50 output tokens must stay out of it.
  const std::string older =
      R"({"type":"assistant","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":2000,)"
      R"("cache_creation_input_tokens":300,"output_tokens":50}}})";
  const struct {
    std::string text;
    std::optional<std::uint64_t> want;
  } claude[] = {
      {"", std::nullopt},
      {older + "\n", 2310},
      {older + "\n" + R"({"type":"assistant","message":{"usage":{"input_tokens":0}}})" + "\n", 2310},
      {older + "\n" + R"({"type":"assistant","message":{"usage":"x"}})" + "\r\n", 2310},
      {older + "\n" + R"({"type":"assistant","message":{"usage":{"input_tokens":-4,"cache_read_input_tokens":1.5,)"
                      R"("cache_creation_input_tokens":"7"}}})" + "\n", 2310},
      {older + "\n" + R"({"type":"assistant","message":{"usage":{"input_tokens":7}}})" + "\n" +
           R"({"type":"assistant","message":{"usa)", 7},  // the line still being written
      {R"({"type":"user","message":{"usage":{"input_tokens":7}}})", std::nullopt},
      {R"([{"type":"assistant"}])", std::nullopt},
  };
  for (const auto& c : claude) EXPECT_EQ(claude_context_usage(c.text), c.want) << c.text;

  using CU = std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;
  // A complete reading; the two cases that follow it with a null or missing info must still give
  // 51200 and 258400.
  const std::string counted =
      R"({"payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":51200},"model_context_window":258400}}})";
  const struct {
    std::string text;
    CU want;
  } codex[] = {
      {counted, CU{{51200, 258400}}},
      {counted + "\n" + R"({"payload":{"type":"token_count","info":null}})", CU{{51200, 258400}}},
      {counted + "\n" + R"({"payload":{"type":"token_count"}})", CU{{51200, 258400}}},
      {R"({"payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":9}}}})", CU{{9, std::nullopt}}},
      {R"({"payload":{"type":"agent_message"}})", std::nullopt},
  };
  for (const auto& c : codex) EXPECT_EQ(codex_context_usage(c.text), c.want) << c.text;
}

TEST(TailScan, LatestHandoffBySessionElseSeat) {
  // Oldest first, as latest_handoff expects. From the end, the first four are passed over: no
  // JSON, a `from` that is text, a numeric handoff and a fork. That leaves "seat-only" as the
  // newest for the seat and "old" as the one line left that names s1.
  const std::vector<std::string_view> lines = {
      R"({"handoff":"old","from":{"session":"s1","seat":"lead"}})",
      R"({"handoff":"seat-only","from":{"seat":"lead"}})",
      R"({"handoff":"forked","fork":true,"from":{"session":"s1","seat":"lead"}})",
      R"({"handoff":7,"from":{"session":"s1"}})",
      R"({"handoff":"string-from","from":"s1"})",
      "not json",
  };
  // "S1" finds nothing because the comparison is exact, and the seat given beside it does not
  // help.
  const struct {
    std::optional<std::string> session, seat;
    std::string want;
  } cases[] = {
      {"s1", std::nullopt, "old"},
      {"s1", "lead", "old"},  // a session given is not retried with the seat
      {"S1", "lead", "none"},
      {std::nullopt, "lead", "seat-only"},
      {std::nullopt, std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    auto got = latest_handoff(lines, c.session, c.seat);
    // as_string can be called on the result because a line without a text handoff is never
    // returned.
    EXPECT_EQ(got ? got->find("handoff")->as_string() : std::string("none"), c.want)
        << c.session.value_or("-") << " " << c.seat.value_or("-");
  }
}

TEST(TailScan, RateLimitsSseAndGenericLines) {
  const time::Instant fallback{1000, 0};
  std::vector<std::pair<std::string, std::int64_t>> offered;
  // Notes each offer before deciding, so the order and times can be checked as well as the
  // outcome; a payload is accepted only when it has "ok".
  const auto reader = [&](const json::Value& payload, time::Instant at) {
    offered.emplace_back(json::write(payload), at.secs);
    return payload.find("ok") != nullptr;
  };
  // The accepted line is the oldest, so the walk has to offer the two newer ones first. The last
  // line lacks the quoted word and is not offered, which makes three offers in all.
  const std::string text =
      R"({"timestamp":"2026-01-02T03:04:05Z","payload":{"ok":1,"rate_limits":{}}})" "\n"
      R"({"payload":{"rate_limits":null}})" "\n"
      R"({"timestamp":"not a time","payload":{"rate_limits":{}}})" "\n"
      R"({"payload":{"x":1},"note":"no limits here"})" "\n";
  EXPECT_TRUE(codex_rate_limits(text, fallback, reader));
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(offered[0].second, 1000) << "a timestamp that does not read takes the fallback";
  // 2026-01-02T03:04:05Z in Unix seconds: 1767312000 for midnight plus 11045 for 03:04:05.
  EXPECT_EQ(offered[2].second, 1767323045);
  offered.clear();
  EXPECT_FALSE(codex_rate_limits(R"({"payload":{"x":1}})", fallback, reader));
  EXPECT_TRUE(offered.empty()) << "lines without the quoted word are not parsed";

  // The blank line that ends the event is passed over, and the space after the colon is kept.
  EXPECT_EQ(last_sse_data("event: m\ndata: {\"x\":1}\n\n"), " {\"x\":1}");
  // An empty data line is still a result, unlike the text without a data line below, which gives
  // nothing.
  EXPECT_EQ(last_sse_data("data: a\ndata:"), "");
  EXPECT_EQ(last_sse_data("event: m\n"), std::nullopt);

  EXPECT_EQ(as_json(last_json_line("[1]\n{\"a\":2}\nnot json\n")), R"({"a":2})");
  EXPECT_EQ(as_json(last_json_line("")), "none");
  // From the end, y and x do not parse and [1] is the third line. A limit of 3 therefore just
  // reaches it, while a limit of 2 stops with that line still unread.
  const std::string three = "[1]\nx\ny\n";
  auto found = last_json_line_within(three, 3);
  EXPECT_EQ(found.stop, Within::Stop::Found);
  EXPECT_EQ(as_json(found.value), "[1]");
  EXPECT_EQ(last_json_line_within(three, 2).stop, Within::Stop::UsedUp);
  // Both lines are read and the limit of 5 is not reached, so the text itself ran out.
  EXPECT_EQ(last_json_line_within("x\ny\n", 5).stop, Within::Stop::RanOut);
  EXPECT_EQ(as_json(last_assistant_record("{\"type\":\"assistant\",\"n\":1}\n{\"type\":\"user\"}\n")),
            R"({"type":"assistant","n":1})");
}

}  // namespace
}  // namespace rez::tail_scan
