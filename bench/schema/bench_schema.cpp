// rez_bench_schema [rounds]: GET /api/schema on one keep-alive loopback
// connection to the kivd program beside this one, against writing the same
// catalogue document to JSON text once in this process. The two alternate,
// one of each per round, so a busy machine weighs on both alike; the
// figures are the medians. Aim: an answer costs at most 1.2 times one
// serialisation (the document is made once and kept, so serving it is one
// copy and the transport). Exits 1 when the aim is missed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "kivd_child.hpp"
#include "app/schema/schema.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One GET on the open connection, read straight into `into` (kept between
// calls so the reads land in memory already mapped): the body when the
// status is 200. The client does no more than the bytes need.
std::optional<std::string_view> get_schema(int fd, std::string_view target, std::string& into) {
  const std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return std::nullopt;
  if (into.size() < (8u << 20)) into.resize(8u << 20);
  std::size_t have = 0, head = std::string::npos, want = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, into.data() + have, into.size() - have, 0);
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
    if (head == std::string::npos) {
      head = std::string_view(into.data(), have).find("\r\n\r\n");
      if (head == std::string::npos) continue;
      head += 4;
      std::string_view h(into.data(), head);
      if (!h.starts_with("HTTP/1.1 200")) return std::nullopt;
      // Header names in any case.
      std::string lower(h);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto at = lower.find("content-length:");
      if (at == std::string::npos) return std::nullopt;
      want = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
      if (head + want > into.size()) return std::nullopt;
    }
    if (have >= head + want) return std::string_view(into.data() + head, want);
  }
}

double median_us(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  rez::bench::Aims aims;
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-schema-" + std::to_string(::getpid()));
  rez::bench::KivdChild kivd = rez::bench::spawn_kivd(exe, dir);
  if (!aims.holds("kivd starts", kivd.pid > 0)) return aims.exit_code();

  const int port = rez::bench::wait_kivd_port(kivd);
  int fd = -1;
  std::string into;
  for (int i = 0; port > 0 && i < 400 && fd < 0; ++i) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && get_schema(fd, "/api/health", into)) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (aims.holds("kivd answers", fd >= 0)) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const rez::schema::CatalogueDocument doc = rez::schema::catalogue_document();
    const rez::json::Value value = rez::json::to_value(doc);
    const std::string once = rez::json::write(value);
    auto served = get_schema(fd, "/api/schema", into);
    aims.holds("the answer is the document's text", served && *served == once);
    for (int i = 0; i < 10; ++i) (void)get_schema(fd, "/api/schema", into);

    std::vector<double> serve_us, write_us, record_us, health_us;
    std::size_t sink = 0;
    bool all_ok = true;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      std::string text = rez::json::write(value);
      auto t1 = Clock::now();
      sink += text.size();
      auto body = get_schema(fd, "/api/schema", into);
      auto t2 = Clock::now();
      sink += rez::json::to_json(doc).size();
      auto t3 = Clock::now();
      const bool health = get_schema(fd, "/api/health", into).has_value();
      all_ok = all_ok && health;
      health_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t3).count());
      all_ok = all_ok && body && body->size() == once.size();
      write_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      serve_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      record_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    ::close(fd);
    aims.holds("every answer is whole", all_ok);
    const double served_med = median_us(serve_us), written_med = median_us(write_us);
    const double record_med = median_us(record_us);
    const double ratio = written_med > 0 ? served_med / written_med : 0;
    std::printf("catalogue: %zu bytes, %zu rows; %d rounds (sink %zu)\n", once.size(), doc.endpoints.size(), rounds,
                sink);
    std::printf("  GET /api/schema        median %9.1f us\n", served_med);
    std::printf("  (GET /api/health       median %9.1f us, the fixed cost of an answer)\n", median_us(health_us));
    std::printf("  serialise once         median %9.1f us (the document's JSON value written)\n", written_med);
    std::printf("  (the record written    median %9.1f us, straight from the fields)\n", record_med);
    std::printf("  ratio                         %9.3f (aim: at most 1.2)\n", ratio);
    aims.at_most("GET /api/schema / one serialisation", ratio, 1.2);
  }
  rez::bench::stop_kivd(kivd);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
