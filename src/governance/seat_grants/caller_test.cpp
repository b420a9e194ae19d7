/*
 * Checks how a caller's identity is read from headers, compared, labelled and completed. Header
 * cases are tables of input and expected JSON, so an absent member shows up as a missing key. The
 * grant cases pass the grant's name to the two-argument overload and depend on a process-wide
 * terminal lookup, which the test installs first and removes before its last check.
 */
#include "governance/seat_grants/caller.hpp"

#include <gtest/gtest.h>

#include "base/json/record_fwd.hpp"
#include "net/http/http.hpp"

namespace sg = rez::seat_grants;
namespace json = rez::json;

namespace {

// Uses the overload that looks up the request's grant itself, so the expected results hold only on
// a thread with no grant installed.
sg::Who who_of(std::vector<std::pair<std::string, std::string>> hs) {
  rez::http::Headers h;
  for (auto& [k, v] : hs) h.add(k, v);
  return sg::caller_from_headers(h);
}

}  // namespace

// Blanks around a value are trimmed before its length is judged: a tab of 120 bytes passes, while
// a blank and 121 bytes still leave 121 and are dropped. A refused seat, such as "Builder" or 33
// letters, leaves the member empty and is not an error.
TEST(CallerIdentity, FromHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string json;
  } cases[] = {
      {{}, "{}"},
      {{{"x-rez-agent", " w1 "}}, R"({"seat":"w1"})"},
      {{{"x-rez-agent", "Builder"}}, "{}"},
      {{{"x-rez-agent", std::string(33, 'a')}}, "{}"},
      {{{"x-rez-agent", "w\xc3\xa9"}}, "{}"},
      {{{"x-rez-tab", std::string(120, 't')}}, R"({"tab":")" + std::string(120, 't') + R"("})"},
      {{{"x-rez-tab", " " + std::string(121, 't')}}, "{}"},
      {{{"x-rez-tab", "t\x01"}}, "{}"},
      {{{"x-rez-terminal", "seat-w1"}, {"x-rez-tab", "t7"}, {"x-rez-agent", "boss"}},
       R"({"seat":"boss","tab":"t7","terminal":"seat-w1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_json(who_of(c.headers)), c.json);
}

// Under a grant the caller is the grant: a terminal it names counts only
// when it is the one its seat was started in, and a tab never does.
TEST(CallerIdentity, UnderAGrantTheGrantAlone) {
  sg::set_seat_terminal_lookup([](std::string_view seat) -> std::optional<std::string> {
    if (seat == "lead1") return std::string("seat-lead1");
    return std::nullopt;
  });
  struct Case {
    std::string grant;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string json;
  } cases[] = {
      {"lead1", {{"x-rez-terminal", "seat-lead1"}, {"x-rez-tab", "t7"}, {"x-rez-agent", "boss"}},
       R"({"seat":"lead1","terminal":"seat-lead1"})"},
      {"lead1", {{"x-rez-terminal", "t-lead"}}, R"({"seat":"lead1"})"},
      {"gone", {{"x-rez-terminal", "seat-lead1"}}, R"({"seat":"gone"})"},
  };
  for (const auto& c : cases) {
    rez::http::Headers h;
    for (auto& [k, v] : c.headers) h.add(k, v);
    EXPECT_EQ(json::to_json(sg::caller_from_headers(h, c.grant)), c.json) << c.grant;
  }
  // With the lookup gone, even the terminal that matched above is dropped. Clearing it also keeps
  // the lambda from reaching later tests.
  sg::set_seat_terminal_lookup(nullptr);
  rez::http::Headers h;
  h.add("x-rez-terminal", "seat-lead1");
  EXPECT_EQ(json::to_json(sg::caller_from_headers(h, std::string("lead1"))), R"({"seat":"lead1"})");
}

TEST(CallerIdentity, SameCallerAndLabel) {
  sg::Who st{.seat = "a", .tab = "t"}, bt{.seat = "b", .tab = "t"}, t{.tab = "t"}, s{.seat = "s", .tab = "t"},
      term{.terminal = "x"}, sess{.session = "0123456789abcdef"};
  // The seat outranks the tab: "a" and "b" differ although both carry tab "t". Two empty
  // identities share no kind, so they are not the same caller.
  struct Case {
    sg::Who a, b;
    bool same;
  } cases[] = {{st, bt, false}, {t, s, true}, {st, st, true}, {term, t, false}, {{}, {}, false},
               {sess, sess, true}, {sg::Who{.seat = "a", .terminal = "x"}, term, true}};
  for (const auto& c : cases) EXPECT_EQ(sg::same_caller(c.a, c.b), c.same) << json::to_json(c.a) << json::to_json(c.b);
  EXPECT_EQ(sg::caller_label(st), "a");
  EXPECT_EQ(sg::caller_label(t), "tab-t");
  EXPECT_EQ(sg::caller_label(sess), "session 01234567");
  EXPECT_EQ(sg::caller_label(term), "nobody");
  sg::Who filled{.seat = "boss"};
  sg::fill_missing(filled, sg::Who{.seat = "other", .tab = "t9"});
  EXPECT_EQ(json::to_json(filled), R"({"seat":"boss","tab":"t9"})");
}
