// The real program on port 0 in a temporary projects folder, spoken to
// over loopback HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "store/db/db.hpp"

// POSIX leaves this declaration to the program. spawn passes it on, so the service inherits the
// test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace rez;

// An answer taken apart. When the connection fails or no complete head arrives, the status stays 0
// and the rest empty, so an expectation on the status fails instead of the test crashing. A body
// that is not JSON leaves json at its default.
struct Reply {
  int status = 0;
  std::string head, body;
  json::Value json;
  // Looks a header up by a name that has to be given in lower case, since only the key from the
  // reply is lowered. The search starts at the first line end, which skips the status line.
  std::string header(std::string_view name) const {
    std::string low(name);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      const std::size_t end = head.find("\r\n", at + 2);
      // The head was cut before its blank line, so the last header has no line end after it and
      // runs to the end of the text.
      std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Drops one blank after the colon: "Allow: POST" gives "POST", and "Allow:POST" gives the
      // same.
      if (key == low) return std::string(line.substr(colon + 1 + (line.size() > colon + 1 && line[colon + 1] == ' ')));
    }
    // An absent header gives a text that no expectation here uses, so it cannot be mistaken for a
    // header that is present and empty.
    return "\x01";
  }
  // Gives an empty text when there is no error, or none with a message. The tables of refusals use
  // an empty expected message for "not compared".
  std::string message() const {
    const json::Value* e = json.find("error");
    const json::Value* m = e ? e->find("message") : nullptr;
    return m && m->get_string() ? *m->get_string() : std::string();
  }
  std::string code() const {
    const json::Value* e = json.find("error");
    const json::Value* m = e ? e->find("code") : nullptr;
    return m && m->get_string() ? *m->get_string() : std::string();
  }
};

// One request on its own connection, closed after the answer.
Reply zavava_http(int port, const std::string& raw) {
  Reply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  // One send may take only part of the request. When the service closes early, sending stops but
  // the answer is still read, as a refusal can come before the whole body was sent. MSG_NOSIGNAL
  // turns a write to a closed connection into an error, where SIGPIPE would end the test program.
  std::size_t sent = 0;
  while (sent < raw.size()) {
    const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  // Reads until the service closes the connection and does not look at Content-Length. A request
  // therefore asks for "Connection: close" or is one after which the service closes anyway, such
  // as the stop; otherwise this loop would wait on an open connection.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t split = in.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  r.head = in.substr(0, split);
  r.body = in.substr(split + 4);
  // In "HTTP/1.1 200 OK" the three digits start at position 9; the size test keeps substr inside
  // the text.
  if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
  if (auto v = json::parse(r.body)) r.json = std::move(*v);
  return r;
}

// One service process over one root folder, with the port and token it wrote. start can be called
// again after wait_exit, which is how the tests restart the service on the same files. The object
// owns the process: a test that ends early still has it killed and reaped.
struct Zavava {
  fs::path root;
  pid_t pid = -1;
  int port = 0;
  std::string token;

  explicit Zavava(fs::path r) : root(std::move(r)) {}
  ~Zavava() {
    // The test for a positive pid matters: kill with -1 would signal every process the user is
    // allowed to signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
  fs::path dir() const { return root / ".rez" / "zavava"; }
  std::string log() const { return rez::testing::read_file(root / "z.log"); }

  // Starts the program without waiting for it to serve. The extra arguments follow the fixed ones,
  // so an option repeated there would win, the last one given being the one that counts.
  pid_t spawn(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {(rez::testing::bin_dir() / "doz_irodaz").string(), "--root", root.string(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers are taken once args has its final size, since growing the vector later could
    // move the strings they point into.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log_path = (root / "z.log").string();
    // Opened for appending, so a restart and a second instance on the same root add to one log
    // instead of emptying it.
    posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, (root / "z.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t p = -1;
    posix_spawn(&p, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return p;
  }
  // Starts and waits for the port file.
  bool start() {
    std::error_code ec;
    // Remembers how long the log already is. After a restart it still holds the earlier run's
    // "listening", which must not count for the new process.
    const std::size_t seen = fs::exists(root / "z.log", ec) ? log().size() : 0;
    pid = spawn();
    // 500 turns of 10 ms give the service at least five seconds.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::exists(dir() / "port", ec)) {
        // Read again at each turn, because a run that was killed leaves its port file behind and
        // the first one seen may be that.
        port = std::atoi(rez::testing::read_file(dir() / "port").c_str());
        token = rez::testing::read_file(dir() / "token");
        // The listener serves once "listening" is logged.
        if (log().find("\"msg\":\"listening\"", seen) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Reaps the process and gives its exit code, or 128 plus the signal that ended it, as a shell
  // does: SIGKILL gives 137. Clearing pid afterwards keeps the destructor from signalling a number
  // that may by then belong to another process.
  int wait_exit() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Builds a request with a loopback Host, and with the token unless told otherwise. The extra
  // text holds whole header lines, each ended by its own line end. Tests that need another Host
  // write the request by hand and use zavava_http.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& extra = "", bool with_token = true) {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (with_token) raw += "X-ZID-Edada-Token: " + token + "\r\n";
    raw += extra;
    if (method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The JSON content type is added only when the test gave none, so that a row can send
    // text/plain and see how it is refused.
    if (method == "POST" && extra.find("Content-Type") == std::string::npos) raw += "Content-Type: application/json\r\n";
    raw += "\r\n" + body;
    return zavava_http(port, raw);
  }
};

// Runs the built program through a shell and compares its exit code, its whole standard error and
// its empty standard output. The usage text is spelled out here rather than taken from kUsage, so
// a change in its wording shows up.
TEST(DozIrodazProgram, CommandLineRefusals) {
  const std::string bin = (rez::testing::bin_dir() / "doz_irodaz").string();
  const std::string usage =
      "usage: doz-irodaz --root DIR [--port N]\n"
      "  --root DIR  the projects root (REZ_PROJECTS_DIR); the daemon keeps its files under DIR/.rez\n"
      "  --port N    loopback port, 0 for any free one (DOZ_IRODAZ_PORT, default 7481)\n";
  struct Case {
    std::string cmd;
    int status;
    std::string first;
  } cases[] = {
      {"env -u REZ_PROJECTS_DIR -u DOZ_IRODAZ_PORT " + bin, 2, "doz-irodaz: no root: pass --root DIR or set REZ_PROJECTS_DIR\n"},
      {"env -u REZ_PROJECTS_DIR DOZ_IRODAZ_PORT=65536 " + bin + " --help", 2, "doz-irodaz: DOZ_IRODAZ_PORT '65536' is not a port\n"},
      {"env -u DOZ_IRODAZ_PORT " + bin + " --root --port 8000", 2, "doz-irodaz: unknown argument '8000'\n"},
      {"env -u DOZ_IRODAZ_PORT " + bin + " --help --bogus", 0, ""},
      {"env -u DOZ_IRODAZ_PORT " + bin + " --root /nonexistent --port ' 80'", 2, "doz-irodaz: --port is not a port\n"},
  };
  // The commands set or unset through env the variables they depend on. The second row shows that
  // a bad port variable is refused even when help was asked for, and the fourth that --help ends
  // the reading before the unknown argument is seen.
  for (const auto& c : cases) {
    auto r = rez::testing::run_shell(c.cmd);
    EXPECT_EQ(r.code, c.status) << c.cmd;
    EXPECT_EQ(r.err, c.first + usage) << c.cmd;
    EXPECT_EQ(r.out, "") << c.cmd;
  }
}

// Follows one service through its life: its files and their modes, /health, a second instance, the
// guard, a stop by request, a restart and a stop by signal. The steps build on each other, since
// the token and the log of the first run are compared again after the restart.
TEST(DozIrodazProgram, ServiceFilesHealthGuardAndStop) {
  rez::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "p1");
  Zavava z(tmp.path());
  // A leftover temporary token file of an earlier run does not block the start.
  fs::create_directories(z.dir());
  rez::testing::write_file(z.dir() / "token.1-0.tmp", "x");
  ASSERT_TRUE(z.start()) << z.log();
  EXPECT_FALSE(fs::exists(z.dir() / "token.1-0.tmp"));
  // Compared as a whole, so the pid file holds the digits and nothing after them, not even a line
  // feed.
  EXPECT_EQ(rez::testing::read_file(z.dir() / "pid"), std::to_string(z.pid));
  // The token is 64 lower-case hexadecimal digits.
  ASSERT_EQ(z.token.size(), 64u);
  EXPECT_EQ(z.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((z.dir() / "token").c_str(), &st), 0);
  // st_mode also carries the file type, so the permission bits are masked out before they are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(z.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(z.dir() / "lock"));
  const std::string log = z.log();
  // This line goes together with the null socket in the "listening" line checked next.
  EXPECT_NE(log.find(R"("msg":"no local socket on this platform: loopback TCP only"})"), std::string::npos) << log;
  // The expected text runs from the message to the closing brace, so a field added, dropped or
  // moved in this log line fails the test.
  EXPECT_NE(log.find(R"("msg":"listening","addr":"127.0.0.1:)" + std::to_string(z.port) + R"(","port":)" +
                     std::to_string(z.port) + R"(,"socket":null,"protocol":1,"root":")" + tmp.path().string() + "\"}"),
            std::string::npos)
      << log;

  // Asked without the token, which /health does not need.
  Reply h = z.call("GET", "/health", "", "", false);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("x-zid-edada-protocol"), "1");
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.json.as_object()) keys.push_back(k);
  // The whole list is compared, so the order of the members is part of what is checked, not just
  // their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "ok", "service", "root", "version", "schema", "pid", "uptimeMs",
                                            "projectsOpen"}));
  EXPECT_EQ(h.json.find("service")->as_string(), "doz-irodaz");
  EXPECT_EQ(h.json.find("version")->as_string(), "0.1.0");
  EXPECT_EQ(h.json.find("schema")->as_uint(), 4u);
  // No project has been asked for yet; in a later test this count rises as stores are opened.
  EXPECT_EQ(h.json.find("projectsOpen")->as_uint(), 0u);
  Reply head = z.call("HEAD", "/health", "", "", false);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length the GET would have sent (uptimeMs may have gained a digit).
  EXPECT_GE(std::atoi(head.header("content-length").c_str()), static_cast<int>(h.body.size()));
  // /health needs no token, but a page that rebinds its name to 127.0.0.1
  // reads neither the root nor the pid: its Host is refused.
  for (const std::string host : {"Host: evil.example\r\n", "Host: 127.0.0.2:7481\r\n", ""}) {
    // Written by hand because call always sends a loopback Host. The last of the three has no Host
    // header at all and is refused in the same way.
    Reply refused = zavava_http(z.port, "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(refused.status, 403) << host;
    EXPECT_EQ(refused.code(), "host_refused") << host;
    EXPECT_EQ(refused.body.find(tmp.path().string()), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find(std::to_string(z.pid)), std::string::npos) << refused.body;
  }

  // A second instance for the same folder leaves the first one's files alone.
  const std::string port_before = rez::testing::read_file(z.dir() / "port");
  // Both objects share one root, so the second process appends to the same z.log, where its
  // message is looked for below.
  Zavava second(tmp.path());
  second.pid = second.spawn();
  // 3 is the exit code main gives when the lock is held. The wait also clears second.pid, leaving
  // its destructor nothing to kill.
  EXPECT_EQ(second.wait_exit(), 3);
  EXPECT_NE(z.log().find("\"msg\":\"could not start\",\"error\":\"another doz-irodaz already runs for " +
                         tmp.path().string() + " (its lock is held)\",\"lockHeld\":true}"),
            std::string::npos);
  // The instance that lost must have written neither file: the first one's clients still need that
  // port and token.
  EXPECT_EQ(rez::testing::read_file(z.dir() / "port"), port_before);
  EXPECT_EQ(rez::testing::read_file(z.dir() / "token"), z.token);

  // The guard, the unknown paths and the wrong methods.
  Reply r = z.call("POST", "/v1/shutdown", "", "", false);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"J({"protocol":1,"error":{"code":"unauthorized","message":"missing or wrong token (X-ZID-Edada-Token, or Authorization: Bearer)"}})J");
  r = z.call("POST", "/v1/shutdown", "", "Origin: null\r\n");
  // Refused although the token is right: the presence of an Origin header is enough, even with the
  // value null.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.message(), "a request with an Origin header is a browser page: refused");
  r = zavava_http(z.port, "POST /v1/shutdown HTTP/1.1\r\nHost: localhost.\r\nX-ZID-Edada-Token: " + z.token +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The trailing dot makes "localhost." a different name, and it is refused despite the valid
  // token.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.message(), "the Host header is not loopback");
  // A wrong method is reported as 405 even without a token, whereas the shutdown above, with the
  // right method and no token, was a 401.
  r = z.call("GET", "/v1/projects/p1/store", "", "", false);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "POST");
  // Paths match exactly: a trailing slash or a capital V makes another path, and /health has no
  // twin under /v1.
  for (const char* path : {"/v1/health", "/v1/projects/p1/store/", "/V1/projects/p1/store"}) {
    r = z.call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"protocol":1,"error":{"code":"not_found","message":"no such route"}})") << path;
  }

  // Bearer passes; the stop answers first, then the files go.
  r = zavava_http(z.port, "POST /v1/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + z.token +
                              "\r\nContent-Length: 0\r\n\r\n");
  // The request did not ask for the connection to be closed; the read in zavava_http ends because
  // the service stops.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"protocol":1,"ok":true,"stopping":true,"pid":)" + std::to_string(z.pid) + "}");
  EXPECT_EQ(z.wait_exit(), 0);
  // A clean stop removes the port and pid files, while the lock file stays on disk.
  EXPECT_FALSE(fs::exists(z.dir() / "port"));
  EXPECT_FALSE(fs::exists(z.dir() / "pid"));
  EXPECT_TRUE(fs::exists(z.dir() / "lock"));
  const std::string end = z.log();
  const std::size_t stopping = end.find(R"("msg":"stopping","asked":"/v1/shutdown"})");
  ASSERT_NE(stopping, std::string::npos);
  // Searched for from the position of "stopping", so the order of the two lines is checked as
  // well.
  EXPECT_NE(end.find(R"("msg":"stopped"})", stopping), std::string::npos);

  // Restarted: the same token; SIGTERM stops it the same clean way.
  const std::string token = z.token;
  ASSERT_TRUE(z.start());
  // The token outlives the process: a client that read it before the restart can go on using it.
  EXPECT_EQ(z.token, token);
  ::kill(z.pid, SIGTERM);
  // An exit code of 0 means the signal was handled; a process ended by SIGTERM itself would give
  // 128 + 15 = 143 here.
  EXPECT_EQ(z.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(z.dir() / "port"));
}

// A chain that several tests count on: the task points to the file and the file to the symbol.
// Seen from the file there is one edge in and one out, and a walk out from the task meets the file
// and then the symbol. Changing it changes the counts expected there.
const char* kZavavaBatch = R"J({"op":"apply","batch":{
  "nodes":[{"id":"task:t1","kind":"task","title":"T1","source":"code","updatedAt":"t"},
           {"id":"file:src/config.rs","kind":"file","title":"config.rs","source":"code","updatedAt":"t"},
           {"id":"symbol:parse_config","kind":"symbol","title":"parse_config","source":"code","updatedAt":"t"}],
  "edges":[{"from":"task:t1","rel":"implemented_in","to":"file:src/config.rs","source":"code","weight":0.1},
           {"from":"file:src/config.rs","rel":"defines","to":"symbol:parse_config","source":"code"}],
  "chunks":[{"nodeId":"symbol:parse_config","ord":0,"text":"fn parse_config(text: &str)","hash":"h0"},
            {"nodeId":"file:src/config.rs","ord":0,"text":"config parsing","hash":"h1"}]}})J";

// Goes through the store route, its refusals, the node reads and the limit on open projects. The
// refusals run while p1 has a store and p2 has none, which is what tells unknown_node from
// unknown_project.
TEST(DozIrodazProgram, StoreNodesAndNeighbours) {
  rez::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "p1");
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  Reply r = z.call("POST", "/v1/projects/p1/store", kZavavaBatch);
  // The counts are those of kZavavaBatch: three nodes, two edges and two chunks, with nothing
  // there before.
  EXPECT_EQ(r.body, R"({"protocol":1,"result":{"nodesUpserted":3,"edgesUpserted":2,"chunksUpserted":2,"nodesDeleted":0,"chunksKeptEmbedding":0}})");
  // An empty message is not compared. The rows with status 200 expect an empty code, which is what
  // code() gives for an answer without an error.
  struct Refusal {
    std::string method, path, body, extra;
    int status;
    std::string code, message;
  } refusals[] = {
      {"POST", "/v1/projects/p1/store", R"({"op":"Meta"})", "", 400, "bad_request", "no such store operation 'Meta'"},
      {"POST", "/v1/projects/p1/store", R"({"op":"meta"})", "Content-Type: text/plain\r\n", 400, "bad_request",
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/v1/projects/p1/store", R"([1])", "", 400, "bad_request", "'op' is required"},
      // An apply body is read straight into its batch; every one that does
      // not read whole gets the general reading's refusal.
      {"POST", "/v1/projects/p1/store", R"({"op":"apply"})", "", 400, "bad_request", "'batch' is required"},
      {"POST", "/v1/projects/p1/store", R"({"op":"apply","batch":{"nodes":5}})", "", 400, "bad_request",
       "'batch': invalid type: integer `5`, expected a sequence"},
      {"POST", "/v1/projects/p1/store", R"({"op":"apply","batch":{}})", "Content-Type: text/plain\r\n", 400,
       "bad_request", "Expected request with `Content-Type: application/json`"},
      {"POST", "/v1/projects/p1/store", R"({"op":"apply","batch":{}} x)", "", 400, "bad_request",
       "Failed to parse the request body as JSON: trailing characters at line 1 column 27"},
      {"POST", "/v1/projects/p1/store", R"({"op":"apply","batch":{},"extra":1})", "", 200, "", ""},
      {"POST", "/v1/projects/p1/store", R"({"batch":{},"op":"apply","op":"apply"})", "", 200, "", ""},
      {"POST", "/v1/projects/P1/store", R"({"op":"meta"})", "", 400, "bad_project_id", "'P1' is not a project id"},
      {"GET", "/v1/projects/p2/nodes/x", "", "", 404, "unknown_project", "no graph database for project 'p2'"},
      {"GET", "/v1/projects/p1/nodes/x", "", "", 404, "unknown_node", "no node 'x' in project 'p1'"},
      {"GET", "/v1/projects/p1/nodes/file:src%2Fconfig.rs/neighbours?dir=", "", "", 400, "bad_dir",
       "dir must be out, in or both, not ''"},
      {"GET", "/v1/projects/p1/nodes/file:src%2Fconfig.rs/neighbours?limit=5&limit=6", "", "", 400, "bad_query", ""},
      {"POST", "/v1/projects/p1/history", R"({"op":"count"})", "", 400, "bad_request",
       "the history questions are asked of the machine scope: use the project '@machine'"},
      {"POST", "/v1/projects/p1/kg/search", R"({"q":"   "})", "", 400, "empty_query",
       "type something to search: the knowledge graph needs a query"},
  };
  for (const auto& f : refusals) {
    r = z.call(f.method, f.path, f.body, f.extra);
    EXPECT_EQ(r.status, f.status) << f.path << " " << r.body;
    EXPECT_EQ(r.code(), f.code) << f.path;
    if (!f.message.empty()) {
      EXPECT_EQ(r.message(), f.message) << f.path;
    }
  }
  // Asking for a node of p2 was a 404 and must not have left an index folder behind.
  EXPECT_FALSE(fs::exists(tmp.path() / ".rez" / "index" / "p2"));

  r = z.call("GET", "/v1/projects/p1/nodes/symbol:parse_config");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.json.find("node")->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "title", "summary", "status", "family", "props", "source",
                                            "updatedAt", "hash", "locator", "createdBy", "confidence", "via", "removed",
                                            "locked", "rev"}));
  // The slash in the node's id is sent as %2F, so that the id stays one segment of the path.
  r = z.call("GET", "/v1/projects/p1/nodes/file:src%2Fconfig.rs/neighbours");
  ASSERT_EQ(r.status, 200) << r.body;
  // A reference into r.json, valid only until r is given the next answer.
  const auto& items = r.json.find("neighbours")->as_array();
  ASSERT_EQ(items.size(), 2u);
  // The file's outgoing edge comes before its incoming one.
  EXPECT_EQ(items[0].find("edge")->find("rel")->as_string(), "defines");
  EXPECT_EQ(items[0].find("direction")->as_string(), "out");
  EXPECT_EQ(items[1].find("direction")->as_string(), "in");
  // 0.1 has no exact binary form. Kept in single precision and written out as a double it reads
  // 0.10000000149011612, so this fixes the precision the weight passes through.
  EXPECT_NE(r.body.find("\"weight\":0.10000000149011612"), std::string::npos) << r.body;
  EXPECT_EQ(r.json.find("truncated")->as_bool(), false);

  // The service's own writes never reopen its store: the open marker keeps its name.
  auto markers = [&] {
    // Collects the names that hold "-open". They are sorted because a directory is listed in no
    // particular order and two lists are compared as a whole.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path() / ".rez" / "index" / "p1"))
      if (e.path().filename().string().find("-open") != std::string::npos) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = markers();
  // Without a marker to begin with, comparing an empty list with another empty list would prove
  // nothing.
  ASSERT_FALSE(before.empty());
  // A hundred writes with a summary of 100,000 characters push about 10 MB through the store
  // before the markers are compared.
  const std::string big(100000, 'x');
  for (int i = 0; i < 100; ++i) {
    const std::string body = R"({"op":"apply","batch":{"nodes":[{"id":"file:big)" + std::to_string(i) +
                             R"(","kind":"file","title":"b","source":"code","updatedAt":"t","summary":")" + big + R"("}]}})";
    ASSERT_EQ(z.call("POST", "/v1/projects/p1/store", body).status, 200);
  }
  EXPECT_EQ(markers(), before);
  EXPECT_EQ(z.call("GET", "/health", "", "", false).json.find("projectsOpen")->as_uint(), 1u);
  r = z.call("POST", "/v1/projects/p1/kg/node", R"({"id":"file:src/config.rs"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.find("chunks")->as_array().size(), 1u);
  const auto& near = r.json.find("neighbors")->as_array();
  ASSERT_EQ(near.size(), 2u) << r.body;
  // The two neighbours may come in either order, so the direction is expected by relation:
  // "defines" leaves the file and the other edge enters it.
  for (const auto& n : near)
    EXPECT_EQ(n.find("dir")->as_string(), n.find("rel")->as_string() == "defines" ? "out" : "in") << r.body;
  EXPECT_EQ(z.call("POST", "/v1/projects/p1/kg/node", R"({"id":"nope"})").message(), "no such kg node: nope");
  // A body without an id and an id that does not exist are told apart by their messages.
  EXPECT_EQ(z.call("POST", "/v1/projects/p1/kg/node", "{}").message(), "'id' is required");
  r = z.call("HEAD", "/v1/projects/p1/nodes/symbol:parse_config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // Twenty projects: the table keeps sixteen open, every one still answers.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "q" + std::to_string(i);
    fs::create_directories(tmp.path() / id);
    ASSERT_EQ(z.call("POST", "/v1/projects/" + id + "/store", R"({"op":"node_ids"})").body, R"({"protocol":1,"result":[]})");
  }
  // With p1 and the twenty new ones, 21 projects have been used by now and 16 are open. The next
  // call shows that p1 answers whether or not it is still among them.
  EXPECT_EQ(z.call("GET", "/health", "", "", false).json.find("projectsOpen")->as_uint(), 16u);
  EXPECT_EQ(z.call("POST", "/v1/projects/p1/store", R"({"op":"node_ids"})").status, 200);
  // A body over 128 MiB is refused with the reader's sentence.
  r = zavava_http(z.port, "POST /v1/projects/p1/store HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ZID-Edada-Token: " + z.token +
                              "\r\nContent-Type: application/json\r\nContent-Length: 134217729\r\n\r\n{\"op\":");
  // The declared length is 128 * 1024 * 1024 + 1 = 134217729, one byte over the limit. A few bytes
  // of it were sent, so the refusal does not wait for the rest.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "Failed to buffer the request body: length limit exceeded");
  r = z.call("DELETE", "/health", "", "", false);
  EXPECT_EQ(r.status, 405);
  // HEAD is listed beside GET, although /health is described as a GET route elsewhere in this
  // test.
  EXPECT_EQ(r.header("allow"), "GET,HEAD");
}

// Node reads of an open store: the answer is the same before and after the
// store opened, reads beside a write holding the store's connection wait
// and read what it wrote, and a database gone from under the open store is
// never answered from the stale connection.
TEST(DozIrodazProgram, NodeReadsOfOpenStoresBesideWritesAndAGoneFile) {
  rez::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "p1");
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  ASSERT_EQ(z.call("POST", "/v1/projects/p1/store", kZavavaBatch).status, 200);
  // The first read opens nothing new; the second is the open store's.
  const Reply first = z.call("GET", "/v1/projects/p1/nodes/symbol:parse_config");
  // This body is the reference for the reads that follow, through the writes, the reopening and up
  // to the removal of the database.
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(z.call("GET", "/v1/projects/p1/nodes/symbol:parse_config").body, first.body);

  // Writes of 3,000 nodes each, one after another, beside reads of a node
  // they do not touch and of the last node each writes.
  std::string nodes;
  for (int i = 0; i < 3000; ++i)
    nodes += std::string(i ? "," : "") + R"({"id":"file:w)" + std::to_string(i) +
             R"(","kind":"file","title":"w","source":"code","updatedAt":"t"})";
  // Counts the batches answered 200. They are sent one after another, so with none refused a count
  // of n means that rounds 0 to n - 1 have landed.
  std::atomic<int> writes_ok{0};
  std::thread writer([&] {
    for (int round = 0; round < 4; ++round) {
      const std::string body = R"({"op":"apply","batch":{"nodes":[)" + nodes + R"(,{"id":"file:last)" +
                               std::to_string(round) +
                               R"(","kind":"file","title":"last","source":"code","updatedAt":"t"}]}})";
      if (z.call("POST", "/v1/projects/p1/store", body).status == 200) ++writes_ok;
    }
  });
  int reads = 0, same = 0;
  // The loop normally ends with the fourth write. The bound of 5000 ends it when a write failed,
  // since the count would then never reach four.
  for (; writes_ok.load() < 4 && reads < 5000; ++reads) {
    const Reply r = z.call("GET", "/v1/projects/p1/nodes/symbol:parse_config");
    if (r.status == 200 && r.body == first.body) ++same;
    // The count is taken before the request is sent, so the node asked for was already confirmed
    // to the writer. With two writes done, file:last1 has to be found.
    const int done = writes_ok.load();
    if (done > 0) {
      const Reply last = z.call("GET", "/v1/projects/p1/nodes/file:last" + std::to_string(done - 1));
      EXPECT_EQ(last.status, 200) << last.body;
    }
  }
  writer.join();
  EXPECT_EQ(writes_ok.load(), 4);
  // Each read made during the writes has to give exactly the first body; a single error or a
  // different answer makes the two counts differ.
  EXPECT_EQ(same, reads);
  // Had the writes ended before the first read, the comparison above would be 0 with 0 and show
  // nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(z.call("GET", "/v1/projects/p1/nodes/file:last3").status, 200);

  // Reads keep the open store (its open marker keeps its name) until the
  // file's time moves under it, as another writer's change moves it: the
  // next read opens it afresh, and the reads after that keep the new one.
  const fs::path db = tmp.path() / ".rez" / "index" / "p1" / "graph.sqlite";
  // The marker names stand for the opening of the store: unchanged names mean the same opening,
  // changed names a new one.
  auto markers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(db.parent_path()))
      if (e.path().filename().string().find("-open") != std::string::npos) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto kept = markers();
  ASSERT_FALSE(kept.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(z.call("GET", "/v1/projects/p1/nodes/symbol:parse_config").body, first.body);
  EXPECT_EQ(markers(), kept);
  // The time is set back by five seconds, so it is the difference that is noticed and not a newer
  // time.
  fs::last_write_time(db, fs::last_write_time(db) - std::chrono::seconds(5));
  EXPECT_EQ(z.call("GET", "/v1/projects/p1/nodes/symbol:parse_config").body, first.body);
  const auto reopened = markers();
  // The body alone could not show the reopening, as it is the same from the old and the new
  // connection.
  EXPECT_NE(reopened, kept);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(z.call("GET", "/v1/projects/p1/nodes/symbol:parse_config").body, first.body);
  EXPECT_EQ(markers(), reopened);

  // The database removed while its store is open: the read is the missing
  // database's 404, not the stale connection's node.
  store::store_db::remove_files(tmp.path() / ".rez" / "index" / "p1" / "graph.sqlite");
  // A deleted file can still be read through a connection that has it open, so an answer from the
  // old connection would be a 200 with the node. The 404 shows that the path itself is looked at.
  const Reply gone = z.call("GET", "/v1/projects/p1/nodes/symbol:parse_config");
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(gone.message(), "no graph database for project 'p1'");
}

// Writers at once on one project: the service's own writes (and the
// checkpoints that move the database file's time) are never taken for
// another writer's, so the store is never opened a second time beside the
// connection a write still holds, and every write lands.
TEST(DozIrodazProgram, WritersAtOnceKeepTheOneOpenStore) {
  rez::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "p1");
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  ASSERT_EQ(z.call("POST", "/v1/projects/p1/store", kZavavaBatch).status, 200);
  const fs::path index = tmp.path() / ".rez" / "index" / "p1";
  auto markers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(index))
      if (e.path().filename().string().find("-open") != std::string::npos) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto kept = markers();
  ASSERT_FALSE(kept.empty());
  std::vector<std::thread> writers;
  // ok and reopened both change under failures_mu; reopened is a plain int, so it is read only
  // after the writers have been joined.
  std::atomic<int> ok{0};
  int reopened = 0;
  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto note = [&](const Reply& r) {
    std::lock_guard lock(failures_mu);
    if (r.status == 200) {
      ++ok;
      // The markers are compared while the other writers are still at work, so a second opening
      // that is gone again by the end has a chance to be seen.
      if (markers() != kept) ++reopened;
    } else {
      failures.push_back(std::to_string(r.status) + " " + r.body);
    }
  };
  // Three bulk writers, whose commits move the file's time through the
  // checkpoints, and three authored writers, whose node files the replay
  // pass reads back into the store meanwhile.
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      // The ids carry writer, round and index, as in file:w2-4-1499, so no writer overwrites
      // another's nodes and a lost write cannot hide behind a later one.
      for (int round = 0; round < 5; ++round) {
        std::string nodes;
        for (int i = 0; i < 1500; ++i)
          nodes += std::string(i ? "," : "") + R"({"id":"file:w)" + std::to_string(w) + "-" + std::to_string(round) +
                   "-" + std::to_string(i) + R"(","kind":"file","title":")" + std::string(200, 'x') +
                   R"(","source":"code","updatedAt":"t"})";
        note(z.call("POST", "/v1/projects/p1/store", R"({"op":"apply","batch":{"nodes":[)" + nodes + "]}}"));
      }
    });
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      // These go through the authored route, which also writes a file for the node, unlike the
      // bulk writes above.
      for (int i = 0; i < 40; ++i)
        note(z.call("POST", "/v1/projects/p1/graph/node",
                    R"({"actor":"person:owner","id":"concept:a)" + std::to_string(w) + "-" + std::to_string(i) +
                        R"(","kind":"concept","title":"A"})"));
    });
  for (auto& t : writers) t.join();
  // Three bulk writers with 5 rounds make 15 answers and three authored writers with 40 nodes make
  // 120, together 135. On failure the first refused answer and the log are printed.
  EXPECT_EQ(ok.load(), 135) << (failures.empty() ? "" : failures.front()) << "\n" << z.log();
  EXPECT_EQ(reopened, 0);
  EXPECT_EQ(markers(), kept);
  // The last node of the last bulk writer, and below it the last one of the last authored writer,
  // read back as samples.
  EXPECT_EQ(z.call("GET", "/v1/projects/p1/nodes/file:w2-4-1499").status, 200);
  EXPECT_EQ(z.call("GET", "/v1/projects/p1/nodes/concept:a2-39").status, 200);
}

}  // namespace

namespace {

// Covers writes made in a person's name and the files they leave in the project's folder, which
// can bring a lost database back, then the refusals of queries and the ingest into the machine
// scope. The service is stopped and started twice on the same root.
TEST(DozIrodazProgram, AuthoredWritesReplayQueriesAndIngest) {
  rez::testing::TempDir tmp;
  for (const char* p : {"p1", "p2", "p3"}) fs::create_directories(tmp.path() / p);
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  Reply r = z.call("POST", "/v1/projects/nope/graph/link", "{}");
  // The project does not exist either, yet the error is about the actor: it is checked before the
  // project is looked for. With an actor, the same route answers 404 below.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.code(), "actor_required");
  r = z.call("POST", "/v1/projects/nope/graph/link",
             R"({"actor":"person:owner","src":"task:a","rel":"touched","dst":"file:b"})");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.message(), "no graph database for project 'nope'");
  r = z.call("POST", "/v1/projects/p2/graph/node",
             R"({"actor":"person:owner","id":"concept:cache","kind":"concept","title":"Cache","locked":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json.find("node")->find("locked")->as_bool());
  EXPECT_NE(r.body.find(R"("locked":true,"rev":1}})"), std::string::npos) << r.body;
  // The file lies in the project's own folder, apart from the index under the root. That is why it
  // survives when the database is removed below.
  const fs::path nodes = tmp.path() / "p2" / ".rez" / "graph" / "nodes";
  ASSERT_TRUE(fs::exists(nodes));
  ASSERT_FALSE(fs::is_empty(nodes));
  // One node was written to this project, so the first entry of the folder is its file.
  const fs::path node_file = fs::directory_iterator(nodes)->path();

  // The database goes; the node comes back from its file.
  z.call("POST", "/v1/shutdown");
  // The service must be gone before the database files are taken away, so that nothing is written
  // to them afterwards.
  ASSERT_EQ(z.wait_exit(), 0);
  rez::store::store_db::remove_files(tmp.path() / ".rez" / "index" / "p2" / "graph.sqlite");
  ASSERT_TRUE(z.start()) << z.log();
  r = z.call("GET", "/v1/projects/p2/nodes/concept:cache");
  ASSERT_EQ(r.status, 200) << r.body;
  // The lock came back as well, so the file holds more than the id and the title.
  EXPECT_TRUE(r.json.find("node")->find("locked")->as_bool());
  r = z.call("POST", "/v1/projects/p2/graph/replay");
  // Nothing is left to replay, because the node had already been read back when the store was
  // opened for the GET above.
  EXPECT_EQ(r.json.find("replay")->find("changed")->as_uint(), 0u) << r.body;
  // p1 has had no authored write, and answers null instead of a count of 0.
  EXPECT_EQ(z.call("POST", "/v1/projects/p1/graph/replay").body, R"({"protocol":1,"replay":null})");

  // A node file appearing in an open scope is replayed within a few seconds.
  ASSERT_EQ(z.call("POST", "/v1/projects/p3/store", R"({"op":"meta"})").status, 200);
  // The meta call above has opened p3's store, so the copied file appears in a scope that is
  // already open and no request asks for it to be read.
  fs::create_directories(tmp.path() / "p3" / ".rez" / "graph" / "nodes");
  fs::copy_file(node_file, tmp.path() / "p3" / ".rez" / "graph" / "nodes" / node_file.filename());
  bool replayed = false;
  const std::string want = R"("msg":"graph files changed: replayed","project":"p3","changed":1,"warnings":0})";
  // Looks at the log every 100 ms, at least six seconds in all, and stops at the first sight of
  // the line.
  for (int i = 0; i < 60 && !replayed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    replayed = z.log().find(want) != std::string::npos;
  }
  EXPECT_TRUE(replayed) << z.log();

  // Queries and searches refuse what they cannot run.
  struct Refusal {
    std::string path, body;
    std::string code, message;
  } refusals[] = {
      {"/v1/projects/p1/graph/query", R"({"pattern":"task -[touched] -> file"})", "bad_pattern", ""},
      {"/v1/projects/p1/graph/query", R"({"pattern":"task -[touched]-> file","name":"neighbours"})", "bad_request",
       "give either a 'pattern' or a 'name', not both"},
      {"/v1/projects/p1/kg/search", R"({"q":"x","expand":true})", "bad_request", ""},
      {"/v1/projects/@machine/history", R"({"op":"count"})", "unknown_project", ""},
  };
  // Gives p1 its database, so that the refusals for it are about the question asked and not about
  // an unknown project.
  ASSERT_EQ(z.call("POST", "/v1/projects/p1/store", kZavavaBatch).status, 200);
  // The machine scope is refused as unknown in the last row because nothing has been written to it
  // yet; after the ingest below, the same question is answered.
  for (const auto& f : refusals) {
    r = z.call("POST", f.path, f.body);
    EXPECT_EQ(r.code(), f.code) << f.path << " " << r.body;
    if (!f.message.empty()) {
      EXPECT_EQ(r.message(), f.message) << f.path;
    }
  }
  r = z.call("POST", "/v1/projects/@machine/graph/ingest", R"({"source":"zuzaro"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string epoch = r.json.find("epoch")->as_string();
  // The epoch is 32 lower-case hexadecimal digits.
  EXPECT_EQ(epoch.size(), 32u);
  EXPECT_EQ(epoch.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.body.find(R"({"protocol":1,"ingest":{)"), 0u) << r.body;
  z.call("POST", "/v1/shutdown");
  ASSERT_EQ(z.wait_exit(), 0);
  ASSERT_TRUE(z.start());
  r = z.call("POST", "/v1/projects/@machine/graph/ingest", R"({"source":"zuzaro"})");
  // The epoch belongs to the stored data and not to the process: a restart and a second ingest
  // leave it as it was.
  EXPECT_EQ(r.json.find("epoch")->as_string(), epoch);
  r = z.call("POST", "/v1/projects/@machine/history", R"({"op":"count"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json.find("result"));
  EXPECT_EQ(r.json.find("epoch")->as_string(), epoch);
  r = z.call("POST", "/v1/projects/@machine/history", R"({"op":"Search"})");
  // Operation names are matched with their case, so "Search" is refused.
  EXPECT_EQ(r.status, 400) << r.body;
}

}  // namespace

namespace {

// Imports one generation and reads the list back, with the refusals for an incomplete body, for
// the machine scope and for a project that has no database.
TEST(DozIrodazProgram, ApplicationGenerations) {
  rez::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "p1");
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  const std::string gen = R"J({"graph":{"project":{"name":"demo","languages":["rust"],"frameworks":[],"description":"d",
    "analyzedAt":"2026-01-01T00:00:00Z","gitCommitHash":"abc"},
    "nodes":[{"id":"file:src/main.rs","type":"file","name":"main.rs","filePath":"src/main.rs","summary":"entry","tags":[]},
             {"id":"function:src/main.rs:main","type":"function","name":"main","filePath":"src/main.rs","summary":"main","tags":[]}],
    "edges":[{"source":"file:src/main.rs","target":"function:src/main.rs:main","type":"contains"}],"layers":[],"tour":[]}})J";
  // The generation body is read whatever its content type.
  Reply r = z.call("POST", "/v1/projects/p1/app/generation", gen, "Content-Type: text/plain\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  // The first generation of a project has the id 1 and is the current one at once.
  EXPECT_EQ(r.json.find("generation")->find("id")->as_uint(), 1u);
  EXPECT_TRUE(r.json.find("generation")->find("current")->as_bool());
  r = z.call("POST", "/v1/projects/p1/app/generation", "{}", "Content-Type: text/plain\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "the body is not a generation: missing field `graph` at line 1 column 2");
  r = z.call("POST", "/v1/projects/@machine/app/generation", gen);
  EXPECT_EQ(r.message(), "an Application lives in a project: the machine scope has none");
  // The refusal for the machine scope comes before a store is opened for writing, so no database
  // file may appear.
  EXPECT_FALSE(fs::exists(tmp.path() / ".rez" / "machine.sqlite"));
  r = z.call("GET", "/v1/projects/p1/app/generations?generation=9");
  // The list takes no query, so asking for a generation that does not exist is passed over and is
  // no error here.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.find("current")->as_uint(), 1u);
  EXPECT_EQ(r.json.find("generations")->as_array().size(), 1u);
  EXPECT_EQ(z.call("GET", "/v1/projects/p2/app/generations").code(), "unknown_project");
}

}  // namespace

namespace {

// Runs the two graph searches over kZavavaBatch: the walk, which needs seeds, a direction and
// relations, and the subgraph, which also answers an empty object.
TEST(DozIrodazProgram, WalkAndSubgraph) {
  rez::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "p1");
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  ASSERT_EQ(z.call("POST", "/v1/projects/p1/store", kZavavaBatch).status, 200);
  const std::string walk = "/v1/projects/p1/kg/walk", sub = "/v1/projects/p1/kg/subgraph";

  // Out from the task along both relations (one given twice): the file, then its symbol.
  Reply r = z.call("POST", walk, R"({"seeds":["task:t1"],"dir":"out","rels":["implemented_in","defines","defines"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.json.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "hits", "omittedAmbiguous", "truncated"}));
  // Points into r.json, so it has to be used up before r receives the next answer.
  const auto& hits = r.json.find("hits")->as_array();
  // Naming "defines" twice in the request must not bring the symbol twice.
  ASSERT_EQ(hits.size(), 2u) << r.body;
  // The same list is used for several objects and has to be emptied in between.
  keys.clear();
  for (const auto& [k, v] : hits[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "rel", "depth", "confidence", "via"}));
  keys.clear();
  for (const auto& [k, v] : hits[0].find("node")->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "family", "title", "summary", "status", "source", "origin",
                                            "updatedAt"}));
  EXPECT_EQ(hits[0].find("node")->find("id")->as_string(), "file:src/config.rs");
  // The first hit lies one step from the seed and names the seed as the node it was reached by.
  EXPECT_EQ(hits[0].find("via")->as_string(), "task:t1");
  EXPECT_EQ(hits[1].find("node")->find("id")->as_string(), "symbol:parse_config");
  EXPECT_EQ(hits[1].find("depth")->as_uint(), 2u);
  EXPECT_FALSE(r.json.find("truncated")->as_bool());

  // The positional form, a depth of one and a cap of 0 (held to one).
  r = z.call("POST", walk, R"([["task:t1"],"out",["implemented_in","defines"],1])");
  ASSERT_EQ(r.status, 200) << r.body;
  // A depth of one stops at the file; the symbol would be the second step.
  EXPECT_EQ(r.json.find("hits")->as_array().size(), 1u) << r.body;
  r = z.call("POST", walk, R"({"seeds":["task:t1"],"dir":"out","rels":["implemented_in","defines"],"cap":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The walk has two hits and a cap of 0 still lets one through; the flag checked next says that
  // the other was left out.
  EXPECT_EQ(r.json.find("hits")->as_array().size(), 1u) << r.body;
  EXPECT_TRUE(r.json.find("truncated")->as_bool()) << r.body;
  // In from the symbol.
  r = z.call("POST", walk, R"({"seeds":["symbol:parse_config"],"dir":"in","rels":["defines"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json.find("hits")->as_array().size(), 1u) << r.body;
  EXPECT_EQ(r.json.find("hits")->as_array()[0].find("rel")->as_string(), "defines");

  std::string many = "[";
  // Builds 501 seeds, one more than are allowed, so the row tests the limit itself and not just a
  // large number.
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + "\"n" + std::to_string(i) + "\"";
  many += "]";
  struct Refusal {
    std::string path, body;
    int status;
    std::string code, message;
  } refusals[] = {
      {walk, R"({"seeds":["task:t1"],"dir":"both","rels":["defines"]})", 400, "bad_request", "dir must be 'in' or 'out'"},
      {walk, R"({"seeds":["task:t1"],"dir":"","rels":["defines"]})", 400, "bad_request", "dir must be 'in' or 'out'"},
      {walk, R"({"seeds":["task:t1"],"dir":"up","rels":["defines"]})", 400, "bad_request",
       "direction must be in, out or both, not 'up'"},
      {walk, R"({"seeds":["task:t1"],"dir":"out","rels":[]})", 400, "bad_request",
       "rels is required: the relations to walk along"},
      {walk, R"({"seeds":[],"dir":"out","rels":["defines"]})", 400, "bad_request", "seeds must hold 1 to 500 node ids"},
      {walk, R"({"seeds":)" + many + R"(,"dir":"out","rels":["defines"]})", 400, "bad_request",
       "seeds must hold 1 to 500 node ids"},
      {walk, R"({"seeds":["task:t1"],"rels":["defines"]})", 400, "bad_request", "missing field `dir`"},
      {walk, R"({"Seeds":["task:t1"],"dir":"out"})", 400, "bad_request", "missing field `seeds`"},
      {"/v1/projects/p2/kg/walk", R"({"seeds":["a"],"dir":"out","rels":["defines"]})", 404, "unknown_project",
       "no graph database for project 'p2'"},
      {sub, R"({"direction":"up"})", 400, "bad_request", "direction must be in, out or both, not 'up'"},
      {sub, R"({"depth":256})", 400, "bad_request", ""},
      {sub, R"({"depth":2.0})", 400, "bad_request", ""},
      {sub, R"({"kinds":null})", 400, "bad_request", ""},
      {"/v1/projects/p2/kg/subgraph", "{}", 404, "unknown_project", "no graph database for project 'p2'"},
  };
  // The walk refuses "both" with its own sentence, while "up" is already refused as no direction
  // at all. "both" is left out of the subgraph's refusals because it is valid there.
  for (const auto& f : refusals) {
    r = z.call("POST", f.path, f.body);
    EXPECT_EQ(r.status, f.status) << f.body << " " << r.body;
    EXPECT_EQ(r.code(), f.code) << f.body;
    if (!f.message.empty()) {
      EXPECT_EQ(r.message(), f.message) << f.body;
    }
  }
  EXPECT_FALSE(fs::exists(tmp.path() / ".rez" / "index" / "p2"));

  // The whole graph, then one node's neighbourhood; "both" is a direction here.
  r = z.call("POST", sub, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  keys.clear();
  for (const auto& [k, v] : r.json.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "nodes", "edges", "truncated", "totalNodes"}));
  EXPECT_EQ(r.json.find("nodes")->as_array().size(), 3u) << r.body;
  EXPECT_EQ(r.json.find("edges")->as_array().size(), 2u) << r.body;
  // The total counts the whole graph, here the same three nodes as were returned.
  EXPECT_EQ(r.json.find("totalNodes")->as_uint(), 3u) << r.body;
  r = z.call("POST", sub, R"({"center":"symbol:parse_config","depth":1,"direction":"both","limit":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A limit of 0 still returns one node, and the flag below says that the neighbourhood is larger.
  EXPECT_EQ(r.json.find("nodes")->as_array().size(), 1u) << r.body;
  EXPECT_TRUE(r.json.find("truncated")->as_bool()) << r.body;
  r = z.call("POST", sub, R"({"center":"symbol:parse_config","depth":9,"direction":"in"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Going in from the symbol leads to the file and from there to the task, so the graph's three
  // nodes are met long before a depth of 9.
  EXPECT_EQ(r.json.find("nodes")->as_array().size(), 3u) << r.body;
  r = z.call("POST", sub, R"({"center":"symbol:parse_config","depth":9,"direction":"out"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing leaves the symbol, so going out finds the centre alone.
  EXPECT_EQ(r.json.find("nodes")->as_array().size(), 1u) << r.body;
}

}  // namespace

namespace {

// Edits an imported application by hand and checks the views after it. The order matters: the
// counts expected near the end rest on the concept and the edge added before, and the removals
// undo them.
TEST(DozIrodazProgram, ApplicationEditsAndViews) {
  rez::testing::TempDir tmp;
  for (const char* p : {"p1", "p2"}) fs::create_directories(tmp.path() / p);
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  // main.rs is in the layer "app" and db.rs in "data", while the function has no layer of its own.
  // The imports edge is thus the one that crosses from layer to layer.
  const std::string gen = R"J({"graph":{"project":{"name":"demo","languages":["rust"],"frameworks":[],"description":"d",
    "analyzedAt":"2026-01-01T00:00:00Z","gitCommitHash":"abc"},
    "nodes":[{"id":"file:src/main.rs","type":"file","name":"main.rs","filePath":"src/main.rs","summary":"entry","tags":[]},
             {"id":"function:src/main.rs:main","type":"function","name":"main","filePath":"src/main.rs","summary":"main","tags":[]},
             {"id":"file:src/db.rs","type":"file","name":"db.rs","filePath":"src/db.rs","summary":"store","tags":[]}],
    "edges":[{"source":"file:src/main.rs","target":"function:src/main.rs:main","type":"contains"},
             {"source":"file:src/main.rs","target":"file:src/db.rs","type":"imports"}],
    "layers":[{"id":"app","name":"App","description":"","nodeIds":["file:src/main.rs"]},
              {"id":"data","name":"Data","description":"","nodeIds":["file:src/db.rs"]}],"tour":[]}})J";
  ASSERT_EQ(z.call("POST", "/v1/projects/p1/app/generation", gen).status, 200);
  const std::string node = "/v1/projects/p1/app/node", edge = "/v1/projects/p1/app/edge";

  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"POST", node, R"({"id":"concept:cache","type":"concept","name":"Cache"})", 400, "actor_required", ""},
      {"POST", node, R"({"actor":"  ","id":"concept:cache"})", 400, "actor_required", ""},
      {"POST", node, R"({"ID":"concept:cache"})", 400, "bad_request", "missing field `id`"},
      {"POST", node, R"(["concept:cache"])", 400, "bad_request",
       "invalid length 1, expected struct NodePut with 15 elements"},
      {"POST", "/v1/projects/p1/app/node/remove", R"("x")", 400, "bad_request", ""},
      {"POST", edge, R"({"actor":"person:ann","src":"a","source":"a","dst":"b","type":"calls"})", 400, "bad_request",
       "duplicate field `source`"},
      {"POST", edge, R"({"actor":"person:ann","dst":"b"})", 400, "bad_request", "missing field `source`"},
      {"POST", "/v1/projects/@machine/app/node", R"({"actor":"person:ann","id":"concept:cache"})", 400, "bad_request",
       "an Application lives in a project: the machine scope has none"},
      {"POST", "/v1/projects/p2/app/node", R"({"actor":"person:ann","id":"concept:cache"})", 409, "no_generation",
       "this application has no generation yet: scan or import it first"},
      {"POST", "/v1/projects/p1/app/node/remove", R"({"actor":"person:ann","id":"concept:nope"})", 404, "unknown_node",
       ""},
      {"GET", "/v1/projects/p1/app?generation=9", "", 404, "unknown_generation", "no generation 9"},
      {"GET", "/v1/projects/p1/app/layers?generation=x", "", 400, "bad_query", ""},
      {"GET", "/v1/projects/p1/app?generation=1&generation=1", "", 400, "bad_query",
       "Failed to deserialize query string: duplicate field `generation`"},
      {"GET", "/v1/projects/p3/app/layers", "", 404, "unknown_project", ""},
  };
  // The rows also fix which error comes first: a body without an id is told about the id although
  // its actor is absent too, since the body is read as a record first. "src" and "source" are two
  // names of one field, so giving both is a duplicate.
  for (const auto& c : cases) {
    Reply r = z.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.body;
    }
  }
  EXPECT_FALSE(fs::exists(tmp.path() / ".rez" / "machine.sqlite"));

  // A person adds a concept, joins it to main and moves it into a layer.
  Reply r = z.call("POST", node, R"({"actor":"person:ann","id":"concept:cache","type":"concept","name":"Cache","layer":"data"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The source is derived from the actor: "person:ann" makes the node one of a person's.
  EXPECT_EQ(r.json.find("node")->find("source")->as_string(), "person");
  EXPECT_EQ(r.json.find("node")->find("layer")->as_string(), "data");
  // The positional form has the actor first and the id second. A null actor reads as absent, so
  // the answer is the same as for an object without one.
  r = z.call("POST", node, R"([null,"concept:cache"])");
  EXPECT_EQ(r.code(), "actor_required") << r.body;
  r = z.call("POST", edge, R"({"actor":"person:ann","src":"function:src/main.rs:main","dst":"concept:cache","type":"depends_on","weight":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The request said "src" and "dst"; the answer names the ends "source" and "target".
  EXPECT_EQ(r.json.find("edge")->find("target")->as_string(), "concept:cache");

  r = z.call("GET", "/v1/projects/p1/app/layers");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.json.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "generation", "layers", "edges", "unassigned"}));
  EXPECT_EQ(json::write(*r.json.find("generation")), "1");
  EXPECT_EQ(r.json.find("layers")->as_array().size(), 2u);
  // main.rs (app) imports db.rs (data); main itself has no layer.
  EXPECT_EQ(json::write(*r.json.find("edges")), R"([{"from":"app","to":"data","count":1,"types":["imports"]}])");
  // The function is the one node outside a layer, the concept having been put into "data". The
  // edge between those two is therefore absent from the edges between layers above.
  EXPECT_EQ(r.json.find("unassigned")->as_uint(), 1u);
  r = z.call("GET", "/v1/projects/p1/app?generation=1");
  ASSERT_EQ(r.status, 200) << r.body;
  // Three nodes from the import and the concept added by hand.
  EXPECT_EQ(r.json.find("counts")->find("nodes")->as_uint(), 4u) << r.body;
  EXPECT_EQ(r.json.find("tourSteps")->as_uint(), 0u);
  r = z.call("GET", "/v1/projects/p2/app");
  ASSERT_EQ(r.status, 200) << r.body;
  // p2 answers 200 without a generation, where p3 was a 404 in the table: the edit of p2 refused
  // there with 409 had opened its store for writing.
  EXPECT_TRUE(r.json.find("generation")->is_null());

  // A scanned node is retired; an authored one is deleted; both drop their edges.
  r = z.call("POST", "/v1/projects/p1/app/node/remove", R"({"actor":"person:ann","id":"file:src/db.rs"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The dropped edge is the import from main.rs to db.rs.
  EXPECT_EQ(r.body, R"({"protocol":1,"removed":{"id":"file:src/db.rs","mode":"retired","edgesDropped":1}})");
  r = z.call("POST", "/v1/projects/p1/app/node/remove", R"([{"x":1},"concept:cache"])");
  // An actor of the wrong type is a malformed body, unlike the null above, which counts as an
  // absent actor.
  EXPECT_EQ(r.code(), "bad_request") << r.body;
  r = z.call("POST", "/v1/projects/p1/app/node/remove", R"(["agent:s1","concept:cache"])");
  ASSERT_EQ(r.status, 200) << r.body;
  // The concept is deleted outright, and by another actor than the one who added it. Its one edge,
  // from the function, goes with it.
  EXPECT_EQ(r.json.find("removed")->find("mode")->as_string(), "deleted");
  EXPECT_EQ(r.json.find("removed")->find("edgesDropped")->as_uint(), 1u);
  // With db.rs retired, its import no longer joins the two layers.
  EXPECT_EQ(z.call("GET", "/v1/projects/p1/app/layers").json.find("edges")->as_array().size(), 0u);
}

}  // namespace

namespace {

// Lists the member names in the order of the answer, so that comparing two lists also compares the
// order.
std::vector<std::string> views_keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// Gives the values as JSON text, so a string keeps its quotes and the expectations are written
// with them. An element without the key shows as "?", and a list that is absent or no array gives
// an empty result, so the comparison fails instead of the test crashing.
std::vector<std::string> views_ids(const json::Value* list, const char* key = "id") {
  std::vector<std::string> out;
  if (list && list->get_array())
    for (const auto& v : *list->get_array()) out.push_back(v.find(key) ? json::write(*v.find(key)) : "?");
  return out;
}

// Reads one imported application through its views and compares the order of members, the ids
// found and the refusals. Nothing is written after the import, so the expectations do not depend
// on the order of the requests.
TEST(DozIrodazProgram, ApplicationReadViews) {
  rez::testing::TempDir tmp;
  for (const char* p : {"p1", "p2"}) fs::create_directories(tmp.path() / p);
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  // The function belongs to main.rs through the "contains" edge and calls into db.rs. The flow and
  // its step are in no layer. The tour also names "file:gone", which is not among the nodes.
  const std::string gen = R"J({"graph":{
    "nodes":[{"id":"file:src/main.rs","type":"file","name":"main.rs","filePath":"src/main.rs","meta":{"featureId":"start"}},
             {"id":"function:src/main.rs:main","type":"function","name":"main","filePath":"src/main.rs"},
             {"id":"file:src/db.rs","type":"file","name":"db.rs","filePath":"src/db.rs"},
             {"id":"flow:boot","type":"flow","name":"Boot"},{"id":"step:open","type":"step","name":"Open"}],
    "edges":[{"source":"file:src/main.rs","target":"function:src/main.rs:main","type":"contains"},
             {"source":"function:src/main.rs:main","target":"file:src/db.rs","type":"calls"},
             {"source":"flow:boot","target":"step:open","type":"flow_step"}],
    "layers":[{"id":"app","name":"App","nodeIds":["file:src/main.rs"]},{"id":"data","name":"Data","nodeIds":["file:src/db.rs"]}],
    "tour":[{"title":"Start here","nodeIds":["file:src/main.rs","file:gone"]}]}})J";
  ASSERT_EQ(z.call("POST", "/v1/projects/p1/app/generation", gen).status, 200);
  const std::string app = "/v1/projects/p1/app";

  // Every view answers its members in order, after the protocol stamp.
  const std::vector<std::pair<std::string, std::vector<std::string>>> shapes = {
      {"/nodes", {"protocol", "generation", "nodes", "total", "truncated", "limit", "offset"}},
      {"/nodes/file:src%2Fmain.rs", {"protocol", "generation", "node", "layer", "neighbours", "truncated"}},
      {"/features", {"protocol", "generation", "layers", "unassigned", "featureNodes"}},
      {"/flows", {"protocol", "generation", "domains", "unassignedFlows", "crossDomain", "counts"}},
      {"/tour", {"protocol", "generation", "steps", "count"}},
      {"/map", {"protocol", "generation", "parent", "breadcrumb", "items", "edges", "totalItems", "truncated"}},
  };
  for (const auto& [path, keys] : shapes) {
    Reply r = z.call("GET", app + path);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
    EXPECT_EQ(views_keys(r.json), keys) << path;
  }

  Reply r = z.call("GET", app + "/nodes?type=file&q=MAIN");
  // The search passes over case: MAIN finds main.rs.
  EXPECT_EQ(views_ids(r.json.find("nodes")), std::vector<std::string>{R"("file:src/main.rs")"}) << r.body;
  // The node list's query as a URL form: '+' and %20 are blanks, escapes are
  // decoded, a key the form does not know is passed over.
  const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
      {"q=main+RS&bogus=1", {R"("function:src/main.rs:main")", R"("file:src/main.rs")"}},
      {"q=main%20rs&limit=1", {R"("function:src/main.rs:main")"}},
      {"layer=data", {R"("file:src/db.rs")"}},
      {"layer=app&type=function", {R"("function:src/main.rs:main")"}},
      {"layer=%28none%29", {R"("flow:boot")", R"("step:open")"}},
      {"pathPrefix=src%2F%2F&type=file%2C+function&offset=1", {R"("file:src/main.rs")", R"("function:src/main.rs:main")"}},
      {"filePath=src/db.rs&generation=1", {R"("file:src/db.rs")"}},
  };
  // In the path row the query decodes to the prefix "src//" and the types "file, function". Three
  // nodes match, db.rs, main.rs and the function, and an offset of 1 skips the first. "%28none%29"
  // decodes to "(none)", which asks for the nodes without a layer.
  for (const auto& [query, ids] : lists) {
    r = z.call("GET", app + "/nodes?" + query);
    ASSERT_EQ(r.status, 200) << query << " " << r.body;
    EXPECT_EQ(views_ids(r.json.find("nodes")), ids) << query << " " << r.body;
  }
  r = z.call("GET", app + "/nodes/function:src%2Fmain.rs:main?hops=2&dir=out");
  // The function has no layer of its own here, although the list above finds it under layer=app.
  EXPECT_EQ(json::write(*r.json.find("layer")), "null") << r.body;
  // Of two hops out there is just the call to db.rs, since no edge leaves db.rs.
  EXPECT_EQ(views_ids(r.json.find("neighbours"), "from"), std::vector<std::string>{R"("function:src/main.rs:main")"});
  r = z.call("GET", app + "/nodes/file:src%2Fmain.rs");
  EXPECT_EQ(json::write(*r.json.find("layer")), R"({"id":"app","name":"App"})") << r.body;
  r = z.call("GET", app + "/features");
  // main.rs is listed because its meta carries a featureId.
  EXPECT_EQ(views_ids(r.json.find("featureNodes")), std::vector<std::string>{R"("file:src/main.rs")"}) << r.body;
  r = z.call("GET", app + "/flows");
  EXPECT_EQ(json::write(*r.json.find("counts")), R"({"domains":0,"flows":1,"steps":1})") << r.body;
  r = z.call("GET", app + "/tour");
  // The step names two nodes, but "file:gone" is not in the graph and is left out without an
  // error.
  EXPECT_EQ(views_ids(r.json.find("steps")->as_array().at(0).find("nodes")),
            std::vector<std::string>{R"("file:src/main.rs")"})
      << r.body;
  r = z.call("GET", app + "/map");
  // "L:" with nothing after it is the item for the nodes without a layer, here the flow and its
  // step.
  EXPECT_EQ(views_ids(r.json.find("items")), (std::vector<std::string>{R"("L:app")", R"("L:data")", R"("L:")"})) << r.body;
  // The call starts in the function, which has no layer itself; the map counts it for the layer of
  // main.rs, the file that contains it. The contains edge stays inside "app" and is not shown.
  EXPECT_EQ(json::write(*r.json.find("edges")), R"([{"from":"L:app","to":"L:data","count":1,"types":["calls"]}])");
  r = z.call("GET", app + "/map?reveal=function:src/main.rs:main&limit=0");
  // Revealing a node opens the level it lies on, so the parent is the file that contains the
  // function. The next check shows that this holds even with a limit of 0.
  EXPECT_EQ(json::write(*r.json.find("parent")->find("id")), R"("file:src/main.rs")") << r.body;
  EXPECT_EQ(json::write(*r.json.find("revealed")), R"("function:src/main.rs:main")");
  r = z.call("POST", app + "/focus", R"({"id":"file:src/db.rs","dir":"in","hops":2})");
  // Going in from db.rs, the first hop meets the function that calls it and the second the file
  // that contains the function.
  EXPECT_EQ(views_ids(r.json.find("nodes")),
            (std::vector<std::string>{R"("file:src/db.rs")", R"("function:src/main.rs:main")", R"("file:src/main.rs")"}))
      << r.body;
  EXPECT_EQ(r.json.find("edges")->as_array().size(), 2u) << r.body;

  struct Case {
    std::string method, path, body, extra;
    int status;
    std::string code, message;
  } cases[] = {
      {"GET", app + "/nodes?limit=abc", "", "", 400, "bad_query", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"GET", app + "/nodes?limit=5&limit=6", "", "", 400, "bad_query",
       "Failed to deserialize query string: duplicate field `limit`"},
      {"GET", app + "/nodes?limit=-1", "", "", 400, "bad_query", ""},
      {"GET", app + "/nodes?includeRetired=yes", "", "", 400, "bad_query", ""},
      {"GET", app + "/nodes?generation=", "", "", 400, "bad_query", ""},
      {"GET", app + "/nodes?type=File", "", "", 400, "bad_request", ""},
      {"GET", app + "/nodes?generation=-3", "", "", 404, "unknown_generation", "no generation -3"},
      {"GET", app + "/nodes/file:x", "", "", 404, "unknown_node", "no node 'file:x' in generation 1"},
      {"GET", app + "/nodes/file:x?dir=IN", "", "", 400, "bad_request", "dir must be out, in or both, not 'IN'"},
      {"GET", app + "/map?parent=Root", "", "", 404, "unknown_node", "no node 'Root' in this generation"},
      {"GET", app + "/tour?generation=2", "", "", 404, "unknown_generation", "no generation 2"},
      {"POST", app + "/focus", R"({"ids":null})", "", 400, "bad_request", ""},
      {"POST", app + "/focus", R"({"id":"file:src/db.rs","hops":9})", "", 400, "bad_request", "hops must be 1 to 4, not 9"},
      {"POST", app + "/focus", R"({"id":"file:src/db.rs"})", "Content-Type: text/plain\r\n", 400, "bad_request", ""},
      {"GET", app + "/focus", "", "", 405, "method_not_allowed", ""},
      {"GET", "/v1/projects/p2/app/map", "", "", 404, "unknown_project", "no graph database for project 'p2'"},
      {"POST", "/v1/projects/p2/app/focus", R"({"id":"file:a"})", "", 404, "unknown_project", ""},
  };
  // A value that does not read is a bad_query, while one that reads but does not fit is judged by
  // the view: "generation=-3" is a valid number and ends as a 404. For "file:x?dir=IN" the
  // direction is refused before the node is looked for.
  for (const auto& c : cases) {
    r = z.call(c.method, c.path, c.body, c.extra);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.path << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.path;
    }
  }
  // Reads never make a database.
  EXPECT_FALSE(fs::exists(tmp.path() / ".rez" / "index" / "p2"));
}

}  // namespace

namespace {

// A loopback connection to port that sends `head` and then stays open.
int zavava_hold(int port, const std::string& head) {
  // Closed on exec, so a service started later does not inherit the socket and keep the connection
  // open. The caller owns the returned descriptor; -1 means that no connection was made.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (!head.empty()) (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  return fd;
}

}  // namespace

// Killed with SIGKILL and started again: the stale pid and port are replaced,
// a store with a damage report is checked as it opens, and every write
// answered 200 is there. Then 300 idle connections, a
// half-sent head and an upload that never ends hold neither /health nor the
// stop: it ends once the drain gives up on the upload.
TEST(DozIrodazProgram, KilledAndStuckClientsHoldNeitherTheServiceNorItsStop) {
  rez::testing::TempDir tmp;
  for (const char* p : {"p1", "p2", "p3"}) fs::create_directories(tmp.path() / p);
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  for (const char* p : {"p1", "p2", "p3"})
    ASSERT_EQ(z.call("POST", std::string("/v1/projects/") + p + "/store", kZavavaBatch).status, 200) << p;
  // Kept for the comparison after the restart, because wait_exit clears z.pid.
  const pid_t killed = z.pid;
  ::kill(z.pid, SIGKILL);
  EXPECT_EQ(z.wait_exit(), 128 + SIGKILL);
  // SIGKILL leaves the service no time to tidy up, so the port file of the dead process is still
  // there.
  EXPECT_TRUE(fs::exists(z.dir() / "port"));
  // A damage report left for p2 makes its next open check the whole file.
  const fs::path suspect = tmp.path() / ".rez" / "index" / "p2" / "graph.sqlite-open-suspect-t1";
  rez::testing::write_file(suspect, "");
  ASSERT_TRUE(z.start()) << z.log();
  EXPECT_NE(z.pid, killed);
  EXPECT_EQ(rez::testing::read_file(z.dir() / "pid"), std::to_string(z.pid));
  EXPECT_EQ(rez::testing::read_file(z.dir() / "port"), std::to_string(z.port));
  for (const char* p : {"p1", "p2", "p3"}) {
    Reply r = z.call("GET", std::string("/v1/projects/") + p + "/nodes/file:src%2Fconfig.rs/neighbours");
    // Written before the kill and answered 200, so the batch has to be there afterwards.
    EXPECT_EQ(r.status, 200) << p << " " << r.body;
    EXPECT_NE(r.body.find("\"implemented_in\""), std::string::npos) << p;
  }
  // The report is gone once p2 has been opened and checked, so the check is not repeated at each
  // opening.
  EXPECT_FALSE(fs::exists(suspect));

  std::vector<int> held;
  // These connections send nothing at all. Below, one more stops inside a header name and another
  // announces 100,000,000 bytes, which is under the limit for a body, and so is waited for.
  for (int i = 0; i < 300; ++i) held.push_back(zavava_hold(z.port, ""));
  held.push_back(zavava_hold(z.port, "GET /health HTTP/1.1\r\nHo"));
  held.push_back(zavava_hold(z.port, "POST /v1/projects/p1/store HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ZID-Edada-Token: " +
                                         z.token + "\r\nContent-Type: application/json\r\nContent-Length: 100000000\r\n\r\n{\"op\":"));
  // All 302 connections were accepted, so the health check below runs beside the full number.
  EXPECT_EQ(std::count(held.begin(), held.end(), -1), 0);
  Reply health = z.call("GET", "/health");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.json.find("ok")->as_bool(), true);

  Reply stop = z.call("POST", "/v1/shutdown");
  EXPECT_EQ(stop.status, 200) << stop.body;
  // The drain waits 10 s for the upload, then closes it; a stop that never
  // ends fails here rather than hanging the test.
  int status = 0;
  bool exited = false;
  // 600 turns of 50 ms allow at least 30 seconds, three times the drain. WNOHANG makes waitpid
  // return 0 at once while the service is still running.
  for (int i = 0; i < 600 && !exited; ++i) {
    exited = ::waitpid(z.pid, &status, WNOHANG) == z.pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(exited) << z.log();
  // The process has just been reaped here and not by wait_exit, so pid is cleared by hand to keep
  // the destructor from signalling that number.
  z.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(z.log().find(R"("msg":"stopped"})"), std::string::npos);
  EXPECT_FALSE(fs::exists(z.dir() / "port"));
  // Closed only after the service has ended; closing them earlier would free it from the very
  // clients this test is about.
  for (int fd : held)
    if (fd >= 0) ::close(fd);
}

// 16 clients writing batches of three nodes into 20 projects while the
// service is killed: after the restart every batch answered 200 is there
// whole, and no batch is there in part.
TEST(DozIrodazProgram, WritesKilledMidwayAreWholeOrAbsent) {
  rez::testing::TempDir tmp;
  constexpr int kProjects = 20, kClients = 16;
  for (int p = 0; p < kProjects; ++p) fs::create_directories(tmp.path() / ("p" + std::to_string(p)));
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  // The ids are made of client, batch and position, as in task:c3-7-0, so each of the three nodes
  // can be asked for by itself after the restart.
  auto batch = [](int client, int n) {
    std::string b = R"({"op":"apply","batch":{"nodes":[)";
    for (int k = 0; k < 3; ++k)
      b += std::string(k ? "," : "") + R"({"id":"task:c)" + std::to_string(client) + "-" + std::to_string(n) + "-" +
           std::to_string(k) + R"(","kind":"task","title":"T","source":"code","updatedAt":"t"})";
    return b + R"(],"edges":[],"chunks":[]}})";
  };
  // For each client the last batch it began and the last one answered 200, with -1 for none. A
  // thread writes its own element alone, and the vectors are read after the join, so they need no
  // lock.
  std::vector<int> sent(kClients, 0), answered(kClients, -1);
  std::atomic<bool> go{true};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int n = 0; go; ++n) {
        // Noted before the request goes out, because the service may store a batch and be killed
        // before its answer is sent.
        sent[c] = n;
        // Each batch moves on to the next project: client 3 writes batch 0 into p3 and batch 17
        // into p0. So the kill meets writes in many stores at once.
        Reply r = z.call("POST", "/v1/projects/p" + std::to_string((c + n) % kProjects) + "/store", batch(c, n));
        // The first failed call is the one the kill cut off, and the client ends there.
        if (r.status != 200) return;
        answered[c] = n;
        (void)z.call("GET", "/v1/projects/p" + std::to_string((c + n) % kProjects) + "/nodes/task:c" + std::to_string(c) +
                                "-" + std::to_string(n) + "-0");
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ::kill(z.pid, SIGKILL);
  go = false;
  for (auto& t : clients) t.join();
  EXPECT_EQ(z.wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(z.start()) << z.log();
  int checked = 0;
  for (int c = 0; c < kClients; ++c) {
    // Goes up to the last batch begun, so the one that was under way at the kill is looked at too.
    for (int n = 0; n <= sent[c]; ++n) {
      const std::string project = "p" + std::to_string((c + n) % kProjects);
      int present = 0;
      for (int k = 0; k < 3; ++k) {
        Reply r = z.call("GET", "/v1/projects/" + project + "/nodes/task:c" + std::to_string(c) + "-" +
                                    std::to_string(n) + "-" + std::to_string(k));
        present += r.status == 200;
      }
      // For a batch without an answer both outcomes are right, nothing or all three nodes; 1 or 2
      // would mean that it was stored in part. The next line asks for all three where the client
      // had its 200.
      EXPECT_TRUE(present == 0 || present == 3) << "client " << c << " batch " << n << ": " << present;
      if (n <= answered[c]) EXPECT_EQ(present, 3) << "client " << c << " batch " << n;
      ++checked;
    }
  }
  // A client counts for at least one batch even if it got no further, which makes 16. More than
  // that shows that some client went past its first batch.
  EXPECT_GT(checked, kClients);
}

namespace {

// Connections that each send the start of a request head and then one more
// byte every 50 ms, never ending it; one closed by the service is opened
// again at once, as a hostile local program would.
struct ZavavaDrippers {
  int port;
  std::vector<int> fds;
  std::atomic<bool> go{true};
  std::atomic<int> reopened{0};
  std::thread thread;
  // Ends inside a header's value, so the bytes added later make that header longer and never
  // complete the head.
  static constexpr const char* kStart = "GET /v1/projects/p1/nodes/x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";

  ZavavaDrippers(int p, int count) : port(p) {
    for (int i = 0; i < count; ++i) fds.push_back(zavava_hold(port, kStart));
    // Started once the list of sockets is filled. From here until the join in the destructor the
    // thread is the only one to touch them, so they need no lock.
    thread = std::thread([this] {
      while (go) {
        for (int& fd : fds) {
          char c;
          // recv gives 0 when the service has closed the connection in order; with nothing to read
          // it gives -1, which does not count as closed. The byte is sent only after that, and a
          // failing send covers a connection that was reset.
          const bool closed = fd < 0 || ::recv(fd, &c, 1, MSG_DONTWAIT) == 0 || ::send(fd, "a", 1, MSG_NOSIGNAL) != 1;
          if (!closed) continue;
          if (fd >= 0) ::close(fd);
          // When the new connection fails too, the slot holds -1 and is tried again in the next
          // turn. The counter therefore counts attempts to reopen.
          fd = zavava_hold(port, kStart);
          ++reopened;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~ZavavaDrippers() {
    go = false;
    // The thread has to end before the sockets are closed, or it could reopen one behind the loop
    // below.
    thread.join();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// 520 heads that never end, reopened as soon as they are closed, fill more
// than the connection cap: /health and a call with the token are still
// answered, each within a second, for as long as the heads keep coming.
TEST(DozIrodazProgram, DrippingHeadsDoNotKeepOutWholeRequests) {
  rez::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "p1");
  Zavava z(tmp.path());
  ASSERT_TRUE(z.start()) << z.log();
  ASSERT_EQ(z.call("POST", "/v1/projects/p1/store", kZavavaBatch).status, 200);
  // Declared after z and so destroyed before it: the thread stops and its sockets are closed while
  // the service is still running.
  ZavavaDrippers drippers(z.port, 520);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Both kinds of request are measured in each round, since the one without a token and the one
    // with it must both get through.
    for (const bool with_token : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      Reply r = with_token ? z.call("GET", "/v1/projects/p1/nodes/task:t1") : z.call("GET", "/health", "", "", false);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(r.status, 200) << (with_token ? "token call" : "health") << " round " << rounds << ": " << r.body;
      EXPECT_LT(took, std::chrono::seconds(1)) << (with_token ? "token call" : "health") << " round " << rounds;
    }
    ++rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // In three seconds with pauses of 100 ms there is room for many more rounds; fewer than six
  // would mean that the answers were slow.
  EXPECT_GT(rounds, 5);
  // The cap was reached: the service closed heads to make room.
  EXPECT_GT(drippers.reopened.load(), 0);
}

// Started under umask 000, the service's folders under the root (the
// service folder, the index, a project's graph files) are its owner's
// alone; the project's own folder keeps its mode.
TEST(DozIrodazProgram, UnderUmaskZeroItsFoldersAreOwnerOnly) {
  rez::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "p1");
  ::chmod((tmp.path() / "p1").c_str(), 0755);
  Zavava z(tmp.path());
  // The service inherits the mask, which then takes no permission away, so the modes found below
  // are those the service asked for. The mask holds for the whole test program and is put back
  // before the assertion, which would leave the function on a failure.
  const mode_t old = ::umask(0);
  const bool started = z.start();
  ::umask(old);
  ASSERT_TRUE(started) << z.log();
  ASSERT_EQ(z.call("POST", "/v1/projects/p1/store", kZavavaBatch).status, 200);
  Reply authored = z.call("POST", "/v1/projects/p1/graph/node",
                          R"({"actor":"agent:a","id":"note:n1","kind":"note","title":"N"})");
  std::vector<std::string> loose;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tmp.path(), ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder is passed over along with the plain
    // files.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::path rel = fs::relative(it->path(), tmp.path());
    // The test made this folder itself, with the mode 0755 that is checked at the end.
    if (rel == "p1") continue;
    if ((st.st_mode & 0777) != 0700) loose.push_back(rel.string() + " " + std::to_string(st.st_mode & 0777));
  }
  // Compared with an empty list so that a failure names the folders and their modes. The authored
  // answer is printed with it, as its status is not checked on its own.
  EXPECT_EQ(loose, std::vector<std::string>{}) << authored.body;
  // Makes sure that the service did create an index folder, without which the walk above would
  // have had less to check.
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".rez/index/p1"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}
