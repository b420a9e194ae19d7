// The sinks of an attached terminal: the remote forms' frames, and the
// local forms handing output and exit to the attachment's stream (whose
// pacing is the stream's own tests').
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "terminals/remote_ws/sinks.hpp"

namespace rw = rez::remote_ws;

namespace {

struct Queue {
  std::vector<std::pair<std::string, bool>> frames;
  bool open = true;
  rw::FrameQueue fn() {
    return [this](std::string f, bool binary) {
      if (!open) return false;
      frames.emplace_back(std::move(f), binary);
      return true;
    };
  }
};

}  // namespace

TEST(RemoteWsSinks, RemoteFormsFrameOntoTheQueueAndDropWhenItIsClosed) {
  Queue q;
  const std::string long_id(300, 'x');
  rw::terminal_output_sink(q.fn(), long_id)("hi");
  rw::terminal_exit_sink(q.fn(), "t1")(-3);
  ASSERT_EQ(q.frames.size(), 2u);
  EXPECT_TRUE(q.frames[0].second);
  EXPECT_EQ(q.frames[0].first, std::string("\x01\xff", 2) + std::string(255, 'x') + "hi");
  EXPECT_FALSE(q.frames[1].second);
  EXPECT_EQ(q.frames[1].first, R"({"t":"exit","id":"t1","code":-3})");
  q.open = false;
  rw::terminal_output_sink(q.fn(), "t1")("more");
  rw::terminal_exit_sink(q.fn(), "t1")(0);
  EXPECT_EQ(q.frames.size(), 2u);
}

TEST(RemoteWsSinks, TheLocalFormsFeedTheAttachmentsStream) {
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  std::optional<std::int32_t> end;
  auto stream = rez::pty_stream::start(
      "sinks-test",
      [&](const rez::pty_stream::Chunk& c) {
        std::lock_guard lk(mu);
        if (c.end) end = c.end;
        else got.append(c.data);
        cv.notify_all();
        return true;
      },
      rez::pty_stream::Options{.paced = false});
  rw::terminal_output_sink(stream)("one ");
  rw::terminal_output_sink(stream)("two");
  rw::terminal_exit_sink(stream)(-2);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return end.has_value(); }));
  EXPECT_EQ(got, "one two") << "the output goes before the end";
  EXPECT_EQ(*end, -2);
  lk.unlock();
  stream->close();
}
