// The live screen's sessions on real parts: a fake adb in a fake SDK that
// logs its arguments and runs a stand-in device server, and a loopback
// listener playing the device server's video socket at the tunnel's port.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/loopback_listener.hpp"
#include "base/testing/testing.hpp"
#include "local/emulator/emulator.hpp"
#include "local/emulator/screen_stream.hpp"

namespace rez::emulator::screen_stream {
namespace {

// Writes the low n bytes of v, most significant first: be(1080, 4) gives 00 00 04 38.
std::string be(std::uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
// Builds a 12-byte header, eight bytes of flags and pts then four of payload size, followed by the
// payload. packet(0, 9, "p") is 13 bytes long.
std::string packet(std::uint64_t flags, std::uint64_t pts, const std::string& payload) {
  return be(flags | pts, 8) + be(payload.size(), 4) + payload;
}
// The two top bits of the pts field; the reader turns them into kinds 0 and 1, and neither bit
// into kind 2.
const std::uint64_t kConfig = 1ull << 63, kKey = 1ull << 62;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Moves on by one character after a hit, so overlapping matches count too.
std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}
// A process that has exited but has not been reaped still has a /proc entry, in state Z, and must
// count as stopped.
bool server_running(pid_t p) {
  std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return false;
  // Searches from the end because the command name in parentheses may itself contain ')'. The
  // state letter follows after one space.
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'Z';
}

// What one watcher was handed.
struct Watcher {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> frames;
  Sink sink() {
    return [this](std::string f, bool binary) {
      std::lock_guard<std::mutex> l(mu);
      frames.emplace_back(std::move(f), binary);
      return true;
    };
  }
  // Returns a copy, so the checks run without blocking the sink.
  std::vector<std::pair<std::string, bool>> seen() {
    std::lock_guard<std::mutex> l(mu);
    return frames;
  }
  // Waits until `ok` holds for what was handed (up to 10 s).
  template <class F>
  bool wait(F ok) {
    for (int i = 0; i < 500; ++i) {
      if (ok(seen())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// Keeps raw video bytes out of string comparisons and failure messages.
std::string text_of(const std::pair<std::string, bool>& f) { return f.second ? "<binary>" : f.first; }
// The kind byte of a video frame for `serial`.
int kind_of(const std::string& frame, std::string_view serial) {
  // The kind follows the type byte, the length byte and the serial: for "emulator-5554", 13
  // characters, it is at index 15.
  return static_cast<unsigned char>(frame[2 + serial.size()]);
}

struct Rig {
  testing::TempDir t;
  fs::path log() const { return t / "log"; }
  fs::path jar() const { return t / "home/.local/share/rez-zevireru/android/scrcpy/scrcpy-server-v2.4.jar"; }
  std::atomic<int> mode{0};  // 0 a good stream, 1 a broken one
  std::mutex mu;
  // Filled by the listener's callback and kept open, so that the stream does not end by itself;
  // closed in the destructor.
  std::vector<int> devices;  // the stand-in's open video sockets
  std::unique_ptr<testing::LoopbackListener> device;
  std::shared_ptr<EmulatorState> st;

  Rig() {
    auto exec = [](const fs::path& p, const std::string& body) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "#!/bin/sh\n" << body;
      ::chmod(p.c_str(), 0755);
    };
    // Every command is logged and succeeds at once, except app_process. That one records its pid
    // and then execs sleep, which keeps the same pid, so the test can check that killing the
    // server really ended it.
    exec(t / "sdk/platform-tools/adb", "echo \"adb $*\" >> '" + log().string() + "'\n" +
                                           "case \"$*\" in *app_process*) echo $$ > '" + (t / "server.pid").string() +
                                           "'; exec sleep 300 ;; esac\nexit 0\n");
    exec(t / "sdk/emulator/emulator", "exit 0\n");
    fs::create_directories(jar().parent_path());
    // The mode is then fixed at 0644, because server_jar refuses a file that group or others may
    // write, and a loose umask could leave it so.
    std::ofstream(jar()) << "jar";
    ::chmod(jar().c_str(), 0644);
    device = std::make_unique<testing::LoopbackListener>(4, [this](int fd) {
      // The good stream is the zero byte, the 12-byte codec header, a configuration packet and a
      // key frame. The broken one is a single 0x01, which the reader rejects as its first byte.
      const std::string head = mode == 0 ? std::string(1, '\0') + "h264" + be(1080, 4) + be(2400, 4) +
                                               packet(kConfig, 0, "sps") + packet(kKey, 5, "idr")
                                         : std::string("\x01", 1);
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::lock_guard<std::mutex> l(mu);
      devices.push_back(fd);
    });
    HostEnv env;
    env.home = t / "home";
    env.android_home = t / "sdk";
    st = new_state(system_commands(), env);
  }
  ~Rig() {
    for (int fd : devices) ::close(fd);
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would kill the
  // test.
  void send_all(const std::string& bytes) {
    std::lock_guard<std::mutex> l(mu);
    for (int fd : devices) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  PortPicker ports() {
    return [this]() -> Result<std::uint16_t> { return device->port(); };
  }
};

TEST(EmulatorScreenSessions, OneStreamPerDeviceSharedByItsWatchers) {
  Rig rig;
  const std::string serial = "emulator-5554";
  const std::string port = std::to_string(rig.device->port());
  // Declared after the rig, so it is destroyed first and its teardown can still run the fake adb.
  ScreenManager m(rig.st, rig.ports());

  Watcher one, two;
  // All three values lie outside the limits: 0 becomes 1920, 20000000 becomes 16000000 and 120
  // becomes 60, as the logged server arguments show further down.
  const auto w1 = m.start(serial, {0, 20000000, 120}, one.sink());
  ASSERT_NE(w1, 0u) << (one.seen().empty() ? "" : one.seen()[0].first);
  EXPECT_EQ(one.seen().at(0).first, R"({"t":"scrcpy-started","serial":"emulator-5554","codec":null,"width":null,"height":null})");
  // Four frames: started with nulls, started with the real size, the configuration packet and the
  // key frame. The last three come from the relay thread, hence the wait.
  ASSERT_TRUE(one.wait([](const auto& f) { return f.size() >= 4; }));
  auto f1 = one.seen();
  EXPECT_EQ(f1[1].first, R"({"t":"scrcpy-started","serial":"emulator-5554","codec":"h264","width":1080,"height":2400})");
  EXPECT_TRUE(f1[2].second);
  EXPECT_EQ(kind_of(f1[2].first, serial), 0);
  EXPECT_EQ(f1[2].first.substr(f1[2].first.size() - 3), "sps");
  EXPECT_EQ(kind_of(f1[3].first, serial), 1);

  const std::string log = read_all(rig.log());
  EXPECT_NE(log.find("adb -s emulator-5554 push " + rig.jar().string() + " /data/local/tmp/scrcpy-server.jar"), std::string::npos) << log;
  // The two commands must be adjacent in the log: an old forward on this port is removed just
  // before the new one is made.
  EXPECT_NE(log.find("adb -s emulator-5554 forward --remove tcp:" + port + "\nadb -s emulator-5554 forward tcp:" + port +
                     " localabstract:scrcpy_"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("max_size=1920 video_bit_rate=16000000 max_fps=60 "), std::string::npos) << log;

  // A second watcher joins: no second server, the meta and the cached
  // configuration packet at once.
  const auto w2 = m.start(serial, {}, two.sink());
  ASSERT_NE(w2, 0u);
  auto f2 = two.seen();
  // No wait is needed, since a join hands over both frames before start() returns.
  ASSERT_EQ(f2.size(), 2u);
  EXPECT_EQ(f2[0].first, f1[1].first);
  EXPECT_EQ(kind_of(f2[1].first, serial), 0);
  EXPECT_EQ(occurrences(read_all(rig.log()), " push "), 1u);

  // The first leaves; the second still gets the stream.
  Watcher stops;
  // The reply goes to a separate Watcher, so the count of four frames for the first one stays
  // meaningful.
  m.stop(serial, w1, stops.sink());
  EXPECT_EQ(stops.seen().at(0).first, R"({"t":"scrcpy-stopped","serial":"emulator-5554"})");
  EXPECT_EQ(m.serials(), std::vector<std::string>{serial});
  rig.send_all(packet(0, 9, "p"));
  // Two frames from joining plus this one. The packet has neither flag set, so its kind is 2.
  ASSERT_TRUE(two.wait([](const auto& f) { return f.size() == 3; }));
  EXPECT_EQ(kind_of(two.seen()[2].first, serial), 2);
  EXPECT_EQ(one.seen().size(), 4u) << "a watcher that left gets nothing";

  // The last one leaves: the device server ends and the tunnel goes.
  const auto server = static_cast<pid_t>(std::stol(read_all(rig.t / "server.pid")));
  EXPECT_TRUE(server_running(server));
  m.stop(serial, w2, stops.sink());
  EXPECT_TRUE(m.serials().empty());
  // Polls for up to about five seconds, because the process may take a moment to disappear after
  // the kill.
  for (int i = 0; i < 250 && server_running(server); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(server_running(server)) << "the device server outlived its last watcher";
  // One removal comes from start(), before its forward, and one from the end of the session.
  // Joining and the first stop add none.
  EXPECT_EQ(occurrences(read_all(rig.log()), "forward --remove tcp:" + port), 2u);
  // A stop of a device nobody watches still answers.
  m.stop("nobody", 7, stops.sink());
  EXPECT_EQ(stops.seen().back().first, R"({"t":"scrcpy-stopped","serial":"nobody"})");
}

TEST(EmulatorScreenSessions, ABrokenStreamEndsAndRefusalsLeaveNothing) {
  Rig rig;
  const std::string serial = "emulator-5556";
  ScreenManager m(rig.st, rig.ports());
  rig.mode = 1;
  Watcher w;
  ASSERT_NE(m.start(serial, {}, w.sink()), 0u);
  // The null started frame from start(), then the ended frame; the bad first byte means no Meta is
  // ever produced.
  ASSERT_TRUE(w.wait([](const auto& f) { return f.size() >= 2; }));
  EXPECT_EQ(text_of(w.seen()[1]),
            R"({"t":"scrcpy-ended","serial":"emulator-5556","reason":"the video stream went out of sync"})");
  for (int i = 0; i < 250 && !m.serials().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(m.serials().empty());

  // No server file: refused, pointing at the still screen; nothing stays.
  fs::remove(rig.jar());
  Watcher r;
  // The refusal is sent inside start(), so the frame can be read as soon as it returns.
  EXPECT_EQ(m.start(serial, {}, r.sink()), 0u);
  EXPECT_EQ(text_of(r.seen().at(0)), R"({"t":"error","code":"refused","message":")" + std::string(kNotInstalled) +
                                         R"(","id":"emulator-5556"})");
  EXPECT_TRUE(m.serials().empty());

  // No SDK at all.
  HostEnv bare;
  // The same home but no android_home. The jar is already gone as well, yet the message is the SDK
  // one because start() looks for adb first.
  bare.home = rig.t / "home";
  ScreenManager none(new_state(system_commands(), bare), rig.ports());
  Watcher n;
  EXPECT_EQ(none.start(serial, {}, n.sink()), 0u);
  EXPECT_NE(text_of(n.seen().at(0)).find(std::string(kNoSdk)), std::string::npos) << text_of(n.seen().at(0));
}

}  // namespace
}  // namespace rez::emulator::screen_stream
