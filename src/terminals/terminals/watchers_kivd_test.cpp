// What a terminal is watched for, on the real program: the watchers routes,
// and the idle, active and output_matched events the service's watch loop
// raises for a real program in a real pseudo-terminal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/time_scale.hpp"

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

std::string str_watchers(const json::Value* v) {
  return v && v->is_string() ? v->as_string() : "<" + (v ? json::write(*v) : std::string("none")) + ">";
}

std::string open_watchers(const kf::Served& s, const std::string& command_json) {
  auto a = s.call("POST", "/api/terminals", R"({"command":)" + command_json + R"(,"keepOpen":true})");
  EXPECT_EQ(a.status, 200u) << a.body;
  const auto j = a.json();
  const auto* t = j.find("terminal");
  return t ? str_watchers(t->find("pty")) : "";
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
    out.emplace_back(str_watchers(e.find("type")), json::Value(std::move(own)));
  }
  return out;
}

}  // namespace

TEST(WatchersOnKivd, ReadReplaceAndRefuse) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string pty = open_watchers(s, R"(["sleep","30"])");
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
  // The terminal's detail shows the same, and the state of the status its program reported last.
  auto detail = s.call("GET", "/api/terminals/" + pty).json();
  EXPECT_EQ(json::write(*detail.find("watchers")),
            R"({"patterns":[{"id":"p1","text":"BUILD OK","regex":false,"caseSensitive":false}]})");
  EXPECT_EQ(json::write(*detail.find("status")), "null");
  const std::string agent = open_watchers(s, R"(["sh","-c","printf '\\033]7501;state=blocked:id=a:kind=question\\007'; sleep 30"])");
  std::string status;
  for (int i = 0; i < 100 && status != R"("blocked")"; ++i) {
    std::this_thread::sleep_for(20ms);
    auto d = s.call("GET", "/api/terminals/" + agent).json();
    status = d.find("status") ? json::write(*d.find("status")) : "none";
  }
  EXPECT_EQ(status, R"("blocked")");
  EXPECT_EQ(s.call("DELETE", "/api/terminals/" + agent).status, 200u);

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
  const std::string pty = open_watchers(s, R"(["sh","-c","sleep 1; echo BUILD OK; sleep 3; echo more; sleep 30"])");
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
  EXPECT_EQ(str_watchers(events[0].second.find("pattern")), "p1") << seen;
  EXPECT_EQ(str_watchers(events[0].second.find("excerpt")), "BUILD OK") << seen;
  EXPECT_EQ(events[1].first, "idle") << seen;
  std::uint64_t quiet = 0;
  ASSERT_TRUE(events[1].second.find("quietMs") && events[1].second.find("quietMs")->get_u64(quiet)) << seen;
  EXPECT_GE(quiet, 1000u);
  EXPECT_EQ(events[2].first, "active") << seen;
  EXPECT_EQ(events[3].first, "idle") << seen;
  EXPECT_EQ(s.call("DELETE", "/api/terminals/" + pty).status, 200u);
}

namespace {

struct Put {
  std::int64_t sent = 0, answered = 0;
};

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// 100 busy terminals, three watchers each, their sets replaced while they
// print and while some of them close: every match names a pattern of a set
// in force, no pattern fires more often than its cooldown allows, and the service
// keeps answering its health check.
TEST(WatchersOnKivd, BusyTerminalsWhileTheirSetsAreReplaced) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  rez::testing::TempDir fifo;
  constexpr int kTerminals = 100, kSets = 6;
  std::vector<std::string> ptys;
  for (int i = 0; i < kTerminals; ++i) {
    // A line a millisecond: the read waits 1 ms on a pipe nobody writes to.
    const std::string f = (fifo / ("f" + std::to_string(i))).string();
    ptys.push_back(open_watchers(s, R"(["bash","-c","mkfifo )" + f + R"(; exec 3<>)" + f +
                               R"(; i=0; while :; do i=$((i+1)); echo \"line $i A$((i%13)) B$((i%17)) C$((i%19))\"; read -t 0.001 -u 3; done"])"));
    ASSERT_FALSE(ptys.back().empty());
  }
  const auto set_body = [](int k) {
    const std::string n = std::to_string(k);
    return R"({"patterns":[{"id":"s)" + n + R"(a","text":"A)" + std::to_string(k % 13) + R"( ","cooldownMs":1000},)" +
           R"({"id":"s)" + n + R"(b","text":"B[0-9]+ C)" + std::to_string(k % 19) + R"($","regex":true,"cooldownMs":1000},)" +
           R"({"id":"s)" + n + R"(c","text":"line [0-9]*7 ","regex":true}]})";
  };
  std::vector<std::vector<Put>> puts(kTerminals, std::vector<Put>(kSets));
  std::vector<bool> closed(kTerminals, false);
  std::atomic<bool> done{false};
  // A kivd with nothing to do beside it shows what the machine alone costs.
  kf::Served bare;
  ASSERT_TRUE(bare.healthy) << bare.k.err();
  kf::HealthTimes health_ms(s, bare);
  std::thread health([&] {
    while (!done) {
      health_ms.sample();
      std::this_thread::sleep_for(20ms);
    }
  });
  // Every output_matched of the run, page by page, read after each round so
  // the ring never wraps however slowly the run goes.
  std::uint64_t since = 0;
  std::vector<json::Value> published;
  const auto drain = [&] {
    for (;;) {
      auto page = s.call("GET", "/api/terminals/events?events=output_matched&since=" + std::to_string(since)).json();
      const auto* events = page.find("events");
      if (!events || !events->is_array()) {
        ADD_FAILURE() << "no events page";
        return;
      }
      EXPECT_EQ(str_watchers(page.find("gap")), "<false>") << "the ring lost events";
      if (events->as_array().empty()) return;
      for (const auto& e : events->as_array()) published.push_back(e);
      std::uint64_t next = 0;
      page.find("next")->get_u64(next);
      since = next;
    }
  };
  for (int k = 0; k < kSets; ++k) {
    for (int i = 0; i < kTerminals; ++i) {
      if (closed[i]) continue;
      puts[i][k].sent = wall_ms();
      const auto a = s.call("PUT", "/api/terminals/" + ptys[i] + "/watchers", set_body(k));
      puts[i][k].answered = wall_ms();
      EXPECT_EQ(a.status, 200u) << a.body;
    }
    if (k == 2)
      for (int i = 0; i < kTerminals; i += 5) {
        EXPECT_EQ(s.call("DELETE", "/api/terminals/" + ptys[i]).status, 200u);
        closed[i] = true;
      }
    std::this_thread::sleep_for(700ms);
    drain();
  }
  std::this_thread::sleep_for(1500ms);
  done = true;
  health.join();
  drain();

  std::map<std::string, int> index;
  for (int i = 0; i < kTerminals; ++i) index[ptys[i]] = i;
  std::size_t matched = 0;
  std::map<std::pair<int, std::string>, int> fired;
  std::string faults;
  {
    for (const auto& e : published) {
      ++matched;
      const int t = index[str_watchers(e.find("terminal")->find("pty"))];
      const std::string id = str_watchers(e.find("pattern"));
      std::int64_t ts = 0;
      e.find("ts")->get_i64(ts);
      const int k = std::stoi(id.substr(1, id.size() - 2));
      // Its set was sent before the match, and the next set had not been in
      // force for longer than one look when it was published.
      if (puts[t][k].sent == 0 || puts[t][k].sent > ts) faults += id + " before its set on " + ptys[t] + "\n";
      if (k + 1 < kSets && puts[t][k + 1].answered != 0 && ts > puts[t][k + 1].answered + 1500 * rez::testing::kTimeScale)
        faults += id + " long after its set was replaced on " + ptys[t] + "\n";
      ++fired[{t, id}];
    }
  }
  // A pattern fires at most once per cooldown (1 s) while its set is in
  // force, and only on new output: never more often than that, whatever the
  // delay between a look and its events.
  const auto end = wall_ms();
  for (const auto& [key, n] : fired) {
    const auto& [t, id] = key;
    const int k = std::stoi(id.substr(1, id.size() - 2));
    const std::int64_t until = k + 1 < kSets && puts[t][k + 1].answered ? puts[t][k + 1].answered : end;
    // The 'c' patterns take the default cooldown (30 s): once while a set is
    // in force for less than that, more often only on a slow run.
    const std::int64_t allowed =
        id.back() == 'c' ? (until + 1500 * rez::testing::kTimeScale - puts[t][k].sent) / 30000 + 1
                         : (until - puts[t][k].sent) / 1000 + 2;
    if (n > allowed)
      faults += id + " fired " + std::to_string(n) + " times in " + std::to_string(until - puts[t][k].sent) + " ms on " +
                ptys[t] + "\n";
  }
  EXPECT_EQ(faults, "");
  EXPECT_GT(matched, static_cast<std::size_t>(kTerminals));  // the patterns did match under load
  ASSERT_GT(health_ms.size(), 0u);
  // A bound on the service, not on the shared machine: 100 shells printing
  // flat out share its cores with the health check, so where the bare kivd
  // is slow too the bound is a multiple of its answers.
  EXPECT_LT(health_ms.busy(95), health_ms.bound(95, 100, 3)) << "95th percentile of the health answers; "
                                                             << health_ms.summary();
  EXPECT_LT(health_ms.busy(100), health_ms.bound(100, 1000, 3)) << "slowest health answer; " << health_ms.summary();
  std::cout << "health " << health_ms.summary() << "\n";
  for (int i = 0; i < kTerminals; ++i)
    if (!closed[i]) s.call("DELETE", "/api/terminals/" + ptys[i]);
}
