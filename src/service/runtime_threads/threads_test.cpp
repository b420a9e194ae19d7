#include "service/runtime_threads/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <string>

namespace rez::runtime_threads {
namespace {

TEST(OwnThreads, EachIsNamedKeptUntilItEndsAndJoinedAtStop) {
  Threads own;
  // Names are cut to what the kernel keeps.
  std::promise<std::string> named;
  own.start("a-name-longer-than-fifteen", [&] {
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    named.set_value(buf);
  });
  EXPECT_EQ(named.get_future().get(), "a-name-longer-t");

  // One that blocks stays through a bounded join and is joined once it ends.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  own.start("blocks", [released, &ran] {
    released.wait();
    ++ran;
  });
  for (int i = 0; i < 8; ++i) own.start("short", [&ran] { ++ran; });
  EXPECT_EQ(own.join(std::chrono::milliseconds(20)), 1u);
  EXPECT_EQ(own.running(), 1u);
  EXPECT_EQ(ran.load(), 8);
  release.set_value();
  EXPECT_EQ(own.join(std::chrono::seconds(30)), 0u);
  EXPECT_EQ(ran.load(), 9);
  EXPECT_EQ(own.running(), 0u);
}

}  // namespace
}  // namespace rez::runtime_threads
