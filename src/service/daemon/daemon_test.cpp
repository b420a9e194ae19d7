/*
 * Tests the instance lock, the kivd.json record, the health probe, the port parser and the refresh
 * of the zavava details. The file tests work on real files and locks in a temporary folder, with a
 * retry wait of one millisecond so that a refused lock costs no time. The probe is run against
 * RawServer, a small socket server on a port the system picks. Most tests are tables of inputs and
 * wanted results, with the input printed on a failure; in the refresh test the steps build on each
 * other and their order counts.
 */
#include "service/daemon/daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/testing/testing.hpp"

using namespace rez;
using namespace rez::daemon;
namespace fs = std::filesystem;

// Walks one lock through its life: taken over a leftover file, held without and then with a
// published port, released, and taken again. All takers are in this process, which works because
// flock belongs to the open file and each take_lock opens kivd.lock anew.
TEST(DaemonLock, HolderIsNamedFromThePortFileAndReleaseFreesIt) {
  rez::testing::TempDir tmp;
  fs::path dir = tmp / "data/nested";
  fs::create_directories(dir);
  // Not even a JSON text, as the leftover is deleted without being read.
  rez::testing::write_file(dir / "kivd.json", "left over");
  auto lock = take_lock(dir, std::chrono::milliseconds(1));
  ASSERT_TRUE(lock) << lock.error().sentence();
  EXPECT_FALSE(fs::exists(dir / "kivd.json")) << "a leftover port file is removed";

  // Before the port file exists a second taker hears it is not published.
  auto second = take_lock(dir, std::chrono::milliseconds(1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sentence(), "kivd is already running (it has not published its port yet)");

  // Publishes through the lock, which knows the folder; from here on a refused taker can name the
  // holder.
  auto info = write_info_file(*lock, 4321, "/p/root");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(read_info(rez::testing::read_file(dir / "kivd.json")), *info);
  // Other programs read the file: its text is fixed, down to the spaces.
  EXPECT_EQ(rez::testing::read_file(dir / "kivd.json"),
            "{\n  \"pid\": " + std::to_string(::getpid()) +
                ",\n  \"port\": 4321,\n  \"root\": \"/p/root\",\n  \"version\": \"" + kVersion +
                "\",\n  \"startedAt\": " + std::to_string(info->started_at) + ",\n  \"zavava\": null\n}");
  for (const auto& e : fs::directory_iterator(dir))  // no temporary file is left behind
    EXPECT_TRUE(e.path().filename() == "kivd.json" || e.path().filename() == "kivd.lock") << e.path();
  // The same refusal as for the second taker, but now the file exists and gives the pid, port and
  // root of the sentence.
  auto third = take_lock(dir, std::chrono::milliseconds(1));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, LockError::Kind::AlreadyRunning);
  EXPECT_EQ(third.error().sentence(),
            "kivd is already running (pid " + std::to_string(::getpid()) + ", port 4321, projects at /p/root)");

  // Removes the port file and frees the lock together, so the next taker finds neither.
  lock->release();
  EXPECT_FALSE(fs::exists(dir / "kivd.json"));
  auto again = take_lock(dir, std::chrono::milliseconds(1));
  EXPECT_TRUE(again);
}

// Covers the refusals that don't come from kivd.lock being held: a desktop.lock held by someone
// else, and a folder that can't be made.
TEST(DaemonLock, DesktopServingAndInputOutputFailures) {
  rez::testing::TempDir tmp;
  int dfd = ::open((tmp / "desktop.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // Holds the lock through a descriptor of its own, so take_lock's attempt on its separate open is
  // refused as it would be from another process.
  ASSERT_EQ(::flock(dfd, LOCK_EX | LOCK_NB), 0);
  auto r = take_lock(tmp.path(), std::chrono::milliseconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LockError::Kind::DesktopServing);
  ::close(dfd);
  // kivd.lock was let go again: the next try succeeds.
  EXPECT_TRUE(take_lock(tmp.path(), std::chrono::milliseconds(1)));

  // A regular file stands where a parent folder is needed, so making the folders fails. The
  // message still begins with the path of the lock file, which was never opened.
  rez::testing::write_file(tmp / "file", "x");
  auto io = take_lock(tmp / "file/sub", std::chrono::milliseconds(1));
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, LockError::Kind::Io);
  EXPECT_TRUE(io.error().sentence().starts_with((tmp / "file/sub/kivd.lock").string() + ": ")) << io.error().sentence();
}

TEST(DaemonInfoRecord, ReadsTheObjectAndArrayFormsAndRefusesTheRest) {
  // The refused texts differ from a good one in one point each. 70000 and -1 lie outside 16 bits,
  // 7421.0 is no integer, "startedat" has the wrong case, and the four-element array lacks
  // startedAt. The five-element array passes because only the defaulted zavava is left out, and a
  // negative startedAt passes because the field is signed.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"pid":1,"port":7421,"root":"/r","version":"0.5.4","startedAt":5,"zavava":null})", true},
      {R"({"pid":1,"port":7421,"root":"/r","version":"0.5.4","startedAt":-5})", true},
      {R"({"pid":1,"port":65535,"root":"/r","version":"v","startedAt":0,"zavava":{"root":"/r","port":7481}})", true},
      {R"([1, 0, "/r", "v", 9])", true},
      {R"({"pid":1,"port":70000,"root":"/r","version":"v","startedAt":0})", false},
      {R"({"pid":1,"port":-1,"root":"/r","version":"v","startedAt":0})", false},
      {R"({"pid":1,"port":7421.0,"root":"/r","version":"v","startedAt":0})", false},
      {R"({"pid":1,"port":1,"root":"/r","version":"v","startedat":0})", false},
      {R"({"pid":1,"port":1,"root":"/r","version":"v","startedAt":0,"zavava":{"root":"/r"}})", false},
      {R"({"pid":1,"port":1,"root":"/r","version":"v","startedAt":0,"zavava":7})", false},
      {R"([1, 0, "/r", "v"])", false},
      {R"({"pid":1,"pid":2,"port":1,"root":"/r","version":"v","startedAt":0})", false},
      {R"({"pid":1,"port":1,"root":"/r","version":"v","startedAt":0,"zavava":{"root":"/r","port":1,"socket":null}})", true},
      {R"({"pid":1,"port":1,"root":"/r","version":"v","startedAt":0} x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_info(c.text).has_value(), c.ok) << c.text;
  // The inner root differs from the outer one, and socket is left out, which reads as none.
  auto z = read_info(R"({"pid":1,"port":2,"root":"/r","version":"v","startedAt":3,"zavava":{"root":"/q","port":7481}})");
  ASSERT_TRUE(z && z->zavava);
  EXPECT_EQ(z->zavava->port, 7481);
  EXPECT_FALSE(z->zavava->socket);
}

TEST(DaemonInfoRecord, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"pid":1,"port":1,"root":"/r","version":"v","startedAt":0,"zavava":{"root":"/r"}})", "missing field `port`"},
      {R"({"pid":1,"port":1,"root":"/r","version":"v","startedat":0})", "missing field `startedAt`"},
      {R"({"pid":1,"pid":2,"port":1,"root":"/r","version":"v","startedAt":0})", "duplicate field `pid`"},
      {R"([1, 0, "/r", "v"])", "invalid length 4, expected struct DaemonInfo with 6 elements"},
      {R"({"pid":1,"port":1,"root":"/r","version":"v","startedAt":0,"zavava":["/r"]})",
       "invalid length 1, expected struct ZavavaInfo with 3 elements"},
      {R"({"pid":1,"port":1,"root":"/r","version":"v","startedAt":0,"zavava":7})",
       "invalid type: integer `7`, expected struct ZavavaInfo"},
      {R"({"pid":1,"port":7421.0,"root":"/r","version":"v","startedAt":0})",
       "invalid type: floating point `7421.0`, expected u16"},
      {R"({"pid":1,"port":70000,"root":"/r","version":"v","startedAt":0})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"pid":1,"port":1,"root":"/r","version":"v","startedAt":0} x)", "trailing characters"},
  };
  // Calls json::read directly, because read_info turns a refusal into an empty optional and loses
  // the message.
  for (const auto& c : cases) {
    auto r = json::read<DaemonInfo>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(DaemonInfoRecord, WrittenFormHasTheMembersInOrder) {
  rez::testing::TempDir tmp;
  fs::create_directories(tmp / "root/.rez/zavava");
  // Written before kivd.json, since write_info_file reads the details at the time of the write.
  // The newline at the end must not spoil the number.
  rez::testing::write_file(tmp / "root/.rez/zavava/port", "7481\n");
  auto lock = take_lock(tmp / "data", std::chrono::milliseconds(1));
  ASSERT_TRUE(lock);
  // Port 0 is recorded like another number; nothing here refuses it.
  ASSERT_TRUE(write_info_file(*lock, 0, tmp / "root"));
  std::string text = rez::testing::read_file(tmp / "data/kivd.json");
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  // The parsed object keeps the order of the text, so the keys show the order in which they were
  // written.
  for (const auto& m : v->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "root", "version", "startedAt", "zavava"}));
  EXPECT_EQ(*v->find("version"), json::Value("0.5.4"));
  EXPECT_EQ(*v->find("zavava")->find("port"), json::Value(7481u));
  EXPECT_NE(text.find("\n  \"pid\": "), std::string::npos) << "pretty, two-space indent";
}

namespace {
// A one-shot raw server that answers any request with the given bytes.
struct RawServer {
  int fd;
  std::uint16_t port;
  std::thread t;
  // Binds, listens and learns its port before the thread starts, so a client may connect as soon
  // as the constructor returns and waits in the queue until accept. The port in the address stays
  // 0, which lets the system choose a free one, and getsockname then tells which.
  explicit RawServer(std::string answer) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Serves a single connection. It reads once before answering, and its close is the end of the
    // answer for the client.
    t = std::thread([this, answer] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes an accept that no client ever reached; without it the join would wait for
  // good.
  ~RawServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
};
}  // namespace

TEST(ProbeHealth, OnlyAWholeJsonAnswerOfStatus200Counts) {
  // The good bodies show that blanks around the JSON are allowed and that it need not be an
  // object. "HTTP/1.1 2" is shorter than the twelve characters a status needs, and the SSH
  // greeting is long enough but has the wrong start.
  struct Case {
    std::string answer;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\n {\"service\":\"rez-platform\"} ", true},
      {"HTTP/1.0 200 OK\r\n\r\n[1]", true},
      {"HTTP/1.1 404 Not Found\r\n\r\n{}", false},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", false},
      {"HTTP/1.1 2", false},
      {"SSH-2.0-OpenSSH_9.2\r\n", false},
  };
  for (const auto& c : cases) {
    RawServer s(c.answer);
    EXPECT_EQ(probe_health(s.port).has_value(), c.ok) << c.answer;
  }
  // Nothing listening.
  RawServer gone("x");
  // The port comes from a server that did listen, so it is a real one whose listener is shut down
  // before the probe.
  std::uint16_t port = gone.port;
  ::shutdown(gone.fd, SHUT_RDWR);
  EXPECT_FALSE(probe_health(port));
}

TEST(ParsePort, DecimalWithOnePlusAndNothingElse) {
  // A leading zero doesn't make the number octal: "08080" is 8080. "65536" is one above the range,
  // and the last case is too large for 32 bits as well.
  struct Case {
    const char* text;
    int want;  // -1: refused
  } cases[] = {{"0", 0},     {"65535", 65535}, {"+8080", 8080}, {"08080", 8080}, {"65536", -1}, {"-1", -1},
               {"", -1},     {"+", -1},        {"80x", -1},     {" 80", -1},     {"++80", -1},  {"99999999999", -1}};
  for (const auto& c : cases) {
    // A refusal is turned into -1, which no 16-bit port can equal.
    auto p = parse_port(c.text);
    EXPECT_EQ(p ? static_cast<int>(*p) : -1, c.want) << c.text;
  }
}

// The code-graph service's port file: a number, else nothing; whatever
// stands in its place is never waited on.
TEST(ZavavaDetails, APortFileOrNothing) {
  rez::testing::TempDir t;
  const fs::path dir = t.path() / ".rez" / "zavava";
  fs::create_directories(dir);
  const fs::path port = dir / "port";
  // "65535" ends without a newline and is the highest port accepted; "65536" is one too many.
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {{"7481\n", 7481}, {"65535", 65535}, {"65536", std::nullopt}, {"74x1", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    { std::ofstream(port, std::ios::trunc) << c.text; }
    // The stream above closes at the end of its own block, so the text is in the file before it is
    // read here.
    auto z = zavava_details(t.path());
    EXPECT_EQ(z ? std::optional<std::uint16_t>(z->port) : std::nullopt, c.port) << c.text;
    if (z) EXPECT_EQ(z->root, t.path().string());
  }
  fs::remove(port);
  EXPECT_FALSE(zavava_details(t.path()));
  // A FIFO nobody writes to: answered at once with nothing.
  ASSERT_EQ(::mkfifo(port.c_str(), 0600), 0);
  // A plain blocking open for reading would wait here for a writer and hang the test.
  EXPECT_FALSE(zavava_details(t.path()));
}

// kivd.json learns where the graph service listens once its port file says
// so, and only in the file this process wrote.
TEST(RefreshInfo, WritesTheGraphServiceDetailsIntoItsOwnFileWhenTheyChanged) {
  rez::testing::TempDir t;
  const fs::path data = t.path() / "data";
  const fs::path root = t.path() / "root";
  const fs::path port = root / ".rez" / "zavava" / "port";
  fs::create_directories(data);
  fs::create_directories(port.parent_path());
  // Reads from disk at each call, so the checks see what was really written and not a kept copy.
  auto read = [&] { return read_info_file(data); };

  // No kivd.json: nothing written.
  auto none = refresh_info(data);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(data / "kivd.json"));

  // Written without a lock, since refresh_info goes by the pid in the file alone.
  ASSERT_TRUE(write_info(data, 4321, root));
  EXPECT_EQ(written_data_dir(), data);
  ASSERT_TRUE(read());
  EXPECT_FALSE(read()->zavava);
  struct Step {
    const char* port_file;  // nullptr: no port file
    bool written;
    std::optional<std::uint16_t> recorded;
  } steps[] = {
      {nullptr, false, std::nullopt},  // still nothing published
      {"7301\n", true, 7301},          // the service came up
      {"7301", false, 7301},           // the same details: left as it is
      {"7302", true, 7302},            // it came back on another port
  };
  // Each step starts from the file the one before it left. "7301" after "7301\n" gives the same
  // details, so only the number counts and not the bytes of the port file.
  for (const auto& s : steps) {
    if (s.port_file) rez::testing::write_file(port, s.port_file);
    auto r = refresh_info(data);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, s.written) << (s.port_file ? s.port_file : "none");
    auto info = read();
    ASSERT_TRUE(info);  // always a whole record
    EXPECT_EQ(info->port, 4321);
    EXPECT_EQ(info->root, root.string());
    EXPECT_EQ(info->zavava ? std::optional<std::uint16_t>(info->zavava->port) : std::nullopt, s.recorded);
  }

  // Another process's file is never written.
  auto other = *read();
  // Picks a pid that is surely not this process's, even if that is 1.
  other.pid = other.pid == 1 ? 2 : 1;
  rez::testing::write_file(data / "kivd.json", json::to_json_pretty(other));
  rez::testing::write_file(port, "7303");
  auto r = refresh_info(data);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Still the port of the last step, although the port file now says 7303.
  EXPECT_EQ(read()->zavava->port, 7302);
}
