// The port check against real sockets on 127.0.0.1.
#include "service/unix_process/unix_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json/write.hpp"
#include "base/testing/loopback_listener.hpp"
#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

namespace rez::unix_process {
namespace {

// A port the kernel just handed out and nobody holds any more.
std::uint16_t released_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves sin_port at 0, which asks bind for a free port of the kernel's
  // choosing. getsockname then overwrites `a` with the port it chose; without that call the result
  // would be 0.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Tests compare this count before and after a check, because the log ring is shared by the whole
// process and may already hold such rows.
std::size_t lifecycle_rows() {
  std::size_t n = 0;
  for (const auto& e : logs::ring_snapshot()) n += e.scope == "child-lifecycle";
  return n;
}

TEST(UnixProcessPortCheck, FreePortAnswersNoneAndStaysFree) {
  const std::uint16_t port = released_port();
  const std::size_t before = lifecycle_rows();
  EXPECT_EQ(port_busy_message(port, "n8n"), std::nullopt);
  EXPECT_EQ(port_busy_message(port, "n8n"), std::nullopt) << "the first check left its listener open";
  // A port found free must leave no row; only a refusal is logged.
  EXPECT_EQ(lifecycle_rows(), before);
}

TEST(UnixProcessPortCheck, HeldPortIsNamedAndLogged) {
  // The listener lives until held.stop(), so the port is taken during the check, while its handler
  // closes the descriptor it is given without writing an answer.
  testing::LoopbackListener held(4, [](int fd) { ::close(fd); });
  const std::uint16_t port = held.port();
  const std::string p = std::to_string(port);
  const std::size_t before = lifecycle_rows();
  const auto message = port_busy_message(port, "audio.cpp server");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "audio.cpp server: port " + p +
                          " is already in use but not answering healthy — likely a stale process left over from a "
                          "previous run that crashed or was killed before it could clean up. Refusing to spawn a new "
                          "one on top of it (it would just fail to bind). Find and stop the stale process by hand (e.g. "
                          "`lsof -i :" + p + "` or `ss -ltnp | grep :" + p + "`), then try again.");
  // Fatal on purpose: the search below would otherwise accept a row that an earlier check had
  // left.
  ASSERT_EQ(lifecycle_rows(), before + 1);
  // The snapshot needs a name of its own because `row` points into it. The loop has no break, so
  // `row` ends at the last matching entry.
  const auto ring = logs::ring_snapshot();
  const logs::Entry* row = nullptr;
  for (const auto& e : ring)
    if (e.scope == "child-lifecycle") row = &e;
  ASSERT_TRUE(row);
  EXPECT_EQ(row->level, logs::Level::Error);
  EXPECT_EQ(row->message, *message);
  ASSERT_TRUE(row->detail);
  EXPECT_EQ(json::write(*row->detail), R"({"port":)" + p + R"(,"label":"audio.cpp server"})");
  held.stop();
}

// Everything a pipe's read end gives until every write end is closed.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  // read gives 0 only once no write end is open anywhere, so a copy left open in this process
  // would block the test here.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      // An interrupted read has lost nothing and is tried again; another error ends the loop with
      // what was gathered so far.
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A real child started as the command says, the descriptor handed to it
// closed here once it started: the pipe ends when the child does.
TEST(UnixProcessSpawn, TheChildStartsAsTheCommandSaysAndItsHandlesAreClosed) {
  rez::testing::TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // After the script, "sh" becomes $0 and "arg one" becomes $1; its space shows that the argument
  // arrives unsplit.
  launch::Command cmd("/bin/sh", {"-c", "printf '%s|%s|%s' \"$(pwd -P)\" \"$GREETING\" \"$1\"; printf ' err' >&2", "sh", "arg one"});
  cmd.cwd = dir.path();
  cmd.set_env("GREETING", "hello");
  cmd.in = launch::Stdio::Null;
  cmd.out = cmd.err = launch::Stdio::Fd;
  // Both outputs share one write end, so the text for standard error lands in the same pipe, after
  // the first printf's.
  cmd.fds[1] = cmd.fds[2] = p[1];
  auto started = spawn(std::move(cmd));
  ASSERT_TRUE(started) << started.error().message;
  // `pwd -P` prints the path with symbolic links resolved, hence canonical on the expected side.
  EXPECT_EQ(drain(p[0]), std::filesystem::canonical(dir.path()).string() + "|hello|arg one err");
  auto status = started->child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(started->job.has_job());

  // A program that cannot start is the system's error, and the handle is
  // closed all the same.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  launch::Command missing((dir / "no-such-program").string());
  missing.out = launch::Stdio::Fd;
  missing.fds[1] = p[1];
  auto refused = spawn(std::move(missing));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("No such file"), std::string::npos) << refused.error().message;
  // Getting an empty string back means end of file was reached with nothing written; had the
  // refused spawn kept p[1] open, this would hang.
  EXPECT_EQ(drain(p[0]), "");
}

}  // namespace
}  // namespace rez::unix_process
