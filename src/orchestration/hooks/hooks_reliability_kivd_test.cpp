// The hook intake under load on the real program: many clients posting the
// events of many sessions at once lose none of them, and a service killed
// mid-stream leaves a saved table that reads back with only statuses the
// sessions had.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::hooks {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// One keep-alive connection, one request at a time.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status and body; status 0 when the exchange failed.
  std::pair<unsigned, std::string> post(const std::string& token, const std::string& body, const std::string& tab) {
    std::string req = "POST /api/hooks/claude HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "X-REZ-Tab: " + tab + "\r\nX-REZ-Hook-Token: " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    return exchange(req);
  }
  std::pair<unsigned, std::string> get(const std::string& target) {
    return exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

 private:
  std::pair<unsigned, std::string> exchange(const std::string& req) {
    if (fd_ < 0) return {0, ""};
    for (std::size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {0, ""};
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, ""};
    const std::string head = buf_.substr(0, head_end);
    unsigned status = 0;
    std::sscanf(head.c_str(), "HTTP/1.1 %u", &status);
    std::size_t length = 0;
    for (const char* name : {"content-length: ", "Content-Length: "})
      if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buf_.size() < head_end + 4 + length)
      if (!fill()) return {0, ""};
    std::string body = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return {status, body};
  }
  bool fill() {
    char b[16384];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

std::string session_id(int i) {
  char b[64];
  std::snprintf(b, sizeof b, "00000000-0000-4000-8000-%012d", i);
  return b;
}

std::string event_hooks_reliability(int session, const std::string& name, const std::string& extra = "") {
  return R"({"hook_event_name":")" + name + R"(","cwd":"/work/folder-)" + std::to_string(session % 50) +
         R"(","session_id":")" + session_id(session) + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// Session i's events: its prompt, 49 tool calls and their ends, its stop.
std::vector<std::string> session_events(int i) {
  std::vector<std::string> out;
  out.push_back(event_hooks_reliability(i, "UserPromptSubmit", R"("prompt":"task )" + std::to_string(i) + "\""));
  for (int k = 0; k < 49; ++k) {
    const std::string tool = R"("tool_name":"Read","tool_input":{"file_path":"/work/f)" + std::to_string(k) + "\"}";
    out.push_back(event_hooks_reliability(i, "PreToolUse", tool));
    out.push_back(event_hooks_reliability(i, "PostToolUse", tool));
  }
  out.push_back(event_hooks_reliability(i, "Stop"));
  return out;
}

std::string token_of_hooks_reliability(const kf::Home& h) {
  auto v = json::parse(rez::testing::read_file(h.config() / "rez-zevireru/agent-hooks/endpoint.json"));
  return v ? v->find("token")->as_string() : "";
}

json::Value saved_tables(const kf::Home& h) {
  auto v = json::parse(rez::testing::read_file(h.config() / "rez-zevireru/agent-hooks/last-status.json"));
  return v ? std::move(*v) : json::Value();
}

TEST(HooksReliability, SixteenClientsLoseNoEvent) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string token = token_of_hooks_reliability(s.home);
  constexpr int kClients = 16, kSessions = 200, kBusy = 999;
  std::atomic<int> failed{0}, answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      Conn conn(s.port);
      for (int i = c; i < kSessions; i += kClients)
        for (const auto& e : session_events(i)) {
          auto [status, body] = conn.post(token, e, "t" + std::to_string(i));
          if (status != 200 || body != "{}") ++failed;
          ++answered;
        }
    });
  // Meanwhile one session starts 32 sub-agents at once, and health answers.
  {
    Conn first(s.port);
    ASSERT_EQ(first.post(token, event_hooks_reliability(kBusy, "UserPromptSubmit", R"("prompt":"busy")"), "busy").first, 200u);
  }
  std::vector<std::thread> starts;
  for (int a = 0; a < 32; ++a)
    starts.emplace_back([&, a] {
      Conn conn(s.port);
      auto [status, body] = conn.post(token, event_hooks_reliability(kBusy, "SubagentStart", R"("agent_id":"a)" + std::to_string(a) + "\""), "busy");
      if (status != 200) ++failed;
    });
  Conn health(s.port);
  while (answered.load() < kSessions * 100) {
    EXPECT_EQ(health.get("/api/health").first, 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& t : clients) t.join();
  for (auto& t : starts) t.join();
  EXPECT_EQ(failed.load(), 0);

  s.stop();  // the last save
  auto saved = saved_tables(s.home);
  ASSERT_TRUE(saved.is_object());
  std::set<std::string> seen;
  for (const auto& e : saved.find("entries")->as_array()) {
    const std::string sid = e.find("session_id")->as_string();
    seen.insert(sid);
    if (sid == session_id(kBusy)) {
      EXPECT_EQ(e.find("subagents")->as_array().size(), 32u);
      continue;
    }
    const int i = std::stoi(sid.substr(24));
    EXPECT_EQ(e.find("status")->as_string(), "done") << sid;
    EXPECT_EQ(e.find("title")->as_string(), "task " + std::to_string(i)) << sid;
    EXPECT_EQ(e.find("cwd")->as_string(), "/work/folder-" + std::to_string(i % 50)) << sid;
    EXPECT_EQ(e.find("tool"), nullptr) << sid;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSessions + 1));
}

TEST(HooksReliability, AKillMidStreamLeavesAReadableTable) {
  kf::Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  std::uint16_t port = 0;
  {
    kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info);
    port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port));
    const std::string token = token_of_hooks_reliability(home);
    std::atomic<bool> go{true};
    std::atomic<int> posted{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&, c] {
        Conn conn(port);
        for (int i = c; go && i < 400; i += 8)
          for (const auto& e : session_events(i)) {
            if (!go || conn.post(token, e, "t" + std::to_string(i)).first != 200) return;
            ++posted;
          }
      });
    while (posted.load() < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    go = false;
    for (auto& t : clients) t.join();
  }
  // What was saved reads back, and holds only what the sessions reported.
  auto saved = saved_tables(home);
  ASSERT_TRUE(saved.is_object()) << rez::testing::read_file(home.config() / "rez-zevireru/agent-hooks/last-status.json");
  EXPECT_EQ(saved.find("version")->as_uint(), 2u);
  ASSERT_FALSE(saved.find("entries")->as_array().empty());
  for (const auto& e : saved.find("entries")->as_array()) {
    const std::string status = e.find("status")->as_string();
    EXPECT_TRUE(status == "working" || status == "done") << status;
    const int i = std::stoi(e.find("session_id")->as_string().substr(24));
    EXPECT_EQ(e.find("title")->as_string(), "task " + std::to_string(i));
  }
  // The next start takes the table up and serves.
  kf::Child again(home, args, {{"MACHINE_TOKEN", kf::kToken}});
  // The killed run's kivd.json stays until the next run writes its own.
  std::optional<json::Value> info;
  for (int i = 0; i < 2000; ++i) {
    info = kf::wait_info(home.data());
    if (info && info->find("pid") && info->find("pid")->as_uint() == static_cast<std::uint64_t>(again.pid())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(info);
  ASSERT_EQ(info->find("pid")->as_uint(), static_cast<std::uint64_t>(again.pid()));
  ASSERT_TRUE(kf::wait_healthy(kf::port_of(*info)));
  Conn c(kf::port_of(*info));
  auto [status, body] = c.post(token_of_hooks_reliability(home), event_hooks_reliability(1, "Stop"), "t1");
  EXPECT_EQ(status, 200u);
  kf::settle();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace
}  // namespace rez::hooks
