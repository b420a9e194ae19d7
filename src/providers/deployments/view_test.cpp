// The deployments view over sources a test chooses: rows in target order,
// each lookup asked once however many targets share it, every failure a
// note (once in the view, on each row it concerns), the machine's status
// read into version, live and summary, drift from the branch head.
#include "providers/deployments/view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "providers/roror/roror.hpp"

namespace rez::deployments {
namespace {

project::DeployTarget target(std::string kind, std::string name, std::optional<std::string> url = std::nullopt) {
  project::DeployTarget t;
  // The id must be built before kind and name are moved from below. target("this-machine", "shop")
  // gets the id "this-machine-shop", which the machine_job answer in a later test matches on.
  t.id = kind + "-" + name;
  t.kind = std::move(kind);
  t.name = std::move(name);
  t.url = std::move(url);
  return t;
}

// A stand-in's answers as the view takes them, shared.
template <class F>
auto shared_versions(F f) {
  // Lets a test answer with a plain VersionFound although the source has to hand out a shared
  // pointer to a constant one. f is captured by copy, so the lambda passed in may be a temporary,
  // but whatever that lambda itself refers to must outlive the sources.
  return [f](const std::string& kind, const std::string& name) { return std::make_shared<const VersionFound>(f(kind, name)); };
}

// Sources that answer nothing and count what they are asked.
struct Counted {
  // The counters are atomic because the view may ask from several threads at once; mu guards
  // github_keys, which is a plain vector. The lambdas in sources hold this, so a Counted has to
  // stay in place while its sources are used. Its mutex and atomic members already rule out
  // copying and moving it.
  std::atomic<int> cloudflare_checks{0}, github_checks{0}, versions{0}, github_runs{0}, local_runs{0};
  std::mutex mu;
  std::vector<std::string> github_keys;
  DeploymentSources sources;
  Counted() {
    sources.probe_url = [](const std::string&) {
      LiveCheck c;
      c.status = 200;
      c.checked_at = "2027-01-02T10:00:00Z";
      return c;
    };
    // The comma operator counts the question and then answers true. Tests that need missing
    // credentials replace the whole lambda and have to count for themselves.
    sources.cloudflare_configured = [this] { return ++cloudflare_checks, true; };
    sources.running_version = shared_versions([this](const std::string&, const std::string&) -> VersionFound {
      ++versions;
      return std::optional<RunningVersion>();
    });
    sources.github_connected = [this] { return ++github_checks, true; };
    sources.ci_for_repo = [this](const GithubKey& k) -> CiFound {
      ++github_runs;
      std::lock_guard lk(mu);
      github_keys.push_back(k.text());
      return std::optional<CiRun>();
    };
    sources.ci_on_this_machine = [this](const std::string&) -> CiFound {
      ++local_runs;
      return std::optional<CiRun>();
    };
    sources.machine_status = [](const std::string&) -> MachineFound { return std::optional<json::Value>(); };
    sources.machine_job = [](const std::string&, const std::string&) { return std::optional<json::Value>(); };
    sources.branch_head = [](const std::string&, const std::optional<std::string>&) {
      return std::optional<std::string>();
    };
    sources.has_commit = [](const std::string&, const std::string&) { return false; };
  }
};

// Builds at a fixed time, so generatedAt and the written rows can be compared as text. The check
// is an EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. A failed build is therefore recorded here, and the test goes on with
// an empty object.
json::Object view_of(const DeploymentSources& s, const std::vector<ProjectDeployInfo>& infos) {
  auto v = build_view(s, infos, "2027-01-02T10:00:00Z");
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  return v ? *v : json::Object{};
}

// Returns a reference into v, so the view has to be kept in a named variable while its rows are
// read; the tests below do that.
const json::Array& rows(const json::Object& v) { return v.find("targets")->as_array(); }
std::string notes_text(const json::Object& v) { return json::write(*v.find("notes")); }

// The project has a folder, a repository and a branch, yet without targets not even the two
// credential questions are asked. The sum of the three counters is 0 only if each of them is.
TEST(DeploymentsView, NoTargetsGiveNoRowsAndNoNotes) {
  Counted c;
  const json::Object v = view_of(c.sources, {ProjectDeployInfo{"p1", {}, "/r", "acme/shop", "master"}});
  EXPECT_EQ(json::write(json::Value(v)), R"({"targets":[],"notes":[],"generatedAt":"2027-01-02T10:00:00Z"})");
  EXPECT_EQ(c.cloudflare_checks + c.github_checks + c.local_runs, 0);
}

// The row keeps version, ci, ciSource and drift as explicit nulls, so a reader finds the same keys
// on a url row. ms is 0 because the probe above sets just status and checked_at.
TEST(DeploymentsView, AUrlTargetGetsOnlyItsLiveCheck) {
  Counted c;
  const json::Object v =
      view_of(c.sources, {ProjectDeployInfo{"p1", {target("url", "site", "https://shop.example/")}, "/r", "acme/shop", "master"}});
  ASSERT_EQ(rows(v).size(), 1u);
  EXPECT_EQ(json::write(rows(v)[0]),
            R"({"projectId":"p1","target":{"id":"url-site","kind":"url","name":"site","url":"https://shop.example/"},)"
            R"("live":{"status":200,"ms":0,"checkedAt":"2027-01-02T10:00:00Z"},"version":null,"ci":null,"ciSource":null,"drift":null})");
  EXPECT_EQ(c.github_checks, 0);  // a url target asks no CI
}

// Four targets come down to two keys. Both tauri targets and the workflow "deploy", which has no
// file ending, share "acme/shop|main|" with an empty last part; "deploy.yml" names a file and so
// gets "acme/shop|main|deploy.yml". Every row still receives a run, so a shared answer has to be
// handed to each target behind it.
TEST(DeploymentsView, EachGithubKeyIsAskedOnceAndAWorkflowFileFiltersIt) {
  Counted c;
  c.sources.ci_for_repo = [&c](const GithubKey& k) -> CiFound {
    ++c.github_runs;
    std::lock_guard lk(c.mu);
    c.github_keys.push_back(k.text());
    CiRun run;
    run.run = 7;
    run.status = "completed";
    return std::optional<CiRun>(run);
  };
  ProjectDeployInfo info{"p1",
                         {target("tauri", "a"), target("tauri", "b"), target("github-actions", "deploy.yml"),
                          target("github-actions", "deploy")},
                         "/r",
                         "acme/shop",
                         "main"};
  const json::Object v = view_of(c.sources, {info});
  EXPECT_EQ(c.github_checks, 1);
  EXPECT_EQ(c.github_runs, 2);
  // The keys are recorded as the lookups happen to run, which has no fixed order across threads;
  // sorting makes the comparison stable. "acme/shop|main|" comes first because it is a prefix of
  // the other.
  std::sort(c.github_keys.begin(), c.github_keys.end());
  EXPECT_EQ(c.github_keys, (std::vector<std::string>{"acme/shop|main|", "acme/shop|main|deploy.yml"}));
  for (const auto& row : rows(v)) {
    // The stub sets just run and status, so the remaining members must be written as null and not
    // left out.
    EXPECT_EQ(json::write(*row.find("ci")), R"({"run":7,"name":null,"status":"completed","conclusion":null,"url":null,"at":null,"branch":null,"sha":null})");
    EXPECT_EQ(*row.find("ciSource"), json::Value("github"));
  }
}

// Each credential question is asked once for two worker targets, and a false answer stops the
// lookups behind it: versions and github_runs stay at 0. Unlike a failed lookup, a missing
// credential is noted in the view alone, so the rows carry no notes key at all.
TEST(DeploymentsView, MissingCredentialsAreOneNoteAndNoCalls) {
  Counted c;
  c.sources.cloudflare_configured = [&c] { return ++c.cloudflare_checks, false; };
  c.sources.github_connected = [&c] { return ++c.github_checks, false; };
  const json::Object v =
      view_of(c.sources, {ProjectDeployInfo{"p1", {target("worker", "a"), target("worker", "b")}, "/r", "acme/shop", "master"}});
  EXPECT_EQ(c.cloudflare_checks, 1);
  EXPECT_EQ(c.github_checks, 1);
  EXPECT_EQ(c.versions, 0);
  EXPECT_EQ(c.github_runs, 0);
  const auto& notes = v.find("notes")->as_array();
  ASSERT_EQ(notes.size(), 2u) << notes_text(v);
  EXPECT_TRUE(notes[0].as_string().starts_with("Cloudflare is not configured, so running versions are unavailable"));
  EXPECT_EQ(notes[1].as_string(),
            "GitHub is not connected, so CI status is unavailable — add a GITHUB_TOKEN secret or run `gh auth login`.");
  for (const auto& row : rows(v)) {
    EXPECT_TRUE(row.find("version")->is_null());
    EXPECT_EQ(row.find("notes"), nullptr);
  }
}

// A lookup that fails and one that finds nothing both leave a note, with different wording. The
// project has no repository name, so CI is asked of this machine, and that one failure concerns
// all three targets.
TEST(DeploymentsView, FailuresAreNotesOnTheirRowsAndOnceInTheView) {
  Counted c;
  c.sources.running_version = shared_versions([](const std::string& kind, const std::string& name) -> VersionFound {
    if (name == "gone") return std::optional<RunningVersion>();
    return fail(kind == "pages" ? "Cloudflare said no" : "Cloudflare said no");
  });
  c.sources.ci_on_this_machine = [](const std::string&) -> CiFound { return fail("the Git server is down"); };
  ProjectDeployInfo info{"p1", {target("pages", "site"), target("worker", "gone"), target("worker", "api")}, "/r",
                         std::nullopt, std::nullopt};
  const json::Object v = view_of(c.sources, {info});
  ASSERT_EQ(rows(v).size(), 3u);
  EXPECT_EQ(json::write(*rows(v)[0].find("notes")), R"(["site: Cloudflare said no","CI on this machine: the Git server is down"])");
  EXPECT_EQ(json::write(*rows(v)[1].find("notes")),
            R"(["worker 'gone' has no deployment on this account yet","CI on this machine: the Git server is down"])");
  // The view lists each text once, in the order the rows first bring it up. Row 0 gives the site
  // and CI notes, row 1 adds the "gone" note but not CI again, and row 2 adds its own. "site:
  // Cloudflare said no" and "api: Cloudflare said no" both stay because the target's name is part
  // of the text.
  EXPECT_EQ(notes_text(v),
            R"(["site: Cloudflare said no","CI on this machine: the Git server is down",)"
            R"("worker 'gone' has no deployment on this account yet","api: Cloudflare said no"])");
}

TEST(DeploymentsView, DriftComparesTheRunningCommitWithTheBranchHead) {
  const std::string head = "0123456789abcdef0123456789abcdef01234567";
  // drift is held as JSON text so that null can stand beside true and false. "0123456" is a prefix
  // of head and gives false; the full commit in capitals gives false too, as case is ignored;
  // "fedcba9" differs and gives true. The last case repeats the matching prefix with has_commit
  // answering false, and an unknown commit gives null whatever its text.
  struct Case {
    std::string commit;
    bool known;
    std::string drift;
  } cases[] = {
      {"0123456", true, "false"},
      {"0123456789ABCDEF0123456789ABCDEF01234567", true, "false"},
      {"fedcba9", true, "true"},
      {"0123456", false, "null"},
  };
  for (const auto& cs : cases) {
    Counted c;
    // These lambdas refer to cs, c and head by reference, which holds because view_of has its
    // answers before the loop body ends.
    c.sources.running_version = shared_versions([&](const std::string&, const std::string&) -> VersionFound {
      RunningVersion rv;
      rv.id = "v1";
      rv.commit = cs.commit;
      return std::optional<RunningVersion>(rv);
    });
    c.sources.has_commit = [&](const std::string&, const std::string&) { return cs.known; };
    c.sources.branch_head = [&](const std::string&, const std::optional<std::string>& b) {
      EXPECT_EQ(b, std::optional<std::string>("main"));
      return std::optional<std::string>(head);
    };
    const json::Object v = view_of(c.sources, {ProjectDeployInfo{"p1", {target("worker", "api")}, "/r", std::nullopt, "main"}});
    EXPECT_EQ(json::write(*rows(v)[0].find("drift")), cs.drift) << cs.commit;
  }
  // Either side may be the shorter one in principle, but here the seven-character commit is
  // measured against a longer head. An empty commit counts as drifted, although as a bare prefix
  // it would match everything.
  EXPECT_FALSE(commit_drifted("ABC1234", "abc1234ffff"));
  EXPECT_TRUE(commit_drifted("", "abc"));
}

// Three targets cover the three answers machine_status can give: a status, nothing, and a failure.
// The status for "shop" also carries a token, a backup folder and a process id, so that the
// expected text further down proves they do not reach the row.
TEST(DeploymentsView, AThisMachineTargetShowsTheRuntimesStateAndJob) {
  Counted c;
  c.sources.machine_status = [](const std::string& app) -> MachineFound {
    if (app == "gone") return std::optional<json::Value>();
    if (app == "broken") return fail("rez-roror is not installed: no such program");
    return std::optional<json::Value>(*json::parse(
        R"({"verdict":"degraded","version":"v3","updatedAt":"2027-01-01T00:00:00Z","roror":"1.2.0","commit":"ABCDEF1",)"
        R"("token":"secret","probe":{"ms":12},"backup":{"last":{"at":"x","dir":"/home/me/b"}},)"
        R"("exposures":[{"mode":"quick","url":"https://q","pid":4}]})"));
  };
  // A job is looked up by project id and target id, not by the target's name; the other two
  // targets get none.
  c.sources.machine_job = [](const std::string& p, const std::string& t) -> std::optional<json::Value> {
    if (t != "this-machine-shop") return std::nullopt;
    return json::Value(json::Object{{"projectId", json::Value(p)}, {"status", json::Value("done")}});
  };
  ProjectDeployInfo info{"p1",
                         {target("this-machine", "shop"), target("this-machine", "gone"), target("this-machine", "broken")},
                         std::nullopt, std::nullopt, std::nullopt};
  const json::Object v = view_of(c.sources, {info});
  ASSERT_EQ(rows(v).size(), 3u);
  const json::Value& shop = rows(v)[0];
  // The version's commit is lowered to "abcdef1", while the machine summary below keeps "ABCDEF1"
  // as the status gave it.
  EXPECT_EQ(json::write(*shop.find("version")),
            R"({"id":"v3","deployed":"2027-01-01T00:00:00Z","source":"roror","message":"roror 1.2.0","commit":"abcdef1"})");
  const json::Value& live = *shop.find("live");
  // The probe has ms but neither status nor error, so the verdict "degraded" takes the place of
  // the error.
  EXPECT_EQ(json::write(*live.find("error")), R"("degraded")");
  EXPECT_EQ(*live.find("ms"), json::Value(12));
  EXPECT_EQ(json::write(*shop.find("machine")),
            R"({"verdict":"degraded","version":"v3","roror":"1.2.0","commit":"ABCDEF1","exposures":[{"mode":"quick","url":"https://q"}],)"
            R"("backup":{"last":{"at":"x"}},"updatedAt":"2027-01-01T00:00:00Z","bucket":null})");
  EXPECT_EQ(json::write(*shop.find("job")), R"({"projectId":"p1","status":"done"})");
  EXPECT_EQ(shop.find("machineError"), nullptr);

  const json::Value& gone = rows(v)[1];
  // An app that is not deployed has a machine key holding null, while its job key is absent; find
  // returns a null pointer for the latter, so the two checks are not interchangeable.
  EXPECT_TRUE(gone.find("machine")->is_null());
  EXPECT_EQ(gone.find("job"), nullptr);
  EXPECT_EQ(json::write(*gone.find("notes")), R"(["'gone' is not deployed on this machine yet — Deploy puts it here"])");
  const json::Value& broken = rows(v)[2];
  // A failed status is kept twice, as machineError and as a note, and neither puts the target's
  // name in front.
  EXPECT_EQ(*broken.find("machineError"), json::Value("rez-roror is not installed: no such program"));
  EXPECT_EQ(json::write(*broken.find("notes")), R"(["rez-roror is not installed: no such program"])");
}

// A status without a probe gives no live check, even with the verdict "ok". With a probe, 204 is
// kept and the verdict "down" adds no error; 70000 is no usable status and becomes null while its
// error stays; an empty probe with "ok" gives null and no error. checkedAt is the time passed in.
TEST(DeploymentsView, AProbeGivesTheLiveCheckOverTheMachinesOwn) {
  const std::string now = "2027-01-02T10:00:00Z";
  const auto live = [&](const char* text) { return machine_live(*json::parse(text), now); };
  EXPECT_FALSE(live(R"({"verdict":"ok"})"));
  EXPECT_EQ(json::write(live(R"({"probe":{"status":204,"ms":3},"verdict":"down"})")->to_json()),
            R"({"status":204,"ms":3,"checkedAt":"2027-01-02T10:00:00Z"})");
  EXPECT_EQ(json::write(live(R"({"probe":{"status":70000,"error":"refused"}})")->to_json()),
            R"({"status":null,"ms":0,"checkedAt":"2027-01-02T10:00:00Z","error":"refused"})");
  EXPECT_EQ(json::write(live(R"({"probe":{},"verdict":"ok"})")->to_json()),
            R"({"status":null,"ms":0,"checkedAt":"2027-01-02T10:00:00Z"})");
  // An empty version text counts as no version. A roror of "unknown" leaves the message out, where
  // "1.2.0" gave "roror 1.2.0" above.
  EXPECT_FALSE(machine_version(*json::parse(R"({"version":""})")));
  EXPECT_EQ(json::write(machine_version(*json::parse(R"({"version":"v1","roror":"unknown"})"))->to_json()),
            R"({"id":"v1","source":"roror"})");
}

TEST(DeploymentsView, ThirteenProbesRunTwelveAtATime) {
  Counted c;
  std::atomic<int> running{0}, most{0};
  c.sources.probe_url = [&](const std::string&) {
    const int now = ++running;
    // Keeps the highest number of probes seen at once. A failed exchange reloads seen, so the loop
    // ends when this thread has stored its number or another has stored one at least as high.
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The pause has to be long enough for twelve threads to overlap, or most would stay below 12.
    // It also sets the lower bound checked at the end: the thirteenth probe waits for a free
    // place, so 60 ms and another 60 ms make at least 120.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    --running;
    return LiveCheck{};
  };
  std::vector<project::DeployTarget> ts;
  for (int i = 0; i < 13; ++i) ts.push_back(target("url", "s" + std::to_string(i), "https://s" + std::to_string(i) + ".example/"));
  const auto started = std::chrono::steady_clock::now();
  const json::Object v = view_of(c.sources, {ProjectDeployInfo{"p1", ts, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_EQ(rows(v).size(), 13u);
  EXPECT_EQ(most.load(), 12);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(120));  // two batches
}

// Lookups whose answers are kept run on the view's own thread; the others,
// and every lookup of a view with nothing kept, on threads of their own.
TEST(DeploymentsView, KeptAnswersStartNoThreads) {
  Counted c;
  std::mutex mu;
  // Maps each lookup to the thread that asked it, by target name for versions and by key text for
  // CI runs. Several threads may write at once, so both lambdas take mu.
  std::map<std::string, std::thread::id> asked_on;
  c.sources.running_version = shared_versions([&](const std::string&, const std::string& name) -> VersionFound {
    std::lock_guard lk(mu);
    asked_on[name] = std::this_thread::get_id();
    return std::optional<RunningVersion>();
  });
  c.sources.ci_for_repo = [&](const GithubKey& k) -> CiFound {
    std::lock_guard lk(mu);
    asked_on[k.text()] = std::this_thread::get_id();
    return std::optional<CiRun>();
  };
  const std::vector<ProjectDeployInfo> infos{
      ProjectDeployInfo{"p1", {target("worker", "kept"), target("worker", "asked"), target("tauri", "app")}, std::nullopt,
                        std::string("acme/shop"), std::nullopt}};
  const auto here = std::this_thread::get_id();
  (void)view_of(c.sources, infos);
  // Until target_kept and run_kept are set below, nothing counts as kept, so all three lookups
  // must have left this thread.
  ASSERT_EQ(asked_on.size(), 3u);
  for (const auto& [key, on] : asked_on) EXPECT_NE(on, here) << key << " (nothing is kept)";

  asked_on.clear();
  c.sources.target_kept = [](const project::DeployTarget& t) { return t.name == "kept"; };
  c.sources.run_kept = [](const GithubKey&) { return true; };
  const json::Object v = view_of(c.sources, infos);
  EXPECT_EQ(rows(v).size(), 3u);
  ASSERT_EQ(asked_on.size(), 3u);
  EXPECT_EQ(asked_on["kept"], here);
  EXPECT_NE(asked_on["asked"], here);
  // The map is ordered by key, and "acme/shop|" sorts before "asked" and "kept", so the first
  // entry is the CI run. Its answer is kept, so it was asked on this thread.
  EXPECT_TRUE(asked_on.begin()->first.starts_with("acme/shop|"));
  EXPECT_EQ(asked_on.begin()->second, here) << "the kept run";
}

// An exception in a worker must come back as the view's error, since one that escapes a
// std::thread ends the process. A source that returns a failure costs a note; one that throws
// costs the whole view, so build_view is called directly here instead of view_of, which expects
// success.
TEST(DeploymentsView, AWorkerThatThrowsFailsTheView) {
  Counted c;
  c.sources.probe_url = [](const std::string&) -> LiveCheck { throw std::runtime_error("boom"); };
  auto v = build_view(c.sources, {ProjectDeployInfo{"p1", {target("url", "s", "https://s.example/")}, {}, {}, {}}}, "t");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "a deployments worker thread panicked");
}

// A value that is no object still gives a summary with bucket null. In the second case dir is
// dropped, a last that is no object passes through as 7, and the keys come out in the summary's
// own order: active is last in the input and first in the result.
TEST(MachineStatusSummary, KeepsOnlyWhatAViewShows) {
  EXPECT_EQ(json::write(machine::status_summary(json::Value("x"))), R"({"bucket":null})");
  EXPECT_EQ(json::write(machine::status_summary(*json::parse(
                R"({"createdAt":"c","bucket":{"name":"b"},"dir":"/srv","active":true,"backup":{"last":7}})"))),
            R"({"active":true,"backup":{"last":7},"createdAt":"c","bucket":{"name":"b"}})");
}

}  // namespace
}  // namespace rez::deployments
