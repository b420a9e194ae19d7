// Sixteen clients for a minute on a project's release routes at once —
// production audits, canary reports, cuts (the same versions asked for by
// several clients) and agents' publish dry runs — while health is asked
// between them. Every answer is one the route gives, health stays quick
// beside a bare kivd's, and afterwards each version cut has one record and
// one tag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "pipeline/spec/spec.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"
#include "shipping/releases/publish_env_testing.hpp"
#include "store/digest/digest.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using namespace std::chrono_literals;

// Puts the server under mixed traffic and then checks that its records and tags agree with the
// answers it gave. Two stubs stand in for the Git server and Cloudflare, and a second, idle kivd
// gives the health times to compare with. Each client picks requests from its own random sequence
// and passes every answer to note, which counts and keeps the unexpected ones. The threads share
// only counters, a small locked log and the health samples. The final checks run after all clients
// have been joined, so the counts no longer change.
constexpr int kClients = 16;
// One constant feeds the stub's download, the size and the hash in the release record, so the
// three always agree.
const std::string kApk = "APK-FILE-BYTES";

TEST(ReleaseRoutesUnderLoad, SixteenClientsGetTheirAnswersAndHealthStaysQuick) {
  testing::HttpStub git([](const testing::HttpStub::Seen& s) {
    if (s.target.ends_with("/shop.apk")) return testing::HttpStub::Reply{200, "application/octet-stream", kApk};
    return testing::HttpStub::Reply{404, "text/plain", "not found", "Not Found"};
  });
  cloudflare_stub::Stub cf;
  ASSERT_NE(cf.port(), 0);
  testing::TempDir d;
  const fs::path repo = kf::new_repo(d / "repo");
  testing::write_file(repo / "a.txt", "a\n");
  pipeline::PipelineSpec spec;
  spec.app = "shop";
  spec.channels.r2 = {true, "shop-apps", "rel", "https://cdn.example"};
  ASSERT_TRUE(pipeline_spec::save(repo, spec).has_value());
  kf::git_at(repo, {"add", "-A"});
  kf::git_at(repo, {"commit", "-qm", "first"});
  // This tag marks where the last release was, and the commit after it adds twenty files. Its name
  // lies outside v5.0.*, so it does not disturb the tag count at the end.
  kf::git_at(repo, {"tag", "v0.1.0"});
  for (int i = 0; i < 20; ++i) testing::write_file(repo / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  kf::git_at(repo, {"add", "-A"});
  kf::git_at(repo, {"commit", "-qm", "since the tag"});

  // The server is started with the addresses of both stubs in its environment, so they must be
  // listening before this line.
  kf::Served s(releases::testing_env::publish_env(git.port(), cf.base()));
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding","repo":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}").status,
            200u);
  // The release used by the dry runs is written straight into the collection and not cut. It makes
  // no tag and does not count as a cut, which explains the extra one in the record count below.
  const std::string release =
      R"({"title":"1.2.0","fields":{"version":"1.2.0","status":"verified","tag":"shop-v1.2.0","artifacts":[{"name":"shop.apk","kind":"apk","size":)" +
      std::to_string(kApk.size()) + R"(,"sha256":")" + store::digest::sha256_hex(kApk) +
      R"(","hostedAt":[{"channel":"local","url":"x","path":"/me/shop/releases/download/shop-v1.2.0/shop.apk","at":"2027-01-01T00:00:00Z"}]}]}})";
  ASSERT_EQ(s.call("POST", "/api/projects/p1/c/releases", release).status, 200u);
  const std::string token = s.terminal_credential();
  ASSERT_FALSE(token.empty());
  kf::Served bare;
  ASSERT_TRUE(bare.healthy) << bare.k.err();
  kf::HealthTimes health_ms(s, bare);

  std::atomic<int> unanswered{0}, unexpected{0}, cuts{0};
  std::mutex mu;
  std::string odd;  // the first few answers that were not expected
  int odd_kept = 0;
  // Returns whether the status is one of those allowed. An empty list allows nothing, so callers
  // pass {} to report an answer whose status was fine but whose content was not. Status 0 means no
  // answer came, and it counts as both unanswered and unexpected.
  const auto note = [&](const std::string& what, const kf::Answer& a, std::initializer_list<unsigned> ok) {
    if (a.status == 0) ++unanswered;
    for (auto st : ok)
      if (a.status == st) return true;
    ++unexpected;
    // The lock covers odd and odd_kept, which are plain variables; the counters before it are
    // atomic. Only the first ten answers are kept, each cut to 300 characters, so a broken run
    // stays readable.
    std::lock_guard lk(mu);
    if (odd_kept++ < 10) odd += what + " -> " + std::to_string(a.status) + " " + a.body.substr(0, 300) + "\n";
    return false;
  };
  // A minute of load whatever the build: a slower build only stretches the
  // answers, which the bounds below scale for.
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      // A fixed seed per client (3 for client 0, 7922 for client 1) gives each the same sequence
      // of choices on every run. How the requests interleave still varies.
      std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 3u);
      while (std::chrono::steady_clock::now() < until) {
        switch (rng() % 5) {
          case 0: {
            auto a = s.call("GET", "/api/projects/p1/prod-audit");
            if (note("audit", a, {200}) && kf::str(a.json(), "verdict").empty()) note("audit verdict", a, {});
            break;
          }
          case 1: note("canary", s.call("POST", "/api/projects/p1/canary", "{}"), {200}); break;
          case 2: {
            // Forty versions among sixteen clients: many are asked for twice.
            const std::string v = "5.0." + std::to_string(rng() % 40);
            auto a = s.call("POST", "/api/projects/p1/releases/cut", R"({"version":")" + v + R"("})");
            // A 409 is a correct answer for a version that is already taken, but only a 200 made a
            // release, so only that is counted.
            if (note("cut " + v, a, {200, 409}) && a.status == 200) ++cuts;
            break;
          }
          case 3: {
            // Sent with the terminal's credential, so this also shows that an agent may make a
            // publish dry run.
            auto a = kf::call_as(s.port, token, "POST", "/api/projects/p1/pipeline/releases/1.2.0/publish",
                                 R"({"dryRun":true,"channels":["r2"]})");
            if (note("dry run", a, {200})) {
              const json::Value got = a.json();
              const auto& outcomes = kf::member(got, "outcomes");
              if (!outcomes.is_array() || outcomes.as_array().empty() ||
                  kf::str(outcomes.as_array()[0], "status") != "dry-run")
                note("dry run outcome", a, {});
            }
            break;
          }
          case 4: note("list", s.call("GET", "/api/projects/p1/pipeline/releases"), {200}); break;
        }
        // Each client samples health after each of its requests, so the samples are taken while
        // the other clients are still loading the server.
        note("health", health_ms.sample(), {200});
      }
    });
  // All threads must have ended before odd is read below without its lock.
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(unexpected.load(), 0) << odd;
  ASSERT_GT(health_ms.size(), 0u);
  EXPECT_LT(health_ms.busy(95), health_ms.bound(95, 100, 3)) << health_ms.summary();

  // One record and one tag for each version cut; a dry run sent nothing.
  const json::Value listed = s.call("GET", "/api/projects/p1/c/releases").json();
  std::set<std::string> versions;
  for (const auto& r : kf::member(listed, "records").as_array()) {
    const std::string v = kf::str(kf::member(r, "fields"), "version");
    // insert reports false when the version is already in the set, which means two cuts of it both
    // got through.
    EXPECT_TRUE(versions.insert(v).second) << v << " has two records";
  }
  // Comparing with the number of 200 answers catches both a record missing after a success and one
  // left behind by a refused cut.
  EXPECT_EQ(versions.size(), static_cast<std::size_t>(cuts.load()) + 1) << "the cuts answered 200 and 1.2.0";
  std::set<std::string> tags;
  const std::string all_tags = kf::git_at(repo, {"tag", "-l", "v5.0.*"});
  // Splits the output into lines. The min covers a last line without a newline: for
  // "v5.0.1\nv5.0.2" the second search finds nothing, end becomes 13, and at moves to 14, which
  // ends the loop. Empty lines are skipped.
  for (std::size_t at = 0; at < all_tags.size();) {
    const std::size_t end = std::min(all_tags.find('\n', at), all_tags.size());
    if (end > at) tags.insert(all_tags.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(cuts.load()));
  // Uploads to the bucket are PUT requests, so none in the stub's log means that no dry run sent a
  // file.
  for (const auto& r : cf.log()) EXPECT_NE(r.find("method")->as_string(), "PUT");
}

}  // namespace
}  // namespace rez
