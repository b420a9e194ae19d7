// The application scan routes through the real control plane, with the real
// code-graph service started on port 0 in the same projects root and the
// scanner's fake model.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/control_plane/in_process.hpp"
#include "app_scan/scan_files/scan_files.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/json_at.hpp"
#include "base/testing/testing.hpp"
#include "control/machine_token/machine_token.hpp"
#include "kg/kg/backend.hpp"
#include "project/changelog/changelog.hpp"
#include "project/application/source_change.hpp"
#include "proc/launch/spawn.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using control_plane::InProcess;

struct Scans {
  testing::TempDir code;
  testing::TempDir data;
  testing::TempDir config;  // the spend ledger and caps
  InProcess plane;
  std::optional<launch::Spawned> service;
  Scans() {
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    rez::env::set_process("REZ_APP_SCAN_MODEL", "fake");
    rez::env::set_process("XDG_DATA_HOME", data.path().c_str());
    rez::env::set_process("XDG_CONFIG_HOME", config.path().c_str());
    // e has no folder of its own, so no repository to scan.
    EXPECT_EQ(plane.call("POST", "/api/projects", R"({"id":"e","title":"","projectType":"coding","repo":false})").status, 200);
    for (const char* id : {"app"}) {
      const fs::path repo = code / id;
      fs::create_directories(repo / "src");
      EXPECT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
      auto made = plane.call("POST", "/api/projects",
                             std::string(R"({"id":")") + id + R"(","title":"","projectType":"coding","folder":")" +
                                 repo.string() + R"("})");
      EXPECT_EQ(made.status, 200) << made.body;
    }
    testing::write_file(code / "app/src/a.ts", "export const a = 1;\n");
    const std::string r = (code / "app").string();
    EXPECT_EQ(testing::run_shell("git -C '" + r + "' add -A && git -C '" + r +
                                 "' -c user.name=t -c user.email=t@t commit -q -m one")
                  .code,
              0);
    EXPECT_EQ(ui("PUT", "/api/projects/app/application", R"({"enabled":true})").status, 200);
  }
  ~Scans() {
    // A scan still running must not outlive the folders it writes into.
    for (int i = 0; i < 3000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop();
    for (const char* k : {"REZ_STORE_FORMAT", "REZ_APP_SCAN_MODEL", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "REZ_SPEND_DB",
                          "REZ_APP_SCAN_FAKE_DELAY_MS"})
      rez::env::unset_process(k);
  }
  InProcess::Answer ui(const std::string& m, const std::string& t, const std::string& b = {}) const {
    return plane.call_with(m, t, b, {{"x-rez-client", "ui"}, {"content-type", "application/json"}});
  }
  InProcess::Answer as(const std::string& client, const std::string& m, const std::string& t,
                       const std::string& b = {}) const {
    return plane.call_with(m, t, b, {{"x-rez-client", client}, {"content-type", "application/json"}});
  }
  json::Value status() const { return ui("GET", "/api/projects/app/application/scan").json(); }
  bool running() const { return testing::json_at(status(), {"running"}) == json::Value(true); }
  // The newest job once it is no longer running.
  json::Value settled() const {
    for (int i = 0; i < 3000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return testing::json_at(status(), {"last"});
  }
  void start() {
    launch::Command cmd;
    cmd.program = (testing::bin_dir() / "doz_irodaz").string();
    cmd.args = {"--root", plane.root().string(), "--port", "0"};
    cmd.out = launch::Stdio::Null;
    cmd.err = launch::Stdio::Null;
    auto s = launch::spawn_in_job_blocking(cmd);
    ASSERT_TRUE(s) << s.error();
    service = std::move(*s);
    for (int i = 0; i < 1000; ++i) {
      if (ui("GET", "/api/projects/app/application/graph/generations").status != 503) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the graph service did not come up";
  }
  void stop() {
    if (!service) return;
    (void)launch::kill_tree(service->job);
    (void)service->child.wait();
    service.reset();
  }
};

TEST(ApplicationScan, EstimateReadsThePlanAndRefusesBadOptions) {
  Scans s;
  auto est = s.ui("POST", "/api/projects/app/application/scan/estimate");
  ASSERT_EQ(est.status, 200) << est.body;
  const json::Value plan = est.json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : plan.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"applicationId", "estimate", "sources", "incremental", "gate"}));
  EXPECT_EQ(testing::json_text(testing::json_at(est.json(), {"estimate", "tier"})), "light");
  EXPECT_EQ(json::write(testing::json_at(est.json(), {"estimate", "askAboveUsd"})), "2.0");
  EXPECT_EQ(testing::json_at(est.json(), {"estimate", "files"}), json::Value(std::uint64_t{1}));
  // A body that does not read is refused with the reader's sentence; an
  // empty object or array is every option at its default.
  const std::pair<std::string, std::string> refused[] = {
      {"/scan/estimate", R"({"mode":"light","zz":1})"},
      {"/scan/estimate", R"("x")"},
      {"/scan/estimate", R"({"mode":"light","maxCostUsd":"5"})"},
      {"/scan/cancel", R"({"jobId":"j","zz":1})"},
      {"/scan/resume", R"({"confirm":true,"zz":1})"},
  };
  const std::string said[] = {
      "unknown field `zz`, expected one of `mode`, `confirm`, `full`, `budget`, `maxCostUsd`",
      "invalid type: string \"x\", expected struct ScanBody",
      "maxCostUsd: invalid type: string \"5\", expected f64",
      "unknown field `zz`, expected `jobId`",
      "unknown field `zz`, expected `confirm` or `maxCostUsd`",
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    auto a = s.ui("POST", "/api/projects/app/application" + refused[i].first, refused[i].second);
    EXPECT_EQ(a.status, 422) << refused[i].second << ": " << a.body;
    EXPECT_NE(a.body.find(said[i]), std::string::npos) << refused[i].second << ": " << a.body;
    // The body is refused before the project is looked at.
    EXPECT_EQ(s.ui("POST", "/api/projects/e/application" + refused[i].first, refused[i].second).status, 422);
  }
  for (const char* empty : {"{}", "[]"})
    EXPECT_EQ(s.ui("POST", "/api/projects/app/application/scan/estimate", empty).status, 200) << empty;
  // A deterministic scan is free.
  auto det = s.ui("POST", "/api/projects/app/application/scan/estimate", R"({"mode":"deterministic"})").json();
  EXPECT_EQ(json::write(testing::json_at(det, {"estimate", "usd"})), "0.0");
  EXPECT_EQ(testing::json_text(testing::json_at(det, {"estimate", "decision"})), "run");

  // The quality budget charges the architecture passes at the medium
  // tier's dearer prices and says so.
  auto economy = s.ui("POST", "/api/projects/app/application/scan/estimate", R"({"budget":"economy"})").json();
  auto quality = s.ui("POST", "/api/projects/app/application/scan/estimate", R"({"budget":"quality"})").json();
  double cheap = 0, dear = 0;
  ASSERT_TRUE(testing::json_at(economy, {"estimate", "usd"}).get_f64(cheap));
  ASSERT_TRUE(testing::json_at(quality, {"estimate", "usd"}).get_f64(dear));
  EXPECT_GT(dear, cheap);
  EXPECT_TRUE(testing::json_text(testing::json_at(quality, {"estimate", "basis"}))
                  .ends_with("; the quality budget runs the architecture passes on the medium tier"));

  struct Case {
    std::string project, body;
    int status;
    std::string error;
  };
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
    EXPECT_EQ(testing::json_text(testing::json_at(a.json(), {"error"})), c.error) << c.body;
  }
  EXPECT_EQ(s.ui("POST", "/api/projects/app/application/scan/estimate", R"({"maxCostUsd":10})").status, 200);

  // An application with no repository and no linked source.
  EXPECT_EQ(s.ui("PUT", "/api/projects/e/application", R"({"enabled":true})").status, 200);
  auto none = s.ui("POST", "/api/projects/e/application/scan/estimate");
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_EQ(testing::json_text(testing::json_at(none.json(), {"error"})),
            "application 'e' has no sources to scan: give a member project a repository, or link a folder or a "
            "GitHub repository");
}

TEST(ApplicationScan, StartNeedsTheGraphServiceAndRunsOneScanAtATime) {
  Scans s;
  auto down = s.ui("POST", "/api/projects/app/application/scan", R"({"mode":"deterministic"})");
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(testing::json_text(testing::json_at(down.json(), {"error"})),
            "the graph daemon is not running: a scan writes its graph there (doz_irodaz_service can start it)");
  // A light scan's missing key is said before the missing service: the
  // owner mends the key either way. (No fake model, no key in the vault.)
  rez::env::unset_process("REZ_APP_SCAN_MODEL");
  auto keyless = s.ui("POST", "/api/projects/app/application/scan");
  EXPECT_EQ(keyless.status, 412) << keyless.body;
  EXPECT_NE(testing::json_text(testing::json_at(keyless.json(), {"error"})).find("API key"), std::string::npos) << keyless.body;
  rez::env::set_process("REZ_APP_SCAN_MODEL", "fake");
  // While the service is still starting (the start-up decision pending)
  // the start waits for it, then asks the root's service.
  kg::arm_decision();
  std::thread decide([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kg::mark_decided();
  });
  const auto asked_at = std::chrono::steady_clock::now();
  auto waited = s.ui("POST", "/api/projects/app/application/scan", R"({"mode":"deterministic"})");
  const auto took = std::chrono::steady_clock::now() - asked_at;
  decide.join();
  EXPECT_EQ(waited.status, 503) << waited.body;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_EQ(testing::json_text(testing::json_at(waited.json(), {"error"})),
            "the graph daemon is not running: a scan writes its graph there (doz_irodaz_service can start it)");
  auto never = s.status();
  EXPECT_EQ(json::write(never), R"({"applicationId":"app","jobs":[],"last":null,"running":false,"resumable":null,"history":[]})");

  s.start();
  // A start whose body is refused starts nothing, not even with the
  // options it could read.
  auto odd = s.ui("POST", "/api/projects/app/application/scan", R"({"mode":"deterministic","maxCostUsd":"5"})");
  EXPECT_EQ(odd.status, 422) << odd.body;
  EXPECT_EQ(json::write(testing::json_at(s.status(), {"jobs"})), "[]");
  rez::env::set_process("REZ_APP_SCAN_FAKE_DELAY_MS", "200");
  auto first = s.ui("POST", "/api/projects/app/application/scan", R"({"mode":"deterministic"})");
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(testing::json_text(testing::json_at(first.json(), {"job", "state"})), "running");
  EXPECT_EQ(testing::json_text(testing::json_at(first.json(), {"job", "phase"})), "queued");
  EXPECT_EQ(testing::json_text(testing::json_at(first.json(), {"job", "by"})), "ui");
  EXPECT_EQ(json::write(testing::json_at(first.json(), {"job", "maxCostUsd"})), "2.0");
  EXPECT_TRUE(testing::json_text(testing::json_at(first.json(), {"job", "id"})).starts_with("scan_"));
  EXPECT_EQ(testing::json_text(testing::json_at(first.json(), {"job", "estimate", "decision"})), "run");
  auto last = s.settled();
  EXPECT_EQ(testing::json_text(testing::json_at(last, {"state"})), "done") << json::write(last);
  auto st = s.status();
  ASSERT_TRUE(testing::json_at(st, {"history"}).is_array());
  ASSERT_FALSE(testing::json_at(st, {"history"}).as_array().empty());
  EXPECT_EQ(testing::json_text(testing::json_at(st.as_object().find("history")->as_array().back(), {"event"})), "end");

  auto nope = s.ui("POST", "/api/projects/app/application/scan/cancel", R"({"jobId":"nope"})");
  EXPECT_EQ(nope.status, 409);
  EXPECT_EQ(testing::json_text(testing::json_at(nope.json(), {"error"})), "no scan of app is running with the id nope");
  auto idle = s.ui("POST", "/api/projects/app/application/scan/cancel");
  EXPECT_EQ(testing::json_text(testing::json_at(idle.json(), {"error"})), "no scan of app is running");
  auto resume = s.ui("POST", "/api/projects/app/application/scan/resume");
  EXPECT_EQ(resume.status, 404);
  EXPECT_EQ(testing::json_text(testing::json_at(resume.json(), {"error"})),
            "no scan of app was cancelled or stopped: there is nothing to resume (start a scan)");

  // A second start while a (slow, fake-model) scan runs is refused; a
  // cancel without a body stops whichever scan runs.
  auto slow = s.ui("POST", "/api/projects/app/application/scan");
  ASSERT_EQ(slow.status, 202) << slow.body;
  auto again = s.ui("POST", "/api/projects/app/application/scan", R"({"mode":"deterministic"})");
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(testing::json_text(testing::json_at(again.json(), {"error"})),
            "a scan of app is already running (wait for it, cancel it, or read it with GET "
            "/api/projects/app/application/scan)");
  auto stop = s.ui("POST", "/api/projects/app/application/scan/cancel");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(testing::json_at(stop.json(), {"job", "id"}), testing::json_at(slow.json(), {"job", "id"}));
  EXPECT_EQ(testing::json_text(testing::json_at(s.settled(), {"state"})), "cancelled");

  auto ignore = s.ui("GET", "/api/projects/app/application/scan/ignore");
  ASSERT_EQ(ignore.status, 200) << ignore.body;
  const json::Value ignored = ignore.json();
  const auto& srcs = testing::json_at(ignored, {"sources"});
  ASSERT_TRUE(srcs.is_array());
  ASSERT_EQ(srcs.as_array().size(), 1u);
  EXPECT_EQ(testing::json_at(srcs.as_array()[0], {"hasKivignore"}), json::Value(false));
  EXPECT_FALSE(fs::exists(s.code / "app/.kivignore"));
}

TEST(ApplicationScan, DearScansNeedTheOwnerAndACancelledOneResumes) {
  Scans s;
  s.start();
  // Grow the tree until a light scan is estimated above 2 USD.
  const std::string blob(40'000, 'x');
  std::string decision = "run";
  int n = 0;
  for (int round = 0; round < 40 && decision == "run"; ++round) {
    for (int i = 0; i < 100; ++i, ++n)
      testing::write_file(s.code / "app/src" / ("f" + std::to_string(n) + ".ts"),
                          "export const v" + std::to_string(n) + " = \"" + blob + "\";\n");
    decision = testing::json_text(
        testing::json_at(s.ui("POST", "/api/projects/app/application/scan/estimate").json(), {"estimate", "decision"}));
  }
  ASSERT_EQ(decision, "ask");
  auto est = s.ui("POST", "/api/projects/app/application/scan/estimate").json();
  double usd = 0;
  ASSERT_TRUE(testing::json_at(est, {"estimate", "usd"}).get_f64(usd));
  char money[32];
  std::snprintf(money, sizeof money, "%.2f", usd);

  // A confirmation counts only from the window (the machine token saying
  // "ui"); an agent's or a script's name does not confirm, nor does the
  // terminal credential saying "ui", nor an unconfirmed window.
  struct Asker {
    std::string what, token, client, body;
  };
  const std::string terminal = machine_token::terminal_credential();
  for (const auto& [what, token, client, body] : std::vector<Asker>{
           {"an agent", InProcess::kToken, "claude", R"({"confirm":true})"},
           {"a script", InProcess::kToken, "cli", R"({"confirm":true})"},
           {"the terminal credential", terminal, "ui", R"({"confirm":true})"},
           {"the window unconfirmed", InProcess::kToken, "ui", "{}"}}) {
    auto ask = s.plane.call_with_token("POST", "/api/projects/app/application/scan", body, token,
                                       {{"x-rez-client", client}, {"content-type", "application/json"}});
    EXPECT_EQ(ask.status, 409) << what << " " << ask.body;
    EXPECT_EQ(testing::json_at(ask.json(), {"needsConfirmation"}), json::Value(true));
    EXPECT_EQ(testing::json_text(testing::json_at(ask.json(), {"error"})),
              std::string("this scan is estimated at ") + money + " USD, above 2 USD: the owner confirms it in the window");
    EXPECT_TRUE(testing::json_at(ask.json(), {"estimate", "walk"}).is_object());
  }
  // A body with a field it does not know is refused, its confirmation too.
  auto misspelt = s.ui("POST", "/api/projects/app/application/scan", R"({"confirm":true,"maxCostUSD":1})");
  EXPECT_EQ(misspelt.status, 422);
  EXPECT_NE(misspelt.body.find("unknown field `maxCostUSD`"), std::string::npos) << misspelt.body;

  rez::env::set_process("REZ_APP_SCAN_FAKE_DELAY_MS", "300");
  auto go = s.ui("POST", "/api/projects/app/application/scan", R"({"confirm":true})");
  ASSERT_EQ(go.status, 202) << go.body;
  EXPECT_EQ(json::write(testing::json_at(go.json(), {"job", "maxCostUsd"})), "10.0");
  const std::string id = testing::json_text(testing::json_at(go.json(), {"job", "id"}));
  auto cancel = s.ui("POST", "/api/projects/app/application/scan/cancel", R"({"jobId":")" + id + R"("})");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(testing::json_text(testing::json_at(cancel.json(), {"job", "state"})), "running");
  EXPECT_EQ(testing::json_text(testing::json_at(cancel.json(), {"note"})),
            "the scan stops after the batches in flight; what was analysed is kept for a resume");
  auto ended = s.settled();
  EXPECT_EQ(testing::json_text(testing::json_at(ended, {"state"})), "cancelled") << json::write(ended);
  EXPECT_EQ(testing::json_text(testing::json_at(s.status(), {"resumable"})), id);

  // The resume goes through the same gate: unconfirmed it asks again; the
  // line it is given replaces the stored one.
  EXPECT_EQ(s.as("claude", "POST", "/api/projects/app/application/scan/resume", R"({"confirm":true})").status, 409);
  auto resumed = s.ui("POST", "/api/projects/app/application/scan/resume", R"({"confirm":true,"maxCostUsd":5})");
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(testing::json_text(testing::json_at(resumed.json(), {"job", "resumeOf"})), id);
  EXPECT_EQ(json::write(testing::json_at(resumed.json(), {"job", "maxCostUsd"})), "5.0");
  ASSERT_EQ(s.ui("POST", "/api/projects/app/application/scan/cancel").status, 200);
  (void)s.settled();

  // Above 10 USD nothing starts, confirmed or not.
  for (int round = 0; round < 80 && decision != "refuse"; ++round) {
    for (int i = 0; i < 200; ++i, ++n)
      testing::write_file(s.code / "app/src" / ("f" + std::to_string(n) + ".ts"),
                          "export const v" + std::to_string(n) + " = \"" + blob + "\";\n");
    decision = testing::json_text(
        testing::json_at(s.ui("POST", "/api/projects/app/application/scan/estimate").json(), {"estimate", "decision"}));
  }
  ASSERT_EQ(decision, "refuse");
  auto refused = s.ui("POST", "/api/projects/app/application/scan", R"({"confirm":true})");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_TRUE(testing::json_text(testing::json_at(refused.json(), {"error"}))
                  .ends_with(". A deterministic scan (structure and imports, no model) is free"));
}

// After a restart the journal decides what a resume takes up: the last
// stopped scan's id, its options (an empty budget runs as economy) and what
// it and the scans it resumed spent; a line in the resume's body replaces the
// stored one and meets the scan's test; a done scan after it leaves nothing.
TEST(ApplicationScan, AResumeAfterARestartTakesUpTheJournalsStoppedScan) {
  Scans s;
  s.start();
  // An application of its own, new to this process however often the test
  // runs in it: the registry in memory holds no job of it, as after a restart.
  static int round = 0;
  const std::string id = "later" + std::to_string(++round);
  const fs::path repo = s.code / id;
  testing::write_file(repo / "src/b.ts", "export const b = 2;\n");
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "' && git -C '" + repo.string() +
                               "' add -A && git -C '" + repo.string() +
                               "' -c user.name=t -c user.email=t@t commit -q -m one")
                .code,
            0);
  ASSERT_EQ(s.ui("POST", "/api/projects",
                 R"({"id":")" + id + R"(","title":"","projectType":"coding","folder":")" + repo.string() + R"("})")
                .status,
            200);
  ASSERT_EQ(s.ui("PUT", "/api/projects/" + id + "/application", R"({"enabled":true})").status, 200);
  const std::string base = "/api/projects/" + id + "/application/scan";
  auto status = [&] { return s.ui("GET", base).json(); };
  const fs::path dir = scan_files::state_dir(id);
  scan_files::append_journal(dir, json::Object{{"event", "end"},
                                               {"job", "scan_aaaaaaaaaaaa"},
                                               {"state", "stopped"},
                                               {"opts", json::Object{{"mode", "deterministic"},
                                                                     {"budget", ""},
                                                                     {"maxCostUsd", 3.0},
                                                                     {"spentBeforeUsd", 0.5}}},
                                               {"spend", json::Object{{"usd", 2.0}}}});
  EXPECT_EQ(testing::json_text(testing::json_at(status(), {"resumable"})), "scan_aaaaaaaaaaaa");
  for (const char* line : {R"({"maxCostUsd":10.5})", R"({"maxCostUsd":0})"}) {
    auto refused = s.ui("POST", base + "/resume", line);
    EXPECT_EQ(refused.status, 400) << line << " " << refused.body;
    EXPECT_EQ(testing::json_text(testing::json_at(refused.json(), {"error"})),
              "maxCostUsd is more than 0 and at most 10 USD (the scan's line)")
        << line;
  }
  // Unconfirmed, the line is at most 2 USD: the stored 3 would give 2, the
  // body's 1.5 is kept.
  auto resumed = s.ui("POST", base + "/resume", R"({"maxCostUsd":1.5})");
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(testing::json_text(testing::json_at(resumed.json(), {"job", "resumeOf"})), "scan_aaaaaaaaaaaa");
  EXPECT_EQ(testing::json_text(testing::json_at(resumed.json(), {"job", "mode"})), "deterministic");
  EXPECT_EQ(testing::json_text(testing::json_at(resumed.json(), {"job", "budget"})), "economy");
  EXPECT_EQ(json::write(testing::json_at(resumed.json(), {"job", "maxCostUsd"})), "1.5");
  for (int i = 0; i < 3000 && testing::json_at(status(), {"running"}) == json::Value(true); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testing::json_text(testing::json_at(status(), {"last", "state"})), "done");
  // The resumed run's own end line carries what came before it.
  const auto journal = scan_files::read_journal(dir);
  ASSERT_FALSE(journal.empty());
  const json::Value& end = journal.back();
  EXPECT_EQ(testing::json_text(testing::json_at(end, {"event"})), "end");
  EXPECT_EQ(json::write(testing::json_at(end, {"opts", "spentBeforeUsd"})), "2.5") << json::write(end);
  EXPECT_EQ(testing::json_text(testing::json_at(end, {"opts", "resumeOf"})), "scan_aaaaaaaaaaaa");
  auto nothing = s.ui("POST", base + "/resume");
  EXPECT_EQ(nothing.status, 404) << nothing.body;
  EXPECT_TRUE(testing::json_at(status(), {"resumable"}).is_null());
}

TEST(ApplicationScan, TheDailySpendCapStopsAModelScanBeforeItsFirstCall) {
  Scans s;
  s.start();
  const fs::path scan_dir = scan_files::state_dir("app");
  ASSERT_EQ(s.ui("PUT", "/api/spend/caps", R"({"dailyUsd":20})").status, 200);
  // The spend gate reads the ledger afresh for every call, so each case
  // names a ledger of its own: one that cannot be opened and a day already
  // spent stop the scan before any model call, with the gate's sentence,
  // and nothing analysed or written to the graph; a cent below the cap runs.
  const fs::path not_a_ledger = s.config / "ledger-is-a-folder";
  fs::create_directories(not_a_ledger);
  auto spent = [&](const std::string& ledger, const std::string& usd) {
    rez::env::set_process("REZ_SPEND_DB", (s.config / ledger).c_str());
    auto booked = s.plane.call("POST", "/api/spend/usage",
                               R"({"key":")" + ledger + R"(","source":"acp","costUsd":)" + usd + "}");
    EXPECT_EQ(booked.status, 200) << booked.body;
  };
  const std::string resume_note = "; the scan stopped and can be resumed once there is room";
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string state, note_start, note_end;
  };
  const std::vector<Case> cases{
      {"unreadable ledger", [&] { rez::env::set_process("REZ_SPEND_DB", not_a_ledger.c_str()); }, "stopped",
       "the API spend could not be read (", "); nothing runs on the API budget until it can" + resume_note},
      {"19.99 of 20 spent", [&] { spent("below.sqlite", "19.99"); }, "done", "", ""},
      {"20.00 of 20 spent", [&] { spent("reached.sqlite", "20"); }, "stopped",
       "the daily API spend cap is reached (20.00 of 20.00 USD today); the owner can raise it in Settings > Spend" +
           resume_note,
       ""},
  };
  bool analysed = false;
  std::string last_id;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    c.arrange();
    // A new file each time, so that the scan has a file to read with the model.
    const std::string n = std::to_string(i);
    testing::write_file(s.code / ("app/src/n" + n + ".ts"), "export const n = " + n + ";\n");
    auto go = s.ui("POST", "/api/projects/app/application/scan");
    ASSERT_EQ(go.status, 202) << c.what << " " << go.body;
    last_id = testing::json_text(testing::json_at(go.json(), {"job", "id"}));
    const json::Value job = s.settled();
    EXPECT_EQ(testing::json_text(testing::json_at(job, {"state"})), c.state) << c.what << " " << json::write(job);
    if (c.state == "done") {
      EXPECT_FALSE(testing::json_at(job, {"generation"}).is_null()) << c.what << " " << json::write(job);
      analysed = true;
      continue;
    }
    const std::string note = testing::json_text(testing::json_at(job, {"note"}));
    EXPECT_TRUE(note.starts_with(c.note_start) && note.ends_with(c.note_end)) << c.what << " " << note;
    EXPECT_EQ(testing::json_at(job, {"spend", "calls"}), json::Value(std::uint64_t{0})) << c.what;
    EXPECT_TRUE(testing::json_at(job, {"generation"}).is_null()) << c.what;
    if (!analysed) {
      EXPECT_FALSE(fs::exists(scan_dir / "analysis.json")) << c.what;
      EXPECT_FALSE(fs::exists(scan_dir / "state.json")) << c.what;
    }
    EXPECT_EQ(testing::json_text(testing::json_at(s.status(), {"resumable"})), last_id) << c.what;
  }
  // The owner's raise for today makes room over what was spent, and the
  // stopped scan resumes and finishes.
  auto raised = s.ui("POST", "/api/spend/raise", R"({"scope":"daily","usd":0.01})");
  ASSERT_EQ(raised.status, 200) << raised.body;
  auto resumed = s.ui("POST", "/api/projects/app/application/scan/resume");
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(testing::json_text(testing::json_at(resumed.json(), {"job", "resumeOf"})), last_id);
  const json::Value done = s.settled();
  EXPECT_EQ(testing::json_text(testing::json_at(done, {"state"})), "done") << json::write(done);
  EXPECT_FALSE(testing::json_at(done, {"generation"}).is_null()) << json::write(done);
}

// The budget decides which tier's model runs the architecture passes: the
// quality budget's are the medium tier's, as its estimate priced them; the
// files are read by the light tier's either way.
TEST(ApplicationScan, TheQualityBudgetRunsTheArchitecturePassesOnTheMediumTier) {
  Scans s;
  s.start();
  ASSERT_EQ(s.ui("PUT", "/api/ai/tiers/light", R"({"model":"haiku-4.5","effort":"low"})").status, 200);
  ASSERT_EQ(s.ui("PUT", "/api/ai/tiers/medium", R"({"model":"sonnet-4.5","effort":"low"})").status, 200);
  const std::string ledger = (s.config / "rez-zevireru/spend.sqlite").string();
  struct Case {
    const char* budget;
    const char* passes_model;
  };
  const Case cases[] = {{"economy", "claude-haiku-4-5"}, {"quality", "claude-sonnet-4-5"}};
  int n = 0;
  for (const auto& c : cases) {
    testing::write_file(s.code / ("app/src/q" + std::to_string(n++) + ".ts"), "export function q() { return 1; }\n");
    auto go = s.ui("POST", "/api/projects/app/application/scan",
                   std::string(R"({"mode":"light","full":true,"budget":")") + c.budget + R"("})");
    ASSERT_EQ(go.status, 202) << c.budget << " " << go.body;
    const std::string id = testing::json_text(testing::json_at(go.json(), {"job", "id"}));
    const json::Value job = s.settled();
    ASSERT_EQ(testing::json_text(testing::json_at(job, {"state"})), "done") << c.budget << " " << json::write(job);
    // Each row's pass (the key's third piece) and model.
    const auto rows = testing::run_shell("sqlite3 '" + ledger + "' \"SELECT substr(key, length('app-scan:" + id +
                                         ":') + 1), model FROM usage WHERE key LIKE 'app-scan:" + id +
                                         ":%' ORDER BY id\"");
    bool analysis = false, layers = false;
    std::istringstream lines(rows.out);
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.find('|');
      const std::string label = line.substr(0, bar), model = line.substr(bar + 1);
      const std::string pass = label.substr(0, label.find(':'));
      if (pass == "file-analysis") {
        analysis = true;
        EXPECT_EQ(model, "claude-haiku-4-5") << c.budget << " " << line;
      } else {
        layers = layers || pass == "layers";
        EXPECT_EQ(model, c.passes_model) << c.budget << " " << line;
      }
    }
    EXPECT_TRUE(analysis) << c.budget << "\n" << rows.out;
    EXPECT_TRUE(layers) << c.budget << "\n" << rows.out;
  }
}

// The starter .kivignore of each source that exists, as written for it:
// a header, the folder's own .gitignore rules that a scan does not already
// pass over, its folders that look like tests, examples or docs, and the
// test-file globs by language; every line commented out, nothing written.
TEST(ApplicationScan, TheIgnoreRouteSuggestsAStarterForEachSource) {
  Scans s;
  const fs::path app = s.code / "app";
  testing::write_file(app / ".gitignore",
                      "node_modules/\n# a comment\n\n  /out  \r\n*.log\n!keep.txt\ncoverage\ndist\nCargo.lock\n.env*\n");
  fs::create_directories(app / "e2e");
  const fs::path extra = s.code / "extra";
  testing::write_file(extra / ".gitignore", "node_modules/\ndist\n*.log\n");
  for (const char* d : {"Tests", "docs", "unit_tests", "src", "integration-specs"}) fs::create_directories(extra / d);
  fs::create_directories(s.code / "elsewhere/examples");
  fs::create_directory_symlink(s.code / "elsewhere/examples", extra / "examples");
  const fs::path big = s.code / "big";
  testing::write_file(big / ".gitignore", "/kept\n" + std::string(262'145 - 6, '#'));
  fs::create_directories(big / "test");
  const fs::path gone = s.code / "gone";
  fs::create_directories(gone);
  for (const auto& folder : {extra, big, gone}) {
    auto linked = s.ui("POST", "/api/projects/app/application/sources",
                       R"({"kind":"folder","path":")" + folder.string() + R"("})");
    ASSERT_EQ(linked.status, 200) << linked.body;
  }
  fs::remove_all(gone);

  const std::vector<std::string> header{
      "# .kivignore: files and folders a Rez Application scan leaves out",
      "# Syntax: as .gitignore (globs, # comments, ! negation, a trailing / for folders)",
      "# The lines below are suggestions: uncomment one to use it.",
      "#",
      "# Always left out: node_modules/, .git/, target/, dist/, build/, lock files, binaries, minified and generated "
      "files, and anything that looks like a key or a secret.",
      ""};
  const std::vector<std::string> by_language{
      "# --- Test files, by language ---", "# JS / TS", "# *.test.*", "# *.spec.*", "# *.snap", "# Go",
      "# **/*_test.go", "# Python", "# **/test_*.py", "# **/*_test.py", "# **/tests.py", "# **/conftest.py", "# Rust",
      "# **/tests.rs", "# **/test_*.rs", "# **/*_test.rs", "# **/*_tests.rs", "# **/bench_*.rs", "# **/*_bench.rs",
      "# Java / Kotlin", "# **/src/test/**", "# **/*Test.java", "# **/*IT.java", "# **/*Spec.kt", "# C# / .NET",
      "# **/*Tests.cs", "# **/*Test.cs", "# Ruby", "# **/*_spec.rb", "# **/*_test.rb"};
  auto starter = [&](const std::vector<std::string>& middle) {
    std::string out;
    for (const auto* part : {&header, &middle, &by_language})
      for (const auto& line : *part) out += line + "\n";
    return out;
  };
  struct Case {
    fs::path folder;
    std::string starter;
  };
  const std::vector<Case> cases{
      {app, starter({"# --- From .gitignore (already left out; listed so a .kivignore copy can keep them) ---",
                     "# /out", "# !keep.txt", "# .env*", "", "# --- Folders that look like tests, examples or docs ---",
                     "# e2e/", ""})},
      // Only rules a scan already applies: no .gitignore part; a link to a
      // folder named examples is not followed.
      {extra, starter({"# --- Folders that look like tests, examples or docs ---", "# Tests/", "# docs/",
                       "# integration-specs/", "# unit_tests/", ""})},
      // A .gitignore over 256 KiB is left out.
      {big, starter({"# --- Folders that look like tests, examples or docs ---", "# test/", ""})},
  };
  auto ignore = s.ui("GET", "/api/projects/app/application/scan/ignore");
  ASSERT_EQ(ignore.status, 200) << ignore.body;
  const json::Value answer = ignore.json();
  EXPECT_EQ(testing::json_text(testing::json_at(answer, {"note"})),
            "nothing is written into a source: copy the lines you want into a .kivignore at the source's root");
  const auto& sources = testing::json_at(answer, {"sources"});
  ASSERT_TRUE(sources.is_array());
  ASSERT_EQ(sources.as_array().size(), cases.size()) << ignore.body;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& got = sources.as_array()[i];
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(testing::json_text(testing::json_at(got, {"path"})), cases[i].folder, ec)) << json::write(got);
    EXPECT_EQ(testing::json_text(testing::json_at(got, {"starter"})), cases[i].starter) << cases[i].folder;
    EXPECT_EQ(testing::json_at(got, {"hasKivignore"}), json::Value(false));
  }
  for (const auto& c : cases) EXPECT_FALSE(fs::exists(c.folder / ".kivignore"));
  testing::write_file(extra / ".kivignore", "docs/\n");
  auto again = s.ui("GET", "/api/projects/app/application/scan/ignore").json();
  EXPECT_EQ(testing::json_at(testing::json_at(again, {"sources"}).as_array()[1], {"hasKivignore"}), json::Value(true));
}

// A listing over 3,000 files gives the estimate a gate with the biggest
// folders; over 30,000 the gate refuses a model scan whatever it costs,
// and a .kivignore that leaves the bulk out lifts the refusal.
TEST(ApplicationScan, ALargeListingGatesAModelScan) {
  Scans s;
  const fs::path app = s.code / "app";
  for (int k = 0; k < 14; ++k)
    for (int i = 0; i < 210 + k; ++i)
      testing::write_file(app / ("gen/f" + std::to_string(k)) / ("m" + std::to_string(i) + ".ts"), "x\n");
  auto estimate = [&](const std::string& body = {}) {
    auto a = s.ui("POST", "/api/projects/app/application/scan/estimate", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  };
  const json::Value large = estimate();
  const json::Value& gate = testing::json_at(large, {"gate"});
  ASSERT_TRUE(gate.is_object()) << json::write(large);
  std::vector<std::string> keys;
  for (const auto& [k, _] : gate.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "refused", "message", "folders"}));
  EXPECT_EQ(testing::json_at(gate, {"files"}), json::Value(std::uint64_t{3032}));
  EXPECT_EQ(testing::json_at(gate, {"refused"}), json::Value(false));
  EXPECT_EQ(testing::json_text(testing::json_at(gate, {"message"})),
            "3032 files: a large application; a model scan may be worth scoping first (the biggest folders are listed)");
  const auto& folders = testing::json_at(gate, {"folders"});
  ASSERT_TRUE(folders.is_array());
  ASSERT_EQ(folders.as_array().size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(testing::json_text(testing::json_at(folders.as_array()[i], {"folder"})), "gen/f" + std::to_string(13 - i));
    EXPECT_EQ(testing::json_at(folders.as_array()[i], {"files"}), json::Value(std::uint64_t(223 - i)));
  }
  // No gate for a deterministic scan, which reads no file into a model.
  EXPECT_TRUE(testing::json_at(estimate(R"({"mode":"deterministic"})"), {"gate"}).is_null());

  for (int i = 0; i < 27'000; ++i)
    testing::write_file(app / ("bulk/b" + std::to_string(i / 1000)) / ("n" + std::to_string(i) + ".ts"), "y\n");
  const std::string refusal =
      "30032 files: a model scan of all of it is refused; scope the application (a member's scope, or a .kivignore) "
      "or run a deterministic scan";
  const json::Value huge = estimate();
  EXPECT_EQ(testing::json_at(huge, {"gate", "refused"}), json::Value(true)) << json::write(testing::json_at(huge, {"gate"}));
  EXPECT_EQ(testing::json_text(testing::json_at(huge, {"gate", "message"})), refusal);
  EXPECT_EQ(testing::json_text(testing::json_at(huge, {"estimate", "decision"})), "refuse");
  // The start says the gate's reason, not the cost, even confirmed.
  s.start();
  // (The scanner's job registry is the process's: earlier tests in this
  // program may have left jobs of "app" in it.)
  const std::size_t jobs_before = testing::json_at(s.status(), {"jobs"}).as_array().size();
  auto refused = s.ui("POST", "/api/projects/app/application/scan", R"({"confirm":true,"maxCostUsd":0.5})");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(testing::json_text(testing::json_at(refused.json(), {"error"})),
            refusal + ". A deterministic scan (structure and imports, no model) is free");
  EXPECT_EQ(testing::json_at(s.status(), {"jobs"}).as_array().size(), jobs_before);

  testing::write_file(app / ".kivignore", "bulk/\n");
  const json::Value scoped = estimate();
  EXPECT_EQ(testing::json_at(scoped, {"gate", "files"}), json::Value(std::uint64_t{3032}));
  EXPECT_EQ(testing::json_at(scoped, {"gate", "refused"}), json::Value(false));
}

// The estimate's census and the light listing count the same sources: a
// linked folder, a GitHub source through its clone, and a GitHub source
// whose clone is not made yet as missing, with none of its files.
TEST(ApplicationScan, TheCensusAndTheListingCountTheSameSources) {
  Scans s;
  const fs::path lib = s.code / "lib";
  for (int i = 0; i < 9; ++i) testing::write_file(lib / ("l" + std::to_string(i) + ".ts"), "x\n");
  const fs::path clone = s.code / "clones/r";
  for (int i = 0; i < 3100; ++i)
    testing::write_file(clone / ("m" + std::to_string(i / 500)) / ("c" + std::to_string(i) + ".ts"), "y\n");
  auto github = [&](const std::string& full_name, const fs::path& folder) {
    application::NewSource n;
    n.kind = project::SourceKind::Github;
    n.path = folder.string();
    n.full_name = full_name;
    n.job_id = "j_" + folder.filename().string();
    auto added = application::add_source(s.plane.root(), "app", n);
    ASSERT_TRUE(added) << added.error().message;
  };
  struct Step {
    std::string what;
    std::function<void()> link;
    std::uint64_t files;  // the census and, past 3,000, the listing's gate
    bool gated;
    std::uint64_t missing;
    std::size_t sources;
  };
  const std::vector<Step> steps{
      {"the application's own repository", [] {}, 1, false, 0, 1},
      {"a linked folder",
       [&] {
         auto linked = s.ui("POST", "/api/projects/app/application/sources",
                            R"({"kind":"folder","path":")" + lib.string() + R"("})");
         ASSERT_EQ(linked.status, 200) << linked.body;
       },
       10, false, 0, 2},
      {"a GitHub source with its clone", [&] { github("o/r", clone); }, 3110, true, 0, 3},
      {"a GitHub source not cloned yet", [&] { github("o/r2", s.code / "clones/r2"); }, 3110, true, 1, 4},
  };
  for (const auto& step : steps) {
    step.link();
    auto a = s.ui("POST", "/api/projects/app/application/scan/estimate");
    ASSERT_EQ(a.status, 200) << step.what << ": " << a.body;
    const json::Value plan = a.json();
    EXPECT_EQ(testing::json_at(plan, {"sources"}).as_array().size(), step.sources) << step.what;
    EXPECT_EQ(testing::json_at(plan, {"estimate", "files"}), json::Value(step.files)) << step.what;
    EXPECT_EQ(testing::json_at(plan, {"estimate", "walk", "files"}), json::Value(step.files)) << step.what;
    EXPECT_EQ(testing::json_at(plan, {"estimate", "walk", "missingSources"}), json::Value(step.missing)) << step.what;
    const json::Value& gate = testing::json_at(plan, {"gate"});
    if (!step.gated) {
      EXPECT_TRUE(gate.is_null()) << step.what << ": " << json::write(gate);
      continue;
    }
    ASSERT_TRUE(gate.is_object()) << step.what << ": the listing left files out";
    EXPECT_EQ(testing::json_at(gate, {"files"}), json::Value(step.files)) << step.what << ": " << json::write(gate);
    // The clone's folders carry its own name in the listing's map paths.
    const json::Value& folders = testing::json_at(gate, {"folders"});
    ASSERT_TRUE(folders.is_array() && !folders.as_array().empty()) << json::write(gate);
    EXPECT_EQ(testing::json_text(testing::json_at(folders.as_array()[0], {"folder"})), "r/m0") << json::write(gate);
  }
}

// After a scan the estimate prices only what a rescan reads again: the
// files whose content changed since the last analysis, by the pipeline's
// shape, or by the profile learned from past scans once there is one; a
// full scan reads everything again.
TEST(ApplicationScan, ARescanEstimatesTheChangedFilesAndLearnsFromPastScans) {
  Scans s;
  s.start();
  const fs::path app = s.code / "app";
  const fs::path scan_dir = scan_files::state_dir("app");
  auto go = s.ui("POST", "/api/projects/app/application/scan");
  ASSERT_EQ(go.status, 202) << go.body;
  ASSERT_EQ(testing::json_text(testing::json_at(s.settled(), {"state"})), "done");
  fs::remove(scan_dir / "profile.json");
  const std::string shape =
      "estimate from the pipeline's shape (batches of 25 files, 0.6 of the source read, 220 tokens written per file, "
      "three single calls); the scan learns its own profile from past scans (50.77-T21)";
  const std::string profile =
      R"({"scans":2,"inputPerByte":0.5,"outputPerFile":100,"passesInput":1000,"passesOutput":500})";
  const std::string learned =
      "learned from 2 past scan(s) of this application: 0.500 input tokens a byte, 100 output tokens a file, the "
      "architecture passes 1000/500";
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string body;
    bool incremental;
    std::string basis;
    // The learned figures: tokens, or none to leave them to the shape.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;
  };
  const std::vector<Case> cases{
      {"nothing changed", [] {}, "", true, "a rescan: 0 file(s) to read again; " + shape, std::nullopt},
      {"one new file", [&] { testing::write_file(app / "src/b.ts", std::string(40, 'b')); }, "", true,
       "a rescan: 1 file(s) to read again; " + shape, std::nullopt},
      {"a full scan", [] {}, R"({"full":true})", false, shape, std::nullopt},
      // Within the folders the last scan knew and at most 10 files: no
      // architecture passes.
      {"learned, one new file", [&] { testing::write_file(scan_dir / "profile.json", profile); }, "", true, learned,
       std::pair<std::uint64_t, std::uint64_t>{20, 100}},
      // The quality budget charges the medium tier for the architecture
      // passes only when they run.
      {"learned, quality without the passes", [] {}, R"({"budget":"quality"})", true, learned,
       std::pair<std::uint64_t, std::uint64_t>{20, 100}},
      {"learned, a changed file", [&] { testing::write_file(app / "src/a.ts", std::string(20, 'a')); }, "", true,
       learned, std::pair<std::uint64_t, std::uint64_t>{30, 200}},
      // A top folder the last scan did not know brings the passes back.
      {"learned, a new top folder", [&] { testing::write_file(app / "lib/c.ts", std::string(60, 'c')); }, "", true,
       learned, std::pair<std::uint64_t, std::uint64_t>{1060, 800}},
      {"learned, quality with the passes", [] {}, R"({"budget":"quality"})", true,
       learned + "; the quality budget runs the architecture passes on the medium tier", std::nullopt},
      {"learned, full", [] {}, R"({"full":true})", false, learned, std::pair<std::uint64_t, std::uint64_t>{1060, 800}},
      // A profile that counts no past scan is none.
      {"no past scan counted", [&] { testing::write_file(scan_dir / "profile.json", R"({"scans":0})"); }, "", true,
       "a rescan: 3 file(s) to read again; " + shape, std::nullopt},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto a = s.ui("POST", "/api/projects/app/application/scan/estimate", c.body);
    ASSERT_EQ(a.status, 200) << c.what << " " << a.body;
    const json::Value plan = a.json();
    const json::Value& e = testing::json_at(plan, {"estimate"});
    EXPECT_EQ(testing::json_at(plan, {"incremental"}), json::Value(c.incremental)) << c.what;
    EXPECT_EQ(testing::json_text(testing::json_at(e, {"basis"})), c.basis) << c.what;
    if (!c.tokens) continue;
    EXPECT_EQ(testing::json_at(e, {"inputTokens"}), json::Value(c.tokens->first)) << c.what << " " << json::write(e);
    EXPECT_EQ(testing::json_at(e, {"outputTokens"}), json::Value(c.tokens->second)) << c.what;
    double in_price = 5, out_price = 25;
    if (const auto& p = testing::json_at(e, {"price"}); p.is_array()) {
      ASSERT_TRUE(p.as_array()[0].get_f64(in_price) && p.as_array()[1].get_f64(out_price));
    }
    const double in = static_cast<double>(c.tokens->first), out = static_cast<double>(c.tokens->second);
    double usd = -1;
    EXPECT_TRUE(testing::json_at(e, {"usd"}).get_f64(usd));
    EXPECT_DOUBLE_EQ(usd, std::round((out_price * out + in_price * in) / 1'000'000 * 1000) / 1000) << c.what;
    EXPECT_EQ(testing::json_text(testing::json_at(e, {"decision"})), "run") << c.what;
  }
}

// Sixteen clients at once on one application while its scans start, cancel
// and resume: one sets the application's scan settings, five add and take
// out a member project of their own, six link and unlink a folder of their
// own, four start, cancel and resume scans. Each client's own changes are
// sequential, so the last one it had applied is what the application must
// read at the end, whatever the others did meanwhile. No answer is a 5xx or
// outside the routes' own refusals, no more than one scan of the
// application ever runs, and every line of the scan journal and of the
// changelogs parses.
TEST(ApplicationScan, SixteenClientsChangingAnApplicationWhileItScansLoseNoChange) {
  Scans s;
  s.start();
  rez::env::set_process("REZ_APP_SCAN_FAKE_DELAY_MS", "20");
  constexpr int kMembers = 5, kSources = 6, kScanners = 4, kRounds = 10;
  for (int k = 0; k < kMembers; ++k) {
    auto made = s.ui("POST", "/api/projects",
                     R"({"id":"m)" + std::to_string(k) + R"(","title":"","projectType":"coding","repo":false})");
    ASSERT_EQ(made.status, 200) << made.body;
  }
  std::vector<std::unique_ptr<testing::TempDir>> folders;
  for (int k = 0; k < kSources; ++k) {
    folders.push_back(std::make_unique<testing::TempDir>());
    testing::write_file(folders.back()->path() / "lib.ts", "export const l" + std::to_string(k) + " = 1;\n");
  }

  std::mutex mu;
  std::vector<std::string> wrong;     // answers outside what the route may say
  std::vector<std::string> started;   // scan jobs answered 202
  auto expect = [&](const std::string& what, const InProcess::Answer& a,
                    std::initializer_list<std::pair<int, std::string>> allowed) {
    for (const auto& [status, error] : allowed)
      if (a.status == status && (error.empty() || testing::json_text(testing::json_at(a.json(), {"error"})) == error)) return true;
    std::lock_guard lk(mu);
    wrong.push_back(what + ": " + std::to_string(a.status) + " " + a.body);
    return false;
  };
  const std::string already =
      "a scan of app is already running (wait for it, cancel it, or read it with GET /api/projects/app/application/scan)";
  const std::string idle = "no scan of app is running";
  const std::string nothing = "no scan of app was cancelled or stopped: there is nothing to resume (start a scan)";

  // What each client last had applied.
  json::Value last_scan;
  std::vector<bool> member(kMembers, false);
  std::vector<std::string> linked(kSources);  // the source id, empty when unlinked
  std::size_t links = 0;

  std::atomic<bool> over{false};
  std::atomic<std::size_t> most_running{0};
  std::thread watcher([&] {
    while (!over) {
      auto st = s.ui("GET", "/api/projects/app/application/scan");
      if (!expect("status", st, {{200, ""}})) continue;
      const json::Value v = st.json();
      std::size_t running = 0;
      if (const auto& jobs = testing::json_at(v, {"jobs"}); jobs.is_array())
        for (const auto& j : jobs.as_array()) running += testing::json_text(testing::json_at(j, {"state"})) == "running";
      for (std::size_t seen = most_running; running > seen && !most_running.compare_exchange_weak(seen, running);) {
      }
      expect("view", s.ui("GET", "/api/projects/app/application"), {{200, ""}});
    }
  });

  std::vector<std::thread> clients;
  clients.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      json::Value scan(json::Object{{"mode", r % 2 ? "deterministic" : "light"}, {"auto", r % 3 == 0}});
      auto a = s.ui("PUT", "/api/projects/app/application",
                    json::write(json::Value(json::Object{{"scan", scan}})));
      if (expect("scan settings", a, {{200, ""}})) last_scan = scan;
    }
  });
  for (int k = 0; k < kMembers; ++k)
    clients.emplace_back([&, k] {
      const std::string id = "m" + std::to_string(k);
      for (int r = 0; r < kRounds + k % 2; ++r) {
        const bool add = r % 2 == 0;
        auto a = add ? s.ui("POST", "/api/projects/app/application/members", R"({"projectId":")" + id + R"("})")
                     : s.ui("DELETE", "/api/projects/app/application/members/" + id);
        if (expect((add ? "add " : "take out ") + id, a, {{200, ""}})) member[k] = add;
      }
    });
  for (int k = 0; k < kSources; ++k)
    clients.emplace_back([&, k] {
      for (int r = 0; r < kRounds + k % 2; ++r) {
        if (r % 2 == 0) {
          auto a = s.ui("POST", "/api/projects/app/application/sources",
                        R"({"kind":"folder","path":")" + folders[k]->path().string() + R"("})");
          if (!expect("link " + std::to_string(k), a, {{200, ""}})) continue;
          linked[k] = testing::json_text(testing::json_at(a.json(), {"source", "id"}));
          std::lock_guard lk(mu);
          ++links;
        } else if (!linked[k].empty()) {
          auto a = s.ui("DELETE", "/api/projects/app/application/sources/" + linked[k]);
          if (expect("unlink " + std::to_string(k), a, {{200, ""}})) linked[k].clear();
        }
      }
    });
  for (int k = 0; k < kScanners; ++k)
    clients.emplace_back([&, k] {
      for (int r = 0; r < kRounds; ++r) {
        InProcess::Answer a;
        switch ((k + r) % 3) {
          case 0:
            a = s.ui("POST", "/api/projects/app/application/scan",
                     r % 2 ? R"({"mode":"deterministic"})" : R"({"mode":"light"})");
            expect("start", a, {{202, ""}, {400, already}});
            break;
          case 1:
            a = s.ui("POST", "/api/projects/app/application/scan/cancel");
            expect("cancel", a, {{200, ""}, {409, idle}});
            break;
          default:
            a = s.ui("POST", "/api/projects/app/application/scan/resume");
            expect("resume", a, {{202, ""}, {404, nothing}, {400, already}});
        }
        if (a.status == 202) {
          std::lock_guard lk(mu);
          started.push_back(testing::json_text(testing::json_at(a.json(), {"job", "id"})));
        }
      }
    });
  ASSERT_EQ(clients.size(), 16u);
  for (auto& c : clients) c.join();
  over = true;
  watcher.join();
  (void)s.settled();

  for (const auto& w : wrong) ADD_FAILURE() << w;
  EXPECT_LE(most_running.load(), 1u);
  EXPECT_FALSE(started.empty());

  // The last change each client had applied is what the application reads.
  const json::Value view = s.ui("GET", "/api/projects/app/application").json();
  EXPECT_EQ(json::write(testing::json_at(view, {"scan"})), json::write(last_scan));
  std::set<std::string> members;
  for (const auto& m : testing::json_at(view, {"members"}).as_array()) members.insert(testing::json_text(m));
  for (int k = 0; k < kMembers; ++k)
    EXPECT_EQ(members.contains("m" + std::to_string(k)), member[k]) << "m" << k << " " << json::write(view);
  std::multiset<std::string> listed, expected;
  for (const auto& src : testing::json_at(view, {"sources"}).as_array())
    if (testing::json_text(testing::json_at(src, {"origin"})) == "linked") listed.insert(testing::json_text(testing::json_at(src, {"sourceId"})));
  for (const auto& id : linked)
    if (!id.empty()) expected.insert(id);
  EXPECT_EQ(listed, expected) << json::write(testing::json_at(view, {"sources"}));

  // Every journal line parses, and every scan answered 202 ended there as
  // done, cancelled or stopped.
  const std::string journal = testing::read_file(scan_files::state_dir("app") / "journal.jsonl");
  std::map<std::string, std::string> ended;
  std::istringstream lines(journal);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto v = json::parse(line);
    ASSERT_TRUE(v && v->is_object()) << "journal line " << count << ": " << line;
    if (testing::json_text(testing::json_at(*v, {"event"})) == "end") ended[testing::json_text(testing::json_at(*v, {"job"}))] = testing::json_text(testing::json_at(*v, {"state"}));
  }
  for (const auto& id : started) {
    ASSERT_TRUE(ended.contains(id)) << id << " has no end in the journal";
    EXPECT_TRUE(ended[id] == "done" || ended[id] == "cancelled" || ended[id] == "stopped") << id << " " << ended[id];
  }
  // Every link is journalled once in the application's changelog.
  auto log = changelog::read_all(s.plane.root(), "app");
  ASSERT_TRUE(log) << log.error().message;
  std::size_t added = 0;
  for (const auto& e : *log) added += testing::json_text(testing::json_at(e, {"tool"})) == "application_source_added";
  EXPECT_EQ(added, links);
  for (int k = 0; k < kMembers; ++k) EXPECT_TRUE(changelog::read_all(s.plane.root(), "m" + std::to_string(k))) << k;
}
}  // namespace
}  // namespace rez
