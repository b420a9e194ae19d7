// The output stream with a real sender thread: batching and chunk sizes,
// the end after the last byte, the window of unacknowledged bytes, the
// producer's back-pressure, closing, and known vault values hidden.
#include "terminals/pty_stream/pty_stream.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/time_scale.hpp"
#include "service/known_values/known_values.hpp"

namespace ps = rez::pty_stream;
namespace kv = rez::known_values;
using namespace std::chrono_literals;

namespace {

// What a consumer was handed, in order; a hand-over can be made to wait.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> chunks;
  std::optional<std::int32_t> end;
  bool stall = false;
  bool answer = true;

  ps::Consumer consumer() {
    return [this](const ps::Chunk& c) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !stall; });
      if (c.end) end = c.end;
      else chunks.emplace_back(c.data);
      cv.notify_all();
      return answer;
    };
  }
  std::size_t bytes() {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
  }
  std::string text() {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
  // Waits until `done` holds; false when it did not within a generous time.
  template <class F>
  bool until(F done) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s * rez::testing::kTimeScale, [&] { return done(*this); });
  }
  void release() {
    std::lock_guard lk(mu);
    stall = false;
    cv.notify_all();
  }
};

}  // namespace

TEST(PtyStream, BatchesChunksAndEndsAfterTheLastByte) {
  {
    Seen seen;
    auto s = ps::start("chunks", seen.consumer());
    s->push(std::string(40000, 'x'));
    ASSERT_TRUE(seen.until([](Seen& x) { return x.bytes() == 40000; }));
    EXPECT_EQ(seen.chunks, (std::vector<std::string>{std::string(16384, 'x'), std::string(16384, 'x'), std::string(7232, 'x')}));
  }
  {
    Seen seen;
    auto s = ps::start("end", seen.consumer());
    s->push(std::string(100, 'a'));
    s->finish(7);
    s->finish(9);  // the first code is kept
    ASSERT_TRUE(seen.until([](Seen& x) { return x.end.has_value(); }));
    EXPECT_EQ(seen.text(), std::string(100, 'a'));
    EXPECT_EQ(*seen.end, 7);
    EXPECT_TRUE(s->counts().closed);
    s->push("late");  // nothing after the end
    EXPECT_EQ(s->counts().buffered, 0u);
  }
}

TEST(PtyStream, AFullWindowWaitsForAcknowledgementsOrForgetsStaleOnes) {
  const std::size_t total = ps::kUnackedWindow + 100000;
  // A consumer that acknowledges nothing gets the window's worth; an
  // acknowledgement lets more through and leaves nothing unacknowledged
  // below zero.
  {
    Seen seen;
    ps::Options o;
    o.timing.ack_wait = 3600s;
    auto s = ps::start("window", seen.consumer(), o);
    s->push(std::string(total, 'w'));
    ASSERT_TRUE(seen.until([](Seen& x) { return x.bytes() >= ps::kUnackedWindow; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.bytes(), ps::kUnackedWindow);
    EXPECT_EQ(s->counts().unacked, ps::kUnackedWindow);
    s->ack(ps::kUnackedWindow * 4, true);
    EXPECT_TRUE(s->counts().flow);
    ASSERT_TRUE(seen.until([&](Seen& x) { return x.bytes() == total; }));
    // The oversized acknowledgement took the count to zero, not below it,
    // so exactly what went out after it is unacknowledged now.
    EXPECT_EQ(s->counts().unacked, total - ps::kUnackedWindow);
  }
  // One that stopped acknowledging is taken to have lost them after a wait.
  {
    Seen seen;
    ps::Options o;
    o.timing.ack_wait = 100ms;
    auto s = ps::start("stale", seen.consumer(), o);
    s->push(std::string(total, 'w'));
    ASSERT_TRUE(seen.until([&](Seen& x) { return x.bytes() == total; }));
  }
  // An unpaced stream never waits for them.
  {
    Seen seen;
    ps::Options o;
    o.paced = false;
    o.timing.ack_wait = 3600s;
    auto s = ps::start("unpaced", seen.consumer(), o);
    s->push(std::string(total, 'w'));
    ASSERT_TRUE(seen.until([&](Seen& x) { return x.bytes() == total; }));
  }
}

TEST(PtyStream, TheProducerWaitsForRoomOnlyWhenTheConsumerAskedForIt) {
  const std::string piece(64 * 1024, 'p');
  for (const bool flow : {false, true}) {
    SCOPED_TRACE(flow ? "flow on" : "flow off");
    Seen seen;
    seen.stall = true;  // the first hand-over never finishes until released
    ps::Options o;
    o.timing.push_wait = flow ? 150ms : 3600s;
    o.paced = false;  // the window of unacknowledged bytes is not what this looks at
    auto s = ps::start("press", seen.consumer(), o);
    s->ack(0, flow);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 32; ++i) s->push(piece);  // 2 MiB
    const auto took = std::chrono::steady_clock::now() - began;
    if (flow) EXPECT_GE(took, 150ms);  // at least one push waited its full limit
    else EXPECT_LT(took, 60s);         // none waited its (hour-long) limit
    seen.release();
    ASSERT_TRUE(seen.until([&](Seen& x) { return x.bytes() == 32 * piece.size(); }));
  }
}

TEST(PtyStream, ClosingStopsEveryHandOver) {
  // close: nothing more is handed over once it returns, pushes are dropped.
  {
    Seen seen;
    auto s = ps::start("close", seen.consumer());
    s->push("one");
    ASSERT_TRUE(seen.until([](Seen& x) { return x.bytes() == 3; }));
    s->close();
    s->push("two");
    s->finish(0);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(seen.text(), "one");
    EXPECT_FALSE(seen.end);
    EXPECT_TRUE(s->counts().closed);
  }
  // A consumer that wants no more closes the stream.
  {
    Seen seen;
    seen.answer = false;
    auto s = ps::start("refuse", seen.consumer());
    s->push("first");
    ASSERT_TRUE(seen.until([](Seen& x) { return !x.chunks.empty(); }));
    for (int i = 0; i < 100 && !s->counts().closed; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(s->counts().closed);
    s->push("second");
    EXPECT_EQ(s->counts().buffered, 0u);
  }
}

TEST(PtyStream, KnownVaultValuesNeverLeaveTheStream) {
  kv::note_known_value("sk-stream-secret-42");
  struct Case {
    const char* name;
    std::vector<std::string> pushes;
    bool finish;
    std::string shown;
  } cases[] = {
      {"whole", {"key=sk-stream-secret-42\n"}, false, "key=[vault:redacted]\n"},
      {"split", {"key=sk-stream-", "secret-42 done"}, false, "key=[vault:redacted] done"},
      {"a start that never ends is shown after a moment", {"look sk-str"}, false, "look sk-str"},
      {"held before the end", {"bye sk-stream-sec"}, true, "bye sk-stream-sec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto s = ps::start("vault", seen.consumer());
    for (const auto& p : c.pushes) s->push(p);
    if (c.finish) s->finish(3);
    ASSERT_TRUE(seen.until([&](Seen& x) { return x.text() == c.shown && (!c.finish || x.end); })) << seen.text();
    EXPECT_EQ(seen.text().find("sk-stream-secret-42"), std::string::npos);
  }
  kv::forget_known_value("sk-stream-secret-42");
}
