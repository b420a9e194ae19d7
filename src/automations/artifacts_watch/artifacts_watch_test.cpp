// The Artifacts watcher on real repositories: a bare remote in a temporary
// folder, the project's clone, and a second clone that pushes to it.
#include <gtest/gtest.h>

#include <thread>

#include "automations/artifacts_watch/artifacts_watch.hpp"
#include "base/json/parse.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"

namespace rez::artifacts_watch {
namespace {

// Runs a command with a fixed git identity and without the user's global git settings, so results
// don't vary between machines. The braces make the exports hold for each part of a chained
// command. A non-zero exit fails the test, and trailing newlines are cut so that a hash can be
// compared directly.
std::string sh(const std::string& cmd) {
  const auto r = testing::run_shell("{ export GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=Ann GIT_AUTHOR_EMAIL=a@x "
                                    "GIT_COMMITTER_NAME=Ann GIT_COMMITTER_EMAIL=a@x; " + cmd + "; }");
  EXPECT_EQ(r.code, 0) << cmd << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ArtifactsWatch, RegistrationsMatchTheirFolderAndBranchPattern) {
  struct Reg {
    fs::path repository;
    std::string pattern;
  };
  // The ids come back in map order, so the expected lists below are sorted by id.
  const std::map<std::string, Reg, std::less<>> regs = {{"auto_a", {"/r/one/.git", "release/*"}},
                                                         {"auto_b", {"/r/one/.git", "*"}},
                                                         {"auto_c", {"/r/two/.git", "*"}},
                                                         {"auto_d", {"/r//one/.git", "main"}}};
  struct Case {
    fs::path repo;
    std::string branch;
    std::vector<std::string> want;
  } cases[] = {
      {"/r/one/.git", "release/1.2", {"auto_a", "auto_b"}},
      {"/r/one/.git", "main", {"auto_b", "auto_d"}},  // a doubled separator names the same folder
      {"/r/two/.git", "release/1.2", {"auto_c"}},     // another project's pattern fires nothing here
      {"/r/three/.git", "main", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& [id, r] : matching_registrations(regs, c.repo, c.branch)) {
      got.push_back(id);
      // The result points at the map's own entry and is not a copy.
      EXPECT_EQ(r, &regs.at(id));
    }
    EXPECT_EQ(got, c.want) << c.repo << " " << c.branch;
  }
}

TEST(ArtifactsWatch, RemoteMovesStartRunsAndTheFirstReadRecords) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  sh("git init -q --bare -b main '" + d + "/remote.git'");
  sh("git clone -q '" + d + "/remote.git' '" + d + "/other' 2>/dev/null; cd '" + d +
     "/other' && git commit -q --allow-empty -m one && git push -q origin main 2>/dev/null");
  // Cloned after the first commit and never fetched again, so later commits from `other` are
  // unknown here. That is what makes commitsKnown false below.
  sh("git clone -q '" + d + "/remote.git' '" + d + "/mine' 2>/dev/null");
  // Shortened so that several reads fit into each wait of the test; with the usual minute between
  // reads none of the moves would be seen in time.
  set_pacing(std::chrono::milliseconds(200), std::chrono::milliseconds(50));
  register_kind();
  auto source = trigger_sources::source_for("event:artifacts");
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  // Gives the same clone for whatever project is asked.
  inbox->repository_of = [&](std::string_view) -> std::optional<fs::path> { return dir.path() / "mine"; };
  automations::AutomationEntry e;
  e.id = "auto_art001";
  e.project = "p1";
  e.document = *json::parse(R"({"trigger":{"kind":"event","source":"artifacts","entity":"main"}})");
  ASSERT_TRUE(source->start(e, inbox));
  // The first read has to be over before the next push. Otherwise the push would be part of the
  // recorded tips and start nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(inbox->take_starts().empty()) << "what was there when it was armed starts nothing";

  sh("cd '" + d + "/other' && git commit -q --allow-empty -m two && git push -q origin main 2>/dev/null");
  const std::string after = sh("cd '" + d + "/other' && git rev-parse HEAD");
  sh("cd '" + d + "/other' && git push -q origin main:dev 2>/dev/null");  // another branch: not main
  // After the first start the test waits another 500 ms and collects what else came. Exactly one
  // start then shows both that the push to dev matched nothing and that later reads don't report
  // the same move again.
  auto got = inbox->wait_starts(1, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& r : inbox->take_starts()) got.push_back(std::move(r));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.find("after")->as_string(), after);
  EXPECT_EQ(got[0].payload.find("branch")->as_string(), "main");
  EXPECT_FALSE(got[0].payload.find("commitsKnown")->as_bool());  // not fetched here
  EXPECT_TRUE(got[0].slot_key.starts_with("artifacts:")) << got[0].slot_key;
  // The key closes with branch, old tip and new tip, the same values the payload carries.
  EXPECT_TRUE(got[0].slot_key.ends_with(":main:" + got[0].payload.find("before")->as_string() + ":" + after));

  // A push REZ made itself starts its runs at once, marked own.
  notify_own_push(dir.path() / "mine", "origin", "main", std::nullopt, after);
  // No wait is needed, because notify_own_push queues the starts before it returns. It was given
  // no old tip, so the branch counts as created.
  auto own = inbox->take_starts();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].payload.find("own")->as_bool());
  EXPECT_TRUE(own[0].payload.find("created")->as_bool());

  // No remote at all: said, not thrown.
  sh("cd '" + d + "/mine' && git remote remove origin");
  // Long enough for the repository to fall due again; that read finds no remote and stores the
  // sentence as status.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto h = source->health(e);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ok);
  EXPECT_TRUE(h->last_error && h->last_error->starts_with("this project's code is not in Ruz Irazuzaru yet"));
  // Without this the worker would go on polling a folder that is removed when the test ends.
  source->stop(e);

  EXPECT_TRUE(parse_head_line(std::string(40, 'a') + "\trefs/heads/x/y"));
  EXPECT_FALSE(parse_head_line(std::string(40, 'a') + "\trefs/tags/v1"));
  // One digit short of the 40 a SHA-1 hash has.
  EXPECT_FALSE(parse_head_line(std::string(39, 'a') + "\trefs/heads/x"));
  // Git knows this object in each repository, but it is a tree, so asking for a commit has to
  // fail.
  EXPECT_FALSE(commit_exists(dir.path() / "mine", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"));  // the empty tree
}

TEST(ArtifactsWatch, RemoteHeadsProbeSortsItsFailures) {
  testing::TempDir d;
  const std::string bare = (d / "remote.git").string(), work = (d / "work").string();
  // Both branches are pushed from one commit, so the probe has two heads with the same hash to
  // list.
  sh("git init -q --bare -b main '" + bare + "' && git clone -q '" + bare + "' '" + work + "' 2>/dev/null && cd '" +
     work + "' && git commit -q --allow-empty -m one && git push -q origin main && git push -q origin main:feature/x");
  const std::string head = sh("git -C '" + work + "' rev-parse HEAD");
  RemoteHeads got = remote_heads(work, "origin", bare);
  ASSERT_EQ(got.kind, RemoteHeads::Kind::Heads) << got.sentence;
  ASSERT_EQ(got.heads.size(), 2u);
  // git ls-remote sorts by ref name, which puts feature/x before main.
  EXPECT_EQ(got.heads[0].branch, "feature/x");
  EXPECT_EQ(got.heads[1].branch, "main");
  EXPECT_EQ(got.heads[1].hash, head);

  // The path is never created, so git itself reports the failure.
  const std::string gone = (d / "gone.git").string();
  sh("git -C '" + work + "' remote add gone '" + gone + "'");
  RemoteHeads missing = remote_heads(work, "gone", gone);
  EXPECT_EQ(missing.kind, RemoteHeads::Kind::Failed) << missing.sentence;
  EXPECT_EQ(missing.sentence.find('\n'), std::string::npos) << "the first line only: " << missing.sentence;
  EXPECT_NE(missing.sentence.find("gone.git"), std::string::npos) << missing.sentence;
  // Digits of a status in the path are not the status: a missing repository
  // under ".../401/403-x" failed, it was not refused.
  const std::string numbered = (d / "401" / "403-x.git").string();
  sh("git -C '" + work + "' remote add numbered '" + numbered + "'");
  EXPECT_EQ(remote_heads(work, "numbered", numbered).kind, RemoteHeads::Kind::Failed);
  // Only the address passed in decides about credentials. "nowhere" is neither a local path nor
  // has it a host, so the call ends before git is run on the remote.
  RemoteHeads hostless = remote_heads(work, "gone", "nowhere");
  EXPECT_EQ(hostless.kind, RemoteHeads::Kind::AccessRefused) << "no credential can be had for an address with no host";

  // A host that asks for a password: refused at once, never prompting.
  testing::HttpStub stub([](const testing::HttpStub::Seen&) {
    // The stub answers each request with 401 and a Basic challenge, the point where git would
    // normally ask for a user name.
    return testing::HttpStub::Reply{401, "text/plain", "no", "Unauthorized", {{"WWW-Authenticate", "Basic realm=x"}}};
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/o/r.git";
  sh("git -C '" + work + "' remote add locked '" + url + "'");
  RemoteHeads refused = remote_heads(work, "locked", url);
  EXPECT_EQ(refused.kind, RemoteHeads::Kind::AccessRefused) << refused.sentence;
  // Whichever step refuses, there has to be a sentence, since the watcher shows it to the user.
  EXPECT_FALSE(refused.sentence.empty());
}

}  // namespace
}  // namespace rez::artifacts_watch
