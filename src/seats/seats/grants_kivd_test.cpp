// Seats and shell panes started under agent grants, on the real program. The
// agent programs cannot run here: the fake agent of testdata/ stands in for
// claude, first on PATH, and logs its pid and environment.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

using kf::str;
using kf::num;
std::string list_seats_grants(const json::Value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m ? json::write(*m) : "<none>";
}

// A served program with the fake agent first on PATH and one project, p1. The order of the members
// matters: `bin` is made inside `w`, and `s` takes its PATH from `bin`. Destruction runs the other
// way, so the service goes before the folder its agents were started from.
struct Granted_seats_grants {
  rez::testing::TempDir w;
  std::filesystem::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}}};
  std::filesystem::path home() const { return s.home.dir / "home"; }
  Granted_seats_grants() {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  // The grant view and the token of a new grant.
  std::pair<json::Value, std::string> mint(const std::string& body) const {
    auto a = s.call("POST", "/api/agent-grants", body);
    EXPECT_EQ(a.status, 200u) << a.body;
    auto v = a.json();
    return {*v.find("grant"), str(v, "token")};
  }
  // Sends a request with the given token in place of the machine token. When no answer comes it
  // returns a default Answer, so the caller's status check fails instead of an empty optional
  // being read.
  kf::Answer as(const std::string& token, const std::string& method, const std::string& target,
                const std::string& body = "") const {
    auto a = kf::request(s.port, method, target, "127.0.0.1", {{"x-rez-token", token}}, body);
    return a ? *a : kf::Answer{};
  }
  // Whether the service log holds the message, waiting at most `limit`.
  bool logged(const std::string& message, std::chrono::milliseconds limit = 3s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      // The message is searched for in its JSON form, quotes included, so it must match a whole
      // string in the answer and not just part of a longer one.
      if (s.call("GET", "/api/logs?limit=2000").body.find(json::write(json::Value(message))) != std::string::npos)
        return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // Whether `token` is refused within `limit`.
  bool refused_within(const std::string& token, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      // Only 401 counts as refused; another error keeps the wait going. The wait is needed where
      // the revocation runs in a blocking job after the program's exit.
      if (as(token, "GET", "/api/agent-grants/self").status == 401) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
};

}  // namespace

// Follows grants narrowed from one parent through their life: what the child receives, what its
// program holds, which starts are refused, and the ways it ends. The steps build on each other: w3
// outlives the stop of w2, and the parent grant is revoked last because each earlier step needs
// it.
TEST(SeatGrantsOnKivd, ASeatOfAnAgentGetsANarrowedGrantOfItsOwnUntilItStops) {
  Granted_seats_grants t;
  auto [g, token] = t.mint(R"({"agent":"lead1","toolsets":["agents","knowledge"],"projects":["p1"],)"
                           R"("ttlSecs":3600,"standingOrder":"open"})");
  const std::string gid = str(g, "id");

  // Asks for more than the parent holds, with "git" twice, to show the narrowing and how a
  // repeated name is reported.
  auto started = t.as(token, "POST", "/api/agents",
                      R"({"name":"w2","profile":"claude","projectId":"p1","grantToolsets":["core","git","knowledge","git"]})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const auto grant = *started.json().find("grant");
  EXPECT_EQ(str(grant, "agent"), "lead1");
  EXPECT_EQ(str(grant, "actor"), "agent:lead1");
  // "knowledge" is held by the parent and stays; "core" comes through although the parent was not
  // minted with it by name; "git" is left out.
  EXPECT_EQ(list_seats_grants(grant, "toolsets"), R"(["core","knowledge"])");
  EXPECT_EQ(list_seats_grants(grant, "projects"), R"(["p1"])");
  // The child ends one unit before its parent, so it cannot outlive the grant it was narrowed
  // from.
  EXPECT_EQ(num(grant, "expiresAt"), num(g, "expiresAt") - 1);
  EXPECT_EQ(str(grant, "parent"), gid);
  // Asked for twice, named once: what is dropped is reported without repeats.
  EXPECT_EQ(list_seats_grants(grant, "dropped"), R"(["git"])");
  // "rzag_" is how a grant token begins, as the check of the child's token below shows, so the
  // answer to the caller must not contain it.
  EXPECT_EQ(started.body.find("rzag_"), std::string::npos);

  // The program holds the seat's own token: not the grant, the machine token
  // or the terminal credential.
  auto w2 = fa::wait_start(t.home(), "w2");
  // A reference into w2, which therefore has to stay a named variable.
  const auto& env = *w2.find("env");
  const std::string child = str(env, "REZ_API_TOKEN");
  EXPECT_EQ(str(env, "REZ_ACTOR"), "agent:lead1");
  // The token carries the id of its own grant, which ties what the program holds to the grant the
  // answer described.
  EXPECT_TRUE(child.starts_with("rzag_" + str(grant, "id") + "_")) << child;
  auto self = t.as(child, "GET", "/api/agent-grants/self");
  EXPECT_EQ(str(self.json(), "seat"), "w2");
  EXPECT_TRUE(t.logged("seat 'w2' of agent 'lead1' was given grant " + str(grant, "id") +
                       " (tool sets core,knowledge; projects p1), narrowed from " + gid));

  // The owner starts a seat for the agent.
  auto w3 = t.s.call("POST", "/api/agents", R"({"name":"w3","profile":"claude","asAgent":"lead1"})");
  ASSERT_EQ(w3.status, 200u) << w3.body;
  const auto w3grant = *w3.json().find("grant");
  EXPECT_EQ(str(w3grant, "parent"), gid);
  EXPECT_EQ(list_seats_grants(w3grant, "projects"), R"(["p1"])");
  // This start named no tool sets, yet one is reported dropped: a start that names none still asks
  // for a default list, which is narrowed like any other.
  EXPECT_EQ(list_seats_grants(w3grant, "dropped"), R"(["history-edit"])");

  // Refused before anything starts.
  struct Refusal {
    bool owner;
    std::string body, error;
  } refusals[] = {
      {false, R"({"name":"lead","profile":"claude","projectId":"p1"})",
       "'lead' is the address of an agent, or of the person's own session: a seat started for an agent has a name of "
       "its own"},
      {false, R"({"name":"lead1","profile":"claude","projectId":"p1"})", "'lead1' is the address of an agent"},
      {true, R"({"name":"w9","profile":"claude","asAgent":"ghost"})",
       "agent 'ghost' has no live grant on this Rez, so there is nothing to narrow a seat's grant from; the seat is "
       "not started with the owner's token instead"},
  };
  // Each error is compared by its beginning, so a row may give just the first part of a longer
  // message. The first two rows go out with the agent's token, the third with the owner's.
  for (const auto& r : refusals) {
    auto a = r.owner ? t.s.call("POST", "/api/agents", r.body) : t.as(token, "POST", "/api/agents", r.body);
    EXPECT_EQ(a.status, 403u) << a.body;
    EXPECT_TRUE(str(a.json(), "error").starts_with(r.error)) << a.body;
  }
  // The fake logs each of its starts, so a refused seat that had been started anyway would show
  // here by its name.
  for (const auto& start : fa::starts(t.home())) {
    const auto* e = start.find("env");
    EXPECT_NE(str(*e, "REZ_AGENT"), "w9");
    EXPECT_NE(str(*e, "REZ_AGENT"), "lead");
  }

  // Stopping the seat revokes its grant; so does its program being killed.
  EXPECT_EQ(t.s.call("DELETE", "/api/agents/w2").status, 200u);
  // Waits on the token itself, so the test sees the effect of the revocation and not just the
  // answer to the stop.
  EXPECT_TRUE(t.refused_within(child, 2s));
  EXPECT_TRUE(t.logged("seat 'w2' stopped: 1 grant(s) revoked"));
  auto w3start = fa::wait_start(t.home(), "w3");
  const std::string w3token = str(*w3start.find("env"), "REZ_API_TOKEN");
  // Shows the token working before the kill; otherwise the refusal afterwards would prove nothing.
  EXPECT_EQ(t.as(w3token, "GET", "/api/agent-grants/self").status, 200u);
  std::int64_t pid = num(w3start, "pid");
  // The guard matters: kill with pid 0 signals the test's own process group, and a negative pid a
  // group or more.
  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Nobody asked for this stop, so the revocation has to come from the exit hook of the terminal.
  EXPECT_TRUE(t.refused_within(w3token, 3s));

  // A program that ends as it starts takes its grant with it.
  fa::set_options(t.home(), json::Value(json::Object{{"exit", 3}}));
  auto w5 = t.as(token, "POST", "/api/agents", R"({"name":"w5","profile":"claude","projectId":"p1"})");
  // The start itself fails, but a grant had already been made for it; the list below must show
  // that grant as revoked.
  EXPECT_EQ(w5.status, 502u) << w5.body;
  EXPECT_TRUE(str(w5.json(), "error").starts_with("agent_failed: 'w5' ended as it started: ")) << w5.body;
  bool revoked = false;
  const auto all = t.s.call("GET", "/api/agent-grants").json();
  // Goes through the whole list because the failed start gave no grant id to look for; the seat's
  // name finds it.
  for (const auto& x : all.find("grants")->as_array())
    revoked = revoked || (str(x, "seat") == "w5" && !x.find("revokedAt")->is_null());
  EXPECT_TRUE(revoked);
  // Clears the exit option, or w4 below would end as it starts too.
  fa::set_options(t.home(), json::Value(json::Object{}));

  // Revoking the agent's grant takes every seat grant made from it.
  auto w4 = t.as(token, "POST", "/api/agents", R"({"name":"w4","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(w4.status, 200u) << w4.body;
  const std::string w4token = str(*fa::wait_start(t.home(), "w4").find("env"), "REZ_API_TOKEN");
  EXPECT_EQ(t.s.call("DELETE", "/api/agent-grants/" + gid).body, R"({"ok":true})");
  // No wait here: both tokens must be refused as soon as the revocation has answered, although
  // w4's program was never told to stop.
  EXPECT_EQ(t.as(token, "GET", "/api/agent-grants/self").status, 401u);
  EXPECT_EQ(t.as(w4token, "GET", "/api/agent-grants/self").status, 401u);
}

// The same narrowing for a plain shell pane, where the grant is tied to the pane's id instead of a
// seat's name and ends with the pane's terminal.
TEST(SeatGrantsOnKivd, AnAgentsShellPaneHoldsAChildGrantUntilThePaneCloses) {
  Granted_seats_grants t;
  auto [sg, token] = t.mint(R"({"agent":"lead2","toolsets":["agents"],"projects":["*"],"standingOrder":"open"})");
  auto opened = t.as(token, "POST", "/api/agents/panes", R"({"projectId":"p1","label":"sh"})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const auto v = opened.json();
  const auto& pane = *v.find("pane");
  const std::string p = str(pane, "pane_id");
  // "pane-" is 5 characters, which leaves 8 for the part that tells panes apart.
  EXPECT_EQ(p.size(), 13u);
  EXPECT_TRUE(p.starts_with("pane-"));
  // Pane and terminal share one id, which is why the pane can be closed further down through the
  // terminals address.
  EXPECT_EQ(str(pane, "terminal_id"), p);
  EXPECT_EQ(str(pane, "label"), "sh");
  EXPECT_EQ(str(v, "cwd"), str(pane, "cwd"));
  const auto& grant = *v.find("grant");
  EXPECT_EQ(list_seats_grants(grant, "toolsets"), R"(["core"])");
  // The parent covers every project ("*"), but the child is held to the one the pane was opened
  // in.
  EXPECT_EQ(list_seats_grants(grant, "projects"), R"(["p1"])");
  EXPECT_EQ(str(grant, "parent"), str(sg, "id"));
  // No tool sets were asked for here either; with a parent minted with "agents" alone, "knowledge"
  // is dropped as well.
  EXPECT_EQ(list_seats_grants(grant, "dropped"), R"(["history-edit","knowledge"])");

  // Fetches the grant anew at each call, so the loop below sees it change. If the grant is not
  // listed it counts as not revoked: the wait then runs to its end and the check after it fails.
  auto stored = [&] {
    const auto all = t.s.call("GET", "/api/agent-grants").json();
    for (const auto& x : all.find("grants")->as_array())
      if (str(x, "id") == str(grant, "id")) return x;
    return json::Value(json::Object{{"revokedAt", nullptr}});
  };
  EXPECT_EQ(list_seats_grants(stored(), "paneSeat"), "true");
  EXPECT_EQ(str(stored(), "pane"), p);

  EXPECT_EQ(t.s.call("DELETE", "/api/terminals/" + p).status, 200u);
  // The revocation follows the pane's exit on the blocking pool: a wait
  // with room for a loaded machine (it ends as soon as the grant is gone).
  const auto end = std::chrono::steady_clock::now() + 10s * rez::testing::kTimeScale;
  while (stored().find("revokedAt")->is_null() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  // Asked again because the loop also ends at its deadline.
  EXPECT_FALSE(stored().find("revokedAt")->is_null());
  EXPECT_TRUE(t.logged("a pane was closed: 1 grant(s) revoked"));

  // The owner's pane holds no grant.
  auto owner = t.s.call("POST", "/api/agents/panes", R"({"place":" right "})");
  // The spaces around "right" do not matter: the place is accepted, while "left" below is refused
  // with the list of allowed words.
  ASSERT_EQ(owner.status, 200u) << owner.body;
  EXPECT_FALSE(owner.json().find("grant"));
  auto bad = t.s.call("POST", "/api/agents/panes", R"({"place":"left"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(str(bad.json(), "error"),
            "place 'left' is not one of: tab, right, down (accepted and ignored: a seat is shown where the window puts "
            "it)");
}

// Three grants that differ in their projects, one, two and all, show where a seat starts when the
// caller names none: in the only project, nowhere, or in the projects folder.
TEST(SeatGrantsOnKivd, AGrantHeldToProjectsStartsSeatsOnlyInThem) {
  Granted_seats_grants t;
  ASSERT_EQ(t.s.call("POST", "/api/projects", R"({"id":"p2","title":"P2"})").status, 200u);
  auto [one, one_token] = t.mint(R"({"agent":"lead1","toolsets":["agents"],"projects":["p1"],"standingOrder":"open"})");
  auto [two, two_token] =
      t.mint(R"({"agent":"lead2","toolsets":["agents"],"projects":["p1","p2"],"standingOrder":"open"})");
  auto [all, all_token] = t.mint(R"({"agent":"lead3","toolsets":["agents"],"projects":["*"],"standingOrder":"open"})");

  // No project named: the grant's only project, where it sees and stops the seat.
  auto w7 = t.as(one_token, "POST", "/api/agents", R"({"name":"w7","profile":"claude"})");
  ASSERT_EQ(w7.status, 200u) << w7.body;
  EXPECT_TRUE(str(w7.json(), "cwd").starts_with((t.s.home.root() / "p1").string())) << w7.body;
  EXPECT_EQ(str(*fa::wait_start(t.home(), "w7").find("env"), "REZ_PROJECT"), "p1");
  // The agent lists and then stops the seat with its own token, which shows that the default
  // project is one it can reach.
  EXPECT_NE(t.as(one_token, "GET", "/api/agents?project=p1").body.find(R"("w7")"), std::string::npos);
  EXPECT_EQ(t.as(one_token, "DELETE", "/api/agents/w7").status, 200u);

  // More than one project: the caller names one, and nothing starts before.
  auto w8 = t.as(two_token, "POST", "/api/agents", R"({"name":"w8","profile":"claude","isolate":true})");
  EXPECT_EQ(w8.status, 400u) << w8.body;
  // With two projects there is no single default, so the start is refused instead of one being
  // picked.
  EXPECT_EQ(str(w8.json(), "error"), "name one of this agent's projects");
  auto named = t.as(two_token, "POST", "/api/agents", R"({"name":"w9","profile":"claude","projectId":"p2"})");
  ASSERT_EQ(named.status, 200u) << named.body;
  EXPECT_TRUE(str(named.json(), "cwd").starts_with((t.s.home.root() / "p2").string())) << named.body;

  // A grant of every project starts where it did: the projects folder.
  auto w6 = t.as(all_token, "POST", "/api/agents", R"({"name":"w6","profile":"claude"})");
  ASSERT_EQ(w6.status, 200u) << w6.body;
  // Equality, not a prefix as above: a seat placed in some project's folder would pass a prefix
  // check.
  EXPECT_EQ(std::filesystem::path(str(w6.json(), "cwd")), t.s.home.root());
  // w8 was refused, so the fake must not have logged a start for it.
  for (const auto& start : fa::starts(t.home())) EXPECT_NE(str(*start.find("env"), "REZ_AGENT"), "w8");
}

// Runs one start for each case and compares two things: the profile the service says it runs and
// the level found in the program's arguments. Both are needed, since the answer could name one
// profile while the program got the flags of another.
TEST(SeatGrantsOnKivd, OnlyThePersonStartsASeatAboveTheConfiguredPermissionLevel) {
  Granted_seats_grants t;
  // The terminal credential, as a seat the owner started holds it.
  ASSERT_EQ(t.s.call("POST", "/api/agents", R"({"name":"w0","profile":"claude","projectId":"p1"})").status, 200u);
  // Taken from the environment of a seat the owner started, the way a program in that seat would
  // come by it.
  const std::string terminal = str(*fa::wait_start(t.home(), "w0").find("env"), "REZ_API_TOKEN");
  ASSERT_FALSE(terminal.empty());
  const std::string grant =
      t.mint(R"({"agent":"lead1","toolsets":["agents"],"projects":["p1"],"standingOrder":"open"})").second;
  auto start = [&](const std::string& token, const std::string& client, const std::string& name,
                   const std::string& profile) {
    kf::Fields h{{"x-rez-token", token}};
    // An empty client sends no header at all, which is a case of its own beside "cli" and "ui".
    if (!client.empty()) h.emplace_back("x-rez-client", client);
    auto a = kf::request(t.s.port, "POST", "/api/agents", "127.0.0.1", h,
                         R"({"name":")" + name + R"(","profile":")" + profile + R"(","projectId":"p1"})");
    return a ? *a : kf::Answer{};
  };
  // The level the fake agent was started at, read from its arguments.
  auto level = [&](const std::string& name) {
    const auto started = fa::wait_start(t.home(), name);
    const auto& argv = started.find("argv")->as_array();
    // "ask" is the level when neither flag is found.
    std::string out = "ask";
    // Starts at 1 because each step also looks at the argument before it; index 0 is the program.
    for (std::size_t i = 1; i < argv.size(); ++i) {
      if (argv[i].as_string() == "--dangerously-skip-permissions") return std::string("skip");
      // A flag and its value are two arguments, so "auto" counts only right after
      // "--permission-mode". The skip flag above returns at once and so outweighs it.
      if (argv[i - 1].as_string() == "--permission-mode" && argv[i].as_string() == "auto") out = "auto";
    }
    return out;
  };
  // One start and its expected outcome. The setting for a single agent goes before the general
  // one: with "ask" in general and "skip" for claude, claude-yolo keeps running as it is; with the
  // two swapped, claude-auto comes down to claude.
  struct Case {
    std::string agents;  // the person's agent settings; empty: none stored
    std::string token, client, profile;
    std::string runs, level;
  } cases[] = {
      // No level configured: the lowest, for everyone but the window.
      {"", terminal, "", "claude-yolo", "claude", "ask"},
      {"", terminal, "ui", "claude-yolo", "claude", "ask"},
      {"", grant, "", "claude-yolo", "claude", "ask"},
      {"", grant, "ui", "claude-auto", "claude", "ask"},
      {"", kf::kToken, "cli", "claude-yolo", "claude", "ask"},
      {"", kf::kToken, "ui", "claude-yolo", "claude-yolo", "skip"},
      // A configured level caps the profile at it, and no lower.
      {R"({"permission":"auto"})", grant, "", "claude-yolo", "claude-auto", "auto"},
      {R"({"permission":"auto"})", terminal, "", "claude-interactive-yolo", "claude-interactive-auto", "auto"},
      {R"({"permission":"ask","perAgent":{"claude":"skip"}})", grant, "", "claude-yolo", "claude-yolo", "skip"},
      {R"({"permission":"skip","perAgent":{"claude":"ask"}})", terminal, "", "claude-auto", "claude", "ask"},
  };
  int n = 0;
  std::string stored = "none";
  for (const auto& c : cases) {
    // Settings are written only when a row brings new ones, and an empty row does not clear what
    // is stored. Rows without settings therefore have to come before the first row that has them.
    if (c.agents != stored && !c.agents.empty()) {
      auto config = t.s.call("GET", "/api/config").json();
      auto doc = *config.find("config");
      // The whole config is read, only terminal.agents is replaced, and the whole is sent back, so
      // the other settings stay as they were.
      doc.as_object().find("terminal")->as_object().set("agents", *rez::json::parse(c.agents));
      auto put = kf::request(t.s.port, "PUT", "/api/config", "127.0.0.1",
                             {{"x-rez-token", kf::kToken}, {"x-rez-client", "ui"}}, json::write(doc));
      ASSERT_TRUE(put && put->status == 200u) << (put ? put->body : "no answer");
      stored = c.agents;
    }
    // A fresh name for each case, s1, s2 and so on, because the level is read from the newest
    // logged start of that name.
    const std::string name = "s" + std::to_string(++n);
    auto a = start(c.token, c.client, name, c.profile);
    ASSERT_EQ(a.status, 200u) << name << " " << a.body;
    EXPECT_EQ(str(a.json(), "profile"), c.runs) << name;
    EXPECT_EQ(level(name), c.level) << name;
  }
}
