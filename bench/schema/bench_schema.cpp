// rez_bench_schema [rounds]: GET /api/schema on keep-alive loopback
// connections to the kivd program beside this one, against a bare Beast
// server in this process answering the same body, kept whole from the
// start: the transport and nothing else. The two alternate, one of each per
// round, in blocks of rounds on fresh connections, so a busy machine and
// where a connection's threads fell weigh on both alike; the ratio is the
// median of the blocks'. Aim: an answer costs at most 1.2 times the bare
// one (the document is made once and kept, so serving it is the transport
// and one look-up; made again for each answer, it would cost one
// serialisation more, which is printed beside). Exits 1 when the aim is
// missed.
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

#include <boost/asio.hpp>

#include "aim.hpp"
#include "bare_beast.hpp"
#include "kivd_child.hpp"
#include "app/schema/schema.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "service/runtime/runtime.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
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

// The floor: a bare Beast server on as many threads as kivd's runtime
// takes, answering every request with the same body, kept whole from the
// start and written from where it lies.
struct BareServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<std::thread> threads;

  explicit BareServer(std::string body) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    rez::bench::serve_bare<false>(io, acceptor, std::move(shared));
    const unsigned n = rez::runtime::usable_processors();
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  int port() const { return acceptor.local_endpoint().port(); }
  ~BareServer() {
    io.stop();
    for (auto& t : threads) t.join();
  }
};

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

double median_us(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
  rez::bench::Aims aims;
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-schema-" + std::to_string(::getpid()));
  rez::bench::KivdChild kivd = rez::bench::spawn_kivd(exe, dir);
  if (!aims.holds("kivd starts", kivd.pid > 0)) return aims.exit_code();

  const int port = rez::bench::wait_kivd_port(kivd);
  int fd = -1;
  std::string into;
  for (int i = 0; port > 0 && i < 400 && fd < 0; ++i) {
    fd = connect_loopback(port);
    if (fd >= 0 && get_schema(fd, "/api/health", into)) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (aims.holds("kivd answers", fd >= 0)) {
    // The jobs of kivd's start run on after its first answer: the rounds
    // begin once they have settled (two health answers alike, 50 ms apart).
    std::string last;
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto now = get_schema(fd, "/api/health", into);
      if (!now) break;
      if (*now == last) break;
      last = std::string(*now);
    }
    const rez::schema::CatalogueDocument doc = rez::schema::catalogue_document();
    const rez::json::Value value = rez::json::to_value(doc);
    const std::string once = rez::json::write(value);
    auto served = get_schema(fd, "/api/schema", into);
    aims.holds("the answer is the document's text", served && *served == once);
    BareServer bare(once);
    // Each block on fresh connections to both (a connection's threads and
    // processors stay as they fell for its life); the ratio is the median
    // of the blocks' ratios of medians.
    constexpr int kBlocks = 10;
    const int per_block = std::max(1, rounds / kBlocks);
    std::vector<double> serve_us, bare_us, write_us, record_us, health_us, block_ratios;
    std::size_t sink = 0;
    bool all_ok = true, both_answer = true;
    for (int block = 0; block < kBlocks && both_answer; ++block) {
      const int kfd = connect_loopback(port), bfd = connect_loopback(bare.port());
      both_answer =
          kfd >= 0 && bfd >= 0 && get_schema(bfd, "/api/schema", into) && get_schema(kfd, "/api/schema", into);
      std::vector<double> k_block, b_block;
      for (int r = 0; r < per_block && both_answer; ++r) {
        auto t0 = Clock::now();
        std::string text = rez::json::write(value);
        auto t1 = Clock::now();
        sink += text.size();
        auto body = get_schema(kfd, "/api/schema", into);
        auto t2 = Clock::now();
        all_ok = all_ok && body && body->size() == once.size();
        auto floor = get_schema(bfd, "/api/schema", into);
        auto t3 = Clock::now();
        all_ok = all_ok && floor && floor->size() == once.size();
        sink += rez::json::to_json(doc).size();
        auto t4 = Clock::now();
        const bool health = get_schema(kfd, "/api/health", into).has_value();
        all_ok = all_ok && health;
        health_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t4).count());
        write_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        k_block.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        b_block.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
        record_us.push_back(std::chrono::duration<double, std::micro>(t4 - t3).count());
      }
      if (kfd >= 0) ::close(kfd);
      if (bfd >= 0) ::close(bfd);
      if (!k_block.empty() && median_us(b_block) > 0) block_ratios.push_back(median_us(k_block) / median_us(b_block));
      serve_us.insert(serve_us.end(), k_block.begin(), k_block.end());
      bare_us.insert(bare_us.end(), b_block.begin(), b_block.end());
    }
    if (aims.holds("both servers answer on fresh connections", both_answer)) {
      aims.holds("every answer is whole", all_ok);
      const double served_med = median_us(serve_us), bare_med = median_us(bare_us);
      const double written_med = median_us(write_us), record_med = median_us(record_us);
      const double ratio = median_us(block_ratios);
      std::printf("catalogue: %zu bytes, %zu rows; %d blocks of %d rounds (sink %zu)\n", once.size(),
                  doc.endpoints.size(), kBlocks, per_block, sink);
      std::printf("  GET /api/schema        median %9.1f us\n", served_med);
      std::printf("  the bare server's      median %9.1f us (the same body, a Beast server)\n", bare_med);
      std::printf("  (GET /api/health       median %9.1f us, the fixed cost of an answer)\n", median_us(health_us));
      std::printf("  (serialise once        median %9.1f us, the document's JSON value written)\n", written_med);
      std::printf("  (the record written    median %9.1f us, straight from the fields)\n", record_med);
      std::printf("  ratio, the blocks' median     %9.3f (aim: at most 1.2; blocks %.2f to %.2f)\n", ratio,
                  *std::min_element(block_ratios.begin(), block_ratios.end()),
                  *std::max_element(block_ratios.begin(), block_ratios.end()));
      aims.at_most("GET /api/schema / the bare server's answer", ratio, 1.2);
    }
  }
  if (fd >= 0) ::close(fd);
  rez::bench::stop_kivd(kivd);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
