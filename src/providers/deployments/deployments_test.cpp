// The deploy targets' ids and checks, the replies of runtime and job
// failures, the share checks, and the machine job registry's rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "providers/deployments/deployments.hpp"
#include "providers/deployments/jobs.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::deployments {
namespace {

namespace fs = std::filesystem;
namespace mj = rez::machine_jobs;
using deploy_targets::TargetInput;

// Gives "" when the body has no "error" or when it is not a string, so a wrong reply shows up as a
// failed comparison instead of a null dereference.
std::string deploy_error_of(const Reply& r) {
  const json::Value* e = r.body.find("error");
  return e && e->is_string() ? e->as_string() : "";
}

TEST(DeployReplies, RuntimeFailuresAndMasking) {
  // The 503 rows are failures of the runtime itself: missing, not runnable, timed out or on the
  // wrong system. The 422 rows are the rest. "needs Linux" beside "this Needs Linux" pins the
  // match as case-sensitive.
  const struct {
    const char* text;
    std::uint16_t status;
  } cases[] = {
      {"rez-roror is not installed: put it on PATH, or name it with REZ_ROROR_BIN", 503},
      {"could not run /x/rez-roror: No such file", 503},
      {"rez-roror app deploy gave up after 1800 s", 503},
      {"/x/rez-roror is not an executable file", 503},
      {"running a Workers project on this machine needs Linux: roror does not run here", 503},
      {"this Needs Linux", 422},
      {"the health check of shop failed", 422},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_error_reply(c.text).status, c.status) << c.text;
  // The value must be noted before the replies are built, because masking covers only values known
  // at that moment. The test forgets it at the end, since the known values outlive a single test
  // and could change the text another one expects.
  known_values::note_known_value("s3cr3t-value-99");
  EXPECT_EQ(deploy_error_of(runtime_error_reply("token s3cr3t-value-99 refused")), "token [vault:redacted] refused");
  EXPECT_EQ(deploy_error_of(conflict_reply("a s3cr3t-value-99 b")), "a [vault:redacted] b");
  EXPECT_EQ(deploy_error_of(bad_request("s3cr3t-value-99")), "s3cr3t-value-99");  // plain refusals of input stay as sent
  // A project file that cannot be found is answered like an unknown project, with 404; one that is
  // there but damaged gives 400.
  EXPECT_EQ(project_error_reply("no such project: p9").status, 404);
  EXPECT_EQ(project_error_reply("read /x/project.json: No such file or directory").status, 404);
  EXPECT_EQ(project_error_reply("project.json is damaged").status, 400);
  known_values::forget_all_known_values();
}

TEST(DeployTargets, IdsAreMadeAndTheListIsChecked) {
  const std::vector<TargetInput> inputs = {
      {"tauri", "My Shop API"}, {"tauri", "My Shop API"}, {"tauri", "x", "tauri-my-shop-api"},
      {"pages", " !!! "},        {"pages", "?"},           {"this-machine", "shop", std::nullopt, {}, {}, std::string(" . ")},
  };
  // " !!! " trims to "!!!", whose slug is empty: the id is the kind.
  auto got = deploy_targets::normalise({inputs[0], inputs[1], inputs[2], inputs[5]});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 4u);
  // The third entry brings its own id, "tauri-my-shop-api", which is kept as given. The first two
  // derive that same id from their name, so they are numbered around it as -2 and -3 although they
  // come earlier in the list.
  EXPECT_EQ((*got)[0].id, "tauri-my-shop-api-2");
  EXPECT_EQ((*got)[1].id, "tauri-my-shop-api-3");
  EXPECT_EQ((*got)[2].id, "tauri-my-shop-api");
  EXPECT_EQ((*got)[3].id, "this-machine-shop");
  EXPECT_FALSE((*got)[3].path.has_value());  // "." is the repository's root

  const std::string long_name(70, 'a');
  // Uncut, this id would be "tauri-" plus 70 letters plus "-b", 78 characters, so it has to be
  // shortened to 60 or fewer without ending in a hyphen.
  auto long_id = deploy_targets::normalise({{"tauri", long_name + " b"}});
  ASSERT_TRUE(long_id);
  EXPECT_LE((*long_id)[0].id.size(), 60u);
  EXPECT_NE((*long_id)[0].id.back(), '-');
  // Names with no usable character leave only the kind as the id, and the second such target gets
  // a number like any other duplicate.
  auto punct = deploy_targets::normalise({{"tauri", "!!"}, {"tauri", "??"}});
  ASSERT_TRUE(punct);
  EXPECT_EQ((*punct)[0].id, "tauri");
  EXPECT_EQ((*punct)[1].id, "tauri-2");

  // Each message opens with the id made for the target, even when its name is what is refused:
  // "Shop" appears lowercased in 'this-machine-shop' and as typed after "got".
  const struct {
    std::vector<TargetInput> in;
    std::string error;
  } refused[] = {
      {{{"worker", "x", std::nullopt, {}, {}, std::string("a")}}, "deploy target 'worker-x': only a this-machine target has a path"},
      {{{"worker", "My App"}},
       "deploy target 'worker-my-app': a worker name is the Cloudflare resource name (letters, digits, '.', '_', '-'; at "
       "most 63), got 'My App'"},
      {{{"url", "site"}}, "deploy target 'url-site': a url target needs a url"},
      {{{"this-machine", "Shop"}},
       "deploy target 'this-machine-shop': a this-machine name is the app's id on this machine (lowercase letters, "
       "digits and inner hyphens; at most 40), got 'Shop'"},
  };
  for (const auto& c : refused) {
    auto r = deploy_targets::normalise(c.in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // One target over the limit. The entries are identical, which is no error in itself because
  // repeated ids get numbers, so the count is the reason for the refusal.
  std::vector<TargetInput> many(65, TargetInput{"tauri", "t"});
  EXPECT_EQ(deploy_targets::normalise(many).error().message, "a project can declare at most 64 deploy targets, got 65");

  // The first argument is the new list and the second a target from the old one. Keeping the id
  // "m" is not enough: once its name changes to shop2, nothing declares the app shop any more, so
  // it counts as dropped. A worker target missing from the new list does not count.
  project::DeployTarget old{"m", "this-machine", "shop"};
  EXPECT_FALSE(deploy_targets::dropped_machine_target({old}, old));
  EXPECT_TRUE(deploy_targets::dropped_machine_target({{"m", "this-machine", "shop2"}}, old));  // renamed
  EXPECT_FALSE(deploy_targets::dropped_machine_target({}, {"w", "worker", "w"}));
}

TEST(DeployTargets, AppIdsSharesAndSourceFolders) {
  // Runs of other characters become one hyphen and none is left at the ends. Bytes outside ASCII
  // count as such characters: in "Ünïcode" the leading one is trimmed and the inner one becomes
  // the hyphen of "n-code".
  const struct {
    const char* title;
    std::optional<std::string> id;
  } titles[] = {{"My Shop", "my-shop"}, {"  --Shop 2--  ", "shop-2"}, {"!!!", std::nullopt}, {"Ünïcode", "n-code"}};
  for (const auto& t : titles) EXPECT_EQ(app_id_from_title(t.title), t.id) << t.title;
  // 40 is also the longest name a this-machine target may have, so an id made from a title fits
  // that rule.
  EXPECT_EQ(app_id_from_title(std::string(50, 'a'))->size(), 40u);

  // The checks return a reply only when they refuse, so EXPECT_FALSE here means the value was
  // accepted. A hostname may end in a dot or hyphen but not start with one.
  for (const char* ok : {"a.b-c", "box.", "x-"}) EXPECT_FALSE(check_hostname(std::string(ok))) << ok;
  for (const char* bad : {"-a", ".a", "a b", "a_b"}) EXPECT_TRUE(check_hostname(std::string(bad))) << bad;
  // A hostname of blanks alone is not refused.
  EXPECT_FALSE(check_hostname(std::string("  ")));
  // A ttl is one to four digits without a leading zero, then m or h: "9999h" passes, while
  // "10000m" has a digit too many and "05m" starts with zero.
  for (const char* ok : {"30m", "2h", "480m", "9999h"}) EXPECT_FALSE(check_ttl(std::string(ok))) << ok;
  for (const char* bad : {"0h", "05m", "m", "30", "30s", "1.5h", "10000m"}) {
    auto r = check_ttl(std::string(bad));
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(deploy_error_of(*r), "ttl is a number of minutes or hours, like 30m or 2h");
  }
  // The action must match exactly: neither a capital letter nor a leading blank is forgiven.
  EXPECT_EQ(parse_control_action("restart"), roror::ControlAction::Restart);
  EXPECT_FALSE(parse_control_action("Start"));
  EXPECT_FALSE(parse_control_action(" start"));

  testing::TempDir t;
  const fs::path repo = t / "repo";
  fs::create_directories(repo / "app");
  fs::create_directories(t / "elsewhere");
  // This link sits inside the repository but points outside it, so the escape shows only once the
  // path is resolved.
  fs::create_directory_symlink(t / "elsewhere", repo / "out");
  // The results are compared with canonical paths because the temporary folder may itself lie
  // behind a symlink.
  EXPECT_EQ(*deploy_targets::source_folder(repo, std::nullopt), fs::canonical(repo));
  EXPECT_EQ(*deploy_targets::source_folder(repo, std::string("app")), fs::canonical(repo / "app"));
  // "out" is well formed and is refused only for where it leads, whereas "../x" is refused for its
  // form; the two messages keep these cases apart.
  EXPECT_EQ(deploy_targets::source_folder(repo, std::string("out")).error().message, "the path 'out' leaves the repository");
  EXPECT_EQ(deploy_targets::source_folder(repo, std::string("../x")).error().message,
            "the path '../x' must be a folder inside the repository (relative, no '..')");
  EXPECT_EQ(deploy_targets::source_folder(repo, std::string("nope")).error().message,
            "there is no folder 'nope' in the repository");
}

// Job bodies are kept, not run, until the test runs them.
struct HeldThreads {
  // Bodies stand in the order of the starts that were accepted, so at(0) is the first job's; a
  // refused start adds none.
  std::vector<std::function<void()>> bodies;
  // The registry lives as long as the process, so jobs left by an earlier test are cleared first;
  // a leftover busy app would make a start here fail.
  HeldThreads() {
    mj::clear_for_tests();
    mj::set_thread_starter_for_tests([this](std::string, std::function<void()> body) { bodies.push_back(std::move(body)); });
  }
  // The starter captures this object, so it must be put back before the object goes, or the next
  // start would push into a destroyed vector.
  ~HeldThreads() {
    mj::set_thread_starter_for_tests({});
    mj::set_clock_for_tests({});
    mj::clear_for_tests();
  }
};

// The returned work settles its job at once with the given outcome. Its guard is dropped
// afterwards, finds the job no longer running and leaves the outcome alone.
mj::Work finishing(Result<json::Value> outcome) {
  return [outcome](const mj::MachineJob& job, mj::JobGuard guard) {
    mj::finish(job, outcome);
    (void)guard;
  };
}

TEST(MachineJobs, OneJobPerAppAndNoneWhileTheRuntimeUpdates) {
  HeldThreads held;
  auto deploy = mj::start("deploy", "p1", "t1", "shop", finishing(json::Value(json::Object{})));
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->status, "running");
  EXPECT_TRUE(mj::is_busy("shop"));
  // The empty work passed here and in the other refused starts is never called, because a refusal
  // returns before a body is made.
  EXPECT_EQ(mj::start("backup", "p1", "t1", "shop", {}).error().message, "a deploy of shop is running already");
  // The runtime's update is blocked by any busy app, not just its own, and the message names the
  // job in the way.
  EXPECT_EQ(mj::start("update", "machine", "roror", std::string(mj::kRororApp), {}).error().message,
            "a deploy of shop is running: update roror when it is done");
  held.bodies.at(0)();
  EXPECT_FALSE(mj::is_busy("shop"));
  EXPECT_EQ(mj::get("p1", "t1")->status, "done");

  auto update = mj::start("update", "machine", "roror", std::string(mj::kRororApp), finishing(json::Value()));
  ASSERT_TRUE(update);
  // The check for the same app comes before the one for a running update, so a second update hears
  // that it is running already instead of "wait for it".
  EXPECT_EQ(mj::start("update", "machine", "roror", std::string(mj::kRororApp), {}).error().message,
            "an update of roror is running already");
  EXPECT_EQ(mj::start("deploy", "p1", "t1", "shop", {}).error().message, "roror is being updated: wait for it");
  held.bodies.at(1)();

  // A thread that ends without an answer fails its job and frees the app.
  auto silent = mj::start("backup", "p1", "t1", "shop", [](const mj::MachineJob&, mj::JobGuard) {});
  ASSERT_TRUE(silent);
  // Work that does nothing still drops its guard on return, and the guard's destructor fails the
  // job.
  held.bodies.at(2)();
  const auto failed = mj::get("p1", "t1");
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error, "the job stopped without an answer");
  EXPECT_FALSE(mj::is_busy("shop"));
}

// A job is over once it is settled: the app takes the next job before the
// finished job's thread has let go of its guard, and that late guard does
// not free the newer job's app.
TEST(MachineJobs, ASettledJobFreesItsAppBeforeItsThreadEnds) {
  HeldThreads held;
  std::optional<Result<mj::MachineJob>> next;
  auto first = mj::start("deploy", "p1", "t1", "shop", [&](const mj::MachineJob& job, mj::JobGuard guard) {
    mj::finish(job, json::Value(json::Object{}));
    // By now finish has released the app and the registry's lock, so this start is accepted while
    // the first guard is still alive. The new job also takes the first one's place under the same
    // project and target.
    next = mj::start("restart", "p1", "t1", "shop", finishing(json::Value()));
    (void)guard;
  });
  ASSERT_TRUE(first);
  held.bodies.at(0)();
  ASSERT_TRUE(next && *next) << (next ? next->error().message : "never asked");
  EXPECT_TRUE(mj::is_busy("shop")) << "the first job's guard freed the second job's app";
  // The refusal says restart, not deploy, which shows that the second job now holds the app.
  EXPECT_EQ(mj::start("backup", "p1", "t1", "shop", {}).error().message, "a restart of shop is running already");
  held.bodies.at(1)();
  EXPECT_FALSE(mj::is_busy("shop"));
  EXPECT_EQ(mj::get("p1", "t1")->status, "done");
}

TEST(MachineJobs, LinesOutcomesIdsAndPruning) {
  HeldThreads held;
  testing::ScopedEnv home("HOME", "/home/tester");
  // USERPROFILE is preferred to HOME, so a value left in the environment would keep the path below
  // from being shortened.
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  mj::set_clock_for_tests([] { return std::string("2027-01-02T08:00:00Z"); });
  auto a = mj::start("deploy", "p1", "t1", "shop", finishing(json::Value(json::Object{{"source", json::Value("/home/tester/shop")}})));
  auto b = mj::start("deploy", "p1", "t2", "cart", finishing(fail("key s3cr3t-k in the log")));
  ASSERT_TRUE(a && b);
  // The sequence runs on through the process: the second job's number is
  // the first's plus one, both behind the start time's stamp.
  ASSERT_TRUE(a->id.starts_with("20270102T080000Z-")) << a->id;
  // The stamp "20270102T080000Z" has 16 characters and the hyphen is the 17th, so the number
  // starts at index 17.
  const auto seq = std::stoull(a->id.substr(17));
  EXPECT_EQ(b->id, "20270102T080000Z-" + std::to_string(seq + 1));
  for (int i = 1; i <= 401; ++i) mj::push_line("p1", "t1", a->id, "line " + std::to_string(i));
  mj::push_line("p1", "t1", "someone-else", "dropped");
  auto kept = mj::get("p1", "t1");
  ASSERT_EQ(kept->lines.size(), 400u);
  EXPECT_EQ(kept->lines.front(), "line 2");
  EXPECT_EQ(kept->lines.back(), "line 401");
  // The secret is noted only now, since a failure text is masked when its job settles. It is
  // forgotten before the reads below, which shows that the stored text itself is masked.
  known_values::note_known_value("s3cr3t-k");
  held.bodies.at(0)();
  held.bodies.at(1)();
  known_values::forget_all_known_values();
  EXPECT_EQ(json::write(*mj::get("p1", "t1")->result), R"({"source":"~/shop"})");
  EXPECT_EQ(mj::get("p1", "t2")->error, "key [vault:redacted] in the log");
  // An empty list of lines is still written, while the unset result leaves no key at all.
  EXPECT_EQ(json::write(mj::job_value(*mj::get("p1", "t2"))),
            R"({"id":")" + b->id + R"(","kind":"deploy","projectId":"p1","targetId":"t2","app":"cart","status":"failed",)"
            R"("startedAt":"2027-01-02T08:00:00Z","finishedAt":"2027-01-02T08:00:00Z","lines":[],)"
            R"("error":"key [vault:redacted] in the log"})");

  // Past 128 jobs the oldest finished ones go; running ones stay.
  mj::clear_for_tests();
  held.bodies.clear();
  int second = 0;
  // Each call moves the clock on by one second, so every job has a start time of its own and
  // "oldest" is unambiguous.
  mj::set_clock_for_tests([&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2027-01-02T%02d:%02d:%02dZ", second / 3600, second / 60 % 60, second % 60);
    ++second;
    return std::string(buf);
  });
  // The 129th start already passes the limit of 128, but all jobs are still running, so none is
  // removed.
  for (int i = 0; i < 129; ++i) ASSERT_TRUE(mj::start("deploy", "p", "t" + std::to_string(i), "a" + std::to_string(i),
                                                      finishing(json::Value())));
  for (auto& body : held.bodies) body();
  // This start makes 130 jobs, and the other 129 are finished now, so the two that started first,
  // t0 and t1, are removed and t2 stays.
  ASSERT_TRUE(mj::start("deploy", "p", "t-new", "a-new", finishing(json::Value())));
  EXPECT_FALSE(mj::get("p", "t0"));
  EXPECT_FALSE(mj::get("p", "t1"));
  EXPECT_TRUE(mj::get("p", "t2"));
  EXPECT_EQ(mj::get("p", "t-new")->status, "running");
}

}  // namespace
}  // namespace rez::deployments
