#include "service/runtime_threads/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

  // A name the work gives itself stays: the starter's naming never comes
  // after the work has begun. Many at once, so a late naming would show.
  std::vector<std::promise<std::string>> renamed(32);
  for (std::size_t i = 0; i < renamed.size(); ++i)
    own.start("worker", [&renamed, i] {
      const std::string mine = "worker-" + std::to_string(i);
      ::pthread_setname_np(::pthread_self(), mine.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      char buf[32] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      renamed[i].set_value(buf);
    });
  for (std::size_t i = 0; i < renamed.size(); ++i)
    EXPECT_EQ(renamed[i].get_future().get(), "worker-" + std::to_string(i));

  // One that blocks stays through a bounded join and is joined once it ends.
  // Its name is there as soon as start returns, whether or not it has run.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  own.start("blocks-named", [released, &ran] {
    released.wait();
    ++ran;
  });
  std::size_t named_now = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named_now += name == "blocks-named";
  }
  EXPECT_EQ(named_now, 1u);
  for (int i = 0; i < 8; ++i) own.start("short", [&ran] { ++ran; });
  // The short ones end on their own (a loaded machine may take a while to
  // run them); the bounded join then joins them and keeps the blocked one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ran.load() < 8 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

namespace rez::runtime_threads {
namespace {

// Waits (up to 30 s) until what() holds.
template <class F>
bool eventually_threads(F what) {
  for (int i = 0; i < 3000; ++i) {
    if (what()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return what();
}

TEST(KeptThreads, JobsNeverWaitForEachOtherThreadsAreReusedAndIdleOnesEnd) {
  Threads own;
  std::mutex ids_mu;
  std::set<std::thread::id> ids;
  constexpr int kBurst = 8;
  std::atomic<int> running{0};
  std::promise<void> all_ran;
  std::atomic<int> finished{0};
  {
    KeptThreads kept(own, "kept", std::chrono::milliseconds(1500));
    // Eight jobs that each wait for all eight to be running: one job
    // waiting for another's thread would never get there.
    for (int i = 0; i < kBurst; ++i)
      kept.run([&] {
        {
          std::lock_guard lk(ids_mu);
          ids.insert(std::this_thread::get_id());
        }
        ++running;
        ASSERT_TRUE(eventually_threads([&] { return running.load() == kBurst; }));
        if (++finished == kBurst) all_ran.set_value();
      });
    ASSERT_EQ(all_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBurst));
    ASSERT_TRUE(eventually_threads([&] { return kept.idle() == kBurst; }));

    // The next jobs, one after another, run on the threads already there;
    // a job that throws leaves its thread serving.
    struct Case {
      const char* what;
      bool throws;
    };
    for (const Case c : {Case{"a plain job", false}, Case{"a job that throws", true}, Case{"after the throw", false}}) {
      std::promise<std::thread::id> on;
      auto got = on.get_future();
      kept.run([&on, c] {
        on.set_value(std::this_thread::get_id());
        if (c.throws) throw std::runtime_error("thrown");
      });
      ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
      EXPECT_TRUE(ids.contains(got.get())) << c.what;
      EXPECT_EQ(kept.alive(), static_cast<std::size_t>(kBurst)) << c.what;
      ASSERT_TRUE(eventually_threads([&] { return kept.idle() == kBurst; })) << c.what;
    }

    // Idle past the limit, every thread ends.
    EXPECT_TRUE(eventually_threads([&] { return kept.alive() == 0; })) << kept.alive();
    EXPECT_EQ(own.join(std::chrono::seconds(30)), 0u);

    // A job after that starts a thread again; the destructor waits for a
    // job still running.
    kept.run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++finished;
    });
    EXPECT_TRUE(eventually_threads([&] { return kept.alive() == 1; }));
  }
  EXPECT_EQ(finished.load(), kBurst + 1);
  EXPECT_EQ(own.join(std::chrono::seconds(30)), 0u);
}

}  // namespace
}  // namespace rez::runtime_threads
