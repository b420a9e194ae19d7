// Token mints from four processes and revocations through the route while
// the service is killed and started again: the file always reads, stays
// 0600, and no live token is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "store/digest/digest.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// Four writer threads mint through the command line and revoke over HTTP, while this thread starts
// and kills the service. Minting needs no running service, so it goes on between lives; a
// revocation needs a port. The maps are shared and are touched under m until the writers are
// joined.
TEST(GatewayTokensReliability, MintsAndRevokesSurviveKillsOfTheService) {
  kf::Home home;
  std::string prefix = "env";
  for (const auto& [k, v] : home.env()) prefix += " " + k + "='" + v + "'";
  const std::string rezdev = prefix + " " + (rez::testing::bin_dir() / "rezdev").string();
  const fs::path file = home.config() / "rez-zevireru/gateway-tokens.json";

  std::mutex m;
  std::map<std::string, std::string> minted;  // subject -> token
  // A revocation without a 200 may or may not have reached the file before the kill, so its
  // subject goes to uncertain and is judged neither kept nor lost.
  std::set<std::string> revoked, uncertain;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> done{false};

  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200 && !done; ++i) {
        const std::string subject = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto r = rez::testing::run_shell(rezdev + " gateway mint --subject " + subject + " --kind seat --provider openai");
        if (r.code == 0)
          if (auto v = json::parse(r.out)) {
            std::lock_guard lk(m);
            minted[subject] = *v->as_object().find("token")->get_string();
          }
        // With i = 2 this revokes number 1, with i = 5 number 4: each subject is revoked at most
        // once, so revoked and uncertain never overlap.
        if (i % 3 == 2) {
          // Revoke an earlier one of this writer through the route.
          const std::string old = "w" + std::to_string(w) + "-" + std::to_string(i - 1);
          const std::uint16_t p = port.load();
          auto a = p ? kf::call_as(p, kf::kToken, "POST", "/api/gateway/tokens/revoke", R"({"subject":")" + old + "\"}")
                     : kf::Answer{};
          std::lock_guard lk(m);
          (a.status == 200 ? revoked : uncertain).insert(old);
        }
      }
    });

  std::mt19937 rng(11);
  // At least four lives of the service; more while too little has happened
  // to judge (a slow build, the sanitizer's, mints and revokes less in one).
  auto enough = [&] {
    std::lock_guard lk(m);
    // The margin matches the final check for more than 20 live tokens: with 30 revoked and 10
    // uncertain, at least 61 must be minted.
    return minted.size() > revoked.size() + uncertain.size() + 20 && !revoked.empty();
  };
  for (int round = 0; round < 4 || (!enough() && round < 24); ++round) {
    std::error_code ec;
    // A killed service cannot clean up after itself, and its old file would give wait_info a dead
    // port.
    fs::remove(home.data() / "kivd.json", ec);
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
                {{"MACHINE_TOKEN", kf::kToken}, {"REZ_GATEWAY", "off"}});
    if (auto info = kf::wait_info(home.data())) {
      const auto p = kf::port_of(*info);
      if (kf::wait_healthy(p, false)) port = p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 900)(rng)) *
                                rez::testing::kTimeScale);
    // Cleared before the kill so that writers start no new calls; one that has already loaded the
    // port may still be cut off.
    port = 0;
    k.signal(SIGKILL);
    k.wait();
  }
  done = true;
  // After the joins nothing writes the file or the maps, so the checks below read them without the
  // lock.
  for (auto& t : writers) t.join();

  const std::string text = rez::testing::read_file(file);
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json::Value* tokens = doc->as_object().find("tokens");
  ASSERT_TRUE(tokens && tokens->is_object());
  std::size_t live = 0;
  for (const auto& [subject, token] : minted) {
    if (uncertain.contains(subject)) continue;
    // The file is keyed by the SHA-256 of a token, not by the token or its subject.
    const bool kept = tokens->as_object().find(rez::store::digest::sha256_hex(token)) != nullptr;
    if (revoked.contains(subject)) {
      EXPECT_FALSE(kept) << subject << " was revoked";
    } else {
      EXPECT_TRUE(kept) << subject << " was lost";
      ++live;
    }
  }
  EXPECT_GT(live, 20u);
  EXPECT_GT(revoked.size(), 0u) << uncertain.size() << " revocations got no answer";
}

}  // namespace
