// A 200 MB release file fetched from the Git server into its place, its
// SHA-256 computed on the way, beside `curl -o x.tmp && sha256sum x.tmp &&
// mv x.tmp x` of the same file from the same loopback server (aim: at most
// 1.2x). Exits 1 when the aim is missed or a digest differs.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "repo/forgejo/ci.hpp"
#include "proc/launch/spawn.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

// Serves a generated file from a Python child on a loopback port and fetches it in three rounds,
// each running the shell pipeline and then download_to_file. The first line the child prints is
// its port, from which both the server base and the curl URL are built. Each side keeps its lowest
// time and its latest digest, and the aims are judged after the child is killed and the folder
// removed.
int main() {
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-download-" + std::to_string(::getpid()));
  fs::create_directories(dir / "served");
  {
    // The stream lives in its own block so that the file is flushed and closed before the server
    // starts.
    std::ofstream out(dir / "served/app.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int mb = 0; mb < 200; ++mb) {
      // Bytes wrap at 256: i = 2 in block 1 gives 262 + 7 = 269, stored as 13. The first byte, mb
      // * 7 modulo 256, differs in all 200 blocks, so a repeated or swapped block changes the
      // digest.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + mb * 7) & 0xff);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Port 0 lets the system pick a free port. The flush is needed because Python buffers output to
  // a pipe, and the loop below would wait for a line that never arrives.
  rez::launch::Command serve("python3", {"-c",
                                         "import http.server,functools,sys\n"
                                         "H=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
                                         "H.log_message=lambda *a:None\n"
                                         "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H)\n"
                                         "print(s.server_address[1],flush=True)\n"
                                         "s.serve_forever()\n",
                                         (dir / "served").string()});
  serve.err = rez::launch::Stdio::Null;
  auto server = rez::launch::spawn_in_job_blocking(serve);
  if (!server) {
    std::fprintf(stderr, "the file server did not start: %s\n", server.error().c_str());
    return 1;
  }
  std::string port;
  // Reads one byte at a time up to the newline. Each wait lasts at most 10 seconds, and a timeout,
  // an error or the end of the output ends the run with 1.
  for (char c = 0; c != '\n';) {
    pollfd p{server->child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || ::read(p.fd, &c, 1) != 1) return 1;
    if (c != '\n') port.push_back(c);
  }
  const rez::forgejo::Server git{"http://127.0.0.1:" + port, "bench-token", "env"};
  const std::string url = git.base + "/app.bin";
  std::string ours_sum, floor_sum;
  // Starts above any real time, so the first round's result replaces it.
  double ours = 1e18, floor = 1e18;
  for (int round = 0; round < 3; ++round) {
    floor = std::min(floor, rez::bench::best_ms(
                                [&] {
                                  rez::launch::Command sh("sh", {"-c", "curl -s -o x.tmp '" + url +
                                                                           "' && sha256sum x.tmp && mv x.tmp x"});
                                  sh.cwd = dir;
                                  auto r = rez::launch::run(sh);
                                  // sha256sum prints 64 hex digits before the file name, and only
                                  // those are kept for the comparison.
                                  if (r) floor_sum = r->out.substr(0, 64);
                                },
                                [] {}, 1));
    ours = std::min(ours, rez::bench::best_ms(
                              [&] {
                                auto got = rez::forgejo::download_to_file(git, "/app.bin", dir / "ours.bin");
                                // A failed download leaves the digest as it was, so it stays empty
                                // if no round succeeds.
                                if (got) ours_sum = got->sha256;
                                else std::fprintf(stderr, "%s\n", got.error().message.c_str());
                              },
                              [] {}, 1));
  }
  std::printf("download_to_file of 200 MB: %.0f ms; curl, sha256sum and mv: %.0f ms; ratio %.2f (aim <= 1.2)\n", ours,
              floor, ours / floor);
  (void)rez::launch::kill_tree(server->job);
  fs::remove_all(dir);
  rez::bench::Aims aims;
  aims.at_most("download_to_file / curl, sha256sum and mv", ours / floor, 1.2);
  // Without the check for empty, two sides that both failed would count as agreeing.
  aims.holds("both digests agree", !ours_sum.empty() && ours_sum == floor_sum);
  return aims.exit_code();
}
