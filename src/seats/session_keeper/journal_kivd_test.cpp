// The terminal journal on the real program. The agent program (claude)
// cannot run here: the fake agent of the seats' testdata stands in for it,
// first on PATH.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "seats/session_journal/files.hpp"
#include "seats/session_journal/history.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace sj = rez::session_journal;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::optional<json::Value> read_json(const fs::path& p) {
  auto text = sj::read_small_file(p, 1 << 20);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return *v;
}

template <class P>
bool within(std::chrono::milliseconds limit, P pred) {
  const auto end = std::chrono::steady_clock::now() + limit * rez::testing::kTimeScale;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

}  // namespace

TEST(JournalOnKivd, ASeatsTerminalIsJournaledAndAnUnchangedJournalIsLeftAlone) {
  rez::testing::TempDir w;
  const fs::path bin = fa::install(w.path());
  const fs::path sessions = w.path() / "s";
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}, {"REZ_SESSIONS_DIR", sessions.string()}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto started = s.call("POST", "/api/agents", R"({"name":"w3","profile":"claude","projectId":"p1"})");
  ASSERT_TRUE(started.status == 200u || started.status == 201u) << started.body;

  const fs::path file = sessions / (sj::file_stem("p1", std::nullopt) + ".json");
  std::optional<json::Value> doc;
  ASSERT_TRUE(within(3s, [&] {
    doc = read_json(file);
    return doc && doc->find("panes") && !doc->find("panes")->as_array().empty();
  })) << "no journal at " << file;
  EXPECT_EQ(doc->find("version")->as_uint(), 2u);
  EXPECT_EQ(doc->find("project")->as_string(), "p1");
  EXPECT_TRUE(rez::testing::matches(doc->find("bootId")->as_string(), "^[0-9a-f]+-[0-9a-f]{8}$"));
  const auto panes = doc->find("panes")->as_array();
  ASSERT_EQ(panes.size(), 1u);
  EXPECT_EQ(panes[0].find("profile")->as_string(), "claude");
  EXPECT_EQ(panes[0].find("seat")->find("name")->as_string(), "w3");
  EXPECT_FALSE(panes[0].find("seat")->find("agent"));  // the seat as a SeatMeta, its name under "name"
  EXPECT_EQ(panes[0].find("slot")->as_string(), "dock");
  // No command line, environment or token in a journal.
  const std::string text = sj::read_small_file(file, 1 << 20).value();
  EXPECT_EQ(text.find(kf::kToken), std::string::npos);
  EXPECT_EQ(text.find("fake-agent"), std::string::npos);
  EXPECT_EQ(text.find("PATH"), std::string::npos);

  // A terminal with neither a profile nor a seat is not journaled, and the
  // unchanged journal keeps its file through the writer's 10-second rounds.
  const auto mtime = fs::last_write_time(file);
  auto plain = s.call("POST", "/api/terminals", R"({"command":["sleep","30"],"projectId":"p1"})");
  ASSERT_TRUE(plain.status == 200u || plain.status == 201u) << plain.body;
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_EQ(read_json(file)->find("panes")->as_array().size(), 1u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(sessions)) files += e.path().extension() == ".json";
  EXPECT_EQ(files, 1u);
  // The seat's screen is kept beside the journal (terminal history is on by
  // default), written by the rounds as it changes.
  const std::string key = panes[0].find("key")->as_string();
  const auto screen = rez::session_history::read(sessions, sj::file_stem("p1", std::nullopt), key);
  ASSERT_TRUE(screen) << "no history of " << key;
  EXPECT_GT(screen->lines, 0u);

  // The last write at stop finds every terminal alive and keeps the seat.
  s.stop();  // a clean stop, checked by the fixture
  ASSERT_TRUE(read_json(file));
  EXPECT_EQ(read_json(file)->find("panes")->as_array().size(), 1u);
}

TEST(JournalOnKivd, TheSwitchTurnsTheJournalOff) {
  rez::testing::TempDir w;
  const fs::path bin = fa::install(w.path());
  const fs::path sessions = w.path() / "s";
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken},
                {"PATH", fa::path_with(bin)},
                {"REZ_SESSIONS_DIR", sessions.string()},
                {"REZ_JOURNAL", " Off "}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto started = s.call("POST", "/api/agents", R"({"name":"w3","profile":"claude","projectId":"p1"})");
  ASSERT_TRUE(started.status == 200u || started.status == 201u) << started.body;
  const std::string said = json::write(json::Value("REZ_JOURNAL is off: no journal is kept"));
  EXPECT_TRUE(within(5s, [&] { return s.call("GET", "/api/logs?limit=2000").body.find(said) != std::string::npos; }));
  std::this_thread::sleep_for(1500ms);
  s.stop();  // a clean stop, checked by the fixture
  EXPECT_FALSE(fs::exists(sessions / (sj::file_stem("p1", std::nullopt) + ".json")));
}
