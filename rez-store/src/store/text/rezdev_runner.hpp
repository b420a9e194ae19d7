#pragma once
// For tests: runs the built rezdev as a child process with text on standard
// input and collects its exit code, standard output and standard error.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"

namespace rez::store::testing {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline bool rezdev_built() { return std::filesystem::exists(rez::testing::bin_dir() / "rezdev"); }

// ARGS is a shell-quoted argument text; the streams pass through files in a
// fresh temporary folder.
inline Outcome run_rezdev(const std::string& args, const std::string& input = "") {
  rez::testing::TempDir dir;
  rez::testing::write_file(dir / "in", input);
  const auto bin = rez::testing::bin_dir() / "rezdev";
  std::string cmd = "'" + bin.string() + "' " + args + " <'" + (dir / "in").string() + "' >'" +
                    (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  int status = std::system(cmd.c_str());
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = rez::testing::read_file(dir / "out");
  r.err = rez::testing::read_file(dir / "err");
  return r;
}

}  // namespace rez::store::testing
