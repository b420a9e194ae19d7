#include "proc/alive/alive.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using rez::process::is_alive;

TEST(ProcessAlive, LiveEndedAndUncollectedChildren) {
  EXPECT_TRUE(is_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(is_alive(1));  // init: not ours, so kill answers EPERM or succeeds
  EXPECT_FALSE(is_alive(0));
  EXPECT_FALSE(is_alive(0x80000000u));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(is_alive(static_cast<std::uint32_t>(child)));
  ::kill(child, SIGKILL);
  // Ended but not collected: a zombie still answers kill(pid, 0).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !is_alive(static_cast<std::uint32_t>(child));
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(is_alive(static_cast<std::uint32_t>(child)));
}
