// rez_bench_grant_requests, in one run:
//  1. the policy of one request with a grant (its class, its tool sets, its
//     action kinds and the standing order's verdict) over 64 routes of the
//     tables, against one hash look-up of the route key (aim: at most 10x);
//  2. against the kivd program beside it, 20,000 keep-alive
//     GET /api/projects/p1/tasks with a grant of p1 under the default order,
//     against the same with the machine token, in alternating windows (aims:
//     p50 at most 1.25x, p99 at most 1.5x);
//  3. POST /api/projects/p1/c/tasks with a 256 KiB body under an open-order
//     grant of p1, against the owner (aim: median at most 1.5x).
// Prints the figures and the ratios; exits 1 when an aim is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "governance/agent_grants/decision.hpp"
#include "governance/agent_grants/policy.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "base/env/env.hpp"
#include "control/policy/policy.hpp"

#include "aim.hpp"
#include "kivd_child.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace rez;

namespace {

constexpr const char* kToken = "bench-grant-requests-machine-token-0123456789";

// Sorts a copy and takes the element at p percent of the size, rounded down: of 15 values p50 is
// index 7, the middle one. The min keeps p = 100 on the last element. v must not be empty, since
// size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

// One keep-alive HTTP/1.1 connection to the loopback port.
class Connection {
 public:
  // A failed connect leaves fd_ at -1. The constructor reports nothing: ok() tells, and an
  // exchange on such a connection returns status 0.
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // Turns off the delay that gathers small writes, which could otherwise hold back the end of a
    // request and be counted as server time.
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status and the body of one exchange; status 0 when it failed.
  std::pair<int, std::string> exchange(const std::string& method, const std::string& target, const std::string& token,
                                       const std::string& body = {}) {
    // Head and body are joined in one string, so a small request leaves in a single write.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-REZ-Token: " + token + "\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // A write may take only part of the bytes, as is likely with the 256 KiB body, so off moves on
    // until the whole request is out.
    for (std::size_t off = 0; off < req.size();) {
      const auto n = ::write(fd_, req.data() + off, req.size() - off);
      if (n <= 0) return {0, {}};
      off += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    // buf_ may already hold bytes read along with the previous answer, so it is searched before
    // the socket is read.
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, {}};
    const std::string head = buf_.substr(0, head_end);
    std::size_t length = 0;
    // Header names may come in either case, so the length is sought in a lower-case copy. The 17
    // skips "\r\ncontent-length:" itself. Without that header the body counts as empty.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    // The 4 is the blank line that ends the head: a head of 100 bytes and a length of 20 need 124
    // bytes in the buffer.
    while (buf_.size() < head_end + 4 + length)
      if (!fill()) return {0, {}};
    std::string got = buf_.substr(head_end + 4, length);
    // Removes exactly this answer, so the next exchange starts at the head of its own.
    buf_.erase(0, head_end + 4 + length);
    // "HTTP/1.1 " is 9 characters long, so the status number starts at offset 9.
    return {std::atoi(head.c_str() + 9), std::move(got)};
  }
  bool ok() const { return fd_ >= 0; }

 private:
  // Appends whatever one read yields. End of stream and an error both give false, which the
  // exchange turns into status 0.
  bool fill() {
    char b[65536];
    const auto n = ::read(fd_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// Finds the first "key":" written without spaces and returns the text up to the next quote;
// escapes are not undone. The 4 counts the key's two quotes, the colon and the opening quote, so
// for token the value starts 9 characters on. A missing key gives an empty string.
std::string text_member(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 4;
  return json.substr(start, json.find('"', start) - start);
}

// ---- 1: the policy against a hash look-up ------------------------------------

void policy_figures(rez::bench::Aims& aims) {
  agent_grants::AgentGrant g;
  g.toolsets = {"git"};
  g.projects = {"p1"};
  const auto& order = standing_order::default_order();
  struct Sample {
    std::string method, pattern, key;
  };
  std::vector<Sample> samples;
  std::unordered_set<std::string> keys;
  const auto& rows = route_actions::table();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string pattern;
    // Segment 0 is left out and each ":x" becomes ":id": the segments after it, tasks and :x, give
    // "/tasks/:id".
    for (std::size_t s = 1; s < rows[i].segments.size(); ++s)
      pattern += "/" + (rows[i].segments[s] == ":x" ? std::string(":id") : rows[i].segments[s]);
    const std::string key = rows[i].method + " " + policy::normalize_route(pattern);
    // The set takes the key of every row, not just of the samples, so the look-up is timed against
    // a table of full size.
    keys.insert(key);
    // Every 14th row spreads the samples over the table. Reaching 64 of them takes at least 883
    // rows, as the last would be row 882.
    if (i % 14 == 0 && samples.size() < 64) samples.push_back({rows[i].method, pattern, key});
  }
  constexpr int kRounds = 2000;
  // The results are added up here and printed at the end, so the compiler cannot drop the timed
  // calls as unused.
  std::size_t sink = 0;
  // Returns nanoseconds for one call: each of 15 passes runs all samples 2,000 times, 128,000
  // calls with 64 samples, and divides its time by that number. The median of the passes keeps one
  // disturbed pass out of the figure.
  auto time_it = [&](auto&& one) {
    std::vector<double> per;
    for (int round = 0; round < 15; ++round) {
      const auto t0 = Clock::now();
      for (int r = 0; r < kRounds; ++r)
        for (const auto& s : samples) sink += one(s);
      per.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                    (kRounds * static_cast<double>(samples.size())));
    }
    return percentile(per, 50);
  };
  // The keys were built beforehand, so the floor holds the hash and the comparison but not the
  // normalizing of a route.
  const double floor_ns = time_it([&](const Sample& s) { return keys.find(s.key) != keys.end() ? 1u : 0u; });
  // The decision's own path: the route's facts (its class among them)
  // remembered once per route, then the grant's tool sets and order.
  const double policy_ns = time_it([&](const Sample& s) {
    // The three parts of the result are summed only so that each is used; the number has no
    // meaning.
    const auto v = agent_grants::route_verdict(g, order, s.method, s.pattern);
    return (v.policy_class ? 1u : 0u) + (v.reached ? 2u : 0u) + static_cast<unsigned>(v.verdict.verdict);
  });
  std::printf("one hash look-up of the route key: %.1f ns; class, tool sets, kinds and verdict: %.1f ns (%zu)\n",
              floor_ns, policy_ns, sink % 7);
  std::printf("ratio policy/look-up: %.2f (aim: at most 10)\n", policy_ns / floor_ns);
  aims.at_most("policy / one hash look-up", policy_ns / floor_ns, 10.0);
}

}  // namespace

int main(int argc, char** argv) {
  rez::bench::Aims aims;
  policy_figures(aims);
  // The word "policy" ends the run after part 1, without starting kivd. Another first argument is
  // read further down as the number of GETs.
  if (argc > 1 && std::string_view(argv[1]) == "policy") return aims.exit_code();

  // ---- 2 and 3: requests to kivd ---------------------------------------------
  char tmpl[] = "/tmp/rez-bench-grant-requests-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  // Set before kivd is started, as spawn_kivd is handed no variables here; the owner's requests
  // send the same token.
  rez::env::set_process("MACHINE_TOKEN", kToken);
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  auto k = rez::bench::spawn_kivd(exe, dir);
  int port = -1;
  for (int i = 0; i < 600 && (port = rez::bench::kivd_port(k)) <= 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (port <= 0) {
    std::fprintf(stderr, "kivd did not start (see %s)\n", (dir / "stderr").c_str());
    return 1;
  }
  // One connection for each identity, both opened before the timing, so no connect falls into a
  // sample.
  Connection owner(port), agent(port);
  for (int i = 0; i < 200 && owner.exchange("GET", "/api/health", kToken).first != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The project is made first, because both grants and all timed requests name p1.
  owner.exchange("POST", "/api/projects", kToken, R"({"id":"p1","title":"P1"})");
  const auto reader = owner.exchange("POST", "/api/agent-grants", kToken,
                                     R"({"agent":"reader","toolsets":["git"],"projects":["p1"],"standingOrder":"default"})");
  // Differs from the reader only in its name and its standing order; the posts of part 3 use this
  // one.
  const auto writer = owner.exchange("POST", "/api/agent-grants", kToken,
                                     R"({"agent":"writer","toolsets":["git"],"projects":["p1"],"standingOrder":"open"})");
  const std::string reader_token = text_member(reader.second, "token"), writer_token = text_member(writer.second, "token");
  if (reader_token.empty() || writer_token.empty()) {
    std::fprintf(stderr, "could not mint: %s %s\n", reader.second.c_str(), writer.second.c_str());
    rez::bench::stop_kivd(k);
    return 1;
  }

  auto timed = [](Connection& c, const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body, std::vector<double>& into) {
    // The clock covers the exchange up to the last byte of the body. The status is checked after
    // it has stopped, and an answer other than 200 ends the program, so the figures rest on 200s
    // alone.
    const auto t0 = Clock::now();
    const auto a = c.exchange(method, target, token, body);
    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (a.first != 200) {
      std::fprintf(stderr, "%s %s answered %d: %.200s\n", method.c_str(), target.c_str(), a.first, a.second.c_str());
      std::exit(1);
    }
  };
  const std::string tasks = "/api/projects/p1/tasks";
  std::vector<double> warm, machine_get, grant_get;
  // These 1,000 times go into warm, which is not read again.
  for (int i = 0; i < 500; ++i) {
    timed(owner, "GET", tasks, kToken, {}, warm);
    timed(agent, "GET", tasks, reader_token, {}, warm);
  }
  const int total = argc > 1 ? std::atoi(argv[1]) : 20000;
  // 20,000 make 40 windows of 500, 20 for each side, so 10,000 samples each. A rest below 500 is
  // dropped, and both sides get a window only from 1,000 up.
  for (int window = 0; window < total / 500; ++window)
    for (int i = 0; i < 500; ++i) {
      if (window % 2 == 0)
        timed(owner, "GET", tasks, kToken, {}, machine_get);
      else
        timed(agent, "GET", tasks, reader_token, {}, grant_get);
    }

  // The description alone is 262,144 letters, so the whole body is slightly over 256 KiB.
  const std::string big = R"({"title":"big","description":")" + std::string(256 * 1024, 'a') + R"("})";
  std::vector<double> owner_post, grant_post;
  // 20 windows of 10 give each side 100 posts. They come after the GETs, so whatever they leave in
  // the project cannot weigh on those times.
  for (int window = 0; window < 20; ++window)
    for (int i = 0; i < 10; ++i) {
      if (window % 2 == 0)
        timed(owner, "POST", "/api/projects/p1/c/tasks", kToken, big, owner_post);
      else
        timed(agent, "POST", "/api/projects/p1/c/tasks", writer_token, big, grant_post);
    }
  // kivd is stopped before its directory is removed; the figures below need only the collected
  // times.
  rez::bench::stop_kivd(k);
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double m50 = percentile(machine_get, 50), m99 = percentile(machine_get, 99);
  const double g50 = percentile(grant_get, 50), g99 = percentile(grant_get, 99);
  const double op = percentile(owner_post, 50), gp = percentile(grant_post, 50);
  std::printf("GET %s, %zu each: machine token p50 %.0f us p99 %.0f us; grant p50 %.0f us p99 %.0f us\n",
              tasks.c_str(), machine_get.size(), m50, m99, g50, g99);
  std::printf("ratios grant/machine token: p50 %.2f (aim: at most 1.25), p99 %.2f (aim: at most 1.5)\n", g50 / m50,
              g99 / m99);
  std::printf("POST of 256 KiB, %zu each: owner %.0f us, open-order grant %.0f us; ratio %.2f (aim: at most 1.5)\n",
              owner_post.size(), op, gp, gp / op);
  // These go into the same aims as the policy ratio of part 1, so the exit code speaks for all the
  // parts.
  aims.at_most("GET p50 grant / machine token", g50 / m50, 1.25);
  aims.at_most("GET p99 grant / machine token", g99 / m99, 1.5);
  aims.at_most("POST 256 KiB grant / owner", gp / op, 1.5);
  return aims.exit_code();
}
