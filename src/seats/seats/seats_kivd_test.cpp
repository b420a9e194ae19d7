// Seats on the real program. The agent programs (claude, codex) cannot run
// here: the fake agent of testdata/ stands in for them, first on PATH, and
// logs how it was started and every byte it read.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

using kf::str;
// Yields a shared null for a missing key or a non-object, so lookups can be nested without checks:
// at_seats_seats(at_seats_seats(open, "payload"), "spec") is null if either step finds nothing. On
// a hit the reference points into `v` and lives only as long as `v` does, so keep the document in
// a named local when the result is bound to a reference.
const json::Value& at_seats_seats(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : null;
}
// A JSON integer is held as unsigned or signed, so the accessor has to match the kind. A missing
// or non-integer pid gives 0, which must not reach ::kill: there 0 means the caller's whole
// process group, hence the ASSERT_GT(pid, 0) before the kills below.
pid_t pid_of_seats_seats(const json::Value& start) {
  const auto& p = at_seats_seats(start, "pid");
  return p.is_integer() ? static_cast<pid_t>(p.kind() == json::Kind::Uint ? p.as_uint() : p.as_int()) : 0;
}
// Keeps the order in which the object is walked, so comparing with a list pins the order of the
// keys as well as their names. A non-object gives an empty list and fails the comparison instead
// of throwing.
std::vector<std::string> keys_seats_seats(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// kivd with the fake agents first on PATH and one project, p1.
struct Seats_seats_seats {
  // Members are initialised in the order declared: `bin` and `supervisor_record` are built from
  // `w`, and `s` takes both in its environment. Reordering them would read members not yet
  // constructed. Destruction runs in reverse, so `s` goes before the directory.
  rez::testing::TempDir w;
  std::filesystem::path bin = fa::install(w.path());
  // Tests may write this file themselves to decide what the roster reports as supervised.
  std::filesystem::path supervisor_record = w.path() / "seat-supervisor.json";
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken},
                {"PATH", fa::path_with(bin)},
                {"REZ_SEAT_SUPERVISOR", supervisor_record.string()}}};
  // The home the fake agents log under; the fa:: helpers that read starts and bytes or set options
  // take this path.
  std::filesystem::path home() const { return s.home.dir / "home"; }
  // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
  // failed set-up is recorded here and the test body still runs.
  Seats_seats_seats() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  // `extra` is pasted in before the closing brace, so it must begin with a comma, as in `,"task":"
  // hi "`. Neither argument is escaped; pass names that need no JSON escaping.
  kf::Answer start(const std::string& name, const std::string& extra = "") const {
    return s.call("POST", "/api/agents", R"({"name":")" + name + R"(","profile":"claude","projectId":"p1")" + extra + "}");
  }
  // Waits until `pred` holds of GET `target`, at most `limit`.
  template <class P>
  kf::Answer until(const std::string& target, P pred, std::chrono::milliseconds limit = 10s) const {
    // The steady clock keeps the limit true if the wall clock is set meanwhile.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto a = s.call("GET", target);
      // The last answer is returned on success and on timeout alike, so the caller has to check it
      // again. The test comes after the request, so at least one request is made even with a limit
      // of zero.
      if (pred(a) || std::chrono::steady_clock::now() >= end) return a;
      std::this_thread::sleep_for(50ms);
    }
  }
};

// Starts at the quote that closes the name: a case puts "'W1" in front to get "'W1' is not a
// usable agent name. ...".
const std::string kNameRule =
    "' is not a usable agent name. Start with a lowercase letter, then lowercase letters, digits, '_' or '-', up to 32 "
    "characters — 'reviewer', 'ui-2'.";

}  // namespace

// Refusals come first, while no seat exists, so that an empty pane list can prove none of them
// opened anything. The seats w1 and w2 started afterwards are then read back through the routes
// that describe them.
TEST(SeatsOnKivd, StartChecksTheRequestThenStartsAndDescribesTheSeat) {
  Seats_seats_seats t;
  struct Refused {
    std::string body;
    std::string error;
  };
  // One letter over the limit of 32, so only the length is at fault.
  const std::string long_name(33, 'a');
  // "panes" satisfies the name rule but would collide with the route /api/agents/panes, so it has
  // a refusal of its own.
  const Refused refused[] = {
      {R"({"name":"W1","profile":"claude"})", "'W1" + kNameRule},
      {R"({"name":"1a","profile":"claude"})", "'1a" + kNameRule},
      {R"({"name":"a b","profile":"claude"})", "'a b" + kNameRule},
      {R"({"name":")" + long_name + R"(","profile":"claude"})", "'" + long_name + kNameRule},
      {R"({"name":"panes","profile":"claude"})", "'panes' is the name of a route, not of an agent"},
      {R"({"name":"w1"})", R"(name a profile or a role — {"profile":"claude"} or {"role":"worker"})"},
      {R"({"name":"w1","profile":"shell"})",
       "the 'shell' profile does not name a coding agent, so it cannot be started as one. Profiles that can: "},
  };
  for (const auto& r : refused) {
    auto a = t.s.call("POST", "/api/agents", r.body);
    EXPECT_EQ(a.status, 400u) << r.body << " " << a.body;
    // Only as much of the answer as the expected text is long is compared. The 'shell' refusal
    // goes on to list the profiles that can be started, and that list is not pinned here.
    EXPECT_EQ(str(a.json(), "error").substr(0, r.error.size()), r.error) << r.body;
  }
  // The role is looked up before the profile is settled; a role that is
  // found is written into the project's files, so it needs a project; a
  // blank role is none.
  struct ByRole {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::string no_project =
      "a role or per-spawn instructions compose files under the project — name a projectId too";
  // The order of the checks shows in the statuses: "zzz" without a project answers 404 and not the
  // 400 about the project, so the role is looked up first. " reviewer " gets as far as the project
  // check, so the blanks around a role are dropped before the lookup.
  const ByRole by_role[] = {
      {R"({"name":"w1","profile":"claude","role":"worker"})", 400, no_project},
      {R"({"name":"w1","role":"worker"})", 400, no_project},
      {R"({"name":"w1","role":" reviewer "})", 400, no_project},
      {R"({"name":"w1","profile":"claude","role":"zzz","projectId":"p1"})", 404, "no such role: zzz"},
      {R"({"name":"w1","role":"zzz"})", 404, "no such role: zzz"},
      {R"({"name":"w1","role":"   "})", 400, R"(name a profile or a role — {"profile":"claude"} or {"role":"worker"})"},
  };
  for (const auto& r : by_role) {
    auto a = t.s.call("POST", "/api/agents", r.body);
    EXPECT_EQ(a.status, r.status) << r.body << " " << a.body;
    EXPECT_EQ(str(a.json(), "error"), r.error) << r.body;
  }
  // An id the role rule refuses answers the rule's sentence.
  auto bad_id = t.s.call("POST", "/api/agents", R"({"name":"w1","role":"Bad Role","projectId":"p1"})");
  EXPECT_EQ(bad_id.status, 400u) << bad_id.body;
  // Only the offending id is looked for, which leaves the wording of the rule free to change.
  EXPECT_NE(str(bad_id.json(), "error").find("Bad Role"), std::string::npos) << bad_id.body;
  EXPECT_EQ(json::write(at_seats_seats(t.s.call("GET", "/api/agents/panes").json(), "panes")), "[]") << "nothing was opened";

  auto a = t.start("w1");
  ASSERT_EQ(a.status, 200u) << a.body;
  // Kept in a local because the checks below take references into the document.
  const auto j = a.json();
  // A start answers with all of these keys even when, as here, no role, task or worktree was asked
  // for.
  EXPECT_EQ(keys_seats_seats(j), (std::vector<std::string>{"agent", "pane", "name", "profile", "role", "tier", "loadout",
                                               "parallel", "kind", "args", "cwd", "status", "blocked", "sessionId",
                                               "trust", "sessionStart", "worktree", "worker", "workerError",
                                               "materialized", "grant", "vault", "promptSent", "promptError",
                                               "startError", "screen", "dialog", "next"}));
  // The terminal's id is "seat-" plus the agent name, and pane and terminal share it. The later
  // lookups of seat-w1 rely on this.
  EXPECT_EQ(json::write(at_seats_seats(j, "pane")), R"({"pane_id":"seat-w1","terminal_id":"seat-w1"})");
  EXPECT_EQ(str(j, "kind"), "claude");
  EXPECT_EQ(str(j, "cwd"), (t.s.home.root() / "p1/repo").string());
  EXPECT_EQ(str(j, "status"), "idle");
  EXPECT_EQ(at_seats_seats(j, "promptSent"), json::Value(false));
  EXPECT_EQ(str(j, "next"), "Ready. Send it work with POST /api/agents/{name}/prompt.");

  // The fake agent's own record of its start: the terminal size and environment checked below are
  // what the program really got, not what the service says it gave.
  const auto started = fa::wait_start(t.home(), "w1");
  EXPECT_EQ(at_seats_seats(started, "rows"), json::Value(36));
  EXPECT_EQ(at_seats_seats(started, "cols"), json::Value(120));
  const auto& env = at_seats_seats(started, "env");
  EXPECT_EQ(str(env, "REZ_PROJECT"), "p1");
  EXPECT_EQ(str(env, "REZ_API"), "http://127.0.0.1:" + std::to_string(t.s.port) + "/api");
  const auto token = str(env, "REZ_API_TOKEN");
  EXPECT_NE(token, kf::kToken) << "a seat never gets the machine token";
  EXPECT_EQ(token.size(), 64u);
  // Sent with kf::request so that the header carries the seat's token and not the one the fixture
  // was set up with.
  auto as_seat = kf::request(t.s.port, "GET", "/api/agents/w1", "127.0.0.1", {{"x-rez-token", token}});
  ASSERT_TRUE(as_seat);
  EXPECT_EQ(as_seat->status, 200u) << "the seat's own credential reaches the service: " << as_seat->body;
  // The credential goes to the seat through its environment only; the answer to whoever started
  // the seat must not repeat it.
  EXPECT_EQ(a.body.find(token), std::string::npos);

  // The seat's terminal lists the seat by its name.
  const auto listed = t.s.call("GET", "/api/terminals").json();
  bool found = false;
  for (const auto& term : at_seats_seats(listed, "terminals").as_array()) {
    if (str(term, "id") != "seat-w1") continue;
    found = true;
    EXPECT_EQ(str(at_seats_seats(term, "seat"), "name"), "w1") << json::write(term);
  }
  EXPECT_TRUE(found) << json::write(listed);
  bool paned = false;
  for (const auto& pane : at_seats_seats(t.s.call("GET", "/api/agents/panes").json(), "panes").as_array())
    paned = paned || (str(pane, "pane_id") == "seat-w1" && str(pane, "agent") == "w1");
  EXPECT_TRUE(paned);

  // w1 is still running, so its name is taken; the conflict must leave the first seat alone, as
  // the roster count below confirms.
  auto again = t.start("w1");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(str(again.json(), "error"), "agent 'w1' is already running — stop it first (or pick another name)");

  // A task given at the start is sent as the first prompt, which turns `promptSent` true and
  // changes the advice in `next` from the answer w1 got.
  auto w2 = t.start("w2", R"(,"task":" hi ")");
  ASSERT_EQ(w2.status, 200u) << w2.body;
  EXPECT_EQ(at_seats_seats(w2.json(), "promptSent"), json::Value(true));
  EXPECT_EQ(str(w2.json(), "next"),
            "Working on the task. Follow it with POST /api/agents/{name}/wait, and read the answer from /output.");
  // Leaves time for the bytes to arrive, and for any surplus ones, which the exact comparison
  // would then show.
  std::this_thread::sleep_for(300ms);
  // 68 69 is "hi" and 0d a carriage return: the task " hi " is trimmed, typed once and submitted
  // with Enter.
  EXPECT_EQ(fa::hex(fa::bytes(t.home(), "w2")), "68690d");

  auto one = t.s.call("GET", "/api/agents/w1");
  ASSERT_EQ(one.status, 200u) << one.body;
  const auto one_json = one.json();
  const auto& s = at_seats_seats(one_json, "agent");
  EXPECT_EQ(keys_seats_seats(s), (std::vector<std::string>{"name", "agent", "pane_id", "paneId", "terminalId", "workspace_id",
                                               "project", "view", "cwd", "sessionId", "agent_status", "agentStatus",
                                               "source", "rank", "needsYou", "evidenceAgeMs", "coordinator"}));
  // No hook has reported for this session, so the state comes from the terminal ("osc", rank 3). A
  // hook outranks it with 4, as TheHooksOfASeatsSessionDecideItsState shows.
  EXPECT_EQ(str(s, "agent_status"), "idle");
  EXPECT_EQ(str(s, "source"), "osc");
  EXPECT_EQ(at_seats_seats(s, "rank"), json::Value(3u));
  EXPECT_EQ(str(s, "coordinator"), "lead");

  auto roster = t.s.call("GET", "/api/agents");
  ASSERT_EQ(roster.status, 200u);
  const auto r = roster.json();
  EXPECT_EQ(keys_seats_seats(r), (std::vector<std::string>{"agents", "profiles", "host", "supervised"}));
  const auto profiles = json::write(at_seats_seats(r, "profiles"));
  EXPECT_NE(profiles.find("\"claude\""), std::string::npos) << profiles;
  EXPECT_NE(profiles.find("\"codex\""), std::string::npos) << profiles;
  // The roster offers only profiles that can be started as agents, in line with the refusal of
  // 'shell' above.
  EXPECT_EQ(profiles.find("\"shell\""), std::string::npos) << profiles;
  EXPECT_EQ(str(r, "host"), "daemon");
  // w1 and w2: neither the refused requests nor the second start of w1 left an entry.
  EXPECT_EQ(at_seats_seats(r, "agents").as_array().size(), 2u);
  // The supervisor watches both seats from their start.
  EXPECT_EQ(json::write(at_seats_seats(r, "supervised")),
            R"([{"name":"w1","project":"p1","role":null,"coordinator":"lead","state":"running","resumes":0,"unit":null,)"
            R"("lastDeath":null,"deaths":0},{"name":"w2","project":"p1","role":null,"coordinator":"lead",)"
            R"("state":"running","resumes":0,"unit":null,"lastDeath":null,"deaths":0}])");
  // The supervisor's record, as a supervisor would have left it.
  rez::testing::write_file(t.supervisor_record, R"({"seats":{
    "w9":{"name":"w9","project":"p1","profile":"claude","kind":"claude","state":"gave-up","resumes":2,"deaths":[
      {"at":"2026-01-02T00:00:00Z","cause":"exit","reason":"exited with 1","code":1,"action":"resume-failed"}]},
    "x1":{"name":"x1","project":"elsewhere","profile":"codex","kind":"codex","state":"running"}}})");
  // Asks for the roster anew on each call, so the rewritten record is picked up without a restart
  // of the service.
  const auto supervised = [&](const std::string& query) {
    return json::write(at_seats_seats(t.s.call("GET", "/api/agents" + query).json(), "supervised"));
  };
  // The list now follows the file: w1 and w2 still run but are gone from it. The array of deaths
  // becomes a count of 1 plus `lastDeath`, and fields the record lacks are filled in: x1 has no
  // resumes or deaths and shows 0 and null.
  EXPECT_EQ(supervised(""),
            R"([{"name":"w9","project":"p1","role":null,"coordinator":null,"state":"gave-up","resumes":2,"unit":null,)"
            R"("lastDeath":{"at":"2026-01-02T00:00:00Z","cause":"exit","reason":"exited with 1","code":1,)"
            R"("signal":null,"unit":null,"action":"resume-failed"},"deaths":1},)"
            R"({"name":"x1","project":"elsewhere","role":null,"coordinator":null,"state":"running","resumes":0,)"
            R"("unit":null,"lastDeath":null,"deaths":0}])");
  // x1 belongs to another project and drops out. Without the filter it was listed even though the
  // service has no project "elsewhere".
  EXPECT_EQ(supervised("?project=p1").find("x1"), std::string::npos);
  EXPECT_NE(supervised("?project=p1").find("w9"), std::string::npos);
  auto nope = t.s.call("GET", "/api/agents?project=nope");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(str(nope.json(), "error"), "no such project: nope");
  auto panes = t.s.call("GET", "/api/agents/panes?project=p1").json();
  EXPECT_EQ(keys_seats_seats(panes), (std::vector<std::string>{"host", "panes", "agents"}));
  ASSERT_EQ(at_seats_seats(panes, "panes").as_array().size(), 2u);
  const auto& pane = at_seats_seats(panes, "panes").as_array()[0];
  // Both seats begin with "w", so the check does not depend on which pane is listed first.
  EXPECT_EQ(str(pane, "agent").substr(0, 1), "w");
  EXPECT_EQ(str(pane, "agentKind"), "claude");
  // Neither seat was started in a worktree, so filtering by one leaves an empty list and not an
  // error.
  EXPECT_EQ(json::write(at_seats_seats(t.s.call("GET", "/api/agents/panes?project=p1&worktree=x").json(), "panes")), "[]");
}

// Takes a seat through three ends: killed from outside, deleted through the API, and a program
// that exits while it is being started.
TEST(SeatsOnKivd, ASeatThatEndsIsNoLongerLiveAndDeleteEndsOne) {
  Seats_seats_seats t;
  ASSERT_EQ(t.start("w1").status, 200u);
  const auto pid = pid_of_seats_seats(fa::wait_start(t.home(), "w1"));
  ASSERT_GT(pid, 0);
  // The signal bypasses the service, which has to notice the death by itself; that takes a moment,
  // so the route is polled until it answers 404.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto gone = t.until("/api/agents/w1", [](const kf::Answer& a) { return a.status == 404; });
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(str(gone.json(), "error"), "agent_not_found: no live agent 'w1'");
  const auto roster = t.s.call("GET", "/api/agents").json();
  const auto& listed = at_seats_seats(roster, "agents").as_array();
  // The two routes differ on an ended seat: the single one answers 404, while the roster still
  // lists it, with status "unknown" and source "none", because its terminal remains.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(str(listed[0], "agent_status"), "unknown");
  EXPECT_EQ(str(listed[0], "source"), "none");

  auto again = t.start("w1");
  ASSERT_EQ(again.status, 200u) << "an ended seat does not hold its name: " << again.body;
  pid_t pid2 = 0;
  // The log may still show the first start of w1, so this asks again until a pid other than the
  // killed one turns up, with 20 ms between tries and 100 tries at most.
  for (int i = 0; i < 100 && (pid2 == 0 || pid2 == pid); ++i, std::this_thread::sleep_for(20ms))
    pid2 = pid_of_seats_seats(fa::wait_start(t.home(), "w1"));
  ASSERT_NE(pid2, pid);
  auto del = t.s.call("DELETE", "/api/agents/w1");
  EXPECT_EQ(del.status, 200u);
  EXPECT_EQ(del.body, R"({"ok":true,"stopped":"w1","closedPane":"seat-w1","tokenRevokeError":null})");
  // Searches all files in the log directory for up to two seconds, since the line may be written
  // after the DELETE has been answered.
  const auto log_has = [&](const std::string& line) {
    const auto end = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      for (const auto& f : std::filesystem::directory_iterator(t.s.home.dir / "logs"))
        if (rez::testing::read_file(f.path()).find(line) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
  };
  EXPECT_TRUE(log_has("w1: no window heard the close of its tab agent-w1 (it is archived at the window's next start)"));
  // The terminal's events of this run: it was killed by the service, then closed once.
  const auto run_events = [&] {
    auto page = t.s.call("GET", "/api/terminals/events?since=0&terminal=seat-w1&events=created,restarted,exited,closed").json();
    std::vector<std::string> out;
    if (const auto* ev = page.find("events"); ev && ev->is_array())
      for (const auto& e : ev->as_array()) {
        if (str(e, "type") == "created" || str(e, "type") == "restarted") out.clear();
        out.push_back(str(e, "type") + (str(e, "type") == "exited" ? ":" + str(e, "cause") : ""));
      }
    return out;
  };
  std::vector<std::string> seen;
  // The events may trail the answer, so this polls until three are there, for about three seconds
  // of waiting at most.
  for (int i = 0; i < 60 && seen.size() < 3; ++i, std::this_thread::sleep_for(50ms)) seen = run_events();
  // A second "closed" would come late; the pause lets it show up before the list is read for the
  // comparison.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run_events(), (std::vector<std::string>{"restarted", "exited:killed", "closed"}))
      << "the second seat of the name took the ended terminal's id";
  bool ended = false;
  // Signal 0 delivers nothing and only tests whether the process exists. A process that has ended
  // but was not yet reaped still counts as existing, so this also waits for the reaping.
  for (int i = 0; i < 100 && !ended; ++i, std::this_thread::sleep_for(50ms)) ended = ::kill(pid2, 0) != 0;
  EXPECT_TRUE(ended) << "the deleted seat's agent still runs";
  auto del2 = t.s.call("DELETE", "/api/agents/w1");
  EXPECT_EQ(del2.status, 404u);
  EXPECT_EQ(str(del2.json(), "error"), "no live agent 'w1'");

  // Options are read from the shared home, so this applies to agents started from here on: they
  // exit with code 3 at once.
  fa::set_options(t.home(), json::Value(json::Object{{"exit", json::Value(3)}}));
  auto w4 = t.start("w4");
  EXPECT_EQ(w4.status, 502u) << w4.body;
  const auto err = str(w4.json(), "error");
  // 38 is the length of the expected opening; what follows is free text, of which only the
  // program's own output is checked next.
  EXPECT_EQ(err.substr(0, 38), "agent_failed: 'w4' ended as it started");
  EXPECT_NE(err.find("fake agent exits 3"), std::string::npos) << err;
}

// The agent program cannot post hooks here: the test posts what a Claude
// Code hook would, for the session the seat was started with.
TEST(SeatsOnKivd, TheHooksOfASeatsSessionDecideItsState) {
  Seats_seats_seats t;
  auto started = t.start("w1");
  ASSERT_EQ(started.status, 200u) << started.body;
  // Ties a hook to this seat: the service matches the session id in the hook with the one the seat
  // was started with.
  const std::string sid = str(started.json(), "sessionId");
  ASSERT_FALSE(sid.empty()) << started.body;
  // Hooks have their own token, which the service publishes in this file together with the
  // endpoint.
  const auto ep = json::parse(rez::testing::read_file(t.s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
  ASSERT_TRUE(ep);
  const std::string token = str(*ep, "token");
  const std::string cwd = str(started.json(), "cwd");
  // `more` must begin with a comma, since it lands right after the closing quote of cwd. The
  // ASSERT inside returns from the lambda only, so after a failed post the caller goes on to its
  // own checks.
  const auto hook = [&](const std::string& session, const std::string& event, const std::string& more = "") {
    auto a = kf::request(t.s.port, "POST", "/api/hooks/claude", "127.0.0.1", {{"x-rez-hook-token", token}},
                         R"({"hook_event_name":")" + event + R"(","session_id":")" + session + R"(","cwd":")" + cwd +
                             "\"" + more + "}");
    ASSERT_TRUE(a && a->status == 200) << event << " " << (a ? a->body : "no answer");
  };
  struct Case {
    std::string session, event, more;
    std::string state, source, blocked_by, blocked_prompt;
  };
  const std::string none = "<none>";  // a missing key
  // The rows run in order against one seat and build on each other. The first must leave the
  // terminal's idle state in place, and the idle notification after the permission request must
  // also clear both blocked fields.
  const Case cases[] = {
      // Another session's hooks say nothing of this seat.
      {"00000000-0000-4000-8000-000000000000", "UserPromptSubmit", R"(,"prompt":"x")", "idle", "osc", none, none},
      {sid, "UserPromptSubmit", R"(,"prompt":"go")", "working", "hook", none, none},
      {sid, "PermissionRequest", R"(,"tool_name":"Bash")", "blocked", "hook", "permission_request", "Permission: Bash"},
      {sid, "Notification", R"(,"notification_type":"idle_prompt","message":"waiting")", "idle", "hook", none, none},
      {sid, "Stop", "", "done", "hook", none, none},
  };
  for (const auto& c : cases) {
    hook(c.session, c.event, c.more);
    const auto a = t.s.call("GET", "/api/agents/w1");
    ASSERT_EQ(a.status, 200u) << a.body;
    const auto doc = a.json();
    const auto& st = at_seats_seats(doc, "agent");
    EXPECT_EQ(str(st, "agent_status"), c.state) << c.event << " " << a.body;
    EXPECT_EQ(str(st, "source"), c.source) << c.event;
    // A state taken from a hook has rank 4, one from the terminal 3.
    EXPECT_EQ(at_seats_seats(st, "rank"), json::Value(std::uint64_t{c.source == "hook" ? 4u : 3u})) << c.event;
    EXPECT_EQ(str(st, "blocked_by"), c.blocked_by) << c.event;
    EXPECT_EQ(str(st, "blocked_prompt"), c.blocked_prompt) << c.event;
  }
  // The pane list reads the seat's terminal the same way.
  const auto panes = t.s.call("GET", "/api/agents/panes").json();
  const auto& list = at_seats_seats(panes, "panes").as_array();
  ASSERT_EQ(list.size(), 1u);
  // "done" is what the last row, Stop, left behind.
  EXPECT_EQ(str(list[0], "agent_status"), "done");
  EXPECT_EQ(str(list[0], "source"), "hook");
}

// A seat whose program ended keeps its terminal (and its backlog) until it
// is deleted: the delete answers that no agent is live and clears both.
TEST(SeatsOnKivd, DeleteOfASeatThatEndedClearsItsTerminal) {
  Seats_seats_seats t;
  ASSERT_EQ(t.start("w3").status, 200u);
  const auto pid = pid_of_seats_seats(fa::wait_start(t.home(), "w3"));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // until() also returns when its time runs out, so the status is compared once more.
  ASSERT_EQ(t.until("/api/agents/w3", [](const kf::Answer& a) { return a.status == 404; }).status, 404u);
  EXPECT_EQ(t.s.call("GET", "/api/terminals/seat-w3").status, 200u) << "the ended terminal is still there";
  auto del = t.s.call("DELETE", "/api/agents/w3");
  // The 404 speaks of the live agent only; the request still has an effect, as the terminal
  // answers 200 before it and 404 after it.
  EXPECT_EQ(del.status, 404u);
  EXPECT_EQ(str(del.json(), "error"), "no live agent 'w3'");
  EXPECT_EQ(t.s.call("GET", "/api/terminals/seat-w3").status, 404u);
  EXPECT_TRUE(at_seats_seats(t.s.call("GET", "/api/agents").json(), "agents").as_array().empty());
  auto panes = t.s.call("GET", "/api/agents/panes").json();
  EXPECT_TRUE(at_seats_seats(panes, "panes").as_array().empty()) << json::write(panes);
  // The name starts a fresh seat in a fresh terminal.
  ASSERT_EQ(t.start("w3").status, 200u);
  // Exits are left out of the query, so the kill does not appear in the list.
  auto events = t.s.call("GET", "/api/terminals/events?since=0&terminal=seat-w3&events=created,restarted,closed").json();
  std::vector<std::string> types;
  for (const auto& e : at_seats_seats(events, "events").as_array()) types.push_back(str(e, "type"));
  // The second start is "created" because the delete removed the terminal. Where an ended terminal
  // is kept, as in ASeatThatEndsIsNoLongerLiveAndDeleteEndsOne, a new start of the name is
  // "restarted".
  EXPECT_EQ(types, (std::vector<std::string>{"created", "closed", "created"}));
}

TEST(SeatsOnKivd, StartsOfOneNameAtOnceOpenOneSeat) {
  Seats_seats_seats t;
  std::vector<std::future<kf::Answer>> starts;
  // launch::async forces real threads; a deferred call would run only at get(), one after the
  // other, and nothing would compete. The futures are declared after `t`, so they are joined
  // before it is destroyed.
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [&] { return t.start("same"); }));
  // Any other status adds to neither count, so the sums of 1 and 3 also prove that no start failed
  // in a different way.
  int ok = 0, conflict = 0;
  for (auto& f : starts) {
    auto a = f.get();
    if (a.status == 200) ++ok;
    if (a.status == 409) ++conflict;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, 3);
  // Gives a second program, started by mistake, time to log itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fa::starts(t.home()).size(), 1u) << "one agent program was started";
}

// The window's listener is a loopback stub (testdata/stub-window, no window
// runs here) that logs what it was sent and says it delivered it.
TEST(SeatsOnKivd, TheRegisteredWindowHearsASeatTabOpenAndClose) {
  Seats_seats_seats t;
  const auto log = t.w.path() / "window.log";
  // The shell prints its own pid and then execs the stub, which keeps that pid; so the number read
  // below can be registered and later signalled as the stub's.
  const std::string cmd = "sh -c 'echo $$; exec " + (fa::testdata() / "stub-window").string() + " " + log.string() + "'";
  FILE* stub = ::popen(cmd.c_str(), "r");
  ASSERT_NE(stub, nullptr);
  int pid = 0, port = 0;
  // Blocks until both numbers have come through the pipe: the pid from the shell, then the port
  // from the stub.
  ASSERT_EQ(std::fscanf(stub, "%d %d", &pid, &port), 2);
  const std::string secret = "0123456789abcdef";
  // Fifteen characters, one fewer than the secret accepted below; port and pid are the same in
  // both requests, so the secret alone causes the refusal.
  auto short_secret = t.s.call("POST", "/api/desktop",
                               R"({"port":)" + std::to_string(port) + R"(,"pid":)" + std::to_string(pid) +
                                   R"(,"secret":"0123456789abcde"})");
  EXPECT_EQ(short_secret.status, 400u);
  EXPECT_EQ(str(short_secret.json(), "error"), "a desktop registers a listening port and a secret of its own");
  auto reg = t.s.call("POST", "/api/desktop",
                      R"({"port":)" + std::to_string(port) + R"(,"pid":)" + std::to_string(pid) + R"(,"secret":")" +
                          secret + R"("})");
  ASSERT_EQ(reg.status, 200u) << reg.body;
  EXPECT_EQ(at_seats_seats(t.s.call("GET", "/api/desktop").json(), "registered"), json::Value(true));
  // A window can only take back its own registration; with a different pid the request answers
  // normally and changes nothing.
  EXPECT_EQ(t.s.call("DELETE", "/api/desktop?pid=1").body, R"({"registered":true})") << "another window's pid";

  ASSERT_EQ(t.start("w5").status, 200u);
  ASSERT_EQ(t.s.call("DELETE", "/api/agents/w5").status, 200u);
  std::vector<json::Value> heard;
  // Rereads the whole log each time and starts from an empty list, so no message is counted twice.
  // A line that does not parse yet is skipped and picked up on a later pass.
  for (int i = 0; i < 100 && heard.size() < 2; ++i, std::this_thread::sleep_for(30ms)) {
    heard.clear();
    for (const auto& line : rez::testing::read_lines(log))
      if (auto v = json::parse(line)) heard.push_back(std::move(*v));
  }
  ::kill(pid, SIGTERM);
  ::pclose(stub);
  // Checked only after the stub was ended and waited for, so a wrong count does not leave it
  // running.
  ASSERT_EQ(heard.size(), 2u);
  for (const auto& h : heard) {
    EXPECT_EQ(str(h, "path"), "/api/desktop/emit");
    // The secret given at registration comes back with each message.
    EXPECT_EQ(str(h, "desktop"), secret);
  }
  // The logged body is itself JSON in a string and needs a second parse. If that fails, the null
  // makes the checks below fail instead of crashing.
  const auto open = json::parse(str(heard[0], "body")).value_or(json::Value(nullptr));
  EXPECT_EQ(str(open, "event"), "center-tab://open");
  EXPECT_EQ(json::write(at_seats_seats(at_seats_seats(open, "payload"), "spec")),
            R"({"kind":"terminal","profile":"seat","agent":"w5","label":"w5","focus":false,"background":true,)"
            R"("coordinator":"lead","forAgent":null})");
  const auto close = json::parse(str(heard[1], "body")).value_or(json::Value(nullptr));
  EXPECT_EQ(str(close, "event"), "center-tab://close");
  const auto& p = at_seats_seats(close, "payload");
  EXPECT_EQ(keys_seats_seats(p), (std::vector<std::string>{"projectId", "tabId", "archived", "seat", "session", "recordId",
                                               "recorded", "endedBy", "successor"}));
  EXPECT_EQ(str(p, "tabId"), "agent-w5");
  // The 17 characters before the start time, which differs from run to run.
  EXPECT_EQ(str(p, "recordId").substr(0, 17), "work-rez-seat-w5-");
  EXPECT_EQ(at_seats_seats(p, "recorded"), json::Value(true)) << "the recorder runs and takes the seat's run";
  // The DELETE above is recorded as a deliberate stop, not as an exit of the program.
  EXPECT_EQ(str(p, "endedBy"), "closed:stop");
}
