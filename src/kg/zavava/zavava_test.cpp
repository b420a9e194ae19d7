// The graph service's connection against false services: a python3
// listener that writes `.rez/zavava/port` and `token`, answers /health as
// its mode file says and logs every request head it gets; and a loopback
// listener in this process that counts its connections and cuts answers off
// where a case says.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/loopback_listener.hpp"
#include "base/testing/private_umask.hpp"
#include "base/testing/testing.hpp"
#include "kg/zavava/zavava.hpp"

namespace zv = rez::zavava;
namespace fs = std::filesystem;

namespace {

const char* kFalseService = R"PY(
import http.server, json, os, sys
root, home = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        with open(os.path.join(home, 'log'), 'a') as f:
            f.write(json.dumps({'path': self.path, 'headers': {k.lower(): v for k, v in self.headers.items()}}) + '\n')
        mode = json.load(open(os.path.join(home, 'mode.json')))
        if self.path == '/health':
            out, proto, status = json.dumps(mode['health']).encode(), None, 200
        else:
            out, proto, status = mode.get('body', '{"ok":true}').encode(), mode.get('protocol'), mode.get('status', 200)
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        if proto is not None:
            self.send_header('X-Zid-Edada-Protocol', str(proto))
        self.send_header('Content-Length', str(len(out)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = answer
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
d = os.path.join(root, '.rez', 'zavava')
os.makedirs(d, exist_ok=True)
open(os.path.join(d, 'token'), 'w').write('tok-123\n')
open(os.path.join(d, 'port.tmp'), 'w').write(' %d\n' % s.server_address[1])
os.rename(os.path.join(d, 'port.tmp'), os.path.join(d, 'port'))
s.serve_forever()
)PY";

class FalseService {
 public:
  explicit FalseService(const fs::path& root) : root_(root) {
    mode(R"({"health":{"service":"doz-irodaz","ok":true,"root":")" + root.string() + R"("},"protocol":1})");
    { std::ofstream(home_ / "svc.py") << kFalseService; }
    const std::string script = (home_ / "svc.py").string(), r = root.string(), h = home_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), r.c_str(), h.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(root / ".rez/zavava/port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~FalseService() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  void mode(const std::string& json) {
    std::ofstream(home_ / "mode.tmp") << json;
    fs::rename(home_ / "mode.tmp", home_ / "mode.json");
  }
  std::vector<rez::json::Value> heard() const {
    std::vector<rez::json::Value> rows;
    std::ifstream in(home_ / "log");
    for (std::string line; std::getline(in, line);)
      if (auto v = rez::json::parse(line)) rows.push_back(std::move(*v));
    return rows;
  }
  void forget() { fs::remove(home_ / "log"); }

 private:
  fs::path root_;
  rez::testing::TempDir home_;
  pid_t pid_ = -1;
};

// How the counting listener answers one request that is not /health.
enum class Reply {
  Whole,       // 200 with protocol 1 and {"ok":true}
  CutOff,      // the start of an answer, then the connection closed
  Reset,       // the connection reset without a byte of answer
  NoProtocol,  // a whole 200 without the protocol header
  HeldOpen,    // a whole 200, the connection then kept open until the caller closes it (5 s at most)
};

// doz-irodaz as far as the connection sees it: a loopback listener on a port
// of its own that answers /health as the service and every other request as
// `plan` says for its number (0, 1, ...), and keeps the head of each of those
// requests and the number of connections it took.
class CountingListener {
 public:
  explicit CountingListener(std::function<Reply(int)> plan) : plan_(std::move(plan)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  // How many requests other than /health it is done answering, and how many
  // held-open connections the caller closed before the listener did.
  int served() const { return served_; }
  int closed_first() const { return closed_first_; }
  std::vector<std::string> heads() const {
    std::lock_guard lk(mu_);
    return heads_;
  }
  // Names this listener in the folder's port file, written whole.
  void announce(const fs::path& zavava_dir) const {
    { std::ofstream(zavava_dir / "port.tmp") << port_ << "\n"; }
    fs::rename(zavava_dir / "port.tmp", zavava_dir / "port");
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 20) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string got;
    char buf[4096];
    std::size_t end = std::string::npos;
    std::size_t want = 0;
    while (end == std::string::npos || got.size() < end + 4 + want) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = got.find("Content-Length: ");
        if (at != std::string::npos && at < end) want = std::stoul(got.substr(at + 16));
      }
    }
    auto send_all = [c](std::string_view b) { (void)::send(c, b.data(), b.size(), MSG_NOSIGNAL); };
    const std::string head = got.substr(0, end);
    if (head.starts_with("GET /health ")) {
      send_all(whole(R"({"service":"doz-irodaz","ok":true})", true));
      return;
    }
    int n = 0;
    {
      std::lock_guard lk(mu_);
      n = static_cast<int>(heads_.size());
      heads_.push_back(head);
    }
    switch (plan_(n)) {
      case Reply::Whole: send_all(whole(R"({"ok":true})", true)); break;
      case Reply::NoProtocol: send_all(whole(R"({"ok":true})", false)); break;
      case Reply::HeldOpen: {
        send_all(whole(R"({"ok":true})", true));
        pollfd pf{c, POLLIN, 0};
        char one;
        if (::poll(&pf, 1, 5000) == 1 && ::recv(c, &one, 1, 0) == 0) ++closed_first_;
        break;
      }
      case Reply::CutOff:
        send_all("HTTP/1.1 200 OK\r\nx-zid-edada-protocol: 1\r\nContent-Length: 40\r\n\r\n{\"ok\"");
        break;
      case Reply::Reset: {
        linger l{1, 0};
        (void)::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
    }
    ++served_;
  }
  static std::string whole(std::string_view body, bool protocol) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
           (protocol ? "x-zid-edada-protocol: 1\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

  std::function<Reply(int)> plan_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> served_{0}, closed_first_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

bool has_token(const rez::json::Value& row) {
  const auto* h = row.find("headers");
  return h && h->find("x-zid-edada-token");
}

TEST(ZavavaConnection, HeadsAndAnswers) {
  EXPECT_EQ(zv::build_head("GET", "/health", std::nullopt, std::nullopt),
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: application/json\r\n\r\n");
  EXPECT_EQ(zv::build_head("POST", "/v1/x", std::string("t"), 7),
            "POST /v1/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: application/json\r\n"
            "X-ZID-Edada-Token: t\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n");
  struct Case {
    std::string bytes;
    bool http;
    std::uint16_t status;
    std::string body;
    std::optional<std::uint32_t> protocol;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-ZID-EDADA-PROTOCOL: 1\r\n\r\nhello world", true, 200, "hello", 1},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5;ext=1\r\nefghi\r\n0\r\n\r\n", true, 200,
       "abcdefghi", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabcd\r\n0\r\n\r\n", false, 0, "", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd", false, 0, "", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 0, "", std::nullopt},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: x\r\nx-zid-edada-protocol: two\r\n\r\nabc", true, 404, "abc",
       std::nullopt},
      {"HTTP/1.1\r\n\r\n", false, 0, "", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", false, 0, "", std::nullopt},
      {"abc", false, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = zv::decode_answer(c.bytes);
    ASSERT_EQ(a.has_value(), c.http) << c.bytes;
    if (!a) continue;
    EXPECT_EQ(a->status, c.status) << c.bytes;
    EXPECT_EQ(a->body, c.body) << c.bytes;
    EXPECT_EQ(a->protocol, c.protocol) << c.bytes;
  }
}

TEST(ZavavaConnection, AnAnswerIsWholeOnceTheBodyItsLengthNamesIsIn) {
  // Fed a byte at a time (the head's end split across reads too): the byte
  // count at which the answer is first whole, or 0 when only the close ends it.
  struct Case {
    std::string bytes;
    std::size_t whole_at;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more", 43},
      {"HTTP/1.1 204 No Content\r\ncontent-length: 0\r\n\r\n", 46},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", 0},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the close", 0},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\nContent-Length: 1\r\n\r\na", 0},
  };
  for (const auto& c : cases) {
    zv::AnswerEnd end;
    std::size_t at = 0;
    for (std::size_t n = 1; n <= c.bytes.size() && at == 0; ++n)
      if (end.whole(std::string_view(c.bytes).substr(0, n))) at = n;
    EXPECT_EQ(at, c.whole_at) << c.bytes;
  }
}

TEST(ZavavaConnection, ThePortFileWinsOverTheVariable) {
  rez::testing::TempDir t;
  zv::ZavavaClient c(t.path());
  std::optional<std::string> var = "7500";
  rez::env::ScopedLookup env([&](const char* n) -> std::optional<std::string> {
    return std::string_view(n) == "DOZ_IRODAZ_PORT" ? var : std::nullopt;
  });
  fs::create_directories(zv::dir(c));
  for (auto [file, want] : {std::pair<const char*, std::uint16_t>{" 7490 \n", 7490}, {"0", 7500}, {"word", 7500}}) {
    { std::ofstream(zv::dir(c) / "port") << file; }
    EXPECT_EQ(zv::port(c), want) << file;
  }
  var = std::nullopt;
  EXPECT_EQ(zv::port(c), zv::kDefaultPort);
}

// Port and token files another local user could have written are not
// trusted: the call is refused with a sentence naming the folder, and the
// token is sent nowhere.
TEST(ZavavaConnection, AServiceFolderOthersCouldWriteIsNotTrusted) {
  rez::testing::TempDir t;
  zv::ZavavaClient c(t.path());
  const fs::path d = zv::dir(c);
  struct Case {
    std::string name;
    mode_t folder, token;
    uid_t owner;
    std::string why;
  } cases[] = {
      {"private", 0700, 0600, ::geteuid(), ""},
      {"token readable by others", 0700, 0644, ::geteuid(), "its token file's mode is 0644"},
      {"folder open to others", 0777, 0600, ::geteuid(), "its mode is 0777"},
      {"another user's folder", 0700, 0600, 65534, "it belongs to another user (uid 65534)"},
  };
  for (const auto& k : cases) {
    if (k.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root hands a folder over
    fs::remove_all(d);
    fs::create_directories(d);
    rez::testing::write_file(d / "token", "tok-1\n");
    rez::testing::write_file(d / "port", "7490\n");
    ::chmod((d / "port").c_str(), 0600);
    ::chmod((d / "token").c_str(), k.token);
    ::chmod(d.c_str(), k.folder);
    ASSERT_EQ(::chown(d.c_str(), k.owner, static_cast<gid_t>(-1)), 0) << k.name;
    auto access = zv::read_access(c);
    if (k.why.empty()) {
      ASSERT_TRUE(access) << k.name << ": " << access.error().sentence;
      EXPECT_EQ(access->token, "tok-1");
      EXPECT_EQ(access->port, 7490);
      continue;
    }
    ASSERT_FALSE(access) << k.name;
    EXPECT_EQ(access.error().sentence, d.string() + " is not trusted: " + k.why +
                                           " (only a folder of this user's own, mode 0700, with files of this user's "
                                           "own, mode 0600, and no links is)")
        << k.name;
    auto called = zv::call(c, "GET", "/v1/x", std::nullopt);
    ASSERT_FALSE(called) << k.name;
    EXPECT_EQ(zv::sentence_of(called.error()), access.error().sentence) << k.name;
  }
}

TEST(ZavavaConnection, TheTokenGoesOnlyToTheServiceOfThisFolder) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  rez::testing::TempDir t;
  FalseService svc(t.path());
  zv::ZavavaClient c(t.path());
  auto ok = zv::call(c, "POST", "/v1/projects/p1/graph/node", std::string("{}"));
  ASSERT_TRUE(ok) << zv::sentence_of(ok.error());
  auto heard = svc.heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_FALSE(has_token(heard[0]));  // the probe
  EXPECT_TRUE(has_token(heard[1]));
  // A second call within the probe's life probes no more.
  ASSERT_TRUE(zv::call(c, "GET", "/v1/x", std::nullopt));
  EXPECT_EQ(svc.heard().size(), 3u);

  // Something else takes the port: once the probe has aged, nothing with
  // the token goes there.
  svc.mode(R"({"health":{"service":"other","ok":true},"protocol":1})");
  svc.forget();
  c.probed_at = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  auto other = zv::call(c, "POST", "/v1/projects/p1/graph/node", std::string("{}"));
  ASSERT_FALSE(other);
  const std::string port = std::to_string(zv::port(c));
  EXPECT_EQ(zv::sentence_of(other.error()),
            "something that is not doz-irodaz answers on 127.0.0.1:" + port + ": the token is not sent to it");
  for (const auto& row : svc.heard()) EXPECT_FALSE(has_token(row));
  EXPECT_FALSE(zv::is_up(c));

  svc.mode(R"({"health":{"service":"doz-irodaz","ok":true,"root":"/somewhere/else"},"protocol":1})");
  auto foreign = zv::call(c, "GET", "/v1/x", std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(zv::sentence_of(foreign.error()), "the daemon on 127.0.0.1:" + port +
                                                 " serves another projects folder (/somewhere/else): the token is not "
                                                 "sent to it");
  for (const auto& row : svc.heard()) EXPECT_FALSE(has_token(row));

  // The service of this folder again: protocols and refusals.
  svc.mode(R"({"health":{"service":"doz-irodaz","ok":true}})");
  EXPECT_TRUE(zv::is_up(c));
  auto none = zv::call(c, "GET", "/v1/x", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(zv::sentence_of(none.error()), "it speaks protocol none and this app speaks 1: restart the daemon");
  svc.mode(R"({"health":{"service":"doz-irodaz","ok":true},"protocol":1,"status":404,)"
           R"("body":"{\"error\":{\"code\":\"no_node\",\"message\":\"no such node\"}}"})");
  auto refused = zv::call(c, "GET", "/v1/x", std::nullopt);
  ASSERT_FALSE(refused);
  const auto* r = std::get_if<zv::Refused>(&refused.error());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->code, "no_node");
  EXPECT_EQ(r->message, "no such node");
}

TEST(ZavavaConnection, EveryCallIsAConnectionOfItsOwnAndReadsTheTokenAgain) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  rez::testing::TempDir t;
  zv::ZavavaClient c(t.path());
  fs::create_directories(zv::dir(c));
  const fs::path token = zv::dir(c) / "token";
  { std::ofstream(token) << "tok-one\n"; }
  CountingListener svc([](int) { return Reply::Whole; });
  ASSERT_NE(svc.port(), 0);
  svc.announce(zv::dir(c));
  for (int i = 0; i < 5; ++i) {
    auto r = i % 2 ? zv::call(c, "GET", "/v1/x", std::nullopt) : zv::call(c, "POST", "/v1/x", std::string("{}"));
    ASSERT_TRUE(r) << zv::sentence_of(r.error());
  }
  // One probe, then one connection per call, each closed by its answer.
  EXPECT_EQ(svc.connections(), 6);
  for (const auto& head : svc.heads()) {
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-ZID-Edada-Token: tok-one"), std::string::npos) << head;
  }

  // A token rewritten in any way is the one the next call sends, even when
  // the file keeps its inode, size and time.
  struct Rewrite {
    const char* token;
    bool in_place;
  } rewrites[] = {{"tok-two", true}, {"tok-three-longer", false}};
  for (const auto& w : rewrites) {
    const auto before = fs::last_write_time(token);
    if (w.in_place) {
      { std::ofstream(token, std::ios::in | std::ios::out) << w.token << "\n"; }
      fs::last_write_time(token, before);
    } else {
      { std::ofstream(zv::dir(c) / "token.tmp") << w.token << "\n"; }
      fs::rename(zv::dir(c) / "token.tmp", token);
    }
    ASSERT_TRUE(zv::call(c, "POST", "/v1/x", std::string("{}"))) << w.token;
    const auto heads = svc.heads();
    EXPECT_NE(heads.back().find(std::string("\r\nX-ZID-Edada-Token: ") + w.token + "\r\n"), std::string::npos)
        << heads.back();
  }
}

TEST(ZavavaConnection, AWriteThatMayHaveLandedIsNeverSentAgain) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  // The first request meets the failure; the starter then says the service
  // answers. Only a request the service cannot have carried out, or a read,
  // is sent once more.
  struct Case {
    const char* name;
    const char* method;
    std::optional<Reply> first;  // none: nothing listens until the starter runs
    bool sent_again;
    const char* sentence;  // of the failure when it is not sent again
  } cases[] = {
      {"a write whose answer is cut off", "POST", Reply::CutOff, false, "its answer was cut off or is not HTTP"},
      {"a write whose connection is reset", "POST", Reply::Reset, false, "its answer was cut off"},
      {"a write answered in another protocol", "POST", Reply::NoProtocol, false,
       "it speaks protocol none and this app speaks 1: restart the daemon"},
      {"a read whose answer is cut off", "GET", Reply::CutOff, true, ""},
      {"a write nothing took", "POST", std::nullopt, true, ""},
  };
  for (const auto& k : cases) {
    rez::testing::TempDir t;
    zv::ZavavaClient c(t.path());
    fs::create_directories(zv::dir(c));
    { std::ofstream(zv::dir(c) / "token") << "tok"; }
    const Reply first = k.first.value_or(Reply::Whole);
    std::optional<CountingListener> svc;
    auto start = [&] {
      svc.emplace([first](int n) { return n == 0 ? first : Reply::Whole; });
      svc->announce(zv::dir(c));
    };
    if (k.first) {
      start();
    } else {
      { std::ofstream(zv::dir(c) / "port") << rez::testing::closed_loopback_port(); }
    }
    int starts = 0;
    c.starter = [&] {
      if (++starts == 1 && !svc) start();
      return true;
    };
    const std::optional<std::string> body =
        std::string_view(k.method) == "GET" ? std::nullopt : std::optional<std::string>("{\"id\":\"task:t1\"}");
    auto r = zv::call_with_start(c, k.method, "/v1/projects/p1/graph/node", body);
    ASSERT_TRUE(svc) << k.name;
    EXPECT_EQ(starts, 1) << k.name;
    EXPECT_EQ(svc->heads().size(), k.sent_again && k.first ? 2u : 1u) << k.name;
    if (k.sent_again) {
      EXPECT_TRUE(r) << k.name << ": " << zv::sentence_of(r.error());
    } else {
      EXPECT_FALSE(r) << k.name;
      if (!r) {
        EXPECT_EQ(zv::sentence_of(r.error()), k.sentence) << k.name;
      }
    }
  }
}

TEST(ZavavaConnection, AnUnreachableServiceIsStartedOnceIn30Seconds) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  rez::testing::TempDir t;
  zv::ZavavaClient c(t.path());
  fs::create_directories(zv::dir(c));
  { std::ofstream(zv::dir(c) / "token") << "tok"; }
  {
    // A port nothing listens on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::ofstream(zv::dir(c) / "port") << ntohs(a.sin_port);
    ::close(fd);
  }
  int starts = 0;
  c.starter = [&] {
    ++starts;
    return false;
  };
  auto first = zv::call_with_start(c, "GET", "/v1/x", std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(zv::sentence_of(first.error()).rfind("nothing answers on 127.0.0.1:", 0), 0u);
  EXPECT_FALSE(zv::call_with_start(c, "GET", "/v1/x", std::nullopt));
  EXPECT_EQ(starts, 1);
  fs::remove(zv::dir(c) / "token");
  auto no_token = zv::call(c, "GET", "/v1/x", std::nullopt);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(zv::sentence_of(no_token.error()), "no token file (No such file or directory)");
}

// The outcome of a call as the tests compare it: the body, or the kind of
// failure with its sentence, status and code and whether the request had
// reached the service.
std::string outcome_text(const rez::Result<std::string, zv::ZavavaError>& r) {
  if (r) return "ok " + *r;
  if (const auto* u = std::get_if<zv::Unreachable>(&r.error()))
    return std::string("unreachable ") + (u->sent ? "sent " : "unsent ") + u->sentence;
  const auto& f = std::get<zv::Refused>(r.error());
  return "refused " + std::to_string(f.status) + " " + f.code + " " + f.message;
}

// The road with no thread waiting, awaited here.
struct AsyncOutcome {
  rez::Result<std::string, zv::ZavavaError> got;
};
AsyncOutcome call_async(std::shared_ptr<zv::ZavavaClient> c, const std::string& method, const std::string& path,
                        std::optional<std::string> body) {
  auto access = zv::read_access(*c);
  if (!access) return {std::unexpected(zv::ZavavaError(access.error()))};
  std::promise<AsyncOutcome> answered;
  zv::call_with_start_async(std::move(c), *access, method, path, std::move(body),
                            [&](rez::Result<std::string, zv::ZavavaError> r) {
                              answered.set_value(AsyncOutcome{std::move(r)});
                            });
  return answered.get_future().get();
}

TEST(ZavavaConnection, TheRoadWithNoThreadWaitingGivesWhatTheBlockingRoadGives) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  // Each case runs both roads against the same listener and compares what
  // they give; the health probe runs on each road (its record aged).
  rez::testing::TempDir t;
  FalseService svc(t.path());
  auto c = std::make_shared<zv::ZavavaClient>(t.path());
  const std::string port = std::to_string(zv::port(*c));
  const std::string healthy = R"("health":{"service":"doz-irodaz","ok":true})";
  struct Case {
    std::string mode;
    std::string want;  // what both roads give
  } cases[] = {
      {"{" + healthy + R"(,"protocol":1,"body":"{\"node\":{\"id\":\"task:t1\"}}"})",
       R"(ok {"node":{"id":"task:t1"}})"},
      {"{" + healthy + R"(,"protocol":1,"status":404,)"
                       R"("body":"{\"error\":{\"code\":\"no_node\",\"message\":\"no such node\"}}"})",
       "refused 404 no_node no such node"},
      {"{" + healthy + R"(,"protocol":1,"status":409,"body":"not json"})", "refused 409  it refused the request"},
      {"{" + healthy + "}", "unreachable sent it speaks protocol none and this app speaks 1: restart the daemon"},
      {"{" + healthy + R"(,"protocol":2})", "unreachable sent it speaks protocol 2 and this app speaks 1: restart the daemon"},
      {R"({"health":{"service":"doz-irodaz","ok":false},"protocol":1})",
       "unreachable unsent something that is not doz-irodaz answers on 127.0.0.1:" + port + ": the token is not sent to it"},
      {R"({"health":{"service":"doz-irodaz","ok":true,"root":"/somewhere/else"},"protocol":1})",
       "unreachable unsent the daemon on 127.0.0.1:" + port +
           " serves another projects folder (/somewhere/else): the token is not sent to it"},
  };
  for (const auto& k : cases) {
    svc.mode(k.mode);
    for (const char* method : {"GET", "POST"}) {
      const std::optional<std::string> body =
          std::string_view(method) == "POST" ? std::optional<std::string>(R"({"id":"task:t1"})") : std::nullopt;
      c->probed_at.reset();
      svc.forget();
      const std::string blocking = outcome_text(zv::call_with_start(*c, method, "/v1/projects/p1/graph/node", body));
      const auto blocking_heard = svc.heard().size();
      c->probed_at.reset();
      svc.forget();
      auto async = call_async(c, method, "/v1/projects/p1/graph/node", body);
      EXPECT_EQ(blocking, k.want) << method << " " << k.mode;
      EXPECT_EQ(outcome_text(async.got), k.want) << method << " " << k.mode;
      // The same requests reached the service, the token only after a probe
      // that passed, the body whole.
      const auto heard = svc.heard();
      EXPECT_EQ(heard.size(), blocking_heard) << method << " " << k.mode;
      for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(has_token(heard[i]), i > 0) << k.mode;
    }
  }

  // Answers cut off or reset after the whole write: the same sentences,
  // and the write marked as having reached the service.
  for (const auto& [reply, sentence] : {std::pair{Reply::CutOff, "its answer was cut off or is not HTTP"},
                                        std::pair{Reply::Reset, "its answer was cut off"}}) {
    rez::testing::TempDir u;
    auto d = std::make_shared<zv::ZavavaClient>(u.path());
    fs::create_directories(zv::dir(*d));
    { std::ofstream(zv::dir(*d) / "token") << "tok"; }
    CountingListener cut([reply = reply](int) { return reply; });
    cut.announce(zv::dir(*d));
    const std::string want = std::string("unreachable sent ") + sentence;
    EXPECT_EQ(outcome_text(zv::call_with_start(*d, "POST", "/v1/x", std::string("{}"))), want);
    EXPECT_EQ(outcome_text(call_async(d, "POST", "/v1/x", std::string("{}")).got), want);
  }

  // Nothing listens: the starter runs (on the pool), the service it starts
  // is asked once more, and a second failure within 30 s starts nothing.
  rez::testing::TempDir v;
  auto e = std::make_shared<zv::ZavavaClient>(v.path());
  fs::create_directories(zv::dir(*e));
  { std::ofstream(zv::dir(*e) / "token") << "tok"; }
  { std::ofstream(zv::dir(*e) / "port") << rez::testing::closed_loopback_port(); }
  std::optional<CountingListener> later;
  std::atomic<int> starts{0};
  e->starter = [&] {
    if (++starts == 1) {
      later.emplace([](int) { return Reply::Whole; });
      later->announce(zv::dir(*e));
    }
    return true;
  };
  auto started = call_async(e, "POST", "/v1/x", std::string("{}"));
  EXPECT_EQ(outcome_text(started.got), R"(ok {"ok":true})");
  EXPECT_EQ(starts.load(), 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->heads().size(), 1u);
  { std::ofstream(zv::dir(*e) / "port") << rez::testing::closed_loopback_port(); }
  auto down = call_async(e, "GET", "/v1/x", std::nullopt);
  EXPECT_EQ(outcome_text(down.got).rfind("unreachable unsent nothing answers on 127.0.0.1:", 0), 0u)
      << outcome_text(down.got);
  EXPECT_EQ(starts.load(), 1);
}

TEST(ZavavaConnection, AnAnswerWhoseLengthIsInIsTakenWithoutWaitingForTheClose) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  // The service keeps the connection open after a whole answer: both roads
  // take the answer once its Content-Length bytes are in and close the
  // connection themselves, not waiting for the service's close (5 s later).
  rez::testing::TempDir t;
  auto c = std::make_shared<zv::ZavavaClient>(t.path());
  fs::create_directories(zv::dir(*c));
  { std::ofstream(zv::dir(*c) / "token") << "tok"; }
  CountingListener held([](int) { return Reply::HeldOpen; });
  held.announce(zv::dir(*c));
  int taken = 0;
  for (bool blocking : {true, false}) {
    const std::string got = blocking ? outcome_text(zv::call_with_start(*c, "POST", "/v1/x", std::string("{}")))
                                     : outcome_text(call_async(c, "POST", "/v1/x", std::string("{}")).got);
    EXPECT_EQ(got, R"(ok {"ok":true})") << (blocking ? "blocking" : "no thread waiting");
    ++taken;
    for (int i = 0; i < 1000 && held.served() < taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(held.closed_first(), taken) << (blocking ? "blocking" : "no thread waiting");
  }
  EXPECT_EQ(held.heads().size(), 2u);
}

// doz-irodaz keeping its connections open: each connection serves requests
// one after another (/health as the service, the rest {"ok":true}) until the
// caller closes it, or until it has served `close_after` of them, when it
// closes it itself without a word (as a service closing an idle connection).
class KeepingListener {
 public:
  explicit KeepingListener(int close_after) : close_after_(close_after) {
    listener_.emplace(16, [this](int c) {
      ++connections_;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    });
  }
  ~KeepingListener() {
    stop_ = true;
    listener_.reset();
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }
  std::uint16_t port() const { return listener_->port(); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  void announce(const fs::path& zavava_dir) const {
    { std::ofstream(zavava_dir / "port.tmp") << port() << "\n"; }
    fs::rename(zavava_dir / "port.tmp", zavava_dir / "port");
  }

 private:
  void serve(int c) {
    std::string got;
    char buf[4096];
    for (int served = 0; served < close_after_;) {
      const std::size_t end = got.find("\r\n\r\n");
      std::size_t want = 0;
      if (end != std::string::npos)
        if (const std::size_t at = got.find("Content-Length: "); at != std::string::npos && at < end)
          want = std::stoul(got.substr(at + 16));
      if (end == std::string::npos || got.size() < end + 4 + want) {
        pollfd pf{c, POLLIN, 0};
        if (::poll(&pf, 1, 20) != 1) {
          if (stop_) break;
          continue;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const bool health = got.starts_with("GET /health ");
      got.erase(0, end + 4 + want);
      const std::string body = health ? R"({"service":"doz-irodaz","ok":true})" : R"({"ok":true})";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nx-zid-edada-protocol: 1\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (!health) {
        ++requests_;
        ++served;
      }
    }
    ::close(c);
  }
  int close_after_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, requests_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::optional<rez::testing::LoopbackListener> listener_;
};

TEST(ZavavaConnection, TheRoadWithNoThreadWaitingKeepsItsConnectionForTheNextCall) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  struct Case {
    int close_after;   // requests the service serves on one connection before it closes it
    int connections;   // connections the eight calls take, the health probe's own left out
  } cases[] = {{1000, 1}, {1, 8}, {3, 3}};
  for (const auto& k : cases) {
    rez::testing::TempDir t;
    auto c = std::make_shared<zv::ZavavaClient>(t.path());
    fs::create_directories(zv::dir(*c));
    { std::ofstream(zv::dir(*c) / "token") << "tok"; }
    KeepingListener svc(k.close_after);
    svc.announce(zv::dir(*c));
    for (int i = 0; i < 8; ++i) {
      auto got = call_async(c, "POST", "/v1/x", std::string("{}"));
      EXPECT_EQ(outcome_text(got.got), R"(ok {"ok":true})") << k.close_after << " call " << i;
      // A connection the service closed is seen closed before it is used
      // again (its close has reached this side by then).
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(svc.requests(), 8) << k.close_after;
    EXPECT_EQ(svc.connections() - 1, k.connections) << k.close_after;
  }
}

// A caller's own limits on the road with no thread waiting: a service that
// takes the request and never answers ends the exchange as late once the
// whole time given has passed (not after the 600 s of a wait), and an answer
// over the cap given is refused as too large.
TEST(ZavavaConnection, TheRoadWithNoThreadWaitingKeepsTheCallersLimits) {
  // A listener that takes connections and never reads from them.
  std::mutex taken_mu;
  std::vector<int> taken;
  std::optional<rez::testing::LoopbackListener> silent;
  silent.emplace(4, [&](int c) {
    std::lock_guard lk(taken_mu);
    taken.push_back(c);
  });
  const std::uint16_t silent_port = silent->port();
  auto exchange_within = [](std::uint16_t port, const zv::ExchangeLimits& limits) {
    std::promise<rez::Result<zv::ZavavaAnswer, zv::Unreachable>> answered;
    zv::request_async(
        port, zv::build_head("GET", "/v1/x", std::string("tok"), std::nullopt, true), std::nullopt,
        [&](rez::Result<zv::ZavavaAnswer, zv::Unreachable> r) { answered.set_value(std::move(r)); }, true, limits);
    return answered.get_future().get();
  };
  zv::ExchangeLimits briefly;
  briefly.whole = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  auto late = exchange_within(silent_port, briefly);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().sentence, "it did not answer in time");
  EXPECT_TRUE(late.error().late);
  EXPECT_TRUE(late.error().sent);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(30));
  silent.reset();
  for (int c : taken) ::close(c);

  CountingListener svc([](int) { return Reply::Whole; });
  zv::ExchangeLimits small;
  small.answer_cap = 32;
  auto big = exchange_within(svc.port(), small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().sentence, "its answer is larger than this app takes");
  EXPECT_FALSE(big.error().late);
  auto fits = exchange_within(svc.port(), {});
  ASSERT_TRUE(fits) << fits.error().sentence;
  EXPECT_EQ(fits->body, R"({"ok":true})");
}

TEST(ZavavaOperations, PathsIdsAndTheTwoFailureForms) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  EXPECT_EQ(zv::neighbours_path("p1", "fn a/b", std::string("out"), {"calls", "imports"}, 20),
            "/v1/projects/p1/nodes/fn%20a%2Fb/neighbours?dir=out&rel=calls%2Cimports&limit=20");
  EXPECT_EQ(zv::neighbours_path("p1", "n", std::nullopt, {}, std::nullopt), "/v1/projects/p1/nodes/n/neighbours");

  rez::testing::TempDir t;
  FalseService svc(t.path());
  zv::ZavavaClient c(t.path());
  for (const char* bad : {"P1", "a b"}) {
    auto r = zv::post_project_op(c, bad, "store", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("'") + bad + "' is not a project id");
    auto w = zv::node(c, bad, "person:app", rez::json::Value(rez::json::Object{}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, "bad_project_id");
    EXPECT_EQ(w.error().status, 400);
  }
  auto arr = zv::graph_write(c, "p1", "node", "a", rez::json::Value(rez::json::Array{}));
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message, "the fields of a write are a JSON object");
  EXPECT_TRUE(svc.heard().empty());

  svc.mode(R"({"health":{"service":"doz-irodaz","ok":true},"protocol":1,"body":"{\"ok\":true,\"protocol\":1}"})");
  rez::json::Object fields;
  fields.push_back("id", "task:t1");
  fields.push_back("actor", "someone else");
  auto ok = zv::node(c, "p1", "person:app", rez::json::Value(std::move(fields)));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(rez::json::write(*ok), R"({"ok":true})");
  auto heard = svc.heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].find("path")->as_string(), "/v1/projects/p1/graph/node");
  ASSERT_TRUE(zv::post_project_op(c, "@machine", "store", "{}"));

  svc.mode(R"({"health":{"service":"doz-irodaz","ok":true},"protocol":1,"status":401,)"
           R"("body":"{\"error\":{\"code\":\"unauthorized\",\"message\":\"bad token\"}}"})");
  auto denied = zv::graph_query(c, "p1", rez::json::Value(rez::json::Object{}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, "zavava_unavailable");
  EXPECT_EQ(denied.error().message, "the daemon refused this app's token (bad token)");
  EXPECT_EQ(denied.error().status, 503);
  auto denied_text = zv::kg_node(c, "p1", "n1");
  ASSERT_FALSE(denied_text);
  EXPECT_EQ(denied_text.error().message, "the graph daemon is not running: it refused this app's token");

  svc.mode(R"({"health":{"service":"doz-irodaz","ok":true},"protocol":1,"status":409,)"
           R"("body":"{\"error\":{\"code\":\"stale\",\"message\":\"lost a race\"}}"})");
  auto race = zv::app_request(c, "p1", "GET", "/generation", std::nullopt);
  ASSERT_FALSE(race);
  EXPECT_EQ(race.error().status, 409);
  EXPECT_EQ(race.error().code, "stale");
  auto race_text = zv::post_json_op(c, "p1", "kg/subgraph", rez::json::Value(rez::json::Object{}));
  ASSERT_FALSE(race_text);
  EXPECT_EQ(race_text.error().message, "the graph daemon failed: lost a race");

  svc.mode(R"({"health":{"service":"doz-irodaz","ok":true},"protocol":1,"body":"not json"})");
  auto garbled = zv::graph_query(c, "p1", rez::json::Value(rez::json::Object{}));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().status, 503);
  EXPECT_EQ(garbled.error().message.rfind("its answer is not what this app reads (", 0), 0u);
}

}  // namespace
