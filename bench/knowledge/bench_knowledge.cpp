// rez_bench_knowledge [rounds]: a project's knowledge entries searched over
// HTTP against reading the project itself.
//  - GET /api/projects/p1/knowledge?q=debounce on a project of 5,000 blocks,
//    2,500 of them knowledge or callout (concept) blocks, against GET
//    /api/projects/p1 of the same project, which loads the same document
//    (aim: at most 1.5 times, the median of the rounds' ratios).
// Exits 1 when the aim is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "http_kept.hpp"
#include "http_once.hpp"
#include "kivd_child.hpp"
#include "project/project_store/project.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

// The same value is given to the child through its environment and sent back in every request's
// x-rez-token header, so both sides must use this one constant.
constexpr const char* kTokenKnowledge = "5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ff";
// With kBlocksPerStep this gives 50 * 100 = 5,000 blocks. The checks in main spell out what
// follows from that (blk_5000, a total of 2500, Debounce 4961), as do the printed texts, so a
// change of size has to reach them too.
constexpr int kSteps = 50;
constexpr int kBlocksPerStep = 100;

// Blocks in turn: text, knowledge, text, callout; every tenth knowledge
// block is about debouncing.
project::Project sample_knowledge() {
  project::Project p;
  p.meta.id = "p1";
  p.meta.title = "P1";
  p.meta.domain = "coding";
  int n = 0;
  for (int s = 0; s < kSteps; ++s) {
    project::Step st;
    st.id = "stp_" + std::to_string(s + 1);
    st.title = "Step " + std::to_string(s + 1);
    // n runs on across steps while b starts over, so block ids stay unique in the whole project:
    // step 2 begins at n = 100 with blk_101.
    for (int b = 0; b < kBlocksPerStep; ++b, ++n) {
      project::Block bl;
      bl.id = "blk_" + std::to_string(n + 1);
      // Tags cycle through t0 to t16. Only the two entry cases move them into a block; text blocks
      // go without.
      json::Array tags{json::Value("ui"), json::Value("t" + std::to_string(n % 17))};
      switch (n % 4) {
        case 1:
          bl.type = "knowledge";
          // The title is the only place the searched word occurs. n % 40 == 1 picks n = 1, 41, ...
          // 4961, which is 125 of the 1,250 knowledge blocks; the last of them is the one main
          // looks for.
          bl.rest.push_back("title", n % 40 == 1 ? "Debounce " + std::to_string(n) : "Note " + std::to_string(n));
          bl.rest.push_back("body", "wait for the input to settle, then act once; " + std::string(80, 'k'));
          bl.rest.push_back("tags", json::Value(std::move(tags)));
          break;
        case 3:
          bl.type = "callout";
          bl.rest.push_back("concept", "Concept " + std::to_string(n));
          bl.rest.push_back("text", "at most once per window; " + std::string(80, 'c'));
          bl.rest.push_back("tags", json::Value(std::move(tags)));
          break;
        default:
          bl.type = "text";
          bl.rest.push_back("text", std::string(120, 'x'));
      }
      st.blocks.push_back(std::move(bl));
    }
    p.steps.push_back(std::move(st));
  }
  return p;
}

// One GET read whole on a fresh connection: the body, empty on failure.
std::string body_of(int port, const std::string& target, const std::string& headers) {
  // The status line is not looked at: an error answer with a body comes back like any other, so
  // callers must search the text for what they expect.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Connection: close makes the server end the stream after its answer, which is what ends the
    // read loop below; no length is parsed.
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
    // that would end the benchmark. A short send counts as failure and leaves got empty.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto at = got.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : got.substr(at + 4);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // At least 3 rounds: "7" gives 7, while "1" or a word that atoi reads as 0 gives 3.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-knowledge-" + std::to_string(::getpid()));
  // spawn_kivd passes dir/root as --root, so the project has to be written under kivd/root, and
  // before the child starts.
  fs::create_directories(dir / "kivd/root");
  if (!aims.holds("the project is written", project::save(dir / "kivd/root", sample_knowledge()).has_value()))
    return aims.exit_code();
  // Must precede spawn_kivd, which copies this process's environment; the name has none of the
  // prefixes it drops.
  rez::env::set_process("MACHINE_TOKEN", kTokenKnowledge);
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  rez::bench::KivdChild kivd = rez::bench::spawn_kivd(exe, dir / "kivd");
  if (!aims.holds("kivd starts", kivd.pid > 0)) return aims.exit_code();
  const int port = rez::bench::wait_kivd_port(kivd);
  (void)rez::bench::wait_healthy(port);
  const std::string headers = std::string("x-rez-token: ") + kTokenKnowledge + "\r\n";
  const std::string project = "/api/projects/p1";
  const std::string search = "/api/projects/p1/knowledge?q=debounce";
  const std::string found = body_of(port, search, headers);
  // 5,000 blocks: 1,250 knowledge blocks, every tenth of them on debouncing.
  const bool ok = aims.holds("the project answers", body_of(port, project, headers).find("\"blk_5000\"") != std::string::npos) &&
                  aims.holds("the search finds the debounce entries", found.find("\"total\":2500") != std::string::npos &&
                                                                          found.find("\"Debounce 4961\"") != std::string::npos);
  if (!ok) std::printf("knowledge answer: %.300s\n", found.c_str());
  rez::bench::KeptConnection kept(port);
  int bad = 0;
  // The project read is the floor and the search is the code, so the ratio is search time over
  // read time. A failed check above gives 0 rounds, as timing wrong answers would say nothing.
  const auto t = rez::bench::turns(
      ok ? rounds : 0, [&] { bad += kept.request("GET", project, headers, "") != 200; },
      [&] { bad += kept.request("GET", search, headers, "") != 200; });
  // The child is stopped before its directory is removed, so that it no longer writes there.
  rez::bench::stop_kivd(kivd);
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("knowledge search over 5,000 blocks, %d alternating rounds\n", rounds);
  std::printf("  GET /api/projects/p1                    %9.3f ms median, %9.3f best\n", t.floor_median(), t.floor_best());
  std::printf("  GET /api/projects/p1/knowledge?q=...    %9.3f ms median, %9.3f best\n", t.code_median(), t.code_best());
  std::printf("  ratio %.2f median, %.2f best (aim: at most 1.5)\n", t.ratio(), t.best_ratio());
  aims.holds("every answer was 200", bad == 0);
  // Skipped when no rounds were run, since the ratio would then rest on no measurement.
  if (ok) aims.at_most("knowledge search / the project's own answer", t.ratio(), 1.5);
  return aims.exit_code();
}
