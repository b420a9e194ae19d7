#pragma once
// A real git repository in a temporary folder for the operations' tests:
// shell steps run in it with a fixed identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"

namespace rez::git_ops::test {

struct Repo {
  rez::testing::TempDir dir;
  std::filesystem::path path;
  explicit Repo(const std::string& name = "repo") : path(dir / name) {
    std::filesystem::create_directories(path);
    sh("git init -q -b main && git config user.name Tester && git config user.email t@example.com");
  }
  // The command's standard output; a failing command fails the test.
  std::string sh(const std::string& cmd) const {
    std::string quoted;
    for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    auto r = rez::testing::run_shell("cd '" + quoted + "' && " + cmd);
    EXPECT_EQ(r.code, 0) << cmd << "\n" << r.err;
    return r.out;
  }
  // The trimmed output of git with these words.
  std::string git(const std::string& words) const {
    std::string out = sh("git " + words);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  void commit(const std::string& file, const std::string& content, const std::string& message) const {
    rez::testing::write_file(path / file, content);
    sh("git add -A && git commit -q -m '" + message + "'");
  }
};

}  // namespace rez::git_ops::test
