// The sinks of an attached terminal: the remote forms' frames, and the
// flow-controlled stream's pacing by acknowledgements, its bound and its
// exit after the output.
#include <gtest/gtest.h>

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
  // The output bytes of the binary frames, their 2 + id bytes taken off.
  std::size_t output_bytes(std::size_t id_len) const {
    std::size_t n = 0;
    for (const auto& [f, binary] : frames)
      if (binary) n += f.size() - 2 - id_len;
    return n;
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

TEST(RemoteWsSinks, TheLocalFormSendsWhatTheClientAcknowledgesAndTheExitLast) {
  Queue q;
  auto stream = std::make_shared<rw::OutputStream>("t1", q.fn());
  auto out = rw::terminal_output_sink(stream);
  auto exit = rw::terminal_exit_sink(stream);
  const std::size_t window = rw::OutputStream::kWindow;
  out(std::string(window - 10, 'a'));
  out(std::string(100, 'b'));  // 10 bytes of it fit, in part
  EXPECT_EQ(q.output_bytes(2), window);
  EXPECT_EQ(stream->held(), 90u);
  exit(7);
  EXPECT_EQ(q.frames.back().second, true) << "the exit waits behind the output";
  stream->ack(50);
  EXPECT_EQ(q.output_bytes(2), window + 50);
  stream->ack(2 * window);  // more than is in flight: nothing is owed
  EXPECT_EQ(stream->in_flight(), 40u);
  EXPECT_EQ(stream->held(), 0u);
  EXPECT_EQ(q.frames.back().first, R"({"t":"exit","id":"t1","code":7})");
  // The order of the bytes is the terminal's.
  std::string all;
  for (const auto& [f, binary] : q.frames)
    if (binary) all += f.substr(4);
  EXPECT_EQ(all, std::string(window - 10, 'a') + std::string(100, 'b'));
  out("after the exit");
  EXPECT_EQ(q.frames.back().first, R"({"t":"exit","id":"t1","code":7})");
}

TEST(RemoteWsSinks, AHiddenTerminalGetsTheSmallWindowAndWaitingOutputIsBounded) {
  Queue q;
  auto stream = std::make_shared<rw::OutputStream>("t1", q.fn());
  stream->ack(0, false);
  const std::string mib(1024 * 1024, 'z');
  for (int i = 0; i < 10; ++i) stream->push_output(mib);
  EXPECT_EQ(q.output_bytes(2), rw::OutputStream::kHiddenWindow);
  EXPECT_LE(stream->held(), rw::OutputStream::kHeldLimit);
  EXPECT_GT(stream->dropped(), 0u);
  EXPECT_EQ(stream->held() + stream->dropped() + rw::OutputStream::kHiddenWindow, 10u * mib.size());
  // Shown again: the larger window.
  stream->ack(rw::OutputStream::kHiddenWindow, true);
  EXPECT_EQ(stream->in_flight(), rw::OutputStream::kWindow);
  // Stopped (a detach): nothing more goes out, acknowledged or not.
  const std::size_t frames = q.frames.size();
  stream->stop();
  stream->ack(rw::OutputStream::kWindow);
  stream->push_output("x");
  stream->set_exit(0);
  EXPECT_EQ(q.frames.size(), frames);
  EXPECT_EQ(stream->held(), 0u);
}

TEST(RemoteWsSinks, AClosedQueueEndsTheStream) {
  Queue q;
  auto stream = std::make_shared<rw::OutputStream>("t1", q.fn());
  q.open = false;
  stream->push_output("lost");
  q.open = true;
  stream->push_output("also lost");
  stream->set_exit(1);
  EXPECT_TRUE(q.frames.empty());
}
