#pragma once
// What a test needs of the machine: a real program (sshd, minisign,
// xvfb-run, ...) or a built one (rezdev). Without it a developer's run skips
// the test, naming what is missing; CI's run (CI set) fails it instead, so a
// missing install step turns CI red rather than quietly green.
#include <gtest/gtest.h>

#include <string>

namespace rez::testing {

// Whether `program` can be run: an executable file on PATH, or at the path
// given when it holds a slash.
bool have_program(const std::string& program);
// Whether this is CI's run: CI is set and is not empty, "0" or "false".
bool in_ci();
// The sentence for something missing: what it is and the Debian package
// scripts/setup installs it from (or how it is built).
std::string missing_sentence(const std::string& what, const std::string& from);

}  // namespace rez::testing

// REZ_NEED(ok, what, from): skips (fails under CI) the current test when ok
// is false. Usable in a test body or a fixture's SetUp.
#define REZ_NEED(ok, what, from)                                                   \
  do {                                                                             \
    if (!(ok)) {                                                                   \
      if (::rez::testing::in_ci()) {                                               \
        GTEST_FAIL() << ::rez::testing::missing_sentence(what, from);              \
      } else {                                                                     \
        GTEST_SKIP() << ::rez::testing::missing_sentence(what, from);              \
      }                                                                            \
    }                                                                              \
  } while (0)

// REZ_NEED_PROGRAM(program, package): the same for a program of a Debian
// package.
#define REZ_NEED_PROGRAM(program, package) \
  REZ_NEED(::rez::testing::have_program(program), program, "the Debian package " package)

// REZ_NEED_REZDEV(): the same for the built rezdev (build/bin).
#define REZ_NEED_REZDEV() \
  REZ_NEED(::rez::testing::have_program((::rez::testing::bin_dir() / "rezdev").string()), "rezdev", "the build (scripts/build)")
