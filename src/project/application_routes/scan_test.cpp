// The application scan routes through the real control plane, with the real
// code-graph service started on port 0 in the same projects root and the
// scanner's fake model.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/control_plane/in_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "kg/kg/backend.hpp"
#include "proc/launch/spawn.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using control_plane::InProcess;

// Follows the keys one object at a time and gives back a shared null as soon as a step is not an
// object or lacks the key, so a test can look deep into an error reply without checking each
// level. The result is a reference into v: a reply that is read through a kept reference has to be
// held in a named value first. With no keys it returns v itself.
const json::Value& scan_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  // Static because the function returns a reference to it after the call has ended.
  static const json::Value null;
  const json::Value* cur = &v;
  for (auto k : keys) {
    if (!cur->is_object()) return null;
    cur = cur->as_object().find(k);
    if (!cur) return null;
  }
  return *cur;
}
// A string comes back without its quotes, anything else as JSON. A missing field therefore reads
// as null and fails the comparison with both texts in the output.
std::string scan_text(const json::Value& v) { return v.is_string() ? v.as_string() : json::write(v); }

// Shared set-up of the scan tests: one git repository with one committed file, a control plane,
// and a graph service that runs only after start(). Members are destroyed in reverse order, so the
// plane goes before the two folders. The environment variables are process-wide and the destructor
// unsets them, so two of these must not be alive at once.
struct Scans {
  testing::TempDir code;
  testing::TempDir data;
  InProcess plane;
  std::optional<launch::Spawned> service;
  // Checks with EXPECT, since gtest's ASSERT macros return from the function and cannot be used in
  // a constructor.
  Scans() {
    ::setenv("REZ_STORE_FORMAT", "1", 1);
    ::setenv("REZ_APP_SCAN_MODEL", "fake", 1);
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // e has no folder of its own, so no repository to scan.
    EXPECT_EQ(plane.call("POST", "/api/projects", R"({"id":"e","title":"","projectType":"coding","repo":false})").status, 200);
    for (const char* id : {"app"}) {
      // The folder is made a git repository before the project is created on it.
      const fs::path repo = code / id;
      fs::create_directories(repo / "src");
      EXPECT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
      auto made = plane.call("POST", "/api/projects",
                             std::string(R"({"id":")") + id + R"(","title":"","projectType":"coding","folder":")" +
                                 repo.string() + R"("})");
      EXPECT_EQ(made.status, 200) << made.body;
    }
    // The one source file at this point; the estimate test's count of 1 rests on it.
    testing::write_file(code / "app/src/a.ts", "export const a = 1;\n");
    const std::string r = (code / "app").string();
    // The identity is passed on the command line, so the commit works on a machine with no git
    // user configured.
    EXPECT_EQ(testing::run_shell("git -C '" + r + "' add -A && git -C '" + r +
                                 "' -c user.name=t -c user.email=t@t commit -q -m one")
                  .code,
              0);
    // Without this mark the scan routes answer 404, as they do for project e until it is marked.
    EXPECT_EQ(ui("PUT", "/api/projects/app/application", R"({"enabled":true})").status, 200);
  }
  ~Scans() {
    // A scan still running must not outlive the folders it writes into.
    for (int i = 0; i < 3000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Comes after the wait, because a running scan writes its graph to this service.
    stop();
    // Clears the delay as well, which only some tests set; unsetting a variable that is not there
    // does no harm.
    for (const char* k : {"REZ_STORE_FORMAT", "REZ_APP_SCAN_MODEL", "XDG_DATA_HOME", "REZ_APP_SCAN_FAKE_DELAY_MS"})
      ::unsetenv(k);
  }
  // Sends the request under the client name that the confirmation gate accepts as the window.
  InProcess::Answer ui(const std::string& m, const std::string& t, const std::string& b = {}) const {
    return plane.call_with(m, t, b, {{"x-rez-client", "ui"}, {"content-type", "application/json"}});
  }
  // Like ui(), but with the client name chosen by the test, to show what an agent or a script is
  // refused.
  InProcess::Answer as(const std::string& client, const std::string& m, const std::string& t,
                       const std::string& b = {}) const {
    return plane.call_with(m, t, b, {{"x-rez-client", client}, {"content-type", "application/json"}});
  }
  json::Value status() const { return ui("GET", "/api/projects/app/application/scan").json(); }
  // An error reply has no such field, so it counts as not running and the wait loops end instead
  // of spinning.
  bool running() const { return scan_at(status(), {"running"}) == json::Value(true); }
  // The newest job once it is no longer running.
  json::Value settled() const {
    // Polls at most 3000 times with 10 ms between, about 30 seconds plus the requests. After that
    // it returns the last job as it stands, so a caller that needs the scan to have ended must
    // check the state.
    for (int i = 0; i < 3000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return scan_at(status(), {"last"});
  }
  // Returns void because ASSERT and FAIL need that.
  void start() {
    launch::Command cmd;
    cmd.program = (testing::bin_dir() / "doz_irodaz").string();
    // Port 0 lets the system pick a free port. The number is not passed to the plane; the two
    // share only the root.
    cmd.args = {"--root", plane.root().string(), "--port", "0"};
    cmd.out = launch::Stdio::Null;
    cmd.err = launch::Stdio::Null;
    auto s = launch::spawn_in_job_blocking(cmd);
    ASSERT_TRUE(s) << s.error();
    // Stored before the wait below, so the destructor also ends a service that never came up.
    service = std::move(*s);
    for (int i = 0; i < 1000; ++i) {
      // Any status but 503 counts as up, even an error about the graph itself. The loop gives up
      // after 1000 tries, about 10 seconds.
      if (ui("GET", "/api/projects/app/application/graph/generations").status != 503) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the graph service did not come up";
  }
  void stop() {
    // Tests that never call start() reach this through the destructor.
    if (!service) return;
    (void)launch::kill_tree(service->job);
    (void)service->child.wait();
    // Emptied once the killed child has been waited for, so a further call does nothing.
    service.reset();
  }
};

// Runs without start(): an estimate does not need the graph service.
TEST(ApplicationScan, EstimateReadsThePlanAndRefusesBadOptions) {
  Scans s;
  auto est = s.ui("POST", "/api/projects/app/application/scan/estimate");
  ASSERT_EQ(est.status, 200) << est.body;
  // Kept in a variable because the loop below walks a reference into it, and a temporary reply
  // could be gone before the first step.
  const json::Value plan = est.json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : plan.as_object()) keys.push_back(k);
  // Compared as a list, so the order of the fields counts too.
  EXPECT_EQ(keys, (std::vector<std::string>{"applicationId", "estimate", "sources", "incremental", "gate"}));
  EXPECT_EQ(scan_text(scan_at(est.json(), {"estimate", "tier"})), "light");
  // Compared as written JSON, which also pins that the amount is a decimal, 2.0 and not 2.
  EXPECT_EQ(json::write(scan_at(est.json(), {"estimate", "askAboveUsd"})), "2.0");
  EXPECT_EQ(scan_at(est.json(), {"estimate", "files"}), json::Value(std::uint64_t{1}));
  // An unreadable body counts as empty; a deterministic one is free.
  EXPECT_EQ(s.ui("POST", "/api/projects/app/application/scan/estimate", "\"x\"").status, 200);
  auto det = s.ui("POST", "/api/projects/app/application/scan/estimate", R"({"mode":"deterministic"})").json();
  EXPECT_EQ(json::write(scan_at(det, {"estimate", "usd"})), "0.0");
  EXPECT_EQ(scan_text(scan_at(det, {"estimate", "decision"})), "run");

  // The quality budget charges the architecture passes at the medium
  // tier's dearer prices and says so.
  auto economy = s.ui("POST", "/api/projects/app/application/scan/estimate", R"({"budget":"economy"})").json();
  auto quality = s.ui("POST", "/api/projects/app/application/scan/estimate", R"({"budget":"quality"})").json();
  // Only the order of the two prices is tested, so a change of the price table need not break
  // this.
  double cheap = 0, dear = 0;
  ASSERT_TRUE(scan_at(economy, {"estimate", "usd"}).get_f64(cheap));
  ASSERT_TRUE(scan_at(quality, {"estimate", "usd"}).get_f64(dear));
  EXPECT_GT(dear, cheap);
  EXPECT_TRUE(scan_text(scan_at(quality, {"estimate", "basis"}))
                  .ends_with("; the quality budget runs the architecture passes on the medium tier"));

  // One refused request, with the exact error text expected.
  struct Case {
    std::string project, body;
    int status;
    std::string error;
  };
  // The cost line is tested just past its upper end (10.0001) and at its excluded lower end (0).
  // 'Light' shows that the case matters, and the empty budget that a blank value is not the same
  // as none. Project zz does not exist, while e exists but is not marked yet.
  const std::vector<Case> cases{
      {"app", R"({"maxCostUsd":10.0001})", 400, "maxCostUsd is more than 0 and at most 10 USD (the scan's line)"},
      {"app", R"({"maxCostUsd":0})", 400, "maxCostUsd is more than 0 and at most 10 USD (the scan's line)"},
      {"app", R"({"mode":"Light"})", 400, "scan mode 'Light' must be 'light' or 'deterministic'"},
      {"app", R"({"budget":""})", 400, "budget '' must be 'economy' or 'quality'"},
      {"zz", "", 404, "no such project: zz"},
      {"e", "", 404,
       "no such application: 'e' is not part of an application (mark it, or a project above it, as an application "
       "first: rez_application_set {enabled: true}, or PUT /api/projects/:id/application)"},
  };
  for (const auto& c : cases) {
    auto a = s.ui("POST", "/api/projects/" + c.project + "/application/scan/estimate", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(scan_text(scan_at(a.json(), {"error"})), c.error) << c.body;
  }
  // The upper end itself is allowed.
  EXPECT_EQ(s.ui("POST", "/api/projects/app/application/scan/estimate", R"({"maxCostUsd":10})").status, 200);

  // An application with no repository and no linked source.
  EXPECT_EQ(s.ui("PUT", "/api/projects/e/application", R"({"enabled":true})").status, 200);
  // Once e is marked the refusal changes from 404 to 400: the application is found but has nothing
  // to read.
  auto none = s.ui("POST", "/api/projects/e/application/scan/estimate");
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_EQ(scan_text(scan_at(none.json(), {"error"})),
            "application 'e' has no sources to scan: give a member project a repository, or link a folder or a "
            "GitHub repository");
}

// The steps build on each other: refusals while no service runs, then one finished scan, then a
// slow scan that is cancelled.
TEST(ApplicationScan, StartNeedsTheGraphServiceAndRunsOneScanAtATime) {
  Scans s;
  // Deterministic, so no model or key is involved and the reply is about the service alone.
  auto down = s.ui("POST", "/api/projects/app/application/scan", R"({"mode":"deterministic"})");
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(scan_text(scan_at(down.json(), {"error"})),
            "the graph daemon is not running: a scan writes its graph there (doz_irodaz_service can start it)");
  // A light scan's missing key is said before the missing service: the
  // owner mends the key either way. (No fake model, no key in the vault.)
  ::unsetenv("REZ_APP_SCAN_MODEL");
  // No body means a light scan, the mode that needs a key. The fake model is set again right
  // after, for the slow scan further down.
  auto keyless = s.ui("POST", "/api/projects/app/application/scan");
  EXPECT_EQ(keyless.status, 412) << keyless.body;
  EXPECT_NE(scan_text(scan_at(keyless.json(), {"error"})).find("API key"), std::string::npos) << keyless.body;
  ::setenv("REZ_APP_SCAN_MODEL", "fake", 1);
  // While the service is still starting (the start-up decision pending)
  // the start waits for it, then asks the root's service.
  kg::arm_decision();
  // Started after arm_decision(), so the decision is still pending when the request arrives, and
  // settled from another thread because the request blocks this one.
  std::thread decide([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kg::mark_decided();
  });
  const auto asked_at = std::chrono::steady_clock::now();
  auto waited = s.ui("POST", "/api/projects/app/application/scan", R"({"mode":"deterministic"})");
  const auto took = std::chrono::steady_clock::now() - asked_at;
  // Joined before the checks, so the thread has ended whatever they find.
  decide.join();
  EXPECT_EQ(waited.status, 503) << waited.body;
  // The thread sleeps 300 ms but starts shortly before the clock is read. If 10 ms pass in
  // between, the request waits about 290 ms; the limit of 250 leaves room for that.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_EQ(scan_text(scan_at(waited.json(), {"error"})),
            "the graph daemon is not running: a scan writes its graph there (doz_irodaz_service can start it)");
  // The refused starts above left no job and no history behind.
  auto never = s.status();
  EXPECT_EQ(json::write(never), R"({"applicationId":"app","jobs":[],"last":null,"running":false,"resumable":null,"history":[]})");

  s.start();
  ::setenv("REZ_APP_SCAN_FAKE_DELAY_MS", "200", 1);
  // Answered with 202 before the work is done: the job is shown as running and still queued. With
  // no maxCostUsd in the body its line is 2.0.
  auto first = s.ui("POST", "/api/projects/app/application/scan", R"({"mode":"deterministic"})");
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(scan_text(scan_at(first.json(), {"job", "state"})), "running");
  EXPECT_EQ(scan_text(scan_at(first.json(), {"job", "phase"})), "queued");
  EXPECT_EQ(scan_text(scan_at(first.json(), {"job", "by"})), "ui");
  EXPECT_EQ(json::write(scan_at(first.json(), {"job", "maxCostUsd"})), "2.0");
  EXPECT_TRUE(scan_text(scan_at(first.json(), {"job", "id"})).starts_with("scan_"));
  EXPECT_EQ(scan_text(scan_at(first.json(), {"job", "estimate", "decision"})), "run");
  auto last = s.settled();
  EXPECT_EQ(scan_text(scan_at(last, {"state"})), "done") << json::write(last);
  auto st = s.status();
  // These two are fatal, since the line after them takes the last element of the array.
  ASSERT_TRUE(scan_at(st, {"history"}).is_array());
  ASSERT_FALSE(scan_at(st, {"history"}).as_array().empty());
  EXPECT_EQ(scan_text(scan_at(st.as_object().find("history")->as_array().back(), {"event"})), "end");

  // With no scan running, a cancel that names an id gets that id back in the error; one without a
  // body gets the shorter text.
  auto nope = s.ui("POST", "/api/projects/app/application/scan/cancel", R"({"jobId":"nope"})");
  EXPECT_EQ(nope.status, 409);
  EXPECT_EQ(scan_text(scan_at(nope.json(), {"error"})), "no scan of app is running with the id nope");
  auto idle = s.ui("POST", "/api/projects/app/application/scan/cancel");
  EXPECT_EQ(scan_text(scan_at(idle.json(), {"error"})), "no scan of app is running");
  // The only job so far ended as done, which leaves nothing to resume.
  auto resume = s.ui("POST", "/api/projects/app/application/scan/resume");
  EXPECT_EQ(resume.status, 404);
  EXPECT_EQ(scan_text(scan_at(resume.json(), {"error"})),
            "no scan of app was cancelled or stopped: there is nothing to resume (start a scan)");

  // A second start while a (slow, fake-model) scan runs is refused; a
  // cancel without a body stops whichever scan runs.
  auto slow = s.ui("POST", "/api/projects/app/application/scan");
  ASSERT_EQ(slow.status, 202) << slow.body;
  auto again = s.ui("POST", "/api/projects/app/application/scan", R"({"mode":"deterministic"})");
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(scan_text(scan_at(again.json(), {"error"})),
            "a scan of app is already running (wait for it, cancel it, or read it with GET "
            "/api/projects/app/application/scan)");
  auto stop = s.ui("POST", "/api/projects/app/application/scan/cancel");
  ASSERT_EQ(stop.status, 200) << stop.body;
  // The cancel named no job, so equal ids show that it reached the running one.
  EXPECT_EQ(scan_at(stop.json(), {"job", "id"}), scan_at(slow.json(), {"job", "id"}));
  // The cancel only asks for the stop; the final state is there once the scan has settled.
  EXPECT_EQ(scan_text(scan_at(s.settled(), {"state"})), "cancelled");

  auto ignore = s.ui("GET", "/api/projects/app/application/scan/ignore");
  ASSERT_EQ(ignore.status, 200) << ignore.body;
  // Held by name because srcs below is a reference into it.
  const json::Value ignored = ignore.json();
  const auto& srcs = scan_at(ignored, {"sources"});
  ASSERT_TRUE(srcs.is_array());
  ASSERT_EQ(srcs.as_array().size(), 1u);
  EXPECT_EQ(scan_at(srcs.as_array()[0], {"hasKivignore"}), json::Value(false));
  // Reading the ignore rules must not create the file in the repository.
  EXPECT_FALSE(fs::exists(s.code / "app/.kivignore"));
}

// Grows one repository through the three decisions, run, ask and refuse, and tries the start and
// resume routes on the way.
TEST(ApplicationScan, DearScansNeedTheOwnerAndACancelledOneResumes) {
  Scans s;
  s.start();
  // Grow the tree until a light scan is estimated above 2 USD.
  const std::string blob(40'000, 'x');
  // Starts as run so that the loop is entered.
  std::string decision = "run";
  int n = 0;
  // Each round adds 100 files of about 40 KB, some 4 MB, and asks for a new estimate. Small steps
  // matter: a jump from under 2 USD to over 10 would skip the ask decision that this test needs.
  // The 40 rounds bound the loop.
  for (int round = 0; round < 40 && decision == "run"; ++round) {
    for (int i = 0; i < 100; ++i, ++n)
      testing::write_file(s.code / "app/src" / ("f" + std::to_string(n) + ".ts"),
                          "export const v" + std::to_string(n) + " = \"" + blob + "\";\n");
    decision = scan_text(
        scan_at(s.ui("POST", "/api/projects/app/application/scan/estimate").json(), {"estimate", "decision"}));
  }
  ASSERT_EQ(decision, "ask");
  // Taken after the last file was written, so the sum matches the one in the refusals below, which
  // print it with two decimals.
  auto est = s.ui("POST", "/api/projects/app/application/scan/estimate").json();
  double usd = 0;
  ASSERT_TRUE(scan_at(est, {"estimate", "usd"}).get_f64(usd));
  char money[32];
  std::snprintf(money, sizeof money, "%.2f", usd);

  // A confirmation counts only from the window; an agent's or a script's
  // name does not confirm, nor does an unconfirmed window.
  for (const auto& [client, body] : std::vector<std::pair<std::string, std::string>>{
           {"claude", R"({"confirm":true})"}, {"cli", R"({"confirm":true})"}, {"ui", "{}"}}) {
    // A scan that needs the owner is refused with 409 and starts nothing, so the three clients can
    // be tried in turn.
    auto ask = s.as(client, "POST", "/api/projects/app/application/scan", body);
    EXPECT_EQ(ask.status, 409) << client << " " << ask.body;
    EXPECT_EQ(scan_at(ask.json(), {"needsConfirmation"}), json::Value(true));
    EXPECT_EQ(scan_text(scan_at(ask.json(), {"error"})),
              std::string("this scan is estimated at ") + money + " USD, above 2 USD: the owner confirms it in the window");
    EXPECT_TRUE(scan_at(ask.json(), {"estimate", "walk"}).is_object());
  }
  // A body with a field it does not know counts as empty: no confirmation.
  EXPECT_EQ(s.ui("POST", "/api/projects/app/application/scan", R"({"confirm":true,"maxCostUSD":1})").status, 409);

  ::setenv("REZ_APP_SCAN_FAKE_DELAY_MS", "300", 1);
  auto go = s.ui("POST", "/api/projects/app/application/scan", R"({"confirm":true})");
  ASSERT_EQ(go.status, 202) << go.body;
  // Confirmed and with no line of its own, the job gets 10.0 instead of the 2.0 of the cheap scan
  // in the test above.
  EXPECT_EQ(json::write(scan_at(go.json(), {"job", "maxCostUsd"})), "10.0");
  const std::string id = scan_text(scan_at(go.json(), {"job", "id"}));
  // Sent at once, while the 300 ms delay of the fake model keeps the scan busy.
  auto cancel = s.ui("POST", "/api/projects/app/application/scan/cancel", R"({"jobId":")" + id + R"("})");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  // Still running in the reply, because the batches in flight finish first.
  EXPECT_EQ(scan_text(scan_at(cancel.json(), {"job", "state"})), "running");
  EXPECT_EQ(scan_text(scan_at(cancel.json(), {"note"})),
            "the scan stops after the batches in flight; what was analysed is kept for a resume");
  auto ended = s.settled();
  EXPECT_EQ(scan_text(scan_at(ended, {"state"})), "cancelled") << json::write(ended);
  EXPECT_EQ(scan_text(scan_at(s.status(), {"resumable"})), id);

  // The resume goes through the same gate: unconfirmed it asks again; the
  // line it is given replaces the stored one.
  EXPECT_EQ(s.as("claude", "POST", "/api/projects/app/application/scan/resume", R"({"confirm":true})").status, 409);
  // The cancelled job had a line of 10.0; the 5 given here has to show up as 5.0 in the new job,
  // which points back to the old one through resumeOf.
  auto resumed = s.ui("POST", "/api/projects/app/application/scan/resume", R"({"confirm":true,"maxCostUsd":5})");
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(scan_text(scan_at(resumed.json(), {"job", "resumeOf"})), id);
  EXPECT_EQ(json::write(scan_at(resumed.json(), {"job", "maxCostUsd"})), "5.0");
  // Ended here so that no scan is running when the starts further down are tried.
  ASSERT_EQ(s.ui("POST", "/api/projects/app/application/scan/cancel").status, 200);
  (void)s.settled();

  // Above 10 USD nothing starts, confirmed or not.
  for (int round = 0; round < 80 && decision != "refuse"; ++round) {
    // n carries on from the first loop, so every file gets a new name and the tree only grows.
    for (int i = 0; i < 200; ++i, ++n)
      testing::write_file(s.code / "app/src" / ("f" + std::to_string(n) + ".ts"),
                          "export const v" + std::to_string(n) + " = \"" + blob + "\";\n");
    decision = scan_text(
        scan_at(s.ui("POST", "/api/projects/app/application/scan/estimate").json(), {"estimate", "decision"}));
  }
  ASSERT_EQ(decision, "refuse");
  // 403 and not 409: here a confirmation from the window changes nothing.
  auto refused = s.ui("POST", "/api/projects/app/application/scan", R"({"confirm":true})");
  EXPECT_EQ(refused.status, 403) << refused.body;
  // Only the end of the text is compared, as the part before it is not pinned here.
  EXPECT_TRUE(scan_text(scan_at(refused.json(), {"error"}))
                  .ends_with(". A deterministic scan (structure and imports, no model) is free"));
}

}  // namespace
}  // namespace rez
