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
#include "base/testing/script_stand_in.hpp"
#include "base/testing/testing.hpp"

namespace rez::cloudflare_stub {

class Stub : public testing::ScriptStandIn {
 public:
  Stub()
      : ScriptStandIn(testing::source_dir() / "src/providers/cloudflare/testdata/cloudflare_stub.py", {},
                      [](const std::filesystem::path& d) { std::filesystem::create_directories(d / "d1"); }) {}

  // Every answer the envelope of these errors (a JSON array), or normal again.
  void refuse(const std::string& errors_json) const { testing::write_file(dir() / "refuse", errors_json); }
  void accept() const { std::filesystem::remove(dir() / "refuse"); }
  // Every answer cut off after its first bytes, or whole again.
  void cut(bool on) const { turn("cut", on); }
  // No request answered (for at most a minute), or answered again.
  void stall(bool on) const { turn("stall", on); }

  // A D1 database `id` named `name`, made by running `sql` with sqlite3.
  std::filesystem::path database(const std::string& id, const std::string& name, const std::string& sql) const {
    const auto file = dir() / "d1" / (id + ".sqlite");
    testing::write_file(dir() / "d1" / (id + ".name"), name);
    make_sqlite(file, sql);
    return file;
  }

  // The database's own record answered 404 (it was deleted in between).
  void no_record(const std::string& id) const { testing::write_file(dir() / "d1" / (id + ".nodetail"), ""); }

  void turn(const char* name, bool on) const {
    if (on)
      testing::write_file(dir() / name, "");
    else
      std::filesystem::remove(dir() / name);
  }

  static void make_sqlite(const std::filesystem::path& file, const std::string& sql) {
    const auto script = file.string() + ".sql";
    testing::write_file(script, sql);
    const std::string cmd = "sqlite3 '" + file.string() + "' < '" + script + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "sqlite3 failed: " << cmd;
    std::filesystem::remove(script);
  }
};

}  // namespace rez::cloudflare_stub
