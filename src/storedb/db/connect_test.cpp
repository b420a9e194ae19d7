// The probe of a URL through rezdev: a text that is not a URL, and a server
// that never answers, which is waited for the full 10 s and named with the
// last error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace {

TEST(PgProbe, UnusableUrlAndAServerThatNeverAnswers) {
  REZ_NEED_REZDEV();
  auto nonsense = rez::testing::rezdev("pg probe nonsense");
  EXPECT_EQ(nonsense.code, 1);
  EXPECT_NE(nonsense.err.find("that is not a usable Postgres URL: "), std::string::npos) << nonsense.err;

  const auto start = std::chrono::steady_clock::now();
  // Two seconds are ten tries at the pool's 200 ms pause: the wait, not a
  // try, ends them.
  auto down = rez::testing::run_shell("REZ_DB_CONNECT_WAIT_MS=2000 " + (rez::testing::bin_dir() / "rezdev").string() +
                                      " pg probe 'postgres://u@127.0.0.1:1/x?sslmode=disable'");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(down.code, 1);
  EXPECT_NE(down.err.find("could not connect: timed out waiting for connection: "), std::string::npos) << down.err;
  EXPECT_GE(waited, std::chrono::milliseconds(1900)) << "a server that refuses is tried until the wait runs out";
  EXPECT_LT(waited, std::chrono::seconds(12));
}

}  // namespace
