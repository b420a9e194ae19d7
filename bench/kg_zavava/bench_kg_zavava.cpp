// The knowledge-graph store over the code-graph service: one apply of a
// generated batch of about 300 MB (20,000 nodes, 100,000 edges, 118,000
// chunks of 2 KB), cut into parts of at most 100 MB and sent, beside
// serialising the same batch once. The service is a loopback sink in this
// process that answers its health probe and reads every request to its
// end, so the figure is the store's own work: each item written once, the
// cut, the parts put together and sent. The two alternate in rounds; the
// figures are the best. Aim: at most 1.3 times the one serialisation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "base/json/write.hpp"
#include "kg/zavava/store.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

// Answers /health as the service of `root` and every other request with
// one apply report, after reading it whole. One connection at a time, as
// the store sends its parts one after another.
class Sink {
 public:
  explicit Sink(std::string root) : root_(std::move(root)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t requests() const { return requests_; }

 private:
  void serve() {
    std::vector<char> buf(1 << 20);
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      std::size_t body = 0, want = 0;
      bool headed = false;
      for (;;) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (!headed) {
          head.append(buf.data(), static_cast<std::size_t>(n));
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          headed = true;
          if (auto at = head.find("Content-Length: "); at != std::string::npos)
            want = std::strtoull(head.c_str() + at + 16, nullptr, 10);
          body = head.size() - end - 4;
        } else {
          body += static_cast<std::size_t>(n);
        }
        if (body >= want) break;
      }
      bytes_ += body;
      ++requests_;
      std::string answer = head.starts_with("GET /health")
                               ? R"({"service":"doz-irodaz","ok":true,"root":)" + json::write(json::Value(root_)) + "}"
                               : std::string(R"({"result":{"nodesUpserted":1,"edgesUpserted":1,"chunksUpserted":1,)"
                                             R"("nodesDeleted":0,"chunksKeptEmbedding":0}})");
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nx-zid-edada-protocol: 1\r\n"
                              "Content-Length: " +
                              std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string root_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0}, requests_{0};
};

model::Batch generated(int nodes, int edges, int chunks, std::size_t text_bytes) {
  model::Batch b;
  b.nodes.reserve(static_cast<std::size_t>(nodes));
  for (int i = 0; i < nodes; ++i) {
    model::Node n;
    n.kind = i % 3 ? "symbol" : "file";
    n.id = n.kind + ":src/module" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".cpp";
    n.title = "file" + std::to_string(i) + ".cpp";
    n.summary = "A generated node of the benchmark, number " + std::to_string(i) + ".";
    n.source = "code";
    n.hash = std::to_string(i * 2654435761u);
    n.updated_at = "2026-01-01T00:00:00Z";
    b.nodes.push_back(std::move(n));
  }
  b.edges.reserve(static_cast<std::size_t>(edges));
  for (int i = 0; i < edges; ++i) {
    model::Edge e;
    e.from = b.nodes[static_cast<std::size_t>((std::int64_t{i} * 7919) % nodes)].id;
    e.to = b.nodes[static_cast<std::size_t>((std::int64_t{i} * 104729 + 13) % nodes)].id;
    e.rel = i % 2 ? "calls" : "mentions";
    e.id = e.from + "|" + e.rel + "|" + e.to;
    e.source = "code";
    b.edges.push_back(std::move(e));
  }
  // Source text with the quotes, backslashes and line ends it carries.
  std::string text;
  while (text.size() < text_bytes) text += "  if (x == \"a\\n\") { return f(y, 'z'); }\n\tint n = 42;\n";
  text.resize(text_bytes);
  b.chunks.reserve(static_cast<std::size_t>(chunks));
  for (int i = 0; i < chunks; ++i) {
    model::Chunk c;
    c.node_id = b.nodes[static_cast<std::size_t>(i % nodes)].id;
    c.ord = static_cast<std::uint32_t>(i / nodes);
    c.id = "chunk:" + c.node_id + "#" + std::to_string(c.ord);
    c.text = text;
    c.hash = std::to_string(i);
    b.chunks.push_back(std::move(c));
  }
  return b;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::Aims aims;
  const fs::path root = fs::temp_directory_path() / ("rez-bench-zavava-" + std::to_string(::getpid()));
  fs::create_directories(root / ".rez/zavava");
  Sink sink(root.string());
  { std::ofstream(root / ".rez/zavava/port") << sink.port() << "\n"; }
  { std::ofstream(root / ".rez/zavava/token") << "bench-token\n"; }
  // The client trusts only a folder of this user's own, 0700, with files 0600.
  fs::permissions(root / ".rez/zavava", fs::perms::owner_all, fs::perm_options::replace);
  for (const char* f : {"port", "token"})
    fs::permissions(root / ".rez/zavava" / f, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const model::Batch batch = generated(20000, 100000, 118000, 2000);

  std::size_t once = 0;
  auto serialise_once = [&] {
    std::string out;
    json::write_json_to(out, batch);
    once = out.size();
  };
  zavava::ZavavaStore store("p1", std::make_shared<zavava::ZavavaClient>(root));
  bool applied = true;
  std::string why;
  auto apply = [&] {
    auto r = store.apply(batch);
    if (!r && why.empty()) why = r.error().message;
    applied &= static_cast<bool>(r);
  };
  // Alternating rounds, the best of each.
  constexpr int kRounds = 5;
  double floor = 1e300, system = 1e300;
  const std::uint64_t before = sink.requests();
  for (int round = 0; round < kRounds; ++round) {
    floor = std::min(floor, bench::best_ms(serialise_once, [] {}, 1));
    system = std::min(system, bench::best_ms(apply, [] {}, 1));
  }
  const std::uint64_t sent = sink.requests() - before;
  constexpr int per_round_floor = 3;  // 358 MB in parts of at most 100 MB
  if (!aims.holds("every apply was answered", applied)) std::printf("  the first failed apply: %s\n", why.c_str());
  aims.holds("the batch went in several parts", sent >= per_round_floor * kRounds);
  std::printf("ZavavaStore::apply of %.0f MB in %llu requests a round: serialise once %.1f ms, apply %.1f ms "
              "(%.2fx)\n",
              static_cast<double>(once) / 1e6, static_cast<unsigned long long>(sent / kRounds), floor, system,
              system / floor);
  aims.at_most("ZavavaStore::apply / serialise once", system / floor, 1.3);
  std::error_code ec;
  fs::remove_all(root, ec);
  return aims.exit_code();
}
