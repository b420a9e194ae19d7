// The builder code pusher over real repositories, bare remotes and
// repo-sync.json files in a temporary projects root; the host's jobs run on
// real threads, its pauses are recorded and run at once, and the builder's
// side (sign-in, linking) is the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "repo/code_push/pusher.hpp"
#include "repo/git/run.hpp"
#include "repo/git/sync.hpp"
#include "repo/repo_sync/select.hpp"

namespace rez::code_push {
namespace {

namespace fs = std::filesystem;

// Names the author through -c options, so commits work on a machine whose git has no user
// configured. A git failure is a non-fatal expectation: the test goes on with whatever text came
// back, or with an empty string when git could not be run at all.
std::string cg(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all{"-c", "user.name=Ann", "-c", "user.email=ann@x"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = git::output_with(repo, all, git::kActionLimit);
  EXPECT_TRUE(r && r->ok) << (r ? r->text : r.error().message);
  return r ? std::string(text::trim(r->text)) : std::string();
}

// Counts and records what the pusher asks for, and lets a test replace single answers through its
// fields. Jobs run on other threads, so the tests change the plain fields before a start or after
// join(), not while a job may be reading them.
class TestHost : public Host {
 public:
  explicit TestHost(fs::path root) : root(std::move(root)) {}
  fs::path root;
  std::atomic<bool> in{true};
  std::optional<std::string> refusal;
  std::optional<std::string> zid;
  std::atomic<int> pushes{0}, links{0};
  // When empty, push() runs a real git push; when set, it decides the outcome without git.
  std::function<PushResult(const fs::path&, const std::string&)> push_fn;
  // Fails by default, so a test that reaches linking without preparing an answer sees a failure
  // and not a made-up success.
  Result<LinkResult> link_answer = fail("no link here");
  // Stands still unless a test moves it, which lets retry times be compared exactly.
  std::uint64_t clock = 1000000;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::thread> threads;
  // Ids whose folder exists but whose project() answer carries no repository path.
  std::set<std::string> without_repo;

  // A std::thread destroyed while still joinable ends the process, so leftover jobs are waited for
  // even when a test returns early.
  ~TestHost() override { join(); }
  // Takes the threads out under the lock but joins them without it, because a job still running
  // may call run(), which needs the same mutex. It repeats until the list is empty, since a job
  // just joined may have started another.
  void join() {
    for (;;) {
      std::vector<std::thread> now;
      {
        std::lock_guard lk(mu);
        now.swap(threads);
      }
      if (now.empty()) return;
      for (auto& t : now) t.join();
    }
  }
  // Looks at the disk on each call, so a project exists as soon as its folder does. The same zid
  // is given to each project.
  std::optional<ProjectInfo> project(const std::string& id) override {
    const fs::path dir = root / id;
    if (!fs::exists(dir)) return std::nullopt;
    ProjectInfo p{dir, std::nullopt, zid};
    if (!without_repo.contains(id)) p.repo = dir / "repo";
    return p;
  }
  bool signed_in() override { return in; }
  std::optional<std::string> sign_in_refusal() override { return refusal; }
  Result<LinkResult> link_zevireru(const std::string&) override {
    ++links;
    return link_answer;
  }
  std::optional<std::string> builder_remote(const fs::path& repo, const std::optional<std::string>&) override {
    auto r = git::output(repo, {"remote"});
    // A substring match over the names of all remotes, so the second argument plays no part here.
    if (r && r->ok && text::trim(r->text).find("builder") != std::string::npos) return std::string("builder");
    return std::nullopt;
  }
  PushResult push(const fs::path& repo, const std::string& remote) override {
    // Counted before push_fn is consulted, so the counter holds attempts, whether they succeed,
    // fail or throw.
    ++pushes;
    if (push_fn) return push_fn(repo, remote);
    auto r = git::sync_remote(repo, "push", std::nullopt, remote, false);
    if (r) return {};
    return push_result_of(r.error().kind == git::OpError::Kind::conflict, r.error().message);
  }
  std::uint64_t now_ms() override { return clock; }
  void run(std::function<void()> job) override {
    std::lock_guard lk(mu);
    threads.emplace_back(std::move(job));
  }
  void run_after(std::chrono::milliseconds pause, std::function<void()> job) override {
    {
      // The lock ends with this block, before the job runs on the same thread: the job may call
      // run() or run_after() again, and std::mutex cannot be locked twice by one thread.
      std::lock_guard lk(mu);
      pauses.push_back(pause);
    }
    job();
  }
  std::vector<std::string> due_projects() override { return repo_sync::due_for_retry(root, clock); }
  std::vector<std::string> drifted_projects() override {
    // Names are turned into repository paths by project(), so an id in without_repo or without a
    // folder yields none.
    return repo_sync::needs_push(root, [this](const fs::path&, const std::string& n) -> std::optional<fs::path> {
      auto p = project(n);
      return p ? p->repo : std::nullopt;
    });
  }
};

// Members are destroyed in reverse order, so the pusher and the host are let go before the
// temporary directory they work in. The order of declaration matters for that.
struct Fixture {
  testing::TempDir tmp;
  fs::path root = tmp / "projects";
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(root);
  std::shared_ptr<Pusher> pusher = std::make_shared<Pusher>(host);
  // p/<id>/repo with one commit, and a bare "builder" remote when asked.
  fs::path project(const std::string& id, bool remote) {
    const fs::path repo = root / id / "repo";
    fs::create_directories(repo);
    // The branch is named explicitly because git's default can be configured, and the tests look
    // up main in the bare remote.
    cg(repo, {"init", "-q", "-b", "main"});
    testing::write_file(repo / "a.txt", "a\n");
    cg(repo, {"add", "a.txt"});
    cg(repo, {"commit", "-qm", "one"});
    if (remote) {
      const fs::path bare = tmp / (id + ".git");
      fs::create_directories(bare);
      cg(bare, {"init", "-q", "--bare"});
      cg(repo, {"remote", "add", "builder", "file://" + bare.string()});
    }
    return repo;
  }
  repo_sync::RepoSync state(const std::string& id) { return repo_sync::read(root / id); }
  // A failed ASSERT in a helper returns from the helper only; the calling test is marked failed
  // but keeps running.
  void want(const std::string& id) { ASSERT_TRUE(repo_sync::set_want_cloud(root / id, true)); }
};

// Follows one project through a first push, a repeated ask at the same commit and a new commit
// found by the sweep. Each start is followed by join(), since the record is only settled once the
// job's thread has ended.
TEST(CodePush, APushSendsTheBranchAndRecordsWhatWasSent) {
  Fixture f;
  const fs::path repo = f.project("p1", true);
  f.want("p1");
  f.pusher->start_push("p1");
  f.host->join();
  const auto s = f.state("p1");
  EXPECT_EQ(s.state, repo_sync::SyncState::Idle);
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.last_pushed_sha, cg(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(s.last_pushed_at, f.host->clock);
  // Asks the bare repository itself, so the record is not the only evidence that the commit
  // arrived.
  EXPECT_EQ(cg(f.tmp / "p1.git", {"rev-parse", "main"}), cg(repo, {"rev-parse", "HEAD"}));
  EXPECT_FALSE(f.pusher->running("p1"));
  // The same HEAD again: nothing to do, no second push.
  f.pusher->start_push("p1");
  f.host->join();
  EXPECT_EQ(f.host->pushes, 1);
  // HEAD moved: the sweep finds it.
  testing::write_file(repo / "b.txt", "b\n");
  cg(repo, {"add", "b.txt"});
  cg(repo, {"commit", "-qm", "two"});
  f.pusher->sweep();
  f.host->join();
  EXPECT_EQ(f.host->pushes, 2);
  EXPECT_EQ(f.state("p1").last_pushed_sha, cg(repo, {"rev-parse", "HEAD"}));
}

// Holds the first push inside push_fn, asks twenty more times, then lets it go. Two pushes are
// expected in total: the held one, and a single further one standing for all twenty asks.
TEST(CodePush, AsksDuringARunCollapseIntoExactlyOneMore) {
  Fixture f;
  f.project("p1", true);
  f.want("p1");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> inside{false};
  f.host->push_fn = [&](const fs::path&, const std::string&) {
    inside = true;
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return release; });
    return PushResult{PushKind::Retry, "error: RPC failed; HTTP 502"};
  };
  f.host->pauses.clear();
  // With no pauses there are no retries within a run, so each run pushes once. With the usual
  // three pauses a Retry answer would lead to four pushes, and the count could not show the
  // collapsing.
  auto quiet = std::make_shared<Pusher>(f.host, std::vector<std::chrono::milliseconds>{});
  quiet->start_push("p1");
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The wait above makes sure the first run is already pushing, so these asks arrive during it and
  // not before it.
  for (int i = 0; i < 20; ++i) quiet->start_push("p1");
  {
    // The flag changes under the mutex that the waiting push uses, so the wake-up cannot slip
    // between its check and its sleep. It stays true, so the second push passes straight through.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  f.host->join();
  EXPECT_EQ(f.host->pushes, 2);
  EXPECT_FALSE(quiet->running("p1"));
}

// One push plus one after each of the three pauses makes four attempts. Only after those does the
// project wait for its longer delay, measured on the host's clock.
TEST(CodePush, RetriesPauseTwoTenAndFortyFiveSecondsThenWaitTheirDelay) {
  Fixture f;
  f.project("p1", true);
  f.want("p1");
  f.host->push_fn = [](const fs::path&, const std::string&) { return PushResult{PushKind::Retry, "fatal: hung up\nmore"}; };
  f.pusher->start_push("p1");
  f.host->join();
  EXPECT_EQ(f.host->pushes, 4);
  EXPECT_EQ(f.host->pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(10),
                                                                     std::chrono::seconds(45)}));
  const auto s = f.state("p1");
  EXPECT_EQ(s.attempts, 4u);
  EXPECT_EQ(s.state, repo_sync::SyncState::Failed);
  EXPECT_TRUE(s.pending);
  EXPECT_EQ(s.last_error, "fatal: hung up\nmore");
  // The fourth attempt gives 15000 * 2^3 = 120000 ms, counted from the unmoved clock.
  EXPECT_EQ(s.retry_after_ms, f.host->clock + 120000);
  // Due only once its delay passed.
  EXPECT_TRUE(f.host->due_projects().empty());
  f.host->clock += 120000;
  EXPECT_EQ(f.host->due_projects(), std::vector<std::string>{"p1"});
  // The delay doubles from 15 seconds: the sixth is 15000 * 32 = 480000. The seventh would be
  // 960000 and is held at 600000, where later ones stay.
  EXPECT_EQ(retry_delay_ms(1), 15000u);
  EXPECT_EQ(retry_delay_ms(6), 480000u);
  EXPECT_EQ(retry_delay_ms(7), 600000u);
  EXPECT_EQ(retry_delay_ms(40), 600000u);
}

TEST(CodePush, ARemoteThatMovedBlocksAtThatCommit) {
  Fixture f;
  const fs::path repo = f.project("p1", true);
  f.want("p1");
  // The builder's copy has a commit this checkout lacks.
  const fs::path other = f.tmp / "other";
  // The bare remote is still empty here, so the clone shares no history with p1. Once its commit
  // is on main, a plain push from p1 cannot fast-forward and git rejects it.
  cg(f.tmp.path(), {"clone", "-q", (f.tmp / "p1.git").string(), other.string()});
  testing::write_file(other / "x.txt", "x\n");
  cg(other, {"add", "x.txt"});
  cg(other, {"commit", "-qm", "theirs"});
  cg(other, {"push", "-q", "origin", "HEAD:refs/heads/main"});
  f.pusher->start_push("p1");
  f.host->join();
  auto s = f.state("p1");
  EXPECT_EQ(s.state, repo_sync::SyncState::Blocked);
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.hint, std::string(kBuilderAhead));
  EXPECT_EQ(s.last_error, std::string(kBuilderAhead));
  EXPECT_EQ(s.blocked_at_sha, cg(repo, {"rev-parse", "HEAD"}));
  // A block that needs a person is not counted as an attempt, so it sets off no growing delay.
  EXPECT_EQ(s.attempts, 0u);
  // That commit is not tried again, by a start or by the sweep.
  f.pusher->start_push("p1");
  f.pusher->sweep();
  f.host->join();
  EXPECT_EQ(f.host->pushes, 1);
}

TEST(CodePush, SignedOutMarksPendingWithoutRunningGitAndTheSweepFindsIt) {
  Fixture f;
  f.project("p1", false);
  // Written by hand with a single key, so the comparison below also shows the other keys being
  // filled in with their defaults.
  testing::write_file(f.root / "p1" / "repo-sync.json", R"({"wantCloud":true})");
  f.project("p2", false);  // not a cloud project
  f.host->in = false;
  f.pusher->sweep();
  f.host->join();
  const std::string text = testing::read_file(f.root / "p1" / "repo-sync.json");
  // Compares the whole file, which pins the key order, the indentation, the explicit nulls and the
  // final newline as well as the values.
  EXPECT_EQ(text,
            "{\n  \"wantCloud\": true,\n  \"pending\": true,\n  \"state\": \"pending\",\n  \"lastError\": null,\n"
            "  \"hint\": \"Signed out \u2014 this project's code is sent to the mossgate cloud once you sign in.\",\n"
            "  \"lastPushedSha\": null,\n  \"lastPushedAt\": null,\n  \"blockedAtSha\": null,\n  \"leftOut\": [],\n"
            "  \"attempts\": 0,\n  \"retryAfterMs\": null\n}\n");
  EXPECT_FALSE(fs::exists(f.root / "p2" / "repo-sync.json"));
  EXPECT_EQ(f.host->pushes + f.host->links, 0);
  // Pending, it is left alone while signed out; once signed in it is due.
  f.pusher->sweep();
  f.host->join();
  EXPECT_EQ(f.host->links, 0);
  f.host->in = true;
  // An answer without a message settles the project: it ends idle and no longer pending, and its
  // status reads queued.
  f.host->link_answer = LinkResult{std::nullopt, true, true};
  f.pusher->sweep();
  f.host->join();
  EXPECT_EQ(f.host->links, 1);
  EXPECT_EQ(f.state("p1").state, repo_sync::SyncState::Idle);
  EXPECT_FALSE(f.state("p1").pending);
  EXPECT_EQ(f.pusher->cloud_status("p1"), "queued");
  EXPECT_EQ(f.pusher->cloud_status("p2"), "local");
  // The stored record is unchanged; the refusal alone turns the reported status from queued to
  // pending.
  f.host->refusal = "refused";
  EXPECT_EQ(f.pusher->cloud_status("p1"), "pending");
}

TEST(CodePush, OutcomesWithoutARemoteOrARepository) {
  Fixture f;
  f.project("p1", false);
  // p3 has a folder but no repository, which differs from the project at the end that has no
  // folder at all.
  f.host->without_repo.insert("p3");
  fs::create_directories(f.root / "p3");
  // No repository: nothing, but the record is written back whole.
  f.pusher->start_push("p3");
  f.host->join();
  EXPECT_TRUE(fs::exists(f.root / "p3" / "repo-sync.json"));
  EXPECT_EQ(f.pusher->cloud_status("p3"), "local");
  // Linked to a platform project, no file yet: wantCloud is set first.
  f.host->zid = "z9";
  // The message in the answer becomes last_error. The run fails after four attempts, the same
  // count as for a push that keeps asking to be retried.
  f.host->link_answer = LinkResult{std::string("Connect a repo first"), false, false};
  f.pusher->start_push("p1");
  f.host->join();
  auto s = f.state("p1");
  EXPECT_TRUE(s.want_cloud);
  EXPECT_EQ(s.state, repo_sync::SyncState::Failed);
  EXPECT_EQ(s.last_error, "Connect a repo first");
  EXPECT_EQ(s.attempts, 4u);
  // A refused sign-in: pending with the message, no link asked.
  const int links = f.host->links;
  f.host->refusal = "The mossgate cloud refused your saved sign-in";
  f.pusher->start_push("p1");
  f.host->join();
  s = f.state("p1");
  EXPECT_EQ(s.state, repo_sync::SyncState::Pending);
  EXPECT_EQ(s.hint, "The mossgate cloud refused your saved sign-in");
  EXPECT_EQ(s.retry_after_ms, std::nullopt);
  EXPECT_EQ(f.host->links, links);
  // A project that is gone: nothing written.
  f.pusher->start_push("gone");
  f.host->join();
  EXPECT_FALSE(fs::exists(f.root / "gone"));
}

TEST(CodePush, LeftOutFilesAndAPushThatThrows) {
  Fixture f;
  f.project("p1", true);
  const std::vector<repo_sync::LeftOutFile> files{{"node_modules/x.js", 12}, {".env", 3}};
  // Without wantCloud the list is dropped; the same call is repeated below once the project is
  // wanted.
  f.pusher->record_left_out("p1", files);
  EXPECT_TRUE(f.state("p1").left_out.empty()) << "not a cloud project";
  f.want("p1");
  f.pusher->record_left_out("p1", files);
  EXPECT_EQ(f.state("p1").left_out, files);
  // A push that dies while pushing leaves the project failed and pending.
  f.host->push_fn = [](const fs::path&, const std::string&) -> PushResult { throw std::runtime_error("boom"); };
  // An exception leaving a thread's function would end the process, so the job has to catch it,
  // record the failure and clear its running mark.
  f.pusher->start_push("p1");
  f.host->join();
  const auto s = f.state("p1");
  EXPECT_EQ(s.state, repo_sync::SyncState::Failed);
  EXPECT_TRUE(s.pending);
  EXPECT_EQ(s.last_error, "the push stopped unexpectedly; it is tried again");
  EXPECT_FALSE(f.pusher->running("p1"));
}

// Without an id the first remote on the artifacts host is chosen; with z1, the one whose
// repository is p-z1. A remote on another host does not count. For failures, a conflict or the
// file size message needs a person, and other text means retry.
TEST(CodePush, BuilderRemotesAndPushFailures) {
  Fixture f;
  const fs::path repo = f.project("p1", false);
  cg(repo, {"remote", "add", "origin", "https://github.com/o/n.git"});
  EXPECT_EQ(artifacts_remote_of(repo, std::nullopt), std::nullopt);
  cg(repo, {"remote", "add", "mossgate", "https://acc.artifacts.cloudflare.net/git/ns/other.git"});
  cg(repo, {"remote", "add", "mossgate-builder", "https://acc.artifacts.cloudflare.net/git/ns/p-z1.git"});
  EXPECT_EQ(artifacts_remote_of(repo, std::nullopt), "mossgate");
  EXPECT_EQ(artifacts_remote_of(repo, std::string("z1")), "mossgate-builder");
  EXPECT_EQ(push_result_of(true, "x").kind, PushKind::NeedsPerson);
  EXPECT_EQ(push_result_of(false, "Ruz Irazuzaru ... takes files up to 32 MB").kind, PushKind::NeedsPerson);
  EXPECT_EQ(push_result_of(false, "fatal: unable to access").kind, PushKind::Retry);
}

}  // namespace
}  // namespace rez::code_push
