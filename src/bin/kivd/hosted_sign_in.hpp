#pragma once
// For kivd tests that reach the hosted services as the signed-in person: a
// private D-Bus with a real GNOME Keyring holding the sign-in (stored as the
// sign-in flow stores it), and the loopback stand-in of the hosted identity
// service and builder (src/orchestration/executor_host/testdata/hosted_stub.py):
// the builder answers from builder.json ("METHOD /path" → {status, body})
// and logs every request to builder.jsonl. The stand-in's files live in the
// folder given (else a folder of its own). Header only; tests only.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"

namespace rez::kivd_fixture {

class HostedSignIn {
 public:
  explicit HostedSignIn(std::optional<std::filesystem::path> folder = std::nullopt)
      : w_(folder ? *folder : own_.emplace().path()),
        bus_("unix:path=" + (w_ / "bus").string()) {
    namespace fs = std::filesystem;
    fs::create_directories(w_ / "kr/home");
    fs::create_directories(w_ / "kr/run");
    fs::permissions(w_ / "kr/run", fs::perms::owner_all);
    testing::write_file(w_ / "bus.conf",
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session"
                        "</type><listen>" + bus_ + "</listen><policy context=\"default\"><allow "
                        "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                        "</policy></busconfig>\n");
    bus_pid_ = start({"dbus-daemon", "--nofork", "--config-file=" + (w_ / "bus.conf").string()}, {});
    eventually([&] { return fs::exists(w_ / "bus"); }, std::chrono::seconds(5));
    keyring_pid_ = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                         {{"HOME", (w_ / "kr/home").string()},
                          {"XDG_RUNTIME_DIR", (w_ / "kr/run").string()},
                          {"XDG_DATA_HOME", (w_ / "kr/home/.local/share").string()},
                          {"DBUS_SESSION_BUS_ADDRESS", bus_}},
                         "pw");
    const fs::path stub = testing::source_dir() / "src/orchestration/executor_host/testdata/hosted_stub.py";
    stub_pid_ = start({"python3", stub.string(), w_.string()}, {});
    eventually([&] { return fs::exists(w_ / "port"); }, std::chrono::seconds(10));
    if (fs::exists(w_ / "port")) port_ = static_cast<std::uint16_t>(std::stoi(testing::read_file(w_ / "port")));
    stored_ = eventually(
        [&] {
          env::set_process("DBUS_SESSION_BUS_ADDRESS", bus_);
          auto r = testing::rezdev("keychain set app.mossgate.rez session", "session-1\n");
          env::unset_process("DBUS_SESSION_BUS_ADDRESS");
          why_ = r.out + r.err;
          return r.code == 0;
        },
        std::chrono::seconds(10));
  }
  ~HostedSignIn() {
    stop(stub_pid_);
    stop(keyring_pid_);
    stop(bus_pid_);
  }
  HostedSignIn(const HostedSignIn&) = delete;
  HostedSignIn& operator=(const HostedSignIn&) = delete;

  // Whether the sign-in is stored and the stand-in listens; why not.
  bool ready() const { return stored_ && port_ != 0; }
  const std::string& why() const { return why_; }
  const std::string& bus_address() const { return bus_; }
  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The environment kivd needs to use them.
  std::map<std::string, std::string> env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_}, {"REZ_IDENTITY_URL", base()}, {"REZ_BUILDER_URL", base() + "/"}};
  }
  // The builder's answers, replaced whole.
  void builder(const std::string& answers) const {
    testing::write_file(w_ / "builder.json.tmp", answers);
    std::filesystem::rename(w_ / "builder.json.tmp", w_ / "builder.json");
  }
  // Every request the builder got, in order: {method, path (with its query), body}.
  std::vector<json::Value> asked() const {
    std::vector<json::Value> out;
    for (const auto& line : testing::read_lines(w_ / "builder.jsonl"))
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }

 private:
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  static pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& input = "") {
    int in[2];
    if (::pipe(in) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      for (const auto& [k, v] : env) env::set_process(k, v);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    return pid;
  }
  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  std::optional<testing::TempDir> own_;
  std::filesystem::path w_;
  std::string bus_;
  pid_t bus_pid_ = -1, keyring_pid_ = -1, stub_pid_ = -1;
  std::uint16_t port_ = 0;
  bool stored_ = false;
  std::string why_;
};

}  // namespace rez::kivd_fixture
