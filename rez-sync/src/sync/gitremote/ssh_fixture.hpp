/*
 * Runs a private sshd for as long as the object lives. The constructor makes keys and
 * configuration in a temporary folder, picks a port, forks the server and waits until that port
 * takes connections; the destructor signals the child and reaps it. Failed key generation, no sshd
 * on PATH or a port that does not open in time leaves ok() false, so a test has to ask ok() before
 * it relies on the port or the key files.
 */
#pragma once
// Tests only: a real OpenSSH server on 127.0.0.1 with its own host key,
// a client key in its authorized_keys and a known_hosts file naming it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing/testing.hpp"

namespace rez::sync::testing_ssh {

namespace fs = std::filesystem;

// A user id without a passwd entry falls back to root.
inline std::string user_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

class SshServer {
 public:
  SshServer() {
    const fs::path d = dir_.path();
    ok_ = run("ssh-keygen -q -t ed25519 -N '' -f " + (d / "host_key").string()) &&
          run("ssh-keygen -q -t ed25519 -N '' -f " + (d / "client_key").string());
    if (!ok_) return;
    fs::copy_file(d / "client_key.pub", d / "authorized_keys");
    port_ = free_port();
    fs::create_directories("/run/sshd");  // sshd's privilege separation folder
    testing::write_file(d / "sshd_config", "Port " + std::to_string(port_) +
                                               "\nListenAddress 127.0.0.1\nHostKey " + (d / "host_key").string() +
                                               "\nAuthorizedKeysFile " + (d / "authorized_keys").string() +
                                               "\nPidFile " + (d / "sshd.pid").string() +
                                               "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                                               "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                               "PermitRootLogin prohibit-password\nLogLevel ERROR\n");
    std::string host_pub = testing::read_file(d / "host_key.pub");
    // Cut at the second space, this keeps the key type and the key and leaves the .pub file's
    // comment out. The bracketed host with its port is the form ssh looks up for a port other than
    // 22.
    host_pub = host_pub.substr(0, host_pub.find(' ', host_pub.find(' ') + 1));
    testing::write_file(d / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub + "\n");
    // sshd is the one on PATH, so a PATH without it leaves the server out.
    const std::string sshd = testing::run_shell("command -v sshd").out;
    const std::string sshd_path = sshd.substr(0, sshd.find('\n'));
    if (sshd_path.empty()) {
      ok_ = false;
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl(sshd_path.c_str(), sshd_path.c_str(), "-D", "-e", "-f", (d / "sshd_config").c_str(), nullptr);
      ::_exit(127);
    }
    ok_ = wait_listening();
  }
  ~SshServer() {
    // pid_ is still -1 after an early return, and kill(-1) would signal every process this user
    // may reach. The child leads its own group, hence the negative pid; the second kill reaches it
    // even when setpgid has not run yet.
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  fs::path key() const { return dir_.path() / "client_key"; }
  fs::path known_hosts() const { return dir_.path() / "known_hosts"; }
  std::string user() const { return user_name(); }

 private:
  static bool run(const std::string& cmd) { return testing::run_shell(cmd).code == 0; }
  // The struct's port is 0 at the bind, so the kernel chooses a free one, and getsockname writes
  // that choice back.
  static int free_port() {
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
  bool wait_listening() const {
    // 200 tries with 25 ms between them give the server about 5 seconds to come up.
    for (int i = 0; i < 200; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  testing::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace rez::sync::testing_ssh
