#pragma once
// The real kivd program for tests: a private home (HOME, XDG folders, log
// folder, data folder, projects root), the program started as a child with
// that home, and plain HTTP/1.1 requests to it. Compiled once; the header
// carries no networking library, so a test that only talks to kivd stays
// cheap to compile.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/testing/testing.hpp"

namespace rez::kivd_fixture {

inline constexpr const char* kToken = "5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ff";

struct Home {
  rez::testing::TempDir dir;
  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path root() const { return dir / "root"; }
  std::filesystem::path config() const { return dir / "home/.config"; }
  // HOME, the XDG folders and REZ_LOG_DIR inside the home.
  std::map<std::string, std::string> env() const;
};

// kivd as a child process with the home's environment (and `extra` over
// it); its standard output and error go to files in the home. Killed when
// the value goes unless it has exited.
class Child {
 public:
  // before: a program and its arguments that run kivd (such as prlimit);
  // cwd: the working folder it starts in (this process's when empty).
  Child(const Home& home, std::vector<std::string> args, std::map<std::string, std::string> extra = {},
        std::vector<std::string> before = {}, const std::filesystem::path& cwd = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, -1 for a time-out, 128+N for a signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Never signals without a child of its own.
  void signal(int sig);
  std::string out() const;
  std::string err() const;
  // Whether standard error comes to hold `s` within `limit`.
  bool err_has(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

struct Answer {
  unsigned status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A header's value by name (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  json::Value json() const;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The text of a query string the router refused (a 400 in plain text
// after "Failed to deserialize query string: "), else "<status> <body>", so
// another answer shows in the failure.
std::string query_refusal(const Answer& a);

// The start time (clock ticks since boot) of a process, from its stat line;
// empty once the process is gone or a zombie. With the machine's small pid
// space a pid seen dead may belong to another program seconds later, so a
// process is the pair of its pid and its start time.
std::string process_started_at(const std::string& pid);
// The lines of `log` ("<pid> <start time>", as a fake program on PATH
// writes them with `echo $$ $(cut -d' ' -f22 /proc/$$/stat)`) whose process
// is still alive after at most `within`; empty once every one has ended.
std::vector<std::string> logged_processes_left(const std::filesystem::path& log, std::chrono::milliseconds within);

// A member of an answer's object for assertions: the string at `key`, else
// "<its JSON>" or "<none>", so a wrong kind shows in the failure.
std::string str(const json::Value& v, std::string_view key);
// The integer at `key`, else -1.
std::int64_t num(const json::Value& v, std::string_view key);
// The member at `key` of an object, else null.
const json::Value& member(const json::Value& v, std::string_view key);

// One request on a fresh connection; a body goes with `content_type` unless
// that is empty. None when the connection or the exchange fails.
std::optional<Answer> request(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& host = "127.0.0.1", const Fields& headers = {},
                              const std::string& body = "", const std::string& content_type = "application/json");
std::optional<Answer> get(std::uint16_t port, const std::string& target, const std::string& host = "127.0.0.1",
                          const Fields& headers = {});
// One request with the machine token as the named client (x-rez-client); a
// body goes as JSON.
std::optional<Answer> call(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& body = "", const std::string& client = "cli");

// One request with the machine token (and `headers`) that gives up, and
// closes its connection, when sending it or waiting for any part of its
// answer takes longer than `limit`: none then, as for a failed exchange.
std::optional<Answer> call_within(std::chrono::milliseconds limit, std::uint16_t port, const std::string& method,
                                  const std::string& target, const std::string& body = "",
                                  const Fields& headers = {});

// One request with `token` (the terminal credential, a grant) as the named
// client; a failed exchange answers status 0.
Answer call_as(std::uint16_t port, const std::string& token, const std::string& method, const std::string& target,
               const std::string& body = "", const std::string& client = "ui");

// git in a test's repository as its person runs it (user Ann, no global
// configuration): its trimmed output; a failed run fails the test when
// `must`.
std::string git_at(const std::filesystem::path& repo, std::vector<std::string> args, bool must = true);
// A new repository at the folder (made first), on branch main.
std::filesystem::path new_repo(const std::filesystem::path& at);

// A free loopback port below the range handed out for port 0.
std::uint16_t free_port();

// A request head sent alone on a socket of its own; what comes back until
// the service closes or 5 s pass (a body over the limit is refused from its
// length).
std::string head_only(std::uint16_t port, const std::string& head);
// Waits for the data folder's kivd.json and gives its record.
std::optional<json::Value> wait_info(const std::filesystem::path& data);
// The same for the kivd.json of the run with that pid: a killed run's file
// stays until the next run writes its own.
std::optional<json::Value> wait_info_of(const std::filesystem::path& data, pid_t pid);
std::uint16_t port_of(const json::Value& info);
// The port of the run with that pid once it answers healthy; 0 when it
// does not.
std::uint16_t healthy_port_of(const std::filesystem::path& data, pid_t pid);
// Waits until health lists session-keeper, one-off jobs are done and (with
// need_ok) every loop is well; the last answer either way.
std::optional<json::Value> wait_healthy(std::uint16_t port, bool need_ok = true);
// The console wait is set up a moment after the first healthy answer.
void settle();

// A healthy kivd on port 0 with the machine token and a projects root,
// stopped with Ctrl-C when the value goes (the stop must be clean).
struct Served {
  Home home;
  Child k;
  std::uint16_t port = 0;
  bool healthy = false;

  explicit Served(std::map<std::string, std::string> extra = {});
  ~Served();
  // A request with the machine token; a body goes as JSON. A failed
  // exchange answers status 0.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "") const;
  // A GET with the machine token and, when given, an If-None-Match; a
  // failed exchange answers status 0.
  Answer get_tagged(const std::string& target, const std::string& if_none_match = "") const;
  // GET target again every 50 ms until `done` holds for its JSON answer, at
  // most `limit`; the last answer either way.
  json::Value poll(const std::string& target, const std::function<bool(const json::Value&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(8)) const;
  // The terminal credential of this run: the REZ_API_TOKEN a real terminal
  // child reads from its environment and writes to a file; empty when none
  // came within 10 s.
  std::string terminal_credential() const;
  // The token of a fresh grant for `agent` with the tool sets and projects
  // given as JSON arrays (every project when empty), an hour long and under
  // the open standing order; empty when the mint is refused.
  std::string grant_token(const std::string& agent, const std::string& toolsets,
                          const std::string& projects = "") const;
  // Ctrl-C, once.
  void stop();

 private:
  bool stopped_ = false;
};

// Health answer times of a busy service and of a bare one (a second kivd
// with nothing to do) taken at the same moments on the same machine. A bound
// on the busy one's answers then holds for the service and not for the
// machine: when the bare one is slow too, the machine is the cause.
class HealthTimes {
 public:
  HealthTimes(const Served& busy, const Served& bare) : busy_(busy), bare_(bare) {}
  // One GET /api/health of each, back to back (from any thread); the busy
  // one's answer. Only answers with 200 are timed.
  Answer sample();
  std::size_t size() const;
  // The p-th percentile (0 to 100) of each one's times, in milliseconds.
  std::int64_t busy(int p) const;
  std::int64_t bare(int p) const;
  // The most the busy one's p-th percentile may take: `ms`, or `ratio`
  // times the bare one's where the machine alone is that slow; both scaled
  // by the build's time scale.
  std::int64_t bound(int p, std::int64_t ms, std::int64_t ratio) const;
  // "busy: median … p95 … slowest …; bare: …", for failure messages.
  std::string summary() const;

 private:
  const Served& busy_;
  const Served& bare_;
  mutable std::mutex mu_;
  std::vector<std::int64_t> busy_ms_, bare_ms_;
};

// A process's resident size in KiB from /proc (0 when unknown). The
// address sanitizer keeps freed memory in quarantine and pads every block:
// in that build resident sizes say nothing of the service's bounds.
std::size_t rss_kb(pid_t pid);
#if defined(REZ_ADDRESS_SANITIZER)
inline constexpr bool kResidentSizesMeanSomething = false;
#else
inline constexpr bool kResidentSizesMeanSomething = true;
#endif

// The `sourceHealth` of an automation once its trigger source answers for
// it (an object), polled for up to 20 s; null when it never did.
json::Value source_health(const Served& s, const std::string& automation_id);

}  // namespace rez::kivd_fixture
