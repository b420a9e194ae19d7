// The service program end to end: the real kivd binary started as a child
// with its own HOME and XDG folders, spoken to over real HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <regex>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "kivd.hpp"

extern char** environ;

using namespace rez;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// The command line

// Raises this process's soft descriptor limit to at least `need` (with
// room to spare) where the hard limit allows; false when it cannot.
bool raise_descriptors(rlim_t need) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < need) {
    rlimit want = own;
    want.rlim_cur = std::min<rlim_t>(own.rlim_max, need + 200);
    ::setrlimit(RLIMIT_NOFILE, &want);
    ::getrlimit(RLIMIT_NOFILE, &own);
  }
  return own.rlim_cur >= need;
}

TEST(KivdArgs, ReadStrictlyLeftToRight) {
  using K = kivd::ParsedArgs::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::string error;
  } cases[] = {
      {{}, K::Run, ""},
      {{"-V", "--nope"}, K::Version, ""},
      {{"--nope", "-V"}, K::Usage, "unknown argument '--nope'"},
      {{"--help"}, K::Help, ""},
      {{"-v"}, K::Usage, "unknown argument '-v'"},
      {{"--port=8080"}, K::Usage, "unknown argument '--port=8080'"},
      {{"--port"}, K::Usage, "--port needs a value"},
      {{"--root", "a", "--data-dir"}, K::Usage, "--data-dir needs a value"},
      {{"--port", "65536"}, K::Usage, "--port: '65536' is not a port"},
      {{"--port", "80x"}, K::Usage, "--port: '80x' is not a port"},
      {{"--port", ""}, K::Usage, "--port: '' is not a port"},
      {{"--port", "-1", "-V"}, K::Usage, "--port: '-1' is not a port"},
  };
  for (const auto& c : cases) {
    auto p = kivd::parse_args(c.args);
    EXPECT_EQ(p.kind, c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error);
  }
  auto p = kivd::parse_args({"--root", "a", "--root", "--port", "--port", "+08080", "--ensure-zavava"});
  ASSERT_EQ(p.kind, K::Run);
  EXPECT_EQ(p.options.root, "--port") << "a value option takes the next argument whatever it is";
  EXPECT_EQ(p.options.port, 8080);
  EXPECT_TRUE(p.options.ensure_zavava);
}

TEST(KivdArgs, StopDrainSetting) {
  struct Case {
    const char* setting;  // nullptr: unset
    long long ms;
  } cases[] = {{nullptr, 5000}, {"", 5000},     {"300", 300},   {"0", 0},        {"60000", 60000},
               {"60001", 5000}, {"-1", 5000},   {" 300", 5000}, {"3e2", 5000},   {"99999999999999999999", 5000}};
  for (const auto& c : cases)
    EXPECT_EQ(kivd::stop_drain(c.setting).count(), c.ms) << (c.setting ? c.setting : "(unset)");
}

TEST(KivdArgs, ProjectsFolderRule) {
  rez::testing::TempDir d;
  unsetenv("REZ_PROJECTS_DIR");
  EXPECT_EQ(kivd::projects_dir(d.path()), d / "projects");
  rez::testing::write_file(d / "projects-root", "  relative/path\n");
  EXPECT_EQ(kivd::projects_dir(d.path()), d / "projects");
  rez::testing::write_file(d / "projects-root", (d / "missing").string());
  EXPECT_EQ(kivd::projects_dir(d.path()), d / "projects");
  fs::create_directories(d / "saved");
  rez::testing::write_file(d / "projects-root", "\t" + (d / "saved").string() + "\n");
  EXPECT_EQ(kivd::projects_dir(d.path()), d / "saved");
  setenv("REZ_PROJECTS_DIR", "", 1);
  EXPECT_EQ(kivd::projects_dir(d.path()), d / "saved");
  setenv("REZ_PROJECTS_DIR", "/given", 1);
  EXPECT_EQ(kivd::projects_dir(d.path()), fs::path("/given"));
  unsetenv("REZ_PROJECTS_DIR");
}

// ---------------------------------------------------------------------------
// The real program

namespace {

struct Home {
  rez::testing::TempDir dir;
  fs::path data() const { return dir / "data"; }
  fs::path root() const { return dir / "root"; }
  fs::path config() const { return dir / "home/.config"; }
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", config().string()},
            {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
            {"XDG_STATE_HOME", (dir / "home/.local/state").string()},
            {"REZ_LOG_DIR", (dir / "logs").string()}};
  }
};

// A free port below the range the system hands out for port 0 and for
// outgoing connections, so no other test's socket takes it meanwhile.
std::uint16_t free_port() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = static_cast<std::uint16_t>(20000 + rd() % 12000);
    asio::io_context io;
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), p), ec);
    if (!ec) return p;
  }
  return 0;
}

class Child {
 public:
  // before: a program and its arguments that run kivd (such as prlimit).
  Child(const Home& home, std::vector<std::string> args, std::map<std::string, std::string> extra = {},
        std::vector<std::string> before = {})
      : out_(home.dir / ("out-" + std::to_string(++count_))), err_(home.dir / ("err-" + std::to_string(count_))) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* drop : {"REZ_DATA_DIR", "REZ_PROJECTS_DIR", "REZ_API_PORT", "REZ_REMOTE_PORT",
                             "REZ_SSH_ASKPASS_URL", "REZ_SSH_ASKPASS_NONCE", "MACHINE_TOKEN", "REZ_STOP_DRAIN_MS"})
      env.erase(drop);
    for (auto& [k, v] : home.env()) env[k] = v;
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = (rez::testing::bin_dir() / "kivd").string();
    args.insert(args.begin(), exe);
    if (!before.empty()) {
      args.insert(args.begin(), before.begin(), before.end());
      exe = before.front();
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawnp(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status, -1 for a time-out, 128+N for a signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (pid_ <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Never signals without a child of its own: kill(-1, ...) would reach
  // every process of the user.
  void signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  std::string out() const { return rez::testing::read_file(out_); }
  std::string err() const { return rez::testing::read_file(err_); }
  bool err_has(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (err().find(s) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  static inline int count_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// One request with the given header fields: the status and body; a body
// goes as JSON.
std::optional<std::pair<unsigned, std::string>> request(std::uint16_t port, bhttp::verb method,
                                                        const std::string& target, const std::string& host,
                                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                                        const std::string& body = "") {
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    bhttp::request<bhttp::string_body> req(method, target, 11);
    req.set(bhttp::field::host, host);
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return std::pair{res.result_int(), res.body()};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::pair<unsigned, std::string>> get(std::uint16_t port, const std::string& target,
                                                    const std::string& host = "127.0.0.1",
                                                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return request(port, bhttp::verb::get, target, host, headers);
}

// Waits for kivd.json and gives its record.
std::optional<json::Value> wait_info(const fs::path& data) {
  for (int i = 0; i < 1000; ++i) {
    auto text = rez::testing::read_file(data / "kivd.json");
    if (!text.empty()) {
      if (auto v = json::parse(text)) return std::move(*v);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Waits until the health answer lists session-keeper and every row is well
// (with need_ok off: whatever the verdict).
std::optional<json::Value> wait_healthy(std::uint16_t port, bool need_ok = true) {
  std::optional<json::Value> last;
  for (int i = 0; i < 1000; ++i) {
    if (auto r = get(port, "/api/health"); r && r->first == 200) {
      if (auto v = json::parse(r->second)) {
        last = std::move(*v);
        bool ok = !need_ok || *last->find("loopsOk") == json::Value(true);
        bool keeper = false, jobs_done = true;
        for (const auto& row : last->find("loops")->as_array()) {
          if (*row.find("name") == json::Value("session-keeper")) keeper = true;
          if (*row.find("kind") == json::Value("once") && *row.find("state") == json::Value("running")) jobs_done = false;
        }
        if (ok && keeper && jobs_done) return last;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return last;
}

// The console wait is set up right after the background loops start, a
// moment after the first healthy answer; a signal before it ends the
// process by default.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

std::uint16_t port_of(const json::Value& info) { return static_cast<std::uint16_t>(info.find("port")->as_uint()); }

constexpr const char* kToken = "5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ff";

// A request the service is still reading: its head announces a large body,
// the service has said "100 Continue" (so it has admitted the request and
// is reading the body), and only part of the body has been sent. The
// socket stays open for the life of this value.
struct HeldRequest {
  asio::io_context io;
  tcp::socket sock{io};
  std::string error;  // empty once the request is held

  explicit HeldRequest(std::uint16_t port) {
    try {
      sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      std::string head = std::string("POST /api/diag/malloc-trim HTTP/1.1\r\nHost: 127.0.0.1\r\nx-rez-token: ") +
                         kToken +
                         "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n"
                         "Expect: 100-continue\r\n\r\n";
      asio::write(sock, asio::buffer(head));
      std::string seen;
      char c;
      while (!seen.ends_with("\r\n\r\n") && seen.size() < 4096) {
        asio::read(sock, asio::buffer(&c, 1));
        seen.push_back(c);
      }
      if (!seen.starts_with("HTTP/1.1 100 ")) {
        error = "the service did not ask for the body: " + seen;
        return;
      }
      std::string part = "{\"pad\":\"" + std::string(1000, 'x');
      asio::write(sock, asio::buffer(part));
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
};

}  // namespace

TEST(KivdProgram, VersionHelpAndUsageErrors) {
  Home home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_prefix;
  } cases[] = {
      {{"-V"}, 0, "kivd 0.5.4\n", ""},
      {{"-V", "--nope"}, 0, "kivd 0.5.4\n", ""},
      {{"--help"}, 0, std::string(kivd::kUsage) + "\n", ""},
      {{"--nope", "-V"}, 2, "", "[kivd] unknown argument '--nope'\nusage: kivd"},
      {{"--port"}, 2, "", "[kivd] --port needs a value\n" + std::string(kivd::kUsage) + "\n"},
      {{"--port", "65536"}, 2, "", "[kivd] --port: '65536' is not a port\nusage:"},
      {{"--port=8080"}, 2, "", "[kivd] unknown argument '--port=8080'\n"},
  };
  for (const auto& c : cases) {
    Child k(home, c.args);
    EXPECT_EQ(k.wait(), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(k.out(), c.out);
    EXPECT_TRUE(k.err().starts_with(c.err_prefix)) << k.err();
  }
  // The usage text is exactly eight lines.
  std::string u = kivd::kUsage;
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 7);
  EXPECT_FALSE(fs::exists(home.dir / "home/.local/share/app.mossgate.rez/kivd.lock")) << "no lock taken";
}

TEST(KivdProgram, ServesHealthHoldsTheDataFolderAndStopsOnCtrlC) {
  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  std::vector<std::string> keys;
  for (const auto& m : info->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "root", "version", "startedAt", "zavava"}));
  EXPECT_EQ(*info->find("pid"), json::Value(static_cast<unsigned>(k.pid())));
  EXPECT_EQ(*info->find("root"), json::Value(home.root().string()));
  EXPECT_EQ(*info->find("version"), json::Value("0.5.4"));
  std::uint16_t port = port_of(*info);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(fs::is_directory(home.root()));

  auto health = wait_healthy(port);
  ASSERT_TRUE(health) << k.err();
  keys.clear();
  for (const auto& m : health->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "service", "version", "features", "projectsDir", "mode", "pid",
                                            "threads", "pool", "loops", "loopsOk"}));
  EXPECT_EQ(*health->find("mode"), json::Value("headless"));
  EXPECT_EQ(*health->find("projectsDir"), json::Value(home.root().string()));
  EXPECT_EQ(*health->find("loopsOk"), json::Value(true));
  std::vector<std::string> names;
  for (const auto& row : health->find("loops")->as_array()) {
    names.push_back(row.find("name")->as_string());
    std::vector<std::string> rk;
    for (const auto& m : row.as_object()) rk.push_back(m.first);
    if (names.back() == "remote-listener")
      EXPECT_EQ(rk, (std::vector<std::string>{"name", "kind", "state", "detail"}));
    else
      EXPECT_EQ(rk, (std::vector<std::string>{"name", "kind", "state", "since", "restarts"})) << names.back();
  }
  std::vector<std::string> want = {
      "zavava",          "service-supervisor", "tools-bundle",    "remote-boot",     "executor-host",
      "orch-exec",       "card-expiry",        "ssh-live",        "handoff-watch",   "kg-doc-rev-poller",
      "startup-sweeps",  "questions-sweep",    "memory-sync",     "secrets-sync",    "vault-init",
      "change-events",   "plan-drift",         "n8n-register",    "checkpoint-pusher", "pipeline-watcher",
      "seat-watch",      "seat-supervisor",    "terminal-events", "agent-state",     "automations",
      "task-loops",      "recorder",           "data-sync",       "data-sync-loop",  "session-keeper",
      "remote-listener"};
  EXPECT_EQ(names, want);
  auto rows = health->find("loops")->as_array();
  EXPECT_EQ(*rows.back().find("state"), json::Value("idle"));

  // Other paths need a credential (the gate comes before the 404); foreign
  // hosts are refused.
  auto missing = get(port, "/api/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->first, 401u);
  EXPECT_EQ(missing->second, "{\"error\":\"authentication required\"}");
  EXPECT_EQ(get(port, "/api/health", "attacker.example")->first, 403u);

  // A second service on the same data folder names the first.
  Child second(home, {"--data-dir", home.data().string(), "--port", "0"});
  EXPECT_EQ(second.wait(), 3);
  EXPECT_EQ(second.err(), "[kivd] kivd is already running (pid " + std::to_string(k.pid()) + ", port " +
                              std::to_string(port) + ", projects at " + home.root().string() + ")\n");

  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
  std::string err = k.err();
  auto at = [&](const std::string& s) { return err.find(s); };
  EXPECT_NE(at("[kivd] REZ control plane on 127.0.0.1:" + std::to_string(port) + ", projects at "), std::string::npos);
  EXPECT_NE(at("[rez] control plane listening on http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
  ASSERT_NE(at("[kivd] Ctrl-C\n"), std::string::npos) << err;
  EXPECT_LT(at("[kivd] Ctrl-C\n"), at("[kivd] stopping\n"));
  EXPECT_LT(at("[kivd] stopping\n"),
            at("[kivd] journal written: 0 pane(s) in 0 file(s), 0 history file(s) (0 bytes), 0 ms\n"));
  EXPECT_FALSE(fs::exists(home.data() / "kivd.json"));

  // The data folder is free again; SIGTERM is the shutdown event.
  Child again(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"});
  auto info2 = wait_info(home.data());
  ASSERT_TRUE(info2) << again.err();
  ASSERT_TRUE(wait_healthy(port_of(*info2)));
  settle();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_TRUE(again.err_has("[kivd] shutdown\n[kivd] stopping\n"));
}

TEST(KivdProgram, ATakenPortNamesItsHolder) {
  Home a, b;
  Child first(a, {"--data-dir", a.data().string(), "--port", "0"});
  auto info = wait_info(a.data());
  ASSERT_TRUE(info);
  std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));
  Child second(b, {"--data-dir", b.data().string(), "--port", std::to_string(port)});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_TRUE(second.err().starts_with("[kivd] bind 127.0.0.1:" + std::to_string(port) + ": ")) << second.err();
  EXPECT_NE(second.err().find("[kivd] a REZ control plane (headless mode, pid " + std::to_string(first.pid()) +
                              ") already answers on port " + std::to_string(port) +
                              "; close it, or pick another port with --port\n"),
            std::string::npos)
      << second.err();
  EXPECT_FALSE(fs::exists(b.data() / "kivd.json"));
  EXPECT_TRUE(fs::exists(a.data() / "kivd.json")) << "the other service is untouched";

  // A listener that is not a control plane.
  asio::io_context io;
  tcp::acceptor other(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t op = other.local_endpoint().port();
  std::thread answer([&] {
    tcp::socket s(io);
    boost::system::error_code ec;
    other.accept(s, ec);
    std::string bye = "HTTP/1.1 500 No\r\nContent-Length: 0\r\n\r\n";
    if (!ec) asio::write(s, asio::buffer(bye), ec);
  });
  Child third(b, {"--data-dir", b.data().string(), "--port", std::to_string(op)});
  EXPECT_EQ(third.wait(), 1);
  answer.join();
  EXPECT_NE(third.err().find("[kivd] something else holds port " + std::to_string(op) + "; pick another with --port\n"),
            std::string::npos)
      << third.err();
}

TEST(KivdProgram, RemoteListenerStartsFromAnOwnerOnlySettingsFile) {
  Home home;
  std::uint16_t rport = free_port();
  fs::path file = home.config() / "rez-zevireru/remote.json";
  std::string text = R"({"hostId":"abcdefgh","hostName":"test","ownerSub":null,"serve":{"enabled":true,"port":)" +
                     std::to_string(rport) + R"(,"bind":"127.0.0.1","advertise":null},"grants":[],"hosts":[]})";
  rez::testing::write_file(file, text);
  ::chmod(file.c_str(), 0600);
  {
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    std::string addr = "127.0.0.1:" + std::to_string(rport);
    ASSERT_TRUE(k.err_has("[remote] serving on http://" + addr + "\n")) << k.err();
    auto health = wait_healthy(port_of(*info));
    ASSERT_TRUE(health);
    const auto& last = health->find("loops")->as_array().back();
    EXPECT_EQ(*last.find("state"), json::Value("running"));
    EXPECT_EQ(*last.find("detail"), json::Value(addr));
    auto remote = get(rport, "/api/health", "workbench.example");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->first, 200u) << "the remote listener serves the same control plane";
    settle();
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0);
    EXPECT_NE(k.err().find("[remote] stopped serving on http://" + addr + "\n"), std::string::npos) << k.err();
    EXPECT_FALSE(get(rport, "/api/health")) << "the remote listener stops with the service";
  }
  EXPECT_EQ(rez::testing::read_file(file), text) << "a good file is not rewritten";

  // A damaged file, or a symbolic link (to a good file): not used, not
  // rewritten, and said on the console. A loose file of the user's own is
  // tightened to 0600 and used.
  rez::testing::write_file(home.dir / "elsewhere.json", text);
  ::chmod((home.dir / "elsewhere.json").c_str(), 0600);
  struct Case {
    std::string content;  // empty: a link to elsewhere.json
    unsigned mode;
    bool serves;
    std::string line;
  } cases[] = {
      {"{\"hostId\": broken", 0600, false, "[remote] remote.json cannot be read ("},
      {"", 0600, false, "[remote] " + file.string() + " is a symbolic link, so it is not used; "},
      {text, 0644, true, "[remote] " + file.string() + " was readable by others; its mode is now 0600\n"},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.content.empty()) {
      fs::create_symlink(home.dir / "elsewhere.json", file);
    } else {
      rez::testing::write_file(file, c.content);
      ::chmod(file.c_str(), c.mode);
    }
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info);
    EXPECT_TRUE(k.err_has(c.line)) << k.err();
    if (c.serves) EXPECT_TRUE(k.err_has("[remote] serving on http://")) << k.err();
    auto health = wait_healthy(port_of(*info));
    ASSERT_TRUE(health);
    EXPECT_EQ(*health->find("loops")->as_array().back().find("state"), json::Value(c.serves ? "running" : "idle"))
        << c.line;
    EXPECT_EQ(get(rport, "/api/health").has_value(), c.serves);
    settle();
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0);
    if (c.content.empty()) {
      EXPECT_TRUE(fs::is_symlink(file));
    } else {
      EXPECT_EQ(rez::testing::read_file(file), c.content);
      struct stat st{};
      ::stat(file.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST(KivdProgram, EachConsoleEventNamesItselfAndStopsInOrder) {
  struct Case {
    int sig;
    std::string line;
  } cases[] = {{SIGQUIT, "[kivd] Ctrl-Break\n"}, {SIGHUP, "[kivd] the console closed\n"}};
  for (const auto& c : cases) {
    Home home;
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"}, {{"REZ_JOURNAL", " OFF "}, {"REZ_RESTORE", "no"}});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info);
    ASSERT_TRUE(wait_healthy(port_of(*info)));
    settle();
    k.signal(c.sig);
    EXPECT_EQ(k.wait(), 0) << c.line;
    EXPECT_NE(k.err().find(c.line + "[kivd] stopping\n[kivd] journal written: 0 pane(s)"), std::string::npos)
        << k.err();
    EXPECT_FALSE(fs::exists(home.data() / "kivd.json"));
    EXPECT_EQ(k.err().find("[kivd] restored "), std::string::npos) << "restore is switched off";
    // The journal switched off is noted in the log.
    std::string logs;
    for (const auto& f : fs::directory_iterator(home.dir / "logs")) logs += rez::testing::read_file(f.path());
    EXPECT_NE(logs.find(R"("scope":"journal","message":"REZ_JOURNAL is off: no journal is kept")"), std::string::npos)
        << logs;
  }
}

TEST(KivdProgram, AskpassModeIgnoresTheCommandLine) {
  Home home;
  // A stand-in control plane that answers the helper's question.
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t port = acc.local_endpoint().port();
  std::string seen;
  std::thread server([&] {
    tcp::socket s(io);
    boost::system::error_code ec;
    acc.accept(s, ec);
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    if (!ec) bhttp::read(s, buf, req, ec);
    if (ec) {
      seen = "no request: " + ec.message();
      return;
    }
    seen = std::string(req.target()) + " " + req.body();
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
    res.body() = "hunter2";
    res.prepare_payload();
    bhttp::write(s, res, ec);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/ssh/askpass";
  Child ok(home, {"Password for x:", "-V"}, {{"REZ_SSH_ASKPASS_URL", url}, {"REZ_SSH_ASKPASS_NONCE", "n1"}});
  EXPECT_EQ(ok.wait(), 0) << ok.err();
  server.join();
  EXPECT_EQ(ok.out(), "hunter2\n");
  EXPECT_EQ(seen, R"(/api/ssh/askpass {"nonce":"n1","prompt":"Password for x:"})");

  for (std::string bad : {"http://example.com:1/api/ssh/askpass", "http://127.0.0.1:/api/ssh/askpass",
                          "http://127.0.0.1:80/api/ssh/askpass/x"}) {
    Child k(home, {"-V"}, {{"REZ_SSH_ASKPASS_URL", bad}, {"REZ_SSH_ASKPASS_NONCE", ""}});
    EXPECT_EQ(k.wait(), 1) << bad;
    EXPECT_EQ(k.err(), "REZ askpass: the address is not REZ's own\n");
    EXPECT_EQ(k.out(), "");
  }
}

TEST(KivdProgram, ProjectsFolderFailureAndTheGraphDaemonInstall) {
  Home home;
  rez::testing::write_file(home.dir / "a-file", "x");
  Child bad(home, {"--data-dir", home.data().string(), "--root", (home.dir / "a-file/projects").string()});
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_TRUE(bad.err().starts_with("[kivd] cannot create the projects folder " +
                                    (home.dir / "a-file/projects").string() + ": "))
      << bad.err();
  EXPECT_FALSE(fs::exists(home.data() / "kivd.json"));

  // The one-shot install takes no lock and makes no projects folder, even
  // while a service holds the data folder.
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
  ASSERT_TRUE(wait_info(home.data()));
  Child z(home, {"--data-dir", home.data().string(), "--root", (home.dir / "elsewhere").string(), "--ensure-zavava"});
  EXPECT_EQ(z.wait(), 0);
  EXPECT_TRUE(z.out().starts_with("doz-irodaz: not started: ")) << z.out();
  EXPECT_FALSE(fs::exists(home.dir / "elsewhere"));
}

TEST(KivdProgram, AFatalSignalLeavesACrashFileInTheLogFolder) {
  Home home;
  // 25 crash files from earlier runs and one whose name has no number.
  fs::create_directories(home.dir / "logs");
  for (int i = 0; i < 25; ++i)
    rez::testing::write_file(home.dir / "logs" / ("crash-" + std::to_string(1'700'000'000'000LL + i) + ".txt"), "old");
  rez::testing::write_file(home.dir / "logs" / "crash-notes.txt", "notes");
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info);
  k.signal(SIGSEGV);
  const int ended = k.wait();
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_NE(ended, 0) << "the sanitizer's own handler, handed over to, ends the process";
#else
  EXPECT_EQ(ended, 128 + SIGSEGV);
#endif
  std::vector<std::string> crashes;
  std::string newest;
  for (const auto& f : fs::directory_iterator(home.dir / "logs")) {
    const std::string name = f.path().filename().string();
    if (!name.starts_with("crash-")) continue;
    crashes.push_back(name);
    if (name > newest) newest = name;
  }
  EXPECT_EQ(crashes.size(), 20u);
  EXPECT_FALSE(fs::exists(home.dir / "logs" / "crash-notes.txt"));
  EXPECT_FALSE(fs::exists(home.dir / "logs" / "crash-1700000000005.txt")) << "the six oldest went";
  EXPECT_TRUE(fs::exists(home.dir / "logs" / "crash-1700000000006.txt"));
  ASSERT_NE(newest, "crash-1700000000024.txt") << "a new crash file";
  const std::string text = rez::testing::read_file(home.dir / "logs" / newest);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(^Rez Zevireru [0-9.]+ \(linux\) crashed$)"))) << first;
  EXPECT_NE(text.find("\n\nfatal signal SIGSEGV (11)\nat thread \""), std::string::npos) << text;
  EXPECT_NE(text.find(", sent by process " + std::to_string(::getpid()) + "\n\n"), std::string::npos) << text;
  EXPECT_TRUE(k.err_has("Details were saved to:\n" + (home.dir / "logs" / newest).string())) << k.err();
}

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The status of one request with the machine-token header (none when empty).
unsigned status_with_token(std::uint16_t port, const std::string& target, const std::string& token) {
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (!token.empty()) req.set("x-rez-token", token);
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return res.result_int();
  } catch (...) {
    return 0;
  }
}

const json::Value* loop_row(const json::Value& health, std::string_view name) {
  for (const auto& row : health.find("loops")->as_array())
    if (*row.find("name") == json::Value(std::string(name))) return &row;
  return nullptr;
}

// Sets the process's umask for one scope; children started meanwhile
// inherit it.
struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

// The address sanitizer keeps freed memory in quarantine and pads every
// block: in that build resident sizes say nothing of the service's bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizesMeanSomething = false;
#else
constexpr bool kResidentSizesMeanSomething = true;
#endif

std::size_t rss_kb(pid_t pid) {
  std::istringstream in(rez::testing::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

}  // namespace

TEST(KivdProgram, UnderUmaskZeroAFreshStartMakesOwnerOnlyFoldersAndTightensTheSecretsFile) {
  Home home;
  const fs::path secrets = home.config() / "rez-zevireru/secrets.json";
  rez::testing::write_file(secrets, std::string(R"({"MACHINE_TOKEN":")") + kToken + "\"}\n");
  ::chmod(secrets.c_str(), 0644);
  std::uint16_t port = 0;
  {
    Umask open_to_all(0);
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port)) << k.err();
    for (const fs::path& folder : {home.data(), home.data() / "projects", home.dir / "logs"})
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(secrets), 0600u);
    EXPECT_EQ(mode_of(home.data() / "kivd.lock"), 0600u);
    EXPECT_TRUE(k.err_has("[machine-token] " + secrets.string() + " was readable by others; its mode is now 0600\n"))
        << k.err();
    // The file's token is the owner's credential.
    EXPECT_EQ(status_with_token(port, "/api/nothing", kToken), 404u);
    EXPECT_EQ(status_with_token(port, "/api/nothing", ""), 401u);
    // A crash file is as private as the other logs.
    k.signal(SIGSEGV);
    EXPECT_EQ(k.wait(), 128 + SIGSEGV);
  }
  std::size_t crashes = 0;
  for (const auto& f : fs::directory_iterator(home.dir / "logs")) {
    EXPECT_EQ(mode_of(f.path()), 0600u) << f.path();
    crashes += f.path().filename().string().starts_with("crash-");
  }
  EXPECT_EQ(crashes, 1u);
}

TEST(KivdProgram, ASecretsFileThatCannotBeUsedIsShownInHealthAndLeftAsItIs) {
  struct Case {
    std::string name;
    std::string content;  // "->": a symbolic link to a good file
    std::string said;     // on the console, after "[machine-token] " and the file's name
  } cases[] = {
      {"damaged", "{\"MACHINE_TOKEN\": \"5a1e", " is not JSON ("},
      {"link", "->", " is a symbolic link, so it is not used; keep it as a plain file of your own"},
  };
  for (const auto& c : cases) {
    Home home;
    const fs::path secrets = home.config() / "rez-zevireru/secrets.json";
    const fs::path good = home.dir / "good.json";
    rez::testing::write_file(good, std::string(R"({"MACHINE_TOKEN":")") + kToken + "\"}");
    ::chmod(good.c_str(), 0600);
    if (c.content == "->") {
      fs::create_directories(secrets.parent_path());
      fs::create_symlink(good, secrets);
    } else {
      rez::testing::write_file(secrets, c.content);
      ::chmod(secrets.c_str(), 0600);
    }
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    auto health = wait_healthy(port_of(*info), /*need_ok=*/false);
    ASSERT_TRUE(health) << k.err();
    EXPECT_TRUE(k.err_has("[machine-token] could not persist the token: " + secrets.string() + c.said)) << k.err();
    if (c.content != "->")
      EXPECT_NE(k.err().find("it is left as it is: mend it or move it away, then start kivd again"), std::string::npos)
          << "the console says what to do: " << k.err();
    EXPECT_EQ(*health->find("ok"), json::Value(true)) << "the service goes on";
    EXPECT_EQ(*health->find("loopsOk"), json::Value(false)) << c.name;
    const json::Value* row = loop_row(*health, "machine-token");
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(*row->find("kind"), json::Value("once"));
    EXPECT_EQ(*row->find("state"), json::Value("failed"));
    const std::string detail = row->find("detail")->as_string();
    EXPECT_NE(detail.find(secrets.string() + c.said), std::string::npos) << detail;
    EXPECT_NE(detail.find("every machine-token credential is refused"), std::string::npos) << detail;
    EXPECT_EQ(status_with_token(port_of(*info), "/api/nothing", kToken), 401u) << "nothing from the file is used";
    settle();
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0) << k.err();
    if (c.content == "->") {
      EXPECT_TRUE(fs::is_symlink(secrets));
      EXPECT_EQ(rez::testing::read_file(good), std::string(R"({"MACHINE_TOKEN":")") + kToken + "\"}");
    } else {
      EXPECT_EQ(rez::testing::read_file(secrets), c.content) << "never overwritten";
    }
  }
}

TEST(KivdProgram, AStoredTokenWithWhiteSpaceIsUsedAsStoredAndNamedAtStart) {
  Home home;
  const fs::path secrets = home.config() / "rez-zevireru/secrets.json";
  const std::string text = std::string(R"({"MACHINE_TOKEN":" )") + kToken + " \"}";
  rez::testing::write_file(secrets, text);
  ::chmod(secrets.c_str(), 0600);
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  auto health = wait_healthy(port_of(*info));
  ASSERT_TRUE(health) << k.err();
  EXPECT_TRUE(k.err_has("[machine-token] the MACHINE_TOKEN in " + secrets.string() +
                        " has white space around it; it is used as stored"))
      << k.err();
  EXPECT_FALSE(loop_row(*health, "machine-token")) << "a token is there";
  // A header value loses its surrounding white space on the way, so the
  // token without it does not match the stored one.
  EXPECT_EQ(status_with_token(port_of(*info), "/api/nothing", kToken), 401u);
  EXPECT_EQ(rez::testing::read_file(secrets), text) << "the value is kept as stored";
}

TEST(KivdProgram, ABurstOfLongPathFailuresKeepsMemoryAndTheDayFileBounded) {
  Home home;
  // Today's file starts 100 KB short of its cap (a sparse file).
  char day[16];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  const fs::path today = home.dir / "logs" / (std::string("app-") + day + ".jsonl");
  rez::testing::write_file(today, "");
  ::chmod(today.c_str(), 0600);
  const std::uintmax_t cap = 20u << 20;
  fs::resize_file(today, cap - 100'000);

  Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();
  const std::size_t before = rss_kb(k.pid());
  ASSERT_GT(before, 0u);

  // Unauthenticated POSTs to the public hook, each with a 60 KB id (a byte
  // that is not UTF-8 in some), each answered 501 and logged.
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        boost::beast::flat_buffer buf;
        for (int i = 0; i < 700; ++i) {
          std::string id = std::to_string(t) + "-" + std::to_string(i) + (i % 2 ? "\xff" : "") + std::string(60'000, 'x');
          bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/api/automations/" + id + "/hook", 11);
          req.set(bhttp::field::host, "127.0.0.1");
          req.set(bhttp::field::content_type, "application/json");
          req.body() = "{}";
          req.prepare_payload();
          bhttp::write(s, req);
          bhttp::response<bhttp::string_body> res;
          bhttp::read(s, buf, res);
          if (res.result_int() >= 500) ++answered;
          else ++failed;
        }
      } catch (...) {
        ++failed;
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 2800);
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(wait_healthy(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the writer catches up

  const std::size_t after = rss_kb(k.pid());
  // The rows whole would take 2,000 x 120 KB in the ring alone.
  if (kResidentSizesMeanSomething) {
    EXPECT_LT(after, before + 64 * 1024) << before << " kB before, " << after << " kB after";
  }
  const auto size = fs::file_size(today);
  EXPECT_GE(size, cap) << "the day filled up";
  EXPECT_LT(size, cap + 8'192) << "and stopped there";

  // Every line written is valid JSON; the byte that is not UTF-8 is U+FFFD.
  std::ifstream in(today, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(cap - 100'000));
  std::string line;
  int lines = 0, replaced = 0;
  while (std::getline(in, line)) {
    ++lines;
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line.substr(0, 200);
    EXPECT_LT(line.size(), 4096u);
    if (v->find("scope")->as_string().find("\xEF\xBF\xBD") != std::string::npos) ++replaced;
  }
  EXPECT_GT(lines, 10);
  EXPECT_GT(replaced, 0);
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
}

// A running service with one request held open mid-body (the drain must
// wait for it); fails the calling test when either cannot be had.
struct ServiceHoldingARequest {
  Home home;
  Child k;
  std::unique_ptr<HeldRequest> held;
  bool ready = false;
  // drain_ms: the stop's wait for open requests (REZ_STOP_DRAIN_MS); empty: its 5 s.
  explicit ServiceHoldingARequest(std::string drain_ms = "")
      : k(home, {"--data-dir", home.data().string(), "--port", "0"},
          drain_ms.empty() ? std::map<std::string, std::string>{{"MACHINE_TOKEN", kToken}}
                           : std::map<std::string, std::string>{{"MACHINE_TOKEN", kToken},
                                                                {"REZ_STOP_DRAIN_MS", drain_ms}}) {
    auto info = wait_info(home.data());
    if (!info || !wait_healthy(port_of(*info))) return;
    held = std::make_unique<HeldRequest>(port_of(*info));
    if (!held->error.empty()) return;
    settle();
    ready = true;
  }
};

TEST(KivdProgram, AStopLeavesARequestStillOpenAfterFiveSeconds) {
  // The tests' setting shortens the drain; the default is checked in StopDrainSetting.
  ServiceHoldingARequest svc("300");
  ASSERT_TRUE(svc.ready) << svc.k.err();
  Home& home = svc.home;
  Child& k = svc.k;

  auto sent = std::chrono::steady_clock::now();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(std::chrono::seconds(30)), 0) << k.err();
  auto took = std::chrono::steady_clock::now() - sent;
  // The drain has a limit of its own: the stop waits that long and then goes
  // on, not sooner and not much later.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(900));
  EXPECT_NE(k.err().find("[kivd] Ctrl-C\n[kivd] stopping\n[kivd] requests still open after 5s; leaving them\n"
                         "[kivd] journal written: "),
            std::string::npos)
      << k.err();
  EXPECT_EQ(k.err().find("[kivd] control plane ended with an error"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.data() / "kivd.json"));
}

TEST(KivdProgram, ASecondConsoleEventDuringTheStopEndsTheProcessAtOnce) {
  for (int second : {SIGINT, SIGTERM}) {
    ServiceHoldingARequest svc;
    ASSERT_TRUE(svc.ready) << svc.k.err();
    Home& home = svc.home;
    Child& k = svc.k;

    k.signal(SIGINT);
    ASSERT_TRUE(k.err_has("[kivd] stopping\n")) << k.err();
    // The drain now waits for the held request; nothing listens any more.
    k.signal(second);
    EXPECT_EQ(k.wait(std::chrono::seconds(3)), 128 + second) << k.err();
    std::string err = k.err();
    EXPECT_EQ(err.find("[kivd] requests still open"), std::string::npos) << err;
    EXPECT_EQ(err.find("[kivd] journal written"), std::string::npos) << "the closing never ran";
    EXPECT_EQ(err.find("[kivd] shutdown"), std::string::npos) << "the second event is not reported";
    EXPECT_TRUE(fs::exists(home.data() / "kivd.json")) << "the lock was never released";

    // The lock died with the process: the next start takes the folder.
    Child again(home, {"--data-dir", home.data().string(), "--port", "0"});
    const json::Value mine(static_cast<unsigned>(again.pid()));
    std::optional<json::Value> info2;
    for (int i = 0; i < 1000 && !(info2 && *info2->find("pid") == mine); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      info2 = wait_info(home.data());
    }
    ASSERT_TRUE(info2 && *info2->find("pid") == mine) << again.err();
    ASSERT_TRUE(wait_healthy(port_of(*info2)));
    settle();
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(), 0) << again.err();
  }
}

namespace {

// A blocking loopback connection whose reads and writes give up after the
// limit; -1 when it cannot connect.
int connect_to(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends the bytes and gives everything the service answers until it closes
// the connection (or the limit passes).
std::string converse(std::uint16_t port, std::string_view bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "(no connection)";
  send_all(fd, bytes);
  std::string heard;
  char b[4096];
  for (;;) {
    auto n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    heard.append(b, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return heard;
}

std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

bool crash_file_in(const fs::path& logs) {
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(logs, ec))
    if (f.path().filename().string().starts_with("crash-")) return true;
  return false;
}

}  // namespace

// Requests no service can read safely, without a credential, on the public
// hook: each gets its one answer and a close, and the service goes on.
TEST(KivdProgram, HostileRequestsEndTheirOwnConnectionOnly) {
  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));
  const std::string hook = "POST /api/automations/a1/hook HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunked = hook + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
  const std::string inner = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  } cases[] = {
      {"a trailer value of 65,534 bytes", chunked + "X-T: " + std::string(65534, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a trailer name of 70 KB", chunked + std::string(70000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a body framed by gzip that is itself a request",
       hook + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"the same with no length", hook + "Transfer-Encoding: gzip\r\n\r\n" + inner, "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    std::string heard = converse(port, c.bytes);
    EXPECT_TRUE(heard.starts_with(c.status_line)) << c.name << ": " << heard.substr(0, 200);
    EXPECT_EQ(count_of(heard, "HTTP/1.1 "), 1u) << c.name << ": one answer only";
    auto after = get(port, "/api/health");
    ASSERT_TRUE(after) << c.name << ": " << k.err();
    EXPECT_EQ(after->first, 200u);
  }
  EXPECT_EQ(k.wait(std::chrono::milliseconds(1)), -1) << "still running";
  EXPECT_FALSE(crash_file_in(home.dir / "logs"));
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

// A service held to 1,024 descriptors, and 1,100 clients that send a head
// one byte a second: a new client is still answered within a second, and
// the slow ones are closed (by the head deadline, set short here; the
// oldest idle ones sooner, to make room).
TEST(KivdProgram, SlowHeadsDoNotCrowdOutANewClient) {
  constexpr int kSlow = 1100;
  if (!raise_descriptors(kSlow + 200)) GTEST_SKIP() << "this test needs " << kSlow + 200 << " descriptors";

  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"}, {{"REZ_HTTP_HEAD_TIMEOUT_MS", "3000"}},
          {"prlimit", "--nofile=1024:1024", "--"});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));

  const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 's') + "\r\n\r\n";
  struct Slow {
    int fd = -1;
    std::size_t sent = 0;
    bool closed = false;
    std::string heard;
  };
  std::vector<Slow> slow(kSlow);
  for (auto& c : slow) {
    c.fd = connect_to(port);
    ASSERT_GE(c.fd, 0);
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
  }
  auto tick = [&] {
    for (auto& c : slow) {
      if (c.closed) continue;
      if (c.sent < head.size() && ::send(c.fd, head.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
      char b[512];
      for (;;) {
        auto n = ::recv(c.fd, b, sizeof b, 0);
        if (n > 0) {
          c.heard.append(b, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.closed = true;
        break;
      }
    }
  };
  auto open_count = [&] {
    return std::count_if(slow.begin(), slow.end(), [](const Slow& c) { return !c.closed; });
  };

  const auto start = std::chrono::steady_clock::now();
  tick();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  tick();

  // The new client, with one second to be answered.
  {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = connect_to(port, std::chrono::seconds(1));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string answer;
    char b[4096];
    while (answer.find("\r\n") == std::string::npos) {
      auto n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      answer.append(b, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }

  // One byte a second until every slow client has been closed; the head
  // deadline is 3 s, so 8 s is ample.
  while (open_count() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    tick();
  }
  EXPECT_EQ(open_count(), 0) << "slow clients still open";
  auto timed_out = std::count_if(slow.begin(), slow.end(),
                                 [](const Slow& c) { return c.heard.starts_with("HTTP/1.1 408 "); });
  EXPECT_GT(timed_out, 0) << "the ones kept were closed by the head deadline";
  auto completed = std::count_if(slow.begin(), slow.end(), [&](const Slow& c) { return c.sent >= head.size(); });
  EXPECT_EQ(completed, 0) << "no slow head was ever complete";
  for (const auto& c : slow) ::close(c.fd);
  auto after = get(port, "/api/health");
  ASSERT_TRUE(after) << k.err();
  EXPECT_EQ(after->first, 200u);
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

// The system bar against the real machine: the first reading has no
// processor figure yet (the machine sample has been taken once); one taken
// two seconds later has it.
TEST(KivdProgram, SystemBarReadsTheMachine) {
  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info);
  const auto port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));
  const std::vector<std::pair<std::string, std::string>> window = {{"x-rez-token", kToken}, {"x-rez-client", "ui"}};
  auto readings = [&] {
    auto r = get(port, "/api/system/readings", "127.0.0.1", window);
    EXPECT_TRUE(r);
    if (!r) return json::Value();
    EXPECT_EQ(r->first, 200u) << r->second;
    auto v = json::parse(r->second);
    EXPECT_TRUE(v) << r->second;
    return v ? *v : json::Value();
  };

  auto first = readings();
  ASSERT_TRUE(first.is_object());
  std::vector<std::string> keys;
  for (const auto& m : first.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"memory", "swap", "cpu", "cores", "load", "disks", "topByMemory",
                                            "topByCpu", "at"}));
  EXPECT_TRUE(first.find("cpu")->is_null());
  EXPECT_TRUE(first.find("topByCpu")->as_array().empty());
  ASSERT_FALSE(first.find("disks")->as_array().empty());
  const auto& system = first.find("disks")->as_array()[0];
  EXPECT_EQ(*system.find("label"), json::Value("System"));
  EXPECT_EQ(*system.find("path"), json::Value("/"));
  EXPECT_EQ(first.find("load")->as_array().size(), 3u);
  EXPECT_TRUE(first.find("memory")->find("totalMb")->is_integer());

  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto later = readings();
  ASSERT_TRUE(later.is_object());
  EXPECT_TRUE(later.find("cpu")->is_number());
  EXPECT_FALSE(later.find("topByCpu")->as_array().empty());

  auto nope = get(port, "/api/system/terminals/nope/usage", "127.0.0.1", window);
  ASSERT_TRUE(nope);
  EXPECT_EQ(nope->first, 200u);
  EXPECT_EQ(nope->second, R"({"id":"nope","pid":null,"tree":null,"context":null,"exited":false,"notRunning":true})");

  auto usage = get(port, "/api/system/agent-usage", "127.0.0.1", window);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->first, 200u);
  EXPECT_EQ(usage->second, R"({"accounts":[]})") << "a fresh home has no agent files";

  auto anonymous = get(port, "/api/system/readings");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->first, 401u);
}

// A burst of 2,000 connections, each holding 8 KB of a head it never
// finishes: once the head deadline has closed them, the memory they held
// is given back (their buffers are not kept, and the allocator returns
// its free pages).
TEST(KivdProgram, ABurstOfHalfSentHeadsLeavesLittleMemoryBehind) {
  constexpr int kBurst = 2000;
  if (!raise_descriptors(kBurst + 200)) GTEST_SKIP() << "this test needs " << kBurst + 200 << " descriptors";

  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"}, {{"REZ_HTTP_HEAD_TIMEOUT_MS", "1500"}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));
  const std::size_t before = rss_kb(k.pid());

  const std::string part = "POST /api/automations/a1/hook HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(8000, 'x');
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, part));
    fds.push_back(fd);
  }
  // The service closes each when its head deadline passes.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t open = fds.size();
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    open = 0;
    for (int fd : fds) {
      char b[512];
      auto n = ::recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_PEEK);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(open, 0u);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the allocator is asked a second after

  const std::size_t after = rss_kb(k.pid());
  // Kept whole, the burst's buffers alone would be 2,000 x 24 KB.
  if (kResidentSizesMeanSomething) {
    EXPECT_LT(after, before + 24 * 1024) << before << " kB before, " << after << " kB after";
  }
  ASSERT_TRUE(get(port, "/api/health"));
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

namespace {
// With the machine token as the named client.
std::optional<std::pair<unsigned, std::string>> call(std::uint16_t port, bhttp::verb method, const std::string& target,
                                                     const std::string& body = "", const std::string& client = "cli") {
  return request(port, method, target, "127.0.0.1", {{"x-rez-token", kToken}, {"x-rez-client", client}}, body);
}
}  // namespace

TEST(KivdProgram, SkillsBankOverHttp) {
  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();

  // The first listing seeds every built-in and records its hash.
  auto all = call(port, bhttp::verb::get, "/api/skills", "", "ui");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->first, 200u) << all->second;
  auto listed = json::parse(all->second);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed->find("total"), json::Value(41u));
  fs::path folder = home.root() / "workspace/skills";
  if (!fs::exists(folder)) folder = home.root() / "skills";
  auto seeded = json::parse(rez::testing::read_file(folder / ".seeded.json"));
  ASSERT_TRUE(seeded && seeded->is_object());
  EXPECT_EQ(seeded->as_object().size(), 41u);

  auto review = call(port, bhttp::verb::get, "/api/skills?q=review");
  ASSERT_TRUE(review);
  auto ranked = json::parse(review->second);
  ASSERT_TRUE(ranked) << review->second;
  EXPECT_EQ(*ranked->find("skills")->as_array().front().find("slug"), json::Value("code-review"));

  // A removed built-in is gone for good.
  auto removed = call(port, bhttp::verb::delete_, "/api/skills/rez-api");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->first, 200u);
  EXPECT_EQ(removed->second, R"({"ok":true})");
  EXPECT_EQ(rez::testing::read_file(folder / ".removed"), "rez-api\n");
  EXPECT_EQ(call(port, bhttp::verb::get, "/api/skills/rez-api")->first, 404u);
  auto after = json::parse(call(port, bhttp::verb::get, "/api/skills")->second);
  EXPECT_EQ(*after->find("total"), json::Value(40u));

  auto bad = call(port, bhttp::verb::post, "/api/skills", R"({"slug":"Bad","description":"x","body":""})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->first, 400u);
  EXPECT_EQ(bad->second,
            "{\"error\":\"'Bad' is not a usable skill slug. Lowercase letters, digits and '-', starting with a letter "
            "or digit, up to 64 characters \u2014 'code-review', 'rez-api'.\"}");

  auto wrote = call(port, bhttp::verb::post, "/api/skills", R"({"slug":"our-notes","description":"Ours","body":"x"})");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->second, R"({"ok":true,"slug":"our-notes","projectId":null})");
  auto one = json::parse(call(port, bhttp::verb::get, "/api/skills/our-notes")->second);
  EXPECT_EQ(*one->find("source"), json::Value("global"));
}

// The speech routes with no neural voice set up, then with a fake speech
// home: its bin/python is a shell script that logs the synth script's
// arguments and writes a small WAV (no real voice runs in tests).
TEST(KivdProgram, SpeechOverHttp) {
  Home home;
  const fs::path speech = home.dir / "speech";
  const fs::path cache = home.dir / "cache";
  rez::testing::write_file(home.dir / "synth.py", "# never read by the fake interpreter\n");
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken},
           {"REZ_TTS_HOME", speech.string()},
           {"REZ_TTS_SCRIPT", (home.dir / "synth.py").string()},
           {"XDG_CACHE_HOME", cache.string()},
           {"PATH", "/usr/bin:/bin"}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();

  auto engines = call(port, bhttp::verb::get, "/api/tts/engines", "", "ui");
  ASSERT_TRUE(engines);
  ASSERT_EQ(engines->first, 200u) << engines->second;
  auto status = json::parse(engines->second);
  ASSERT_TRUE(status) << engines->second;
  EXPECT_EQ(*status->find("fallbackOnly"), json::Value(true));
  EXPECT_EQ(*status->find("setupHint"),
            json::Value("The speech engine is not set up. Run tools/tts/setup.sh for a neural voice (~90 MB, offline)."));

  const fs::path log = home.dir / "python.log";
  rez::testing::write_file(speech / "bin/python",
                           "#!/bin/sh\nshift\nline=\"\"\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                           "printf '%s\\n' \"$line\" >> '" + log.string() + "'\n"
                           "out=\"\"\nwhile [ $# -gt 0 ]; do [ \"$1\" = \"--out\" ] && out=\"$2\"; shift; done\n"
                           "printf 'RIFF\\054\\000\\000\\000WAVEfmt \\020\\000\\000\\000\\001\\000\\001\\000"
                           "\\200\\076\\000\\000\\000\\175\\000\\000\\002\\000\\020\\000data\\010\\000\\000\\000abcdefgh' > \"$out\"\n"
                           "echo '{\"seconds\":0.03}'\n");
  ::chmod((speech / "bin/python").c_str(), 0755);

  const std::string key = "6b78de10ea22851584db2e87ff49b4ee";
  const std::string say = R"({"text":" abc ","engine":"piper","voice":"","speed":1})";
  auto made = call(port, bhttp::verb::post, "/api/tts/say", say, "ui");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->first, 200u) << made->second;
  EXPECT_EQ(made->second, R"({"key":")" + key + R"(","url":"/api/tts/clip/)" + key +
                              R"(.wav","seconds":0.03,"engine":"piper","voice":"","cached":false})");
  const fs::path clips = cache / "rez-zevireru/tts";
  EXPECT_EQ(rez::testing::read_file(log), "[say][--text-file][" + (clips / (key + ".txt")).string() + "][--out][" +
                                              (clips / (key + ".part.wav")).string() +
                                              "][--engine][piper][--voice][][--speed][1.00]\n");
  auto again = json::parse(call(port, bhttp::verb::post, "/api/tts/say", say, "ui")->second);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->find("cached"), json::Value(true));

  auto part = request(port, bhttp::verb::get, "/api/tts/clip/" + key + ".wav", "127.0.0.1",
                      {{"x-rez-token", kToken}, {"x-rez-client", "ui"}, {"range", "bytes=0-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->first, 206u);
  EXPECT_EQ(part->second, "RIFF");

  auto blank = call(port, bhttp::verb::post, "/api/tts/say", R"({"text":"   "})", "ui");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->first, 503u);
  EXPECT_EQ(blank->second, R"({"error":"nothing to speak"})");
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

namespace {

std::string utc_day() {
  char day[16];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  return day;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::istringstream in(rez::testing::read_file(file));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A healthy kivd with the machine token and a projects folder, stopped with
// Ctrl-C at the end of the test (which expects it to stop cleanly).
struct Served {
  Home home;
  Child k{home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}}};
  std::uint16_t port = 0;
  bool healthy = false;
  Served() {
    auto info = wait_info(home.data());
    if (!info) return;
    port = port_of(*info);
    healthy = wait_healthy(port).has_value();
  }
  // Ctrl-C, once.
  void stop() {
    if (stopped) return;
    stopped = true;
    settle();
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
  }
  ~Served() { stop(); }

 private:
  bool stopped = false;
};

}  // namespace

TEST(KivdProgram, TheLogRouteRecordsSearchesAndClears) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto port = svc.port;
  const Home& home = svc.home;

  auto posted = call(port, bhttp::verb::post, "/api/logs",
                     R"({"entries":[{"level":"WARN ","source":" UI","scope":"t","message":"hello",)"
                     R"("detail":{"apiKey":"k","nested":{"password":1},"ok":2}}]})",
                     "ui");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->first, 200u);
  EXPECT_EQ(posted->second, R"({"accepted":1})");

  auto found = call(port, bhttp::verb::get, "/api/logs?scope=t", "", "ui");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->first, 200u) << found->second;
  auto v = json::parse(found->second);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("total"), json::Value(1u));
  EXPECT_EQ(*v->find("dir"), json::Value((home.dir / "logs").string()));
  ASSERT_EQ(v->find("entries")->as_array().size(), 1u);
  const json::Value row = v->find("entries")->as_array()[0];
  EXPECT_EQ(*row.find("level"), json::Value("warn"));
  EXPECT_EQ(*row.find("source"), json::Value("ui"));
  EXPECT_EQ(json::write(*row.find("detail")), R"({"apiKey":"[redacted]","nested":{"password":"[redacted]"},"ok":2})");

  // The same line in today's file, once the writer has it.
  const fs::path day_file = home.dir / "logs" / ("app-" + utc_day() + ".jsonl");
  const std::string want = json::write(row);
  bool in_file = false;
  for (int i = 0; i < 500 && !in_file; ++i) {
    for (const auto& l : lines_of(day_file)) in_file = in_file || l == want;
    if (!in_file) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(in_file) << want;

  // Refusals, the command line's calls included.
  std::string many = R"({"entries":[)";
  for (int i = 0; i < 51; ++i)
    many += std::string(i ? "," : "") + R"({"level":"info","source":"cli","scope":"many","message":"m"})";
  many += "]}";
  struct Refusal {
    bhttp::verb method;
    std::string target;
    std::string body;
    unsigned status;
    std::string answer;
  } refusals[] = {
      {bhttp::verb::get, "/api/logs?limit=abc", "", 400, R"({"error":"limit must be a number"})"},
      {bhttp::verb::get, "/api/logs?level=fatal", "", 400, R"({"error":"unknown level 'fatal'"})"},
      {bhttp::verb::post, "/api/logs", many, 400, R"({"error":"at most 50 entries per call"})"},
      {bhttp::verb::post, "/api/logs",
       R"({"entries":[{"level":"info","source":"service","scope":"t","message":"posing"}]})", 400,
       R"({"error":"source must be ui, mcp, cli, or hook"})"},
      {bhttp::verb::post, "/api/logs", R"({"entries":[{"level":"info","source":"cli","scope":"t2","message":"ok"}]})",
       200, R"({"accepted":1})"},
  };
  for (const auto& r : refusals) {
    auto got = call(port, r.method, r.target, r.body, "cli");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, r.status) << r.target;
    EXPECT_EQ(got->second, r.answer) << r.target;
  }
  auto many_rows = call(port, bhttp::verb::get, "/api/logs?scope=many", "", "ui");
  ASSERT_TRUE(many_rows);
  EXPECT_EQ(json::parse(many_rows->second)->find("total")->as_uint(), 0u) << "a refused call records nothing";

  auto cleared = call(port, bhttp::verb::delete_, "/api/logs", "", "ui");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->first, 200u);
  EXPECT_EQ(cleared->second, R"({"ok":true})");
  std::vector<std::string> jsonl;
  for (const auto& f : fs::directory_iterator(home.dir / "logs"))
    if (f.path().extension() == ".jsonl") jsonl.push_back(f.path().filename().string());
  EXPECT_TRUE(jsonl.empty()) << jsonl.front();
  auto after = call(port, bhttp::verb::get, "/api/logs?scope=t&since=2020-01-01T00:00:00Z", "", "ui");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->second.starts_with(R"({"entries":[],"total":0,")")) << after->second;
}

// Sixteen clients posting 50-row batches as fast as they are answered: the
// service keeps answering others, and every line of the day file is whole.
TEST(KivdProgram, BatchesPostedFlatOutLeaveWholeLines) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto port = svc.port;
  const fs::path logs = svc.home.dir / "logs";

  constexpr int kClients = 16, kBatches = 40;
  std::atomic<int> accepted{0}, failed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        boost::beast::flat_buffer buf;
        for (int b = 0; b < kBatches; ++b) {
          std::string body = R"({"entries":[)";
          for (int i = 0; i < 50; ++i)
            body += std::string(i ? "," : "") + R"({"level":"info","source":"hook","scope":"flood","message":"c)" +
                    std::to_string(c) + " b" + std::to_string(b) + " r" + std::to_string(i) + R"(","detail":{"pad":")" +
                    std::string(300, 'p') + "\"}}";
          body += "]}";
          bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/api/logs", 11);
          req.set(bhttp::field::host, "127.0.0.1");
          req.set("x-rez-token", kToken);
          req.set("x-rez-client", "cli");
          req.set(bhttp::field::content_type, "application/json");
          req.body() = std::move(body);
          req.prepare_payload();
          bhttp::write(s, req);
          bhttp::response<bhttp::string_body> res;
          bhttp::read(s, buf, res);
          if (res.result_int() == 200 && res.body() == R"({"accepted":50})")
            accepted += 50;
          else
            ++failed;
        }
      } catch (...) {
        ++failed;
      }
    });
  // Meanwhile another client is answered, over and over.
  int health_ok = 0, health_bad = 0;
  std::thread watcher([&] {
    while (!done) {
      auto r = get(port, "/api/health");
      (r && r->first == 200 ? health_ok : health_bad)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& c : clients) c.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(accepted.load(), kClients * kBatches * 50);
  EXPECT_GT(health_ok, 0);
  EXPECT_EQ(health_bad, 0);

  // The writer catches up; a file row may be lost when its queue was full,
  // but no line is ever cut or mixed with another.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  svc.stop();  // the files are final
  std::size_t flood = 0;
  for (const auto& f : fs::directory_iterator(logs)) {
    if (f.path().extension() != ".jsonl") continue;
    const std::string text = rez::testing::read_file(f.path());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << f.path();
    for (const auto& l : lines_of(f.path())) {
      auto v = json::parse(l);
      ASSERT_TRUE(v) << l.substr(0, 200);
      if (*v->find("scope") == json::Value("flood")) ++flood;
    }
  }
  EXPECT_GT(flood, 10'000u);
}

// The layout presets the window's pickers offer: the shipped ten, then the
// user's file, read again when it changes while the service runs.
TEST(KivdProgram, LayoutPresetsFollowTheUserFile) {
  Home home;
  const fs::path file = home.dir / "presets/mine.json";
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}, {"REZ_LAYOUT_PRESETS", file.string()}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();
  auto catalogue = [&] {
    auto r = call(port, bhttp::verb::get, "/api/layout-presets", "", "ui");
    EXPECT_TRUE(r);
    if (!r) return json::Value();
    EXPECT_EQ(r->first, 200u) << r->second;
    auto v = json::parse(r->second);
    EXPECT_TRUE(v) << r->second;
    return v ? *v : json::Value();
  };
  auto ids = [](const json::Value& c) {
    std::string s;
    for (const json::Value& p : c.find("presets")->as_array())
      s += p.find("id")->as_string() + (p.find("builtin")->as_bool() ? "" : "*") + " ";
    return s;
  };
  const std::string shipped =
      "coding coding-full coding-fast coding-prototype web-product tauri-product flutter-stack-process "
      "convex-stack-process supabase-stack-process blank ";

  auto first = catalogue();
  ASSERT_TRUE(first.is_object());
  std::string keys;
  for (const auto& [key, v] : first.as_object()) keys += key + ",";
  EXPECT_EQ(keys, "presets,userPath,warnings,");
  EXPECT_EQ(ids(first), shipped);
  EXPECT_EQ(json::write(*first.find("warnings")), "[]");
  EXPECT_EQ(*first.find("userPath"), json::Value(file.string()));

  rez::testing::write_file(file, R"({"presets":[{"id":"coding","label":"Mine"},{"id":"Bad","label":"Bad"},)"
                                 R"({"id":"mine","label":"Mine","views":[{"id":"tasks","label":"Tasks"}]}]})");
  auto second = catalogue();
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(ids(second), shipped + "mine* ");
  EXPECT_EQ(json::write(second.find("presets")->as_array().back()),
            R"({"id":"mine","label":"Mine","description":"","family":"coding","builtin":false,"aliasOf":null,)"
            R"("legacy":false,"views":[{"id":"tasks","label":"Tasks"}],"collections":[],"stages":[]})");
  const std::string at = file.string() + ": ";
  EXPECT_EQ(*second.find("warnings"),
            json::Value(json::Array{at + "'coding' is already defined by the bundled catalogue",
                                    at + "'Bad' is not a usable preset id (lowercase, digits, dashes)"}));

  // The building blocks the layout editor offers.
  auto components = call(port, bhttp::verb::get, "/api/config/components", "", "ui");
  ASSERT_TRUE(components);
  ASSERT_EQ(components->first, 200u) << components->second;
  auto blocks = json::parse(components->second);
  ASSERT_TRUE(blocks && blocks->is_object()) << components->second;
  keys.clear();
  for (const auto& [key, v] : blocks->as_object()) keys += key + ",";
  EXPECT_EQ(keys, "components,badges,railTargets,viewLayouts,widgetColumns,terminalProfiles,");
  const json::Array& listed = blocks->find("components")->as_array();
  ASSERT_EQ(listed.size(), 83u);
  EXPECT_EQ(*listed[0].find("component"), json::Value("records"));
  EXPECT_EQ(*listed[25].find("component"), json::Value("agents"));
  EXPECT_EQ(json::write(*blocks->find("badges")), R"(["openAsks","codeChanged","openTasks"])");
  EXPECT_EQ(json::write(*blocks->find("railTargets")), R"(["rail:left","rail:right"])");
  EXPECT_EQ(json::write(*blocks->find("viewLayouts")), R"(["stack","split"])");
  EXPECT_EQ(json::write(*blocks->find("widgetColumns")), R"(["main","side"])");
  const json::Array& profiles = blocks->find("terminalProfiles")->as_array();
  EXPECT_NE(std::find(profiles.begin(), profiles.end(), json::Value("shell")), profiles.end());
  EXPECT_NE(std::find(profiles.begin(), profiles.end(), json::Value("claude-interactive")), profiles.end());

  auto anonymous = get(port, "/api/layout-presets");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->first, 401u);
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

TEST(KivdProgram, QuarantineOfASplitLayoutProjectOverHttp) {
  Home home;
  const fs::path p1 = home.root() / "p1";
  rez::testing::write_file(p1 / "rez.json", R"({"format":2,"id":"p1"})");
  rez::testing::write_file(p1 / "docs/prd/s1.md", "---\nid: s1\ntitle: x\n");
  rez::testing::write_file(p1 / "folders/designs.json", R"({"id":"drafts","name":"D","createdAt":"2026-01-01T00:00:00Z"})");
  rez::testing::write_file(home.root() / "plain/project.json", "{}");
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();

  auto listed = call(port, bhttp::verb::get, "/api/projects/p1/quarantine?validate=1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->first, 200u) << listed->second;
  auto doc = json::parse(listed->second);
  ASSERT_TRUE(doc) << listed->second;
  const auto& files = doc->find("files")->as_array();
  ASSERT_EQ(files.size(), 2u) << listed->second;
  std::vector<std::string> keys;
  for (const auto& [k, v] : files[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "kind", "line", "message", "since"}));
  EXPECT_EQ(*files[0].find("path"), json::Value("docs/prd/s1.md"));
  EXPECT_EQ(*files[0].find("kind"), json::Value("prd"));
  EXPECT_EQ(*files[0].find("line"), json::Value(4u));
  EXPECT_EQ(*files[0].find("message"), json::Value("the front matter is not closed by a `---` line"));
  EXPECT_EQ(*files[1].find("path"), json::Value("folders/designs.json"));
  EXPECT_EQ(*files[1].find("kind"), json::Value("file"));
  EXPECT_EQ(*files[1].find("line"), json::Value(1u));
  EXPECT_TRUE(files[1].find("message")->as_string().ends_with("p1/folders/designs.json is named designs but says id: drafts"));
  const auto since = files[0].find("since")->as_uint();
  EXPECT_GT(since, 1'700'000'000'000u);

  // Without validate the list is served as it stands; the times stay.
  auto again = json::parse(call(port, bhttp::verb::get, "/api/projects/p1/quarantine")->second);
  EXPECT_EQ(again->find("files")->as_array().at(0).find("since")->as_uint(), since);

  rez::testing::write_file(p1 / "docs/prd/s1.md", "---\nid: s1\ntitle: x\nlevel: 1\nstatus: draft\ncreatedAt: c\n---\n");
  fs::remove(p1 / "folders/designs.json");
  auto fixed = call(port, bhttp::verb::get, "/api/projects/p1/quarantine?validate=1");
  EXPECT_EQ(fixed->second, R"({"files":[]})");

  EXPECT_EQ(call(port, bhttp::verb::get, "/api/projects/plain/quarantine?validate=1")->second, R"({"files":[]})");
  auto bad = call(port, bhttp::verb::get, "/api/projects/Bad/quarantine");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->first, 400u);
  EXPECT_NE(bad->second.find("project id 'Bad' may only contain lowercase letters, digits, '-' and '_'"),
            std::string::npos)
      << bad->second;
}

namespace {
std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> ids;
  if (list.is_array())
    for (const auto& e : list.as_array())
      if (const json::Value* id = e.find("id"); id && id->is_string()) ids.push_back(id->as_string());
  return ids;
}

// Every workspace file of the root that exists parses as JSON.
void expect_workspace_files_parse(const fs::path& root) {
  for (const char* f : {"workspace.local.json", "workspace.json", "workspace/groups.json",
                        "workspace/project-types.json", "workspace/spaces.json", "workspace/space-types.json",
                        "workspace/space-templates.json"}) {
    if (!fs::exists(root / f)) continue;
    EXPECT_TRUE(json::parse(rez::testing::read_file(root / f))) << f;
  }
}
}  // namespace

TEST(KivdProgram, WorkspaceDocumentOverHttp) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto port = svc.port;
  const fs::path root = svc.home.root();
  auto get_config = [&] {
    auto r = call(port, bhttp::verb::get, "/api/config", "", "ui");
    EXPECT_TRUE(r);
    return r ? *r : std::pair<unsigned, std::string>{0, ""};
  };

  // A fresh root: the default document in the split form.
  auto first = get_config();
  ASSERT_EQ(first.first, 200u) << first.second;
  auto cfg = json::parse(first.second);
  ASSERT_TRUE(cfg);
  const json::Value& w = *cfg->find("config");
  EXPECT_EQ(*w.find("version"), json::Value(33u));
  const json::Value& types = *w.find("projectTypes");
  EXPECT_EQ(ids_of(types), (std::vector<std::string>{"coding", "general"}));
  EXPECT_EQ(types.as_array()[0].find("views")->as_array().size(), 37u);
  EXPECT_EQ(types.as_array()[0].find("sections")->as_array().size(), 6u);
  EXPECT_FALSE(types.as_array()[0].find("rails"));
  EXPECT_EQ(json::write(*types.as_array()[1].find("rails")), R"({"right":[]})");
  EXPECT_EQ(ids_of(*w.find("rails")->find("left")),
            (std::vector<std::string>{"rail_projects", "rail_progress", "rail_steps"}));
  EXPECT_FALSE(w.find("ui"));
  for (const char* f : {"workspace.local.json", "workspace/groups.json", "workspace/project-types.json",
                        "workspace/spaces.json", "workspace/space-types.json", "workspace/space-templates.json"})
    EXPECT_TRUE(fs::exists(root / f)) << f;

  // A hand edit shows on the next read.
  auto types_file = json::parse(rez::testing::read_file(root / "workspace/project-types.json"));
  ASSERT_TRUE(types_file);
  types_file->as_array()[0].as_object().set("label", "Hand coded");
  { std::ofstream(root / "workspace/project-types.json") << json::write_pretty(*types_file); }
  auto edited = json::parse(get_config().second);
  EXPECT_EQ(*edited->find("config")->find("projectTypes")->as_array()[0].find("label"), json::Value("Hand coded"));

  // Groups.
  auto g = call(port, bhttp::verb::post, "/api/config/groups", R"({"label":" A "})", "ui");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->first, 200u) << g->second;
  auto groups = json::parse(g->second);
  const json::Value& g0 = groups->find("groups")->as_array().at(0);
  EXPECT_EQ(*g0.find("label"), json::Value("A"));
  EXPECT_EQ(*g0.find("order"), json::Value(0));
  const std::string gid = g0.find("id")->as_string();
  EXPECT_EQ(gid.size(), 14u);
  EXPECT_EQ(gid.substr(0, 2), "g_");
  EXPECT_EQ(gid.find_first_not_of("0123456789abcdef", 2), std::string::npos);

  struct Refusal {
    bhttp::verb method;
    const char *target, *body;
    unsigned status;
    const char* error;
  } refusals[] = {
      {bhttp::verb::post, "/api/config/groups", R"({"id":"nope","label":"x"})", 404, "no such group 'nope'"},
      {bhttp::verb::post, "/api/config/groups", R"({"label":"  "})", 400, "a group needs a non-empty label"},
      {bhttp::verb::post, "/api/config/types", R"({"id":"electronics","label":"E"})", 400,
       "'electronics' is a project type REZ 0.5.2 removed (projects of it open as coding); pick another id"},
      {bhttp::verb::post, "/api/config/types", R"({"preset":"Coding"})", 400, "unknown preset 'Coding'. Known: general, coding"},
      {bhttp::verb::post, "/api/config/types", R"({"preset":"coding"})", 400, "project type 'coding' already exists"},
      {bhttp::verb::post, "/api/config/types/coding/widgets", R"({"target":"rail:top","component":"doc"})", 400,
       "rail must be 'rail:left' or 'rail:right', got 'rail:top'"},
      {bhttp::verb::post, "/api/config/types/coding/views", R"({"id":"tasks","label":"T","after":"zzz"})", 400,
       "view 'tasks' already exists in 'coding'"},
      {bhttp::verb::post, "/api/config/types/coding/views", R"({"id":"new","label":"T","after":"zzz"})", 404,
       "no such view: zzz"},
      {bhttp::verb::delete_, "/api/config/types/coding/widgets/nope?target=tasks", "", 404, "no such widget: nope"},
      {bhttp::verb::post, "/api/config/types/coding/views/nope/hidden", R"({"hidden":true})", 404, "no such view: nope"},
  };
  for (const auto& r : refusals) {
    auto got = call(port, r.method, r.target, r.body, "ui");
    ASSERT_TRUE(got) << r.target;
    EXPECT_EQ(got->first, r.status) << r.target << " " << got->second;
    EXPECT_EQ(got->second, json::write(json::Value(json::Object{{"error", r.error}}))) << r.target;
  }

  // Widgets, views and types.
  auto widget = call(port, bhttp::verb::post, "/api/config/types/general/widgets",
                     R"({"target":"rail:left","component":"doc"})", "ui");
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->first, 200u) << widget->second;
  auto hidden = call(port, bhttp::verb::post, "/api/config/types/coding/views/tasks/hidden", R"({"hidden":true})", "ui");
  EXPECT_EQ(hidden->second, R"({"ok":true,"viewId":"tasks","hidden":true})");
  EXPECT_EQ(call(port, bhttp::verb::delete_, "/api/config/types/general", "", "ui")->second, R"({"ok":true})");
  auto last = call(port, bhttp::verb::delete_, "/api/config/types/zzz", "", "ui");
  EXPECT_EQ(last->first, 400u);
  EXPECT_EQ(last->second, R"({"error":"cannot remove the last project type"})");

  // The whole document: the agents' permission changes only from the window.
  auto doc = json::parse(get_config().second);
  json::Value put = *doc->find("config");
  put.as_object()["terminal"].as_object().set("agents", json::Object{{"permission", "ask"}});
  auto by_agent = call(port, bhttp::verb::put, "/api/config", json::write(put), "cli");
  ASSERT_TRUE(by_agent);
  EXPECT_EQ(by_agent->first, 200u) << by_agent->second;
  auto stored = json::parse(get_config().second);
  EXPECT_FALSE(stored->find("config")->find("terminal")->find("agents"));  // still "skip", the default
  auto by_window = call(port, bhttp::verb::put, "/api/config", json::write(put), "ui");
  EXPECT_EQ(by_window->first, 200u) << by_window->second;
  stored = json::parse(get_config().second);
  EXPECT_EQ(*stored->find("config")->find("terminal")->find("agents")->find("permission"), json::Value("ask"));
  // Two coding views "x": refused, nothing stored.
  json::Value dup = *stored->find("config");
  auto& views = dup.as_object()["projectTypes"].as_array()[0].as_object()["views"].as_array();
  views.push_back(json::Object{{"id", "x"}, {"label", "X"}});
  views.push_back(json::Object{{"id", "x"}, {"label", "Y"}});
  const std::string before = rez::testing::read_file(root / "workspace/project-types.json");
  auto refused = call(port, bhttp::verb::put, "/api/config", json::write(dup), "ui");
  EXPECT_EQ(refused->first, 400u);
  EXPECT_EQ(refused->second, R"({"error":"duplicate view id 'x' in project type 'coding'"})");
  EXPECT_EQ(rez::testing::read_file(root / "workspace/project-types.json"), before);

  // A local file that is not a document: refused, left as it is.
  { std::ofstream(root / "workspace.local.json") << "["; }
  auto bad = get_config();
  EXPECT_EQ(bad.first, 400u);
  EXPECT_EQ(bad.second, json::write(json::Value(json::Object{
                            {"error", (root / "workspace.local.json").string() +
                                          " is not a valid workspace document. Fix it or delete it to regenerate this "
                                          "machine's settings (the shared groups and types are in workspace/)."}})));
  EXPECT_EQ(rez::testing::read_file(root / "workspace.local.json"), "[");
}

TEST(KivdProgram, OldSingleFileWorkspaceIsUpgradedOverHttp) {
  Home home;
  fs::create_directories(home.root());
  { std::ofstream(home.root() / "workspace.json") << R"({"version":0})"; }
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}, {"REZ_STORE_FORMAT", "1"}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();
  auto r = call(port, bhttp::verb::get, "/api/config", "", "ui");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->first, 200u) << r->second;
  auto w = json::parse(r->second);
  const json::Value& c = *w->find("config");
  EXPECT_EQ(*c.find("version"), json::Value(33u));
  auto ids = ids_of(*c.find("projectTypes"));
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "coding");
  EXPECT_EQ(ids.back(), "general");
  EXPECT_EQ(json::write(*c.find("dodezidov")),
            R"({"enabled":false,"dailyOperationCap":50,"recallMinScore":0.03,"autoCaptureEnabled":true,"projectsSweepPending":true})");
  auto stored = json::parse(rez::testing::read_file(home.root() / "workspace.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->find("version"), json::Value(33u));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.root()))
    if (e.path().filename().string().starts_with("workspace")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"workspace.json"});
}

// Forty concurrent edits while a reader polls: none is lost, every read
// answers; then writers killed at random points leave whole files.
TEST(KivdProgram, ConcurrentWorkspaceEditsLoseNothingAndSurviveKills) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto port = svc.port;
  ASSERT_EQ(call(port, bhttp::verb::get, "/api/config", "", "ui")->first, 200u);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      auto r = call(port, bhttp::verb::get, "/api/config", "", "ui");
      ++reads;
      if (!r || r->first != 200) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; ++i) {
    writers.emplace_back([&, i] {
      auto r = call(port, bhttp::verb::post, "/api/config/groups",
                    R"({"label":"group )" + std::to_string(i) + "\"}", "ui");
      if (!r || r->first != 200) ++failed;
    });
    writers.emplace_back([&, i] {
      auto r = call(port, bhttp::verb::post, "/api/config/types/coding/widgets",
                    R"({"target":"tasks","component":"doc","id":"w)" + std::to_string(i) + "\"}", "ui");
      if (!r || r->first != 200) ++failed;
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_GT(reads.load(), 0);
  auto w = json::parse(call(port, bhttp::verb::get, "/api/config", "", "ui")->second);
  const json::Value& c = *w->find("config");
  EXPECT_EQ(c.find("projectGroups")->as_array().size(), 20u);
  std::size_t mine = 0;
  for (const auto& t : c.find("projectTypes")->as_array())
    if (*t.find("id") == json::Value("coding"))
      for (const auto& v : t.find("views")->as_array())
        if (*v.find("id") == json::Value("tasks"))
          for (const auto& x : v.find("widgets")->as_array()) mine += x.find("id")->as_string().starts_with("w");
  EXPECT_EQ(mine, 20u);
  svc.stop();

  // Kills in the middle of streams of edits: every file stays whole.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    Child k(svc.home, {"--data-dir", svc.home.data().string(), "--root", svc.home.root().string(), "--port", "0"},
            {{"MACHINE_TOKEN", kToken}});
    auto info = wait_info(svc.home.data());
    ASSERT_TRUE(info) << k.err();
    const std::uint16_t p = port_of(*info);
    ASSERT_TRUE(wait_healthy(p)) << k.err();
    std::atomic<bool> stop{false};
    std::vector<std::thread> streams;
    for (int s = 0; s < 4; ++s)
      streams.emplace_back([&, s] {
        for (int n = 0; !stop; ++n) {
          if (s % 2 == 0)
            (void)call(p, bhttp::verb::post, "/api/config/groups", R"({"label":"k)" + std::to_string(n) + "\"}", "ui");
          else
            (void)call(p, bhttp::verb::post, "/api/config/types/coding/widgets",
                       R"({"target":"tasks","component":"doc"})", "ui");
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 150));
    k.signal(SIGKILL);
    k.wait();
    stop = true;
    for (auto& t : streams) t.join();
    ::unlink((svc.home.data() / "kivd.json").c_str());
    expect_workspace_files_parse(svc.home.root());
  }
}
