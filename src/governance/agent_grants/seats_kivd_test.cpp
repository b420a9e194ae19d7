// Grants and the seats they belong to, on the real program: the seat watch
// revokes the grants of seats that went away and their gateway tokens (also
// across a SIGKILL of the program), one approval opens one request however
// many present it, and order changes and renewals beside grant requests lose
// nothing. The agent programs cannot run here: the fake agent stands in for
// claude, first on PATH.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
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
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using kf::str;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// kivd on a port of its own with the fake agent on PATH, started again on
// the same home and port after a stop or a kill.
class Program_agent_grants_seats {
 public:
  explicit Program_agent_grants_seats(std::map<std::string, std::string> extra) : port_(kf::free_port()), extra_(std::move(extra)) {
    extra_["MACHINE_TOKEN"] = kf::kToken;
    extra_["PATH"] = fa::path_with(bin_);
    start();
  }
  void start() {
    k_ = std::make_unique<kf::Child>(home_, std::vector<std::string>{"--data-dir", home_.data().string(), "--root",
                                                                     home_.root().string(), "--port",
                                                                     std::to_string(port_)},
                                     extra_);
    healthy_ = kf::wait_healthy(port_).has_value();
  }
  void kill() {
    k_->signal(SIGKILL);
    k_->wait();
  }
  void stop() {
    k_->signal(SIGINT);
    k_->wait();
  }
  bool healthy() const { return healthy_; }
  // The program's standard error, with any crash report it left.
  std::string err() const {
    std::string out = k_->err();
    std::error_code ec;
    for (fs::directory_iterator it(home_.dir / "logs", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("crash-")) out += "\n" + read_text(it->path());
    return out;
  }
  fs::path grants_file() const { return home_.config() / "rez-platform" / "agent-grants.json"; }
  fs::path home() const { return home_.dir / "home"; }
  fs::path config() const { return home_.config(); }

  kf::Answer owner(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::request(port_, method, target, "127.0.0.1", {{"x-rez-token", kf::kToken}}, body);
    return a ? *a : kf::Answer{};
  }
  kf::Answer as(const std::string& token, const std::string& method, const std::string& target,
                const std::string& body = "", const kf::Fields& more = {}) const {
    kf::Fields h{{"x-rez-token", token}};
    h.insert(h.end(), more.begin(), more.end());
    auto a = kf::request(port_, method, target, "127.0.0.1", h, body);
    return a ? *a : kf::Answer{};
  }
  // The grant view and the token of a new grant.
  std::pair<json::Value, std::string> mint(const std::string& body) const {
    auto a = owner("POST", "/api/agent-grants", body);
    EXPECT_EQ(a.status, 200u) << a.body;
    auto v = a.json();
    return {kf::member(v, "grant"), str(v, "token")};
  }
  // Whether the service log holds the message, waiting at most `limit`.
  bool logged(const std::string& message, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (owner("GET", "/api/logs?limit=2000").body.find(json::write(json::Value(message))) != std::string::npos)
        return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // Whether `token` is refused within `limit`.
  bool refused_within(const std::string& token, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (as(token, "GET", "/api/agent-grants/self").status == 401) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // A seat started under the grant: its own grant id and the token its
  // program holds.
  std::pair<std::string, std::string> seat(const std::string& grant_token, const std::string& name) const {
    auto started = as(grant_token, "POST", "/api/agents",
                      R"({"name":")" + name + R"(","profile":"claude","projectId":"p1"})");
    EXPECT_EQ(started.status, 200u) << started.body;
    auto program = fa::wait_start(home(), name);
    return {str(kf::member(started.json(), "grant"), "id"), str(kf::member(program, "env"), "REZ_API_TOKEN")};
  }

 private:
  rez::testing::TempDir w_;
  fs::path bin_ = fa::install(w_.path());
  kf::Home home_;
  std::uint16_t port_;
  std::map<std::string, std::string> extra_;
  std::unique_ptr<kf::Child> k_;
  bool healthy_ = false;
};

// The SHA-256 of {"title":"once"}.
const std::string kOnceDigest = "e386152c197a08d5fb544c0065bb6ca1d79f3fdbb3ab9467c590d773799f78e6";

const std::map<std::string, std::string> kQuickWatch = {{"REZ_SEAT_WATCH_SECS", "1"}, {"REZ_SEAT_GRACE_SECS", "2"}};

// Marks a grant of the file as a seat's, while the program is running: it
// sees the change at its next own write.
void make_seat_grant(const fs::path& file, const std::string& id, const std::string& seat) {
  auto doc = json::parse(read_text(file));
  ASSERT_TRUE(doc);
  for (auto& g : doc->as_object().find("grants")->as_array())
    if (str(g, "id") == id) g.as_object().set("seat", seat);
  std::ofstream(file, std::ios::trunc) << json::write_pretty(*doc);
}

}  // namespace

TEST(GrantSeatsOnKivd, TheSeatWatchRevokesTheGrantOfAVanishedSeatAndKeepsALiveOnes) {
  Program_agent_grants_seats p(kQuickWatch);
  ASSERT_TRUE(p.healthy()) << p.err();
  ASSERT_EQ(p.owner("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto [lead, lead_token] = p.mint(R"({"agent":"lead1","toolsets":["agents"],"projects":["p1"],"standingOrder":"open"})");
  auto [w1_grant, w1_token] = p.seat(lead_token, "w1");
  ASSERT_FALSE(w1_token.empty());

  // A fresh seat grant is not due for renewal: nothing is written.
  const std::string before = read_text(p.grants_file());
  auto renewed = p.owner("POST", "/api/agent-grants/" + w1_grant + "/renew");
  EXPECT_EQ(renewed.status, 200u) << renewed.body;
  EXPECT_EQ(json::write(kf::member(renewed.json(), "renewed")), "false");
  EXPECT_EQ(read_text(p.grants_file()), before);

  auto [ghost, ghost_token] = p.mint(R"({"agent":"ghost","toolsets":["git"],"projects":["p1"]})");
  make_seat_grant(p.grants_file(), str(ghost, "id"), "ghost");
  p.mint(R"({"agent":"other","toolsets":["git"],"projects":["p1"]})");  // the program reads the file again

  EXPECT_TRUE(p.logged("seat 'ghost' is gone: grant " + str(ghost, "id") + " revoked", 6s * rez::testing::kTimeScale));
  EXPECT_EQ(p.as(ghost_token, "GET", "/api/agent-grants/self").status, 401u) << p.err();
  // The live seat's grant and the lead's stay.
  EXPECT_EQ(p.as(w1_token, "GET", "/api/agent-grants/self").status, 200u);
  EXPECT_EQ(p.as(lead_token, "GET", "/api/agent-grants/self").status, 200u);
  struct stat st {};
  ASSERT_EQ(::stat(p.grants_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GrantSeatsOnKivd, AfterAKillTheSweepRevokesTheGrantOfTheSeatThatDiedWithIt) {
  Program_agent_grants_seats p(kQuickWatch);
  ASSERT_TRUE(p.healthy()) << p.err();
  ASSERT_EQ(p.owner("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto [lead, lead_token] = p.mint(R"({"agent":"lead1","toolsets":["agents"],"projects":["p1"],"standingOrder":"open"})");
  auto [seat_grant, seat_token] = p.seat(lead_token, "w1");
  ASSERT_FALSE(seat_token.empty());
  ASSERT_EQ(p.as(seat_token, "GET", "/api/agent-grants/self").status, 200u);

  p.kill();
  p.start();
  ASSERT_TRUE(p.healthy()) << p.err();
  EXPECT_TRUE(p.refused_within(seat_token, 8s * rez::testing::kTimeScale));
  EXPECT_TRUE(p.logged("seat 'w1' is gone: grant " + seat_grant + " revoked", 3s));
  EXPECT_EQ(p.as(lead_token, "GET", "/api/agent-grants/self").status, 200u);
}

// A seat whose model calls go through the gateway holds a kgw_ token the
// tokens file keeps across a kill; the sweep that revokes the vanished
// seat's grant revokes that token too.
TEST(GrantSeatsOnKivd, AfterAKillTheSweepRevokesTheGatewayTokensOfTheSeatThatDiedWithIt) {
  const std::uint16_t gateway = kf::free_port();
  auto extra = kQuickWatch;
  extra["REZ_GATEWAY_PORT"] = std::to_string(gateway);
  extra["ANTHROPIC_API_KEY"] = "sk-ant-api-test-0123456789abcdef";
  Program_agent_grants_seats p(extra);
  ASSERT_TRUE(p.healthy()) << p.err();
  rez::testing::write_file(p.config() / "rez-zevireru/gateway.json", R"({"terminals":true})");
  rez::testing::write_file(p.config() / "rez-zevireru/providers.json", R"({"active":{"ai_gateway":"builtin"}})");
  const json::Value listening = [&] {
    json::Value v;
    for (int i = 0; i < 100; ++i) {
      v = p.owner("GET", "/api/gateway").json();
      if (json::write(kf::member(v, "listening")) == "true") break;
      std::this_thread::sleep_for(50ms);
    }
    return v;
  }();
  ASSERT_EQ(json::write(kf::member(listening, "listening")), "true") << json::write(listening);
  ASSERT_EQ(p.owner("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto [lead, lead_token] = p.mint(R"({"agent":"lead1","toolsets":["agents"],"projects":["p1"],"standingOrder":"open"})");
  auto started = p.as(lead_token, "POST", "/api/agents", R"({"name":"w1","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const json::Value program = fa::wait_start(p.home(), "w1");
  const std::string seat_token = str(kf::member(program, "env"), "REZ_API_TOKEN");
  const std::string model_token = str(kf::member(program, "env"), "ANTHROPIC_API_KEY");
  ASSERT_TRUE(model_token.starts_with("kgw_")) << model_token;
  // Past the token check, a call that is not a model call is refused 403;
  // an unknown token gets 401.
  auto through = [&] {
    auto a = kf::request(gateway, "GET", "/anthropic/v1/files", "127.0.0.1", {{"x-api-key", model_token}});
    return a ? a->status : 0u;
  };
  ASSERT_EQ(through(), 403u);

  p.kill();
  p.start();
  ASSERT_TRUE(p.healthy()) << p.err();
  EXPECT_TRUE(p.refused_within(seat_token, 8s * rez::testing::kTimeScale));
  EXPECT_TRUE(p.logged("1 gateway token(s) of 'w1' revoked", 3s)) << p.err();
  EXPECT_EQ(through(), 401u);
}

TEST(GrantSeatsOnKivd, OneApprovalOpensOneRequestAndNoneOutlivesARestart) {
  Program_agent_grants_seats p(std::map<std::string, std::string>{});
  ASSERT_TRUE(p.healthy()) << p.err();
  ASSERT_EQ(p.owner("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto [g, token] = p.mint(R"({"agent":"a1","toolsets":["git"],"projects":["p1"]})");
  const std::string body = R"({"title":"once"})";
  auto approval = [&] {
    auto made = p.owner("POST", "/api/agent-grants/" + str(g, "id") + "/approvals",
                        R"({"method":"POST","path":"/api/projects/p1/c/tasks","bodySha256":")" +
                            kOnceDigest + R"("})");
    EXPECT_EQ(made.status, 200u) << made.body;
    return str(made.json(), "token");
  };
  const std::string once = approval();
  std::atomic<int> passed{0}, used{0};
  {
    std::vector<std::thread> crew;
    for (int i = 0; i < 20; ++i)
      crew.emplace_back([&] {
        auto a = p.as(token, "POST", "/api/projects/p1/c/tasks", body, {{"x-rez-approval", once}});
        if (a.status == 200) ++passed;
        if (a.status == 403 && str(a.json(), "reason") == "used") ++used;
      });
    for (auto& t : crew) t.join();
  }
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(used.load(), 19);
  auto tasks = p.owner("GET", "/api/projects/p1/tasks");
  EXPECT_EQ(tasks.body.find("\"once\""), tasks.body.rfind("\"once\"")) << tasks.body;
  EXPECT_NE(tasks.body.find("\"once\""), std::string::npos) << tasks.body;

  const std::string kept = approval();
  p.stop();
  p.start();
  ASSERT_TRUE(p.healthy()) << p.err();
  auto after = p.as(token, "POST", "/api/projects/p1/c/tasks", body, {{"x-rez-approval", kept}});
  EXPECT_EQ(after.status, 403u);
  EXPECT_EQ(str(after.json(), "reason"), "mismatch") << after.body;
}

TEST(GrantSeatsOnKivd, OrderChangesAndRenewalsBesideGrantRequestsLoseNothing) {
  // Seat grants near their end, put in the file while the program is down.
  std::vector<std::pair<json::Value, std::string>> seats, others;
  Program_agent_grants_seats p(std::map<std::string, std::string>{{"REZ_SEAT_GRACE_SECS", "100000"}});
  ASSERT_TRUE(p.healthy()) << p.err();
  ASSERT_EQ(p.owner("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  for (int i = 0; i < 20; ++i) seats.push_back(p.mint(R"({"agent":"s)" + std::to_string(i) + R"(","toolsets":["git"],"projects":["p1"],"ttlSecs":600})"));
  for (int i = 0; i < 20; ++i) others.push_back(p.mint(R"({"agent":"o)" + std::to_string(i) + R"(","toolsets":["git"],"projects":["p1"]})"));
  p.stop();
  for (int i = 0; i < 20; ++i) make_seat_grant(p.grants_file(), str(seats[i].first, "id"), "seat-" + std::to_string(i));
  p.start();
  ASSERT_TRUE(p.healthy()) << p.err();

  std::atomic<int> failed{0};
  {
    std::vector<std::thread> crew;
    for (int i = 0; i < 20; ++i) {
      crew.emplace_back([&, i] {
        auto a = p.owner("PUT", "/api/agent-grants/" + str(others[i].first, "id") + "/standing-order",
                         R"({"alone":["read:*","kind:)" + std::to_string(i) + R"("],"ask":[],"never":[]})");
        if (a.status != 200) ++failed;
      });
      crew.emplace_back([&, i] {
        auto a = p.owner("POST", "/api/agent-grants/" + str(seats[i].first, "id") + "/renew");
        if (a.status != 200 || !a.json().find("renewed") || !a.json().find("renewed")->as_bool()) ++failed;
      });
    }
    for (int t = 0; t < 10; ++t)
      crew.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          const auto& who = others[(t + i) % 20].second;
          const char* target = i % 2 ? "/api/agent-grants/self" : "/api/projects/p1/tasks";
          if (p.as(who, "GET", target).status != 200) ++failed;
        }
      });
    for (auto& t : crew) t.join();
  }
  EXPECT_EQ(failed.load(), 0);
  auto doc = json::parse(read_text(p.grants_file()));
  ASSERT_TRUE(doc);
  struct stat st {};
  ASSERT_EQ(::stat(p.grants_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& g : kf::member(*doc, "grants").as_array()) {
    const std::string agent = str(g, "agent");
    if (agent.starts_with("o"))
      EXPECT_EQ(json::write(kf::member(kf::member(g, "standingOrder"), "alone")),
                R"(["read:*","kind:)" + agent.substr(1) + R"("])");
    if (agent.starts_with("s")) EXPECT_GT(kf::num(g, "expiresAt"), now + 80'000) << agent;
  }
}
