#pragma once
// doz_irodaz as a child of a benchmark: started from the program beside the
// benchmark over `root` on port 0 (its errors in `err`), its port and caller
// token read from the files it writes under root/.rez/zavava; stopped with
// SIGTERM.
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

struct GraphServiceChild {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

inline GraphServiceChild spawn_doz_irodaz(const std::filesystem::path& exe, const std::filesystem::path& root,
                                          const std::filesystem::path& err) {
  GraphServiceChild g;
  std::vector<std::string> args = {exe.string(), "--root", root.string(), "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&g.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) g.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return g;
}

// Waits up to 15 s for the port and the 64-character token; false when they
// never come.
inline bool wait_doz_irodaz(GraphServiceChild& g, const std::filesystem::path& root) {
  auto read_text = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (int i = 0; i < 600 && g.pid > 0 && (g.port <= 0 || g.token.size() != 64); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    g.port = std::atoi(read_text(root / ".rez/zavava/port").c_str());
    g.token = read_text(root / ".rez/zavava/token");
  }
  return g.pid > 0 && g.port > 0 && g.token.size() == 64;
}

inline void stop_doz_irodaz(GraphServiceChild& g) {
  if (g.pid <= 0) return;
  ::kill(g.pid, SIGTERM);
  ::waitpid(g.pid, nullptr, 0);
  g.pid = -1;
}

}  // namespace rez::bench
