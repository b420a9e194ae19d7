// The search box on the real program: JSON lines over real HTTP, its
// refusals, and a search cancelled by the next one on its channel while the
// service keeps answering.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace rez::search_files {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<json::Value> lines_of(const std::string& body) {
  std::vector<json::Value> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto nl = body.find('\n', at);
    if (nl == std::string::npos) break;
    auto v = json::parse(std::string_view(body).substr(at, nl - at));
    EXPECT_TRUE(v) << body.substr(at, nl - at);
    if (v) out.push_back(*v);
    at = nl + 1;
  }
  EXPECT_EQ(at, body.size()) << "every line ends with a newline";
  return out;
}

// The searched folders sit under the projects folder, which the test
// makes the Files root (the automatic one is the home folder's projects).
void use_projects_root_as_files_root(const kf::Served& s) {
  ASSERT_EQ(s.call("PUT", "/api/fs/root", R"({"path":)" + json::write(json::Value(s.home.root().string())) + "}").status,
            200u);
}

std::string body_for(const fs::path& folder, const std::string& extra = "") {
  return R"({"q":"needle","folder":")" + folder.string() + "\"" + extra + "}";
}

TEST(SearchOnKivd, StreamsLinesThenTheClosingLine) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  use_projects_root_as_files_root(s);
  const fs::path S = s.home.root() / "S";
  std::string many;
  for (int i = 0; i < 51; ++i) many += "a needle " + std::to_string(i) + "\n";
  testing::write_file(S / "many.txt", many);
  testing::write_file(S / ".gitignore", "skip.txt\n");
  testing::write_file(S / "skip.txt", "needle in an ignored file\n");

  auto a = s.call("POST", "/api/search/files", body_for(S));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(a.header("cache-control"), "no-store");
  auto lines = lines_of(a.body);
  ASSERT_FALSE(lines.empty());
  const auto& done = lines.back();
  EXPECT_EQ(kf::str(done, "kind"), "done");
  std::string keys;
  for (const auto& [k, v] : *done.get_object()) keys += k + " ";
  EXPECT_EQ(keys, "kind files searched hits names records recordsTimedOut skipped ms truncated truncatedBy cancelled "
                  "roots notes ");
  std::size_t content = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_NE(kf::str(lines[i], "kind"), "done");
    if (kf::str(lines[i], "kind") == "content") {
      ++content;
      EXPECT_EQ(kf::str(lines[i], "path"), "many.txt");
    }
  }
  EXPECT_EQ(content, 50u) << a.body;
  EXPECT_NE(json::write(kf::member(done, "truncatedBy")).find("perFile"), std::string::npos);

  // hidden: the ignored file is searched too.
  auto all = lines_of(s.call("POST", "/api/search/files", body_for(S, R"(,"hidden":true,"mode":"contents")")).body);
  bool ignored_seen = false;
  for (const auto& l : all) ignored_seen = ignored_seen || kf::str(l, "path") == "skip.txt";
  EXPECT_TRUE(ignored_seen);

  struct Case {
    std::string body;
    unsigned status;
    std::string error;  // the start of the sentence
  } cases[] = {
      {R"({"q":"   "})", 400, "type something to search for"},
      {R"({"q":"x","mode":"Names"})", 400, "mode 'Names' must be one of: all, names, contents"},
      {R"({"q":"(","regex":true})", 400, "that is not a pattern ripgrep understands: "},
      {R"({"q":"x","channel":")" + std::string(65, 'c') + "\"}", 400, "channel may be at most 64 characters"},
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", "/api/search/files", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.find(c.error) != std::string::npos) << c.body << " -> " << r.body;
  }
}

// Enough entries that a walk is still going after 50 ms.
void big_tree(const fs::path& S) {
  for (int d = 0; d < 200; ++d) {
    const fs::path dir = S / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 200; ++f) testing::write_file(dir / ("file" + std::to_string(f) + ".txt"), "no match here\n");
  }
}

// The floor of the bounds of a stopped search: a health round trip of the
// idle service, the best of five (the issue's 100 ms holds unless the
// machine makes even that slow).
std::int64_t stop_bound_ms(const kf::Served& s) {
  std::int64_t idle_ms = 1000;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    (void)s.call("GET", "/api/health");
    idle_ms = std::min<std::int64_t>(idle_ms, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  }
  return std::max<std::int64_t>(100 * rez::testing::kTimeScale, 4 * idle_ms);
}

// The service's threads that walk a search (the search's own and the walk
// threads it starts, which carry its name).
int search_threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string comm = testing::read_file(t.path() / "comm");
    if (comm.starts_with("rez-search")) ++n;
  }
  return n;
}

// How long, in ms, until no search thread is left; -1 when some are still
// there after `limit_ms`.
std::int64_t ms_until_no_search_threads(pid_t pid, std::int64_t limit_ms) {
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::milliseconds(limit_ms);
  while (search_threads(pid) > 0) {
    if (Clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(SearchOnKivd, ASecondSearchOnTheChannelEndsTheFirst) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  use_projects_root_as_files_root(s);
  const fs::path S = s.home.root() / "big";
  big_tree(S);
  const std::int64_t bound_ms = stop_bound_ms(s);
  const std::string first_body = R"({"q":"zzqq","channel":"box","folder":")" + S.string() + "\"}";
  auto first = std::async(std::launch::async, [&] {
    auto a = s.call("POST", "/api/search/files", first_body);
    return std::pair{a, Clock::now()};
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto second_at = Clock::now();
  auto second = s.call("POST", "/api/search/files", R"({"q":"file1","mode":"names","channel":"box","folder":")" +
                                                        S.string() + "\"}");
  auto [a, ended] = first.get();
  ASSERT_EQ(a.status, 200u);
  auto lines = lines_of(a.body);
  ASSERT_FALSE(lines.empty());
  const auto& done = lines.back();
  if (kf::member(done, "cancelled") == json::Value(true)) {
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - second_at).count(), bound_ms);
  } else {
    // The machine walked the whole tree within 50 ms: nothing was left to cancel.
    EXPECT_EQ(kf::num(done, "searched"), 40000);
  }
  EXPECT_EQ(second.status, 200u);
  auto second_lines = lines_of(second.body);
  ASSERT_FALSE(second_lines.empty());
  EXPECT_EQ(kf::member(second_lines.back(), "cancelled"), json::Value(false));
  // The service kept answering throughout, and the walks' threads are gone.
  const auto h0 = Clock::now();
  EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - h0).count(), bound_ms);
  EXPECT_GE(ms_until_no_search_threads(s.k.pid(), bound_ms), 0) << search_threads(s.k.pid()) << " still walk";
}

// A client that hangs up mid-search stops the walk: no thread of it is left
// shortly after, and the service answers as before.
TEST(SearchOnKivd, AClientThatHangsUpStopsTheWalk) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  use_projects_root_as_files_root(s);
  // A small tree whose ignore file of many lines, each tried on every long
  // name, makes the walk last seconds.
  const fs::path S = s.home.root() / "slow";
  const std::string stem(100, 'n');
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 100; ++f)
      testing::write_file(S / ("d" + std::to_string(d)) / (stem + std::to_string(f)), "x\n");
  std::string rules;
  for (int i = 0; i < 10000; ++i) rules += "*never-" + std::to_string(i) + "\n";
  testing::write_file(S / ".gitignore", rules);
  const std::int64_t bound_ms = stop_bound_ms(s);
  const std::string body = R"({"q":"zzqq","folder":")" + S.string() + "\"}";
  auto gone = kf::call_within(std::chrono::milliseconds(50), s.port, "POST", "/api/search/files", body);
  EXPECT_FALSE(gone) << "the client gave up before the walk's end";
  EXPECT_GE(ms_until_no_search_threads(s.k.pid(), bound_ms), 0) << search_threads(s.k.pid()) << " still walk";
  EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
}

}  // namespace
}  // namespace rez::search_files
