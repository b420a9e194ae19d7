/*
 * Runs the built kivd as a child process in a test's own home folder and talks to it over loopback
 * HTTP. Served starts it on port 0, reads the chosen port from kivd.json, waits until its health
 * answer shows the start-up jobs done, and then sends requests with the token it put in the
 * child's environment. Its stop() sends SIGINT and expects exit code 0. The other helpers read
 * JSON answers, time health calls, inspect processes through /proc and make git repositories.
 */
#include "fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::kivd_fixture {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::map<std::string, std::string> Home::env() const {
  return {{"HOME", (dir / "home").string()},
          {"XDG_CONFIG_HOME", config().string()},
          {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
          {"XDG_STATE_HOME", (dir / "home/.local/state").string()},
          {"REZ_LOG_DIR", (dir / "logs").string()}};
}

namespace {
// Numbers the output files, so several children started in one home don't overwrite each other's
// out and err.
std::atomic<int> children{0};
}

// The child's environment is built in layers, later ones winning: the test process's own, minus
// the names dropped below, then the home's, then extra. A test can so override anything, even
// HOME. A wrapper command can be put in front with before.
Child::Child(const Home& home, std::vector<std::string> args, std::map<std::string, std::string> extra,
             std::vector<std::string> before, const std::filesystem::path& cwd) {
  const int n = ++children;
  out_ = home.dir / ("out-" + std::to_string(n));
  err_ = home.dir / ("err-" + std::to_string(n));
  std::map<std::string, std::string> env;
  for (const std::string& kv : env::process_entries()) {
    // Split at the first '=', so a value may hold more of them.
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The test home carries no copy of the graph daemon unless the test gives
  // one: otherwise every kivd it starts would install and start a daemon.
  for (const char* drop : {"REZ_DATA_DIR", "REZ_PROJECTS_DIR", "REZ_API_PORT", "REZ_REMOTE_PORT", "REZ_SSH_ASKPASS_URL",
                           "REZ_SSH_ASKPASS_NONCE", "MACHINE_TOKEN", "REZ_STOP_DRAIN_MS", "DOZ_IRODAZ_BUNDLED"})
    env.erase(drop);
  for (auto& [k, v] : home.env()) env[k] = v;
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into the strings of envs, so envs must be complete before this loop and stay
  // unchanged until the spawn. The same holds for args and argv below.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = (rez::testing::bin_dir() / "kivd").string();
  args.insert(args.begin(), exe);
  // With before {"a", "b"} the child runs as: a b <bin>/kivd args. posix_spawnp then looks a up in
  // PATH.
  if (!before.empty()) {
    args.insert(args.begin(), before.begin(), before.end());
    exe = before.front();
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the output files are opened before the
  // folder changes and a relative path to them still works.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = posix_spawnp(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // After a failed spawn the pid has no defined value. -1 makes wait(), signal() and the
  // destructor leave it alone.
  if (rc != 0) pid_ = -1;
}

// Kills and reaps a child that was not waited for, so a failed test leaves no kivd behind. Once
// wait() has reaped it, the pid may belong to another process and must not be signalled.
Child::~Child() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Gives the exit code, or 128 plus the signal number: a child killed by SIGKILL (9) gives 137. -1
// means it never started or is still running at the limit, and it is not killed then. The status
// can be collected once, so the caller should keep it.
int Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

std::string Child::out() const { return rez::testing::read_file(out_); }
std::string Child::err() const { return rez::testing::read_file(err_); }

// Reads the whole file again on each turn, since the child is still writing to it.
bool Child::err_has(const std::string& s, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (err().find(s) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Header names match without regard to case, and the first match is returned. The casts are needed
// because tolower is undefined for a negative char.
std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return std::nullopt;
}

json::Value Answer::json() const {
  auto v = json::parse(body);
  return v ? std::move(*v) : json::Value();
}

namespace {

// One exchange; with a limit, a send or a read that waits longer fails it.
std::optional<Answer> exchange_fixture(std::uint16_t port, const std::string& method, const std::string& target,
                                       const std::string& host, const Fields& headers, const std::string& body,
                                       const std::string& content_type, std::optional<std::chrono::milliseconds> limit) {
  // A refused connection, a broken answer or another exception ends as nullopt. The waiting
  // helpers rely on this, since they call before kivd listens and simply try again.
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
    // A method Beast doesn't know is sent as the text given, so tests can try odd ones.
    if (req.method() == bhttp::verb::unknown) req.method_string(method);
    req.set(bhttp::field::host, host);
    // set() replaces a field of the same name, so headers can override the host, and of two equal
    // names the last one is sent.
    for (const auto& [k, v] : headers) req.set(k, v);
    // An empty body sends no Content-Type or Content-Length. Otherwise prepare_payload() fills in
    // the length.
    if (!body.empty()) {
      if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
      req.body() = body;
      req.prepare_payload();
    }
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast limits the size of a response body by default, and a large answer would fail the read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD answer may state a length but carries no body; without this the read would wait for
    // bytes that never come.
    if (req.method() == bhttp::verb::head) parser.skip(true);
    if (limit) {
      // The exchange runs on the context for at most the limit.
      bool answered = false;
      bhttp::async_write(s, req, [&](boost::system::error_code ec, std::size_t) {
        if (ec) return;
        bhttp::async_read(s, buf, parser, [&](boost::system::error_code rec, std::size_t) { answered = !rec; });
      });
      // Returns early once the read is done. The limit covers the write and the read together, but
      // not the connect above, which blocks.
      io.run_for(*limit);
      if (!answered) return std::nullopt;
    } else {
      bhttp::write(s, req);
      bhttp::read(s, buf, parser);
    }
    auto& res = parser.get();
    Answer a;
    a.status = res.result_int();
    a.body = std::move(res.body());
    for (const auto& f : res) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Answer> request(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& host, const Fields& headers, const std::string& body,
                              const std::string& content_type) {
  return exchange_fixture(port, method, target, host, headers, body, content_type, std::nullopt);
}

std::optional<Answer> call_within(std::chrono::milliseconds limit, std::uint16_t port, const std::string& method,
                                  const std::string& target, const std::string& body, const Fields& headers) {
  Fields all{{"x-rez-token", kToken}};
  // The caller's headers come after the token, so an x-rez-token among them replaces it.
  all.insert(all.end(), headers.begin(), headers.end());
  return exchange_fixture(port, method, target, "127.0.0.1", all, body, "application/json", limit);
}

std::optional<Answer> get(std::uint16_t port, const std::string& target, const std::string& host,
                          const Fields& headers) {
  return request(port, "GET", target, host, headers);
}

// Tries up to 100 random ports from 20000 to 31999 (20000 plus 0 to 11999), below Linux's default
// range for outgoing connections. The acceptor closes on return, so the port was free at that
// moment but is not reserved. 0 means none was found.
std::uint16_t free_port() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = static_cast<std::uint16_t>(20000 + rd() % 12000);
    asio::io_context io;
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), p), ec);
    if (!ec) return p;
  }
  return 0;
}

// The start-up's bounds are wall-clock ones, longer in the sanitizer build
// (the service's start-up jobs run several times slower there).
std::optional<json::Value> wait_info(const fs::path& data) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5) * rez::testing::kTimeScale;
  while (std::chrono::steady_clock::now() < until) {
    auto text = rez::testing::read_file(data / "kivd.json");
    // The file may be missing, empty or half written when it is read; each of these just leads to
    // another try.
    if (!text.empty()) {
      if (auto v = json::parse(text)) return std::move(*v);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Also compares the pid. When kivd is started again on the same data folder, the file of the
// earlier run may still be there, and its port would be the wrong one.
std::optional<json::Value> wait_info_of(const fs::path& data, pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10) * rez::testing::kTimeScale;
  while (std::chrono::steady_clock::now() < until) {
    auto text = rez::testing::read_file(data / "kivd.json");
    if (auto v = json::parse(text); v && v->find("pid") && v->find("pid")->as_uint() == static_cast<std::uint64_t>(pid))
      return std::move(*v);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// The info must hold "port": the result of find() is used unchecked.
std::uint16_t port_of(const json::Value& info) { return static_cast<std::uint16_t>(info.find("port")->as_uint()); }

// 0 means that the file never named this pid or that the port gave no health answer.
std::uint16_t healthy_port_of(const fs::path& data, pid_t pid) {
  auto info = wait_info_of(data, pid);
  if (!info) return 0;
  const std::uint16_t port = port_of(*info);
  return wait_healthy(port) ? port : 0;
}

// Returns as soon as the start-up has settled. When time runs out it returns the last health
// answer read, if any, so a value proves that kivd answered, and a caller that needs more has to
// look inside it.
std::optional<json::Value> wait_healthy(std::uint16_t port, bool need_ok) {
  std::optional<json::Value> last;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10) * rez::testing::kTimeScale;
  while (std::chrono::steady_clock::now() < until) {
    if (auto r = get(port, "/api/health"); r && r->status == 200) {
      if (auto v = json::parse(r->body)) {
        last = std::move(*v);
        bool ok = !need_ok || *last->find("loopsOk") == json::Value(true);
        // Start-up counts as over when the session-keeper loop is listed and no row of kind "once"
        // is still running. The loop's presence is checked too, because a list without any jobs
        // yet would otherwise pass.
        bool keeper = false, jobs_done = true;
        for (const auto& row : last->find("loops")->as_array()) {
          if (*row.find("name") == json::Value("session-keeper")) keeper = true;
          if (*row.find("kind") == json::Value("once") && *row.find("state") == json::Value("running"))
            jobs_done = false;
        }
        if (ok && keeper && jobs_done) return last;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return last;
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

namespace {
std::map<std::string, std::string> with_token(std::map<std::string, std::string> extra) {
  // emplace() leaves an existing entry alone, so a test that passes its own MACHINE_TOKEN keeps
  // it.
  extra.emplace("MACHINE_TOKEN", kToken);
  return extra;
}
}  // namespace

// Building k uses home, so home has to be constructed first. Port 0 lets the system pick a free
// port, which avoids clashes between tests running side by side; the real number is read from
// kivd.json.
Served::Served(std::map<std::string, std::string> extra)
    : k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
        with_token(std::move(extra))) {
  auto info = wait_info(home.data());
  // The constructor can't return a failure, so tests check healthy before they use the object.
  if (!info) return;
  port = port_of(*info);
  healthy = wait_healthy(port).has_value();
}

Served::~Served() { stop(); }

std::optional<Answer> call(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& body, const std::string& client) {
  return request(port, method, target, "127.0.0.1", {{"x-rez-token", kToken}, {"x-rez-client", client}}, body);
}

Answer call_as(std::uint16_t port, const std::string& token, const std::string& method, const std::string& target,
               const std::string& body, const std::string& client) {
  // A failed exchange becomes a default Answer, so callers can compare status without first
  // testing an optional.
  auto a = request(port, method, target, "127.0.0.1", {{"x-rez-token", token}, {"x-rez-client", client}}, body);
  return a ? std::move(*a) : Answer{};
}

Answer Served::get_tagged(const std::string& target, const std::string& if_none_match) const {
  Fields h = {{"x-rez-token", kToken}};
  // An empty tag sends no header at all, which makes it a plain first request.
  if (!if_none_match.empty()) h.emplace_back("if-none-match", if_none_match);
  auto a = request(port, "GET", target, "127.0.0.1", h);
  return a ? std::move(*a) : Answer{};
}

Answer Served::call(const std::string& method, const std::string& target, const std::string& body) const {
  auto a = request(port, method, target, "127.0.0.1", {{"x-rez-token", kToken}}, body);
  return a ? std::move(*a) : Answer{};
}

// Asks at least once, even with a limit of zero. A failed call or a body that is not JSON reaches
// done as a null value, so done must cope with that. At the limit the last answer is returned
// although done refused it, so the caller has to check it.
json::Value Served::poll(const std::string& target, const std::function<bool(const json::Value&)>& done,
                         std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  json::Value last;
  do {
    last = call("GET", target).json();
    if (done(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return last;
}

std::string Served::terminal_credential() const {
  // A file of this call's own: a terminal an earlier call opened may start
  // only now, and its shell's `>` would empty a shared file just as this
  // call reads it.
  static std::atomic<unsigned> calls{0};
  const std::string file = (home.dir / ("terminal-credential-" + std::to_string(++calls))).string();
  // The token is written to a .part file and then renamed, so the loop below can't find the file
  // before its content is complete. The final sleep keeps the terminal's process alive after the
  // write. The path stands in single quotes and so must not contain one.
  const std::string script =
      "printf %s \"$REZ_API_TOKEN\" > '" + file + ".part' && mv '" + file + ".part' '" + file + "'; exec sleep 120";
  const json::Value command(json::Array{json::Value("sh"), json::Value("-c"), json::Value(script)});
  auto opened = call("POST", "/api/terminals", R"({"command":)" + json::write(command) + "}");
  EXPECT_TRUE(opened.status == 200u || opened.status == 201u) << opened.body;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return rez::testing::read_file(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::string Served::grant_token(const std::string& agent, const std::string& toolsets,
                                const std::string& projects) const {
  // The agent name is encoded as JSON here, but toolsets and projects are inserted as they are, so
  // callers pass JSON text such as ["a"]. An empty projects leaves the key out.
  std::string body = R"({"agent":)" + json::write(json::Value(agent)) + R"(,"toolsets":)" + toolsets;
  if (!projects.empty()) body += R"(,"projects":)" + projects;
  body += R"(,"ttlSecs":3600,"standingOrder":"open"})";
  const auto minted = call("POST", "/api/agent-grants", body);
  EXPECT_EQ(minted.status, 200u) << minted.body;
  // EXPECT_EQ records the failure but goes on, so this return is needed to keep an error body from
  // being read as a grant.
  if (minted.status != 200u) return {};
  const json::Value answer = minted.json();
  const json::Value* token = answer.find("token");
  return token && token->is_string() ? token->as_string() : std::string();
}

// May be called by the test and again by the destructor; only the first call acts. Exit code 0
// shows that kivd handled SIGINT itself: had the signal killed it, wait() would give 130. The
// start of its stderr is printed on failure.
void Served::stop() {
  if (stopped_) return;
  stopped_ = true;
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
}

namespace {

// Takes a copy, since sorting must not reorder the samples. The index is size * p / 100, held to
// the last element: of 20 values, p 50 takes index 10, p 95 index 19, and p 100 would be 20 and
// becomes 19. No samples give 0.
std::int64_t percentile_of(std::vector<std::int64_t> ms, int p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * static_cast<std::size_t>(p) / 100)];
}

Answer timed_health(const Served& s, std::int64_t& ms) {
  const auto t0 = std::chrono::steady_clock::now();
  Answer a = s.call("GET", "/api/health");
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  return a;
}

}  // namespace

// Measures the busy server and the bare one right after each other, so both feel the same load of
// the machine. The lock is taken only after the requests, so threads that sample together don't
// wait for each other's calls. Failed calls are not counted, because a quick refusal would make
// the times look better.
Answer HealthTimes::sample() {
  std::int64_t busy = 0, bare = 0;
  Answer a = timed_health(busy_, busy);
  const bool bare_ok = timed_health(bare_, bare).status == 200;
  std::lock_guard lk(mu_);
  if (a.status == 200) busy_ms_.push_back(busy);
  if (bare_ok) bare_ms_.push_back(bare);
  return a;
}

std::size_t HealthTimes::size() const {
  std::lock_guard lk(mu_);
  return busy_ms_.size();
}

std::int64_t HealthTimes::busy(int p) const {
  std::lock_guard lk(mu_);
  return percentile_of(busy_ms_, p);
}

std::int64_t HealthTimes::bare(int p) const {
  std::lock_guard lk(mu_);
  return percentile_of(bare_ms_, p);
}

// The bound grows with the machine's own slowness: with ms 200 and ratio 3, a bare time of 40
// gives 200, and one of 100 gives 300, each multiplied by kTimeScale. bare() takes the lock
// itself, so none is held here.
std::int64_t HealthTimes::bound(int p, std::int64_t ms, std::int64_t ratio) const {
  return std::max(ms, ratio * bare(p)) * rez::testing::kTimeScale;
}

// Holds the lock over both lines so they describe the same moment, and calls percentile_of()
// directly because busy() and bare() would lock mu_ again.
std::string HealthTimes::summary() const {
  std::lock_guard lk(mu_);
  const auto line = [](const std::vector<std::int64_t>& v) {
    return "median " + std::to_string(percentile_of(v, 50)) + " ms, p95 " + std::to_string(percentile_of(v, 95)) +
           " ms, slowest " + std::to_string(percentile_of(v, 100)) + " ms of " + std::to_string(v.size());
  };
  return "busy: " + line(busy_ms_) + "; bare: " + line(bare_ms_);
}

// Returns field 22 of the stat file, the start time. Together with the pid it identifies one
// process, as the pid alone can be given to a new one. Empty means that the process is gone or is
// a zombie.
std::string process_started_at(const std::string& pid) {
  const std::string stat = rez::testing::read_file("/proc/" + pid + "/stat");
  // The second field is the program's name in brackets and may itself hold spaces or brackets, so
  // counting starts after the last ')'. Skipping two characters lands on field 3, the state.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return {};
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && (in >> field); ++i) {
    if (i == 3 && field == "Z") return {};
    if (i == 22) return field;
  }
  return {};
}

// Each line of the log holds a pid and a start time. The deadline is shared by all lines, so the
// whole call takes about within at most, however many processes are listed.
std::vector<std::string> logged_processes_left(const std::filesystem::path& log, std::chrono::milliseconds within) {
  const auto by = std::chrono::steady_clock::now() + within;
  std::vector<std::string> left;
  for (const auto& p : rez::testing::read_lines(log)) {
    std::istringstream line(p);
    std::string pid, start;
    line >> pid >> start;
    const auto alive = [&] { return process_started_at(pid) == start; };
    while (alive() && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (alive()) left.push_back(p);
  }
  return left;
}

// Returns just the reason when the answer is a plain-text 400 with the known opening. Anything
// else comes back as <status body>, so a failed comparison shows what was really answered.
std::string query_refusal(const Answer& a) {
  constexpr std::string_view kRefused = "Failed to deserialize query string: ";
  const bool plain = a.header("content-type").value_or("").starts_with("text/plain");
  if (a.status == 400 && plain && a.body.starts_with(kRefused)) return a.body.substr(kRefused.size());
  return "<" + std::to_string(a.status) + " " + a.body + ">";
}

std::string str(const json::Value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : "<" + (m ? json::write(*m) : std::string("none")) + ">";
}

// A missing key or a value that is not an object gives -1.
std::int64_t num(const json::Value& v, std::string_view key) {
  std::int64_t n = -1;
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  if (m) (void)m->get_i64(n);
  return n;
}

// Falls back to a static null, so calls can be nested without checks between them. The result
// points into v, which must outlive it.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : null;
}

std::string git_at(const std::filesystem::path& repo, std::vector<std::string> args, bool must) {
  // The name and email are given on the command line and the user's global config is replaced by
  // /dev/null, so the result doesn't depend on the machine's git settings.
  std::vector<std::string> all{"-C", repo.string(), "-c", "user.name=Ann", "-c", "user.email=ann@x"};
  all.insert(all.end(), args.begin(), args.end());
  launch::Command cmd("git", all);
  cmd.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  auto r = launch::run(cmd);
  // With must false a failing git is allowed, and whatever it printed to stdout is still returned,
  // trimmed.
  if (must) EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
  return r ? std::string(text::trim(r->out)) : std::string();
}

std::filesystem::path new_repo(const std::filesystem::path& at) {
  std::filesystem::create_directories(at);
  // The branch is named, so tests don't depend on git's default branch name.
  git_at(at, {"init", "-q", "-b", "main"});
  return at;
}

// Sends the given bytes as they are over a plain socket, for requests the HTTP client above would
// complete or refuse to build. Returns what arrives until the server closes or is silent for 5 s;
// empty if the connection or the send fails. MSG_NOSIGNAL keeps a closed connection from killing
// the test with SIGPIPE.
std::string head_only(std::uint16_t port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::size_t rss_kb(pid_t pid) {
  // The line reads like "VmRSS:   1234 kB": six characters are skipped, and stoul passes over the
  // blanks and stops before the unit. A process that is gone has no such line and gives 0.
  std::istringstream in(rez::testing::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// Waits up to 20 s for sourceHealth to become an object. If it doesn't, the last value is
// returned, null when the key is missing. It is returned by value, as v ends with this function.
json::Value source_health(const Served& s, const std::string& automation_id) {
  const json::Value v = s.poll(
      "/api/automations/" + automation_id,
      [](const json::Value& v) { return member(member(v, "automation"), "sourceHealth").is_object(); },
      std::chrono::seconds(20));
  return member(member(v, "automation"), "sourceHealth");
}

}  // namespace rez::kivd_fixture
