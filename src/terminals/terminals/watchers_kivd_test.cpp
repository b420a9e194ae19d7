// What a terminal is watched for, on the real program: the watchers routes,
// and the idle, active and output_matched events the service's watch loop
// raises for a real program in a real pseudo-terminal.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

std::string str(const json::Value* v) {
  return v && v->is_string() ? v->as_string() : "<" + (v ? json::write(*v) : std::string("none")) + ">";
}

std::string open(const kf::Served& s, const std::string& command_json) {
  auto a = s.call("POST", "/api/terminals", R"({"command":)" + command_json + R"(,"keepOpen":true})");
  EXPECT_EQ(a.status, 200u) << a.body;
  const auto j = a.json();
  const auto* t = j.find("terminal");
  return t ? str(t->find("pty")) : "";
}

// The watch events of a terminal: type and own keys, e.g. `idle {"quietMs":1500}`.
std::vector<std::pair<std::string, json::Value>> watch_events(const kf::Served& s, const std::string& pty) {
  std::vector<std::pair<std::string, json::Value>> out;
  auto page = s.call("GET", "/api/terminals/events?since=0&events=idle,active,output_matched&terminal=" + pty).json();
  const auto* events = page.find("events");
  if (!events || !events->is_array()) return out;
  for (const auto& e : events->as_array()) {
    json::Object own;
    for (const auto& [k, v] : e.as_object())
      if (k != "seq" && k != "ts" && k != "terminal" && k != "type") own.push_back(k, v);
    out.emplace_back(str(e.find("type")), json::Value(std::move(own)));
  }
  return out;
}

}  // namespace

TEST(WatchersOnKivd, ReadReplaceAndRefuse) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string pty = open(s, R"(["sleep","30"])");
  ASSERT_FALSE(pty.empty());
  const std::string at = "/api/terminals/" + pty + "/watchers";
  auto initial = s.call("GET", at);
  EXPECT_EQ(initial.status, 200u);
  EXPECT_EQ(initial.body, R"({"id":")" + pty + R"(","watchers":{"patterns":[]}})");
  auto put = s.call("PUT", at, R"({"patterns":[{"id":"p1","text":"BUILD OK"}]})");
  EXPECT_EQ(put.status, 200u);
  const std::string p1 =
      R"({"id":")" + pty + R"(","watchers":{"patterns":[{"id":"p1","text":"BUILD OK","regex":false,"caseSensitive":false}]}})";
  EXPECT_EQ(put.body, p1);

  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"({"id":"q)" + std::to_string(i) + R"(","text":"x"})";
  struct Refusal {
    std::string body;
    unsigned status;
    std::string answer;  // the whole body, or its start when it ends in "*"
  } refusals[] = {
      {R"({"patterns":[)" + seventeen + "]}", 400, R"({"error":"at most 16 patterns per terminal"})"},
      {R"({"patterns":[{"id":"a b","text":"x"}]})", 400,
       R"({"error":"pattern id 'a b' must be 1-32 letters, digits, '_', '-' or '.'"})"},
      {R"({"patterns":[{"id":"r","text":"(","regex":true}]})", 400, R"({"error":"pattern 'r': *)"},
      {R"({"patterns":[{"id":"ok","text":"x"}],"idleSec":86401})", 400, R"({"error":"idleSec is at most 86400"})"},
      {R"({"patterns":[{"text":"x"}]})", 422, "*"},
  };
  for (const auto& r : refusals) {
    auto a = s.call("PUT", at, r.body);
    EXPECT_EQ(a.status, r.status) << r.body << " -> " << a.body;
    if (r.answer.ends_with("*"))
      EXPECT_TRUE(a.body.starts_with(r.answer.substr(0, r.answer.size() - 1))) << a.body;
    else
      EXPECT_EQ(a.body, r.answer);
    // Whatever was refused, the terminal keeps what it was watched for.
    EXPECT_EQ(s.call("GET", at).body, p1);
  }
  EXPECT_EQ(s.call("PUT", at, R"({"idleSec":0})").body, R"({"id":")" + pty + R"(","watchers":{"idleSec":0,"patterns":[]}})");
  EXPECT_EQ(s.call("PUT", at, R"({"idleSec":20})").body, R"({"id":")" + pty + R"(","watchers":{"patterns":[]}})");
  auto missing = s.call("GET", "/api/terminals/run-000000000000/watchers");
  EXPECT_EQ(missing.status, 404u) << missing.body;
}

TEST(WatchersOnKivd, MatchesAndIdleness) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string pty = open(s, R"(["sh","-c","sleep 1; echo BUILD OK; sleep 3; echo more; sleep 30"])");
  ASSERT_FALSE(pty.empty());
  auto put = s.call("PUT", "/api/terminals/" + pty + "/watchers",
                    R"({"patterns":[{"id":"p1","text":"BUILD OK"}],"idleSec":1})");
  ASSERT_EQ(put.status, 200u) << put.body;
  std::vector<std::pair<std::string, json::Value>> events;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    events = watch_events(s, pty);
    int idles = 0;
    for (const auto& e : events) idles += e.first == "idle";
    if (idles >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  std::string seen;
  for (const auto& e : events) seen += e.first + " " + json::write(e.second) + "\n";
  // The hidden-variables notice before the program's output does not count as output.
  ASSERT_EQ(events.size(), 4u) << seen;
  EXPECT_EQ(events[0].first, "output_matched") << seen;
  EXPECT_EQ(str(events[0].second.find("pattern")), "p1") << seen;
  EXPECT_EQ(str(events[0].second.find("excerpt")), "BUILD OK") << seen;
  EXPECT_EQ(events[1].first, "idle") << seen;
  std::uint64_t quiet = 0;
  ASSERT_TRUE(events[1].second.find("quietMs") && events[1].second.find("quietMs")->get_u64(quiet)) << seen;
  EXPECT_GE(quiet, 1000u);
  EXPECT_EQ(events[2].first, "active") << seen;
  EXPECT_EQ(events[3].first, "idle") << seen;
  EXPECT_EQ(s.call("DELETE", "/api/terminals/" + pty).status, 200u);
}
