#pragma once
// Tests only: private OpenSSH servers on free loopback ports, each with its
// own host key and authorized_keys in a temporary folder, and an ssh-agent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/loopback_listener.hpp"
#include "base/testing/testing.hpp"

namespace rez::ssh::testing_sshd {

namespace fs = std::filesystem;

inline std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool listening(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return up;
}

inline std::string keygen(const fs::path& path, const std::string& type = "ed25519", const std::string& pass = "") {
  fs::remove(path);
  fs::remove(path.string() + ".pub");
  testing::run_shell("ssh-keygen -q -t " + type + " -N '" + pass + "' -f " + path.string());
  return testing::read_file(path.string() + ".pub");
}

// The SHA256 field of `ssh-keygen -lf`.
inline std::string fingerprint(const fs::path& pub) {
  const std::string out = testing::run_shell("ssh-keygen -lf " + pub.string()).out;
  const auto a = out.find(' ');
  const auto b = out.find(' ', a + 1);
  return out.substr(a + 1, b - a - 1);
}

class Sshd {
 public:
  explicit Sshd(const fs::path& dir, bool forwarding = true) : dir_(dir) {
    fs::create_directories(dir_);
    keygen(dir_ / "hk");
    port_ = free_port();
    forwarding_ = forwarding;
    start();
  }
  ~Sshd() {
    resume_sessions();
    stop();
  }
  void authorize(const std::string& pub) {
    std::string all = testing::read_file(dir_ / "authorized_keys");
    testing::write_file(dir_ / "authorized_keys", all + pub);
  }
  // A new host key, the same port.
  void restart(bool new_key, bool forwarding) {
    stop();
    if (new_key) keygen(dir_ / "hk");
    forwarding_ = forwarding;
    start();
  }
  // Ends the server's per-connection processes (the children of this
  // sshd, which outlive the listener), so every open session drops.
  void drop_sessions() {
    for (const pid_t p : sessions()) ::kill(p, SIGKILL);
  }
  // Stops the per-connection processes there are now (SIGSTOP): their
  // sessions stay open on both sides and get no answer any more; the
  // listener still takes new connections.
  void pause_sessions() {
    paused_ = sessions();
    for (const pid_t p : paused_) ::kill(p, SIGSTOP);
  }
  void resume_sessions() {
    for (const pid_t p : paused_) ::kill(p, SIGCONT);
    paused_.clear();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  fs::path host_pub() const { return dir_ / "hk.pub"; }
  std::string host_line() const {
    std::string pub = testing::read_file(host_pub());
    return pub.substr(0, pub.find(' ', pub.find(' ') + 1));
  }

 private:
  // Every process below this sshd's listener.
  std::vector<pid_t> sessions() const {
    std::vector<pid_t> out;
    if (pid_ <= 0) return out;
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    for (const auto& d : fs::directory_iterator("/proc")) {
      const std::string name = d.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = testing::read_file(d.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
        all.emplace_back(static_cast<pid_t>(std::stoi(name)), static_cast<pid_t>(ppid));
    }
    std::vector<pid_t> parents = {pid_};
    while (!parents.empty()) {
      const pid_t parent = parents.back();
      parents.pop_back();
      for (const auto& [p, pp] : all)
        if (pp == parent) {
          out.push_back(p);
          parents.push_back(p);
        }
    }
    return out;
  }
  void start() {
    fs::create_directories("/run/sshd");
    testing::write_file(dir_ / "sshd_config",
                        "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "hk").string() +
                            "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\nPidFile " +
                            (dir_ / "sshd.pid").string() +
                            "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication "
                            "no\nPubkeyAuthentication yes\nPermitRootLogin prohibit-password\nLogLevel ERROR\n"
                            "Subsystem sftp internal-sftp\n"
                            "AllowTcpForwarding " +
                            (forwarding_ ? "yes" : "no") + "\n");
    if (!fs::exists(dir_ / "authorized_keys")) testing::write_file(dir_ / "authorized_keys", "");
    const std::string sshd = testing::run_shell("{ command -v sshd || ls /usr/sbin/sshd; }").out;
    const std::string path = sshd.substr(0, sshd.find('\n'));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int log = ::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) ::dup2(log, 2);
      ::execl(path.c_str(), path.c_str(), "-D", "-e", "-f", (dir_ / "sshd_config").c_str(), nullptr);
      ::_exit(127);
    }
    ok_ = false;
    for (int i = 0; i < 200 && !ok_; ++i) {
      ok_ = listening(port_);
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    for (int i = 0; i < 200 && listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::path dir_;
  std::uint16_t port_ = 0;
  bool forwarding_ = true;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::vector<pid_t> paused_;
};

// A loopback server on a free port that answers every connection with
// "hello-fwd" once it has read a byte.
class HelloServer {
 public:
  HelloServer()
      : listener_(16, [](int c) {
          // A connection that sends nothing (a forward's check that the
          // target is there) is given up after a second.
          char b[16];
          pollfd r{c, POLLIN, 0};
          if (::poll(&r, 1, 1000) > 0 && ::recv(c, b, sizeof b, 0) > 0) ::send(c, "hello-fwd", 9, MSG_NOSIGNAL);
          ::close(c);
        }) {}
  std::uint16_t port() const { return listener_.port(); }

 private:
  rez::testing::LoopbackListener listener_;
};

// What 127.0.0.1:port answers to one byte; empty when nothing listens or
// nothing comes back.
inline std::string ask(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
    char b[64];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// ssh-agent -a SOCK -D, stopped with the object.
class Agent {
 public:
  explicit Agent(const fs::path& sock) : sock_(sock) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 1);
      ::execlp("ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(sock_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool add(const fs::path& key) const {
    return testing::run_shell("SSH_AUTH_SOCK=" + sock_.string() + " ssh-add -q " + key.string() + " </dev/null").code == 0;
  }

 private:
  fs::path sock_;
  pid_t pid_ = -1;
};

}  // namespace rez::ssh::testing_sshd
