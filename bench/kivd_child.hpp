#pragma once
// kivd as a child of a benchmark: started from the program beside the
// benchmark with a home of its own in `dir` (nothing of the caller's HOME,
// XDG or REZ_ settings, nor a database), its errors in dir/stderr; its port
// read from the kivd.json it writes; stopped with SIGINT, then SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rez::bench {

struct KivdChild {
  pid_t pid = -1;
  std::filesystem::path dir;
};

// extra: settings ("NAME=value") the child gets beside its home.
inline KivdChild spawn_kivd(const std::filesystem::path& exe, const std::filesystem::path& dir,
                            const std::vector<std::string>& extra = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "root");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("REZ_") || kv.starts_with("DATABASE_URL="))
      continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "home/.config").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "home/.local/share").string());
  env.push_back("XDG_STATE_HOME=" + (dir / "home/.local/state").string());
  env.push_back("REZ_LOG_DIR=" + (dir / "logs").string());
  for (const auto& kv : extra) env.push_back(kv);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {exe.string(), "--data-dir", (dir / "data").string(), "--root",
                                   (dir / "root").string(), "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  KivdChild k;
  k.dir = dir;
  if (posix_spawn(&k.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) k.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return k;
}

// The port kivd.json names, once it is there; -1 until then.
inline int kivd_port(const KivdChild& k) {
  std::ifstream in(k.dir / "data/kivd.json");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = s.find("\"port\": ");
  if (at == std::string::npos) return -1;
  return std::atoi(s.c_str() + at + 8);
}

// The port once kivd.json names it, waiting up to 15 s; -1 when it never does.
inline int wait_kivd_port(const KivdChild& k) {
  int port = -1;
  for (int i = 0; i < 600 && port <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port = kivd_port(k);
  }
  return port;
}

inline void stop_kivd(KivdChild& k) {
  if (k.pid <= 0) return;
  ::kill(k.pid, SIGINT);
  for (int i = 0; i < 400; ++i) {
    if (::waitpid(k.pid, nullptr, WNOHANG) == k.pid) {
      k.pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(k.pid, SIGKILL);
  ::waitpid(k.pid, nullptr, 0);
  k.pid = -1;
}

}  // namespace rez::bench
