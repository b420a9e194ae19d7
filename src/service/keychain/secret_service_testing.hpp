#pragma once
// For tests: a private D-Bus session bus in a folder and a real GNOME
// Keyring on it, with a fresh login keyring unlocked by a password. Each
// daemon ends with its object (and with the test process).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "service/keychain/keychain.hpp"

namespace rez::keychain::testing {

class SessionBus {
 public:
  explicit SessionBus(const std::filesystem::path& dir) : addr_("unix:path=" + (dir / "bus").string()) {
    const std::string conf = (dir / "bus.conf").string();
    rez::testing::write_file(conf,
                             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>" + addr_ +
                                 "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", ("--config-file=" + conf).c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 300 && !std::filesystem::exists(dir / "bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rez::env::set_process("DBUS_SESSION_BUS_ADDRESS", addr_.c_str());
  }
  ~SessionBus() {
    rez::env::unset_process("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  bool up() const { return pid_ > 0; }

 private:
  std::string addr_;
  pid_t pid_ = -1;
};

// gnome-keyring-daemon's secrets component on the bus of the environment,
// its home and runtime folders under `dir`. answering() once it serves.
class GnomeKeyring {
 public:
  explicit GnomeKeyring(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      rez::env::set_process("HOME", (dir / "home").c_str());
      rez::env::set_process("XDG_RUNTIME_DIR", (dir / "run").c_str());
      rez::env::set_process("XDG_DATA_HOME", (dir / "home/.local/share").c_str());
      ::execl("/usr/bin/gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
              "--components=secrets", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], "pw", 2);
    ::close(in[1]);
    for (int i = 0; i < 200 && !answering_; ++i) {
      Keychain probe(secret_service_platform());
      answering_ = probe.is_answering_now();
      if (!answering_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~GnomeKeyring() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  GnomeKeyring(const GnomeKeyring&) = delete;
  GnomeKeyring& operator=(const GnomeKeyring&) = delete;
  bool answering() const { return answering_; }
  pid_t pid() const { return pid_; }
  // Locks the login keyring through the service's own Lock call.
  static bool lock_login() {
    return std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                       "org.freedesktop.Secret.Service.Lock "
                       "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null") == 0;
  }

 private:
  pid_t pid_ = -1;
  bool answering_ = false;
};

// Both: a private bus with GNOME Keyring serving on it.
class SecretServiceSession {
 public:
  explicit SecretServiceSession(const std::filesystem::path& dir) : bus_(dir), keyring_(dir) {}
  bool up() const { return bus_.up() && keyring_.answering(); }

 private:
  SessionBus bus_;
  GnomeKeyring keyring_;
};

}  // namespace rez::keychain::testing
