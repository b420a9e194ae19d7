#pragma once
// Tests of the sync engine's git work: a real repository in a temporary
// folder, filled and committed with the git command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"
#include "sync/git/git.hpp"
#include "base/text/text.hpp"

namespace rez::sync::testing_repo {

inline std::string quote(const std::string& s) { return text::single_quote(s); }

class TestRepo {
 public:
  explicit TestRepo(std::filesystem::path dir) : dir_(std::move(dir)) { init(); }
  TestRepo() : dir_(owned_.path()) { init(); }
  const std::filesystem::path& dir() const { return dir_; }
  git::GitCall call() const { return git::GitCall(dir_); }

  // Runs a shell command in the folder; its trimmed output.
  std::string sh(const std::string& command) const {
    const auto r = rez::testing::run_shell("(cd " + quote(dir_.string()) + " && " + command + ")");
    EXPECT_EQ(r.code, 0) << command << "\n" << r.err;
    auto out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  void write(const std::string& rel, const std::string& content) const { rez::testing::write_file(dir_ / rel, content); }
  void remove(const std::string& rel) const { std::filesystem::remove_all(dir_ / rel); }
  std::string read(const std::string& rel) const { return rez::testing::read_file(dir_ / rel); }
  // Stages everything and commits; the new commit's id.
  std::string commit(const std::string& message = "c") const {
    sh("git add -A && git commit -q --allow-empty -m " + quote(message));
    return sh("git rev-parse HEAD");
  }
  std::string rev(const std::string& r) const { return sh("git rev-parse " + quote(r)); }

 private:
  void init() {
    std::filesystem::create_directories(dir_);
    sh("git init -q --initial-branch=main . && git config user.name T && git config user.email t@x && "
       "git config commit.gpgsign false");
  }
  rez::testing::TempDir owned_;  // before dir_: the default folder
  std::filesystem::path dir_;
};

}  // namespace rez::sync::testing_repo
