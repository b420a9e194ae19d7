#pragma once
// For tests: the loopback stand-in for Cloudflare's API (testdata/
// cloudflare_stub.py) as a real child process in a temporary folder, its
// request log, its refusal switch and its D1 databases as real SQLite files
// made with the sqlite3 program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"

namespace rez::cloudflare_stub {

class Stub {
 public:
  Stub() {
    std::filesystem::create_directories(dir_.path() / "d1");
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string script = (testing::source_dir() / "src/providers/cloudflare/testdata/cloudflare_stub.py").string();
    const std::string state = dir_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), state.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~Stub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Every request so far, oldest first: {method, path, query, headers, body}.
  std::vector<json::Value> log() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_.path() / "log.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }
  void clear_log() const { std::filesystem::remove(dir_.path() / "log.jsonl"); }
  // Every answer the envelope of these errors (a JSON array), or normal again.
  void refuse(const std::string& errors_json) const { testing::write_file(dir_.path() / "refuse", errors_json); }
  void accept() const { std::filesystem::remove(dir_.path() / "refuse"); }

  // A D1 database `id` named `name`, made by running `sql` with sqlite3.
  std::filesystem::path database(const std::string& id, const std::string& name, const std::string& sql) const {
    const auto file = dir_.path() / "d1" / (id + ".sqlite");
    testing::write_file(dir_.path() / "d1" / (id + ".name"), name);
    make_sqlite(file, sql);
    return file;
  }

  static void make_sqlite(const std::filesystem::path& file, const std::string& sql) {
    const auto script = file.string() + ".sql";
    testing::write_file(script, sql);
    const std::string cmd = "sqlite3 '" + file.string() + "' < '" + script + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "sqlite3 failed: " << cmd;
    std::filesystem::remove(script);
  }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace rez::cloudflare_stub
