// Seat supervision on the real program: a seat of p1 whose program is
// killed is resumed on its conversation with the resume prompt, at most the
// governor's two times; then it is left stopped with an Inbox card and its
// coordinator is told by mail. A seat ended by DELETE is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::seat_restart {
namespace {

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// JSON numbers may be held as Uint or as Int, so the kind decides which accessor is read. A start
// without a pid gives 0, which the callers take as "not started yet".
pid_t pid_of_seat_restart(const json::Value& start) {
  const json::Value* p = start.is_object() ? start.find("pid") : nullptr;
  if (!p || !p->is_integer()) return 0;
  return static_cast<pid_t>(p->kind() == json::Kind::Uint ? p->as_uint() : p->as_int());
}

// The Inbox cards under `project` whose text holds `title`. The supervisor
// posts its card after the seat's record says "gave-up" and after the
// coordinator's mail, so the first card is waited for (up to five seconds).
std::size_t cards_titled(const fs::path& project, std::string_view title) {
  const auto count = [&] {
    std::size_t cards = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().string().find("ask_questions") != std::string::npos &&
          rez::testing::read_file(it->path()).find(title) != std::string::npos)
        ++cards;
    return cards;
  };
  for (int i = 0; i < 100 && count() == 0; ++i) std::this_thread::sleep_for(50ms);
  return count();
}

// A running service with project p1 and the fake agent on its PATH. The member order matters: bin
// and record are built from w, and s uses both, so w must come first; on destruction the service
// goes before the directory that holds its record.
struct Supervised {
  rez::testing::TempDir w;
  fs::path bin = fa::install(w.path());
  fs::path record = w.path() / "seat-supervisor.json";
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}, {"REZ_SEAT_SUPERVISOR", record.string()}}};
  fs::path home() const { return s.home.dir / "home"; }
  Supervised() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  // The seat's entry in the supervisor's record file, read from disk on each call. A file that
  // cannot be parsed, or a seat that is not in it, gives an empty value, so tests can poll with
  // it.
  json::Value seat(const std::string& name) const {
    auto doc = json::parse(rez::testing::read_file(record));
    if (!doc) return {};
    const json::Value* seats = doc->find("seats");
    const json::Value* one = seats ? seats->find(name) : nullptr;
    return one ? *one : json::Value();
  }
  // The next start of the seat after `before` (a pid), at most `limit`.
  pid_t next_start(const std::string& name, pid_t before, std::chrono::milliseconds limit) const {
    // wait_start can hand back the start that is already known, so a pid equal to `before` is
    // skipped; 0 as `before` accepts the first start. Returning 0 means the limit passed, which
    // tests also use to show that no restart came.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const pid_t p = pid_of_seat_restart(fa::wait_start(home(), name, 100ms));
      if (p > 0 && p != before) return p;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
};

// Checks both halves of the limit of two: the first and second death each bring a new pid, the
// third brings none and ends in "gave-up" with a card and mail.
TEST(SeatRestartKivd, ADeadSeatIsResumedTwiceThenLeftWithACard) {
  Supervised t;
  auto started = t.s.call("POST", "/api/agents", R"({"name":"w9","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  pid_t pid = t.next_start("w9", 0, 10s);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kf::str(t.seat("w9"), "state"), "running") << json::write(t.seat("w9"));

  // First death: resumed within 5 s with the prompt that says so.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Five seconds cover the settling: up to 0.2 s until the loop takes the exit, 1.5 s of kSettle
  // and at most 1 s between two unit probes make about 2.7 s, which leaves some 2.3 s for the
  // start.
  const pid_t second = t.next_start("w9", pid, 5s);
  ASSERT_GT(second, 0) << "seat-w9 runs again";
  const std::string typed = fa::hex_of("[REZ] Your terminal ended (");
  std::string read;
  for (int i = 0; i < 100 && read.find(fa::hex_of("(attempt 1 of 2)")) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    read = fa::hex(fa::bytes(t.home(), "w9"));
  }
  EXPECT_NE(read.find(typed), std::string::npos);
  EXPECT_NE(read.find(fa::hex_of("(attempt 1 of 2)")), std::string::npos);
  // The new process shows up before record_resumed has written the count, so the record is polled
  // and not read once.
  for (int i = 0; i < 50 && kf::num(t.seat("w9"), "resumes") != 1; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kf::num(t.seat("w9"), "resumes"), 1) << json::write(t.seat("w9"));

  // Two more deaths: one more resume, then no third start.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  const pid_t third = t.next_start("w9", second, 5s);
  ASSERT_GT(third, 0);
  // The third kill has to wait for "running": until the resume is recorded the state is
  // "resuming", and the next death should meet a finished record with two resumes.
  for (int i = 0; i < 50 && kf::str(t.seat("w9"), "state") != "running"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(third, SIGKILL), 0);
  // Four seconds is longer than the roughly 2.7 s an exit takes to be settled, so a resume would
  // have had time to show.
  EXPECT_EQ(t.next_start("w9", third, 4s), 0) << "no third start";
  for (int i = 0; i < 50 && kf::str(t.seat("w9"), "state") != "gave-up"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kf::str(t.seat("w9"), "state"), "gave-up");
  // One question (one record file) in p1's Inbox.
  EXPECT_EQ(cards_titled(t.s.home.root() / "p1", "Seat w9 keeps dying (signal): left stopped"), 1u);
  // One read of the mail is enough, because handle_exit sends it before it posts the card that was
  // just waited for.
  auto mail = t.s.call("GET", "/api/projects/p1/agent-mail");
  const json::Value mv = mail.json();
  bool told = false;
  for (const auto& m : kf::member(mv, "messages").as_array())
    told = told || (kf::str(m, "kind") == "seat_event" && kf::str(m, "from") == "w9" && kf::str(m, "to") == "lead");
  EXPECT_TRUE(told) << mail.body;
}

// A seat held to the governor's 256 MiB that takes more: the kernel ends it
// inside its own cgroup, and the supervisor tells that cause, resumes it,
// and when it keeps running out gives up with the card that says so.
TEST(SeatRestartKivd, ASeatThatRunsOutOfItsMemoryLimitIsToldAsAnOutOfMemoryDeath) {
  // The governor file sets the seat limit to 256 MiB and reaches the service through its
  // environment, so this test builds its own service instead of using Supervised.
  rez::testing::TempDir g;
  rez::testing::write_file(g.path() / "gov.json", R"({"seatMemoryMax":"256M"})");
  rez::testing::TempDir w;
  const fs::path bin = fa::install(w.path());
  const fs::path record = w.path() / "seat-supervisor.json";
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}, {"REZ_SEAT_SUPERVISOR", record.string()},
                {"REZ_ORCH_GOVERNOR", (g.path() / "gov.json").string()}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const fs::path home = s.home.dir / "home";
  auto seat = [&] {
    auto doc = json::parse(rez::testing::read_file(record));
    const json::Value* seats = doc ? doc->find("seats") : nullptr;
    const json::Value* one = seats ? seats->find("m9") : nullptr;
    return one ? *one : json::Value();
  };
  ASSERT_EQ(s.call("POST", "/api/agents", R"({"name":"m9","profile":"claude","projectId":"p1"})").status, 200u);
  pid_t pid = 0;
  for (int i = 0; i < 100 && pid <= 0; ++i) pid = pid_of_seat_restart(fa::wait_start(home, "m9", 100ms));
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 50 && kf::str(seat(), "state") != "running"; ++i) std::this_thread::sleep_for(100ms);
  const json::Value first = seat();
  const json::Value* unit = first.find("unit");
  // Without a cgroup of its own the seat has no enforced memory limit, so the test is skipped on
  // such machines rather than failed.
  if (!unit || !unit->is_string()) GTEST_SKIP() << "no memory cgroup could be made here: " << json::write(first);
  EXPECT_EQ(unit->as_string(), "rez-seat-m9.scope");
  // Three times: the running agent takes 512 MiB and is ended; the option
  // goes before its resume starts, so the resumed agent runs.
  for (int death = 0; death < 3; ++death) {
    rez::testing::write_file(home / "fake-agent.json", R"({"allocateMb":512})");
    // Signal 0 sends nothing and only asks whether the process exists; the loop gives it up to 200
    // times 50 ms, ten seconds, to be ended.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NE(::kill(pid, 0), 0) << "the agent past its limit is ended (death " << death + 1 << ")";
    fs::remove(home / "fake-agent.json");
    if (death == 2) break;
    pid_t next = 0;
    for (int i = 0; i < 200 && (next <= 0 || next == pid); ++i) {
      next = pid_of_seat_restart(fa::wait_start(home, "m9", 100ms));
      if (next <= 0 || next == pid) std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(next, 0);
    ASSERT_NE(next, pid) << "resumed after death " << death + 1;
    pid = next;
    // Each round waits for its own resume to be recorded, for example resumes 1 after death 0, so
    // that the next death is judged on a settled record.
    for (int i = 0; i < 100 && !(kf::str(seat(), "state") == "running" && kf::num(seat(), "resumes") == death + 1); ++i)
      std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 300 && kf::str(seat(), "state") != "gave-up"; ++i) std::this_thread::sleep_for(100ms);
  const json::Value rec = seat();
  ASSERT_EQ(kf::str(rec, "state"), "gave-up") << json::write(rec);
  // Two resumes but three deaths: record_resumed stores a death with each resume, and the final
  // one is stored by set_state with "gave-up".
  EXPECT_EQ(kf::num(rec, "resumes"), 2);
  const json::Value& deaths = kf::member(rec, "deaths");
  ASSERT_EQ(deaths.as_array().size(), 3u) << json::write(rec);
  for (const auto& d : deaths.as_array()) {
    EXPECT_EQ(kf::str(d, "cause"), "oom-killer") << json::write(d);
    EXPECT_EQ(kf::str(d, "reason"), "the kernel's OOM killer ended a process at its scope's memory limit (rez-seat-m9.scope)");
    EXPECT_EQ(kf::str(d, "unit"), "rez-seat-m9.scope");
  }
  EXPECT_EQ(cards_titled(s.home.root() / "p1", "Seat m9 keeps dying (oom-killer): left stopped"), 1u);
}

TEST(SeatRestartKivd, AResumedSeatKeepsItsRoleAndTier) {
  Supervised t;
  auto started = t.s.call("POST", "/api/agents",
                          R"({"name":"r9","role":"reviewer","tier":"light","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const pid_t pid = t.next_start("r9", 0, 10s);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const pid_t again = t.next_start("r9", pid, 5s);
  ASSERT_GT(again, 0) << "seat-r9 runs again";
  // Asked for after next_start has seen the new pid, so this is the second start and not the
  // first.
  const auto restart = fa::wait_start(t.home(), "r9", 100ms);
  EXPECT_EQ(kf::str(kf::member(restart, "env"), "REZ_GUARD_ACCESS"), "read-only") << json::write(restart);
  std::vector<std::string> argv;
  for (const auto& a : kf::member(restart, "argv").as_array()) argv.push_back(a.as_string());
  const auto model = std::find(argv.begin(), argv.end(), "--model");
  ASSERT_NE(model, argv.end()) << json::write(restart);
  EXPECT_EQ(*(model + 1), "claude-haiku-5-5");
  for (int i = 0; i < 50 && kf::num(t.seat("r9"), "resumes") != 1; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kf::str(t.seat("r9"), "role"), "reviewer") << json::write(t.seat("r9"));
  EXPECT_EQ(kf::str(t.seat("r9"), "tier"), "light") << json::write(t.seat("r9"));
}

TEST(SeatRestartKivd, ASeatEndedByDeleteIsNotRestarted) {
  Supervised t;
  ASSERT_EQ(t.s.call("POST", "/api/agents", R"({"name":"w8","profile":"claude","projectId":"p1"})").status, 200u);
  const pid_t pid = t.next_start("w8", 0, 10s);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(t.s.call("DELETE", "/api/agents/w8").status, 200u);
  // The old pid is passed as `before`, so the start from before the DELETE does not count; 0 after
  // four seconds shows that the exit brought no resume.
  EXPECT_EQ(t.next_start("w8", pid, 4s), 0);
  EXPECT_EQ(kf::str(t.seat("w8"), "state"), "stopped");
}

// The retired entry names the seat but no session, so handed_off matches by name. It is written
// before the kill, because handle_exit reads the lease list while settling the exit.
TEST(SeatRestartKivd, ASeatHandedOffToAFreshSessionIsNotResumed) {
  Supervised t;
  ASSERT_EQ(t.s.call("POST", "/api/agents", R"({"name":"w6","profile":"claude","projectId":"p1"})").status, 200u);
  const pid_t pid = t.next_start("w6", 0, 10s);
  ASSERT_GT(pid, 0);
  // The project's lead lease lists the seat as retired in favour of another.
  rez::testing::write_file(t.s.home.root() / "p1" / ".rez" / "retired.json",
                           R"({"retired":[{"who":{"seat":"w6"},"project":"p1","successor":"w6b","at":"2026-01-01T00:00:00Z"}]})");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(t.next_start("w6", pid, 4s), 0) << "a handed-off seat is not resumed";
  // "stopped" and not "gave-up": the handoff is an expected end, so no resume is counted either.
  for (int i = 0; i < 50 && kf::str(t.seat("w6"), "state") != "stopped"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kf::str(t.seat("w6"), "state"), "stopped") << json::write(t.seat("w6"));
  EXPECT_EQ(kf::num(t.seat("w6"), "resumes"), 0);
}

// Two service processes run one after the other on the same home, which Supervised cannot do. No
// fake agent is installed, as the seat is expected to be given up without being started.
TEST(SeatRestartKivd, ASeatWhoseResumeARestartCutIsGivenUpWithMailAndACard) {
  rez::testing::TempDir w;
  const fs::path record = w.path() / "seat-supervisor.json";
  kf::Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken},
                                                  {"REZ_SEAT_SUPERVISOR", record.string()}};
  // Waits until the info file names this child's pid: the file of the first process may still lie
  // there when the second starts, and its port would be wrong. Gives 0 when the child does not
  // become healthy.
  auto served = [&](kf::Child& k) -> std::uint16_t {
    for (int i = 0; i < 2000; ++i) {
      auto info = kf::wait_info(home.data());
      if (info && info->find("pid") && info->find("pid")->as_uint() == static_cast<std::uint64_t>(k.pid())) {
        const std::uint16_t port = kf::port_of(*info);
        return kf::wait_healthy(port) ? port : 0;
      }
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  };
  {
    kf::Child first(home, args, env);
    const std::uint16_t port = served(first);
    ASSERT_GT(port, 0) << first.err();
    auto made = kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})");
    ASSERT_TRUE(made && made->status == 200);
    // The first process only sets up the project. It must be gone before the record is written by
    // hand, or it could write over it.
    first.signal(SIGINT);
    ASSERT_EQ(first.wait(), 0) << first.err();
  }
  // The service stopped while it waited to resume w7.
  rez::testing::write_file(record, R"({"seats":{"w7":{"name":"w7","project":"p1","profile":"claude","kind":"claude",)"
                                   R"("coordinator":"boss","state":"resuming","resumes":1}}})");
  // Started after the record was written, because seats in "resuming" are settled once, at the
  // start of the loop.
  kf::Child again(home, args, env);
  const std::uint16_t port = served(again);
  ASSERT_GT(port, 0) << again.err();
  auto state = [&] {
    auto doc = json::parse(rez::testing::read_file(record));
    const json::Value* seats = doc ? doc->find("seats") : nullptr;
    const json::Value* one = seats ? seats->find("w7") : nullptr;
    return one ? kf::str(*one, "state") : std::string();
  };
  for (int i = 0; i < 100 && state() != "gave-up"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state(), "gave-up") << rez::testing::read_file(record);
  bool told = false;
  std::string seen;
  // Giving up and telling the coordinator are separate steps, so the mail may follow the state; it
  // is polled for about five seconds.
  for (int i = 0; i < 50 && !told; ++i) {
    auto mail = kf::call(port, "GET", "/api/projects/p1/agent-mail");
    seen = mail ? mail->body : "";
    const json::Value mv = mail && mail->status == 200 ? mail->json() : json::Value();
    if (mv.is_object())
      for (const auto& m : kf::member(mv, "messages").as_array())
        told = told || (kf::str(m, "kind") == "seat_event" && kf::str(m, "from") == "w7" && kf::str(m, "to") == "boss" &&
                        kf::str(m, "body").find("REZ was restarted while it waited to resume seat 'w7'") !=
                            std::string::npos);
    if (!told) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(told) << seen << "\n" << again.err().substr(0, 4000);
  EXPECT_EQ(cards_titled(home.root() / "p1", "Seat w7 keeps dying (interrupted): left stopped"), 1u);
  kf::settle();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

TEST(SeatRestartKivd, AResumedSeatsEarlierGrantIsRevoked) {
  Supervised t;
  // w5 is started by a coordinator under its grant, so it runs under a
  // grant of its own made from the coordinator's.
  auto minted = t.s.call("POST", "/api/agent-grants",
                         R"({"agent":"boss1","toolsets":["agents"],"projects":["p1"],"standingOrder":"open"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string boss = kf::str(minted.json(), "token");
  // Sent with the coordinator's token and not the machine token, so the new seat's grant is made
  // from the coordinator's and the record gets a grantId.
  auto started = kf::request(t.s.port, "POST", "/api/agents", "127.0.0.1", kf::Fields{{"x-rez-token", boss}},
                             R"({"name":"w5","profile":"claude","projectId":"p1"})");
  ASSERT_TRUE(started && started->status == 200u) << (started ? started->body : "no answer");
  const pid_t pid = t.next_start("w5", 0, 10s);
  ASSERT_GT(pid, 0);
  const std::string earlier = kf::str(t.seat("w5"), "grantId");
  ASSERT_TRUE(t.seat("w5").find("grantId") && t.seat("w5").find("grantId")->is_string()) << json::write(t.seat("w5"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_GT(t.next_start("w5", pid, 5s), 0) << "seat-w5 runs again";
  // The new id is read only after the resume is recorded; before that the record could still name
  // the earlier grant.
  for (int i = 0; i < 50 && kf::num(t.seat("w5"), "resumes") != 1; ++i) std::this_thread::sleep_for(100ms);
  const std::string now = kf::str(t.seat("w5"), "grantId");
  EXPECT_NE(now, earlier) << json::write(t.seat("w5"));
  // The grants file: the earlier grant revoked, the new one live.
  auto revoked = [&](const std::string& id) -> std::optional<bool> {
    // Three answers: nullopt when the file cannot be parsed or lacks the grant, false when
    // revokedAt is missing or null, true otherwise. A missing grant therefore does not pass for a
    // live one.
    auto doc = json::parse(rez::testing::read_file(t.s.home.config() / "rez-platform" / "agent-grants.json"));
    const json::Value* grants = doc ? doc->find("grants") : nullptr;
    if (!grants || !grants->is_array()) return std::nullopt;
    for (const auto& g : grants->as_array())
      if (kf::str(g, "id") == id) return g.find("revokedAt") && !g.find("revokedAt")->is_null();
    return std::nullopt;
  };
  // Revocation follows record_resumed and the mail, so it can lag behind the resumes count seen
  // above. nullopt differs from true as well, so the poll goes on through an unreadable file.
  for (int i = 0; i < 50 && revoked(earlier) != true; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(revoked(earlier), std::optional<bool>(true));
  EXPECT_EQ(revoked(now), std::optional<bool>(false));
}

TEST(SeatRestartKivd, ACoordinatorsDeathLeavesItsWorkersTheirGrants) {
  Supervised t;
  auto minted = t.s.call("POST", "/api/agent-grants",
                         R"({"agent":"boss2","toolsets":["agents"],"projects":["p1"],"standingOrder":"open"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  auto as = [&](const std::string& token, const std::string& method, const std::string& target,
                const std::string& body = "") {
    auto a = kf::request(t.s.port, method, target, "127.0.0.1", kf::Fields{{"x-rez-token", token}}, body);
    return a ? *a : kf::Answer{};
  };
  // The coordinator c1 under boss2's grant, its worker k1 under c1's.
  ASSERT_EQ(as(kf::str(minted.json(), "token"), "POST", "/api/agents", R"({"name":"c1","profile":"claude","projectId":"p1","grantToolsets":["core","agents"]})")
                .status,
            200u);
  // The seat's own token is taken from the environment its process was started with; the worker is
  // then started under it, which makes its grant a child of c1's.
  const auto c1 = fa::wait_start(t.home(), "c1");
  const std::string c1_token = kf::str(kf::member(c1, "env"), "REZ_API_TOKEN");
  auto worker = as(c1_token, "POST", "/api/agents", R"({"name":"k1","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(worker.status, 200u) << worker.body;
  const std::string k1_token = kf::str(kf::member(fa::wait_start(t.home(), "k1"), "env"), "REZ_API_TOKEN");
  // A first check while c1 lives, so the same 200 after its death shows that the grant outlasted
  // the coordinator's process.
  ASSERT_EQ(as(k1_token, "GET", "/api/agent-grants/self").status, 200u);

  // The coordinator dies and is resumed; its worker keeps working under its grant.
  ASSERT_EQ(::kill(pid_of_seat_restart(c1), SIGKILL), 0);
  ASSERT_GT(t.next_start("c1", pid_of_seat_restart(c1), 5s), 0) << "seat-c1 runs again";
  for (int i = 0; i < 50 && kf::num(t.seat("c1"), "resumes") != 1; ++i) std::this_thread::sleep_for(100ms);
  // The earlier grant is revoked after the count is written, so this pause lets that step run
  // before the worker's token is tried again.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(as(k1_token, "GET", "/api/agent-grants/self").status, 200u) << "the worker's grant is kept";
}

}  // namespace
}  // namespace rez::seat_restart
