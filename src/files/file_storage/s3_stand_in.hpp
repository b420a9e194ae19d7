#pragma once
// For tests: the loopback S3 stand-in (testdata/s3_stand_in.py) as a real
// child process with its own state folder, its request log, its objects and
// its refusal switches.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/script_stand_in.hpp"
#include "base/testing/testing.hpp"

namespace rez::s3_stand_in {

class StandIn : public testing::ScriptStandIn {
 public:
  // The secret it checks signatures with, and the buckets it starts with.
  explicit StandIn(const std::string& secret, std::vector<std::string> buckets = {})
      : ScriptStandIn(testing::source_dir() / "src/files/file_storage/testdata/s3_stand_in.py",
                      with_secret(secret, std::move(buckets))) {}

  // "METHOD path[?query]" of every request so far.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& v : log()) {
      std::string q = v.find("query")->as_string();
      out.push_back(v.find("method")->as_string() + " " + v.find("path")->as_string() + (q.empty() ? "" : "?" + q));
    }
    return out;
  }
  // "deny_writes", "deny_list" or "deny_create" on or off.
  void set(const std::string& sw, bool on) const {
    if (on)
      testing::write_file(dir() / sw, "");
    else
      std::filesystem::remove(dir() / sw);
  }

 private:
  static std::vector<std::string> with_secret(const std::string& secret, std::vector<std::string> buckets) {
    buckets.insert(buckets.begin(), secret);
    return buckets;
  }
};

}  // namespace rez::s3_stand_in
