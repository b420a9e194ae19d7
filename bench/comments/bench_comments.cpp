// bench_comments [rounds]: one comment added to a thread of 10,000
// (comments::add: the thread's lock, its read, the new comment, the whole
// document written back) against its floor: the same document read, one
// comment appended and written back whole through the same temporary-file
// and rename writer, on a copy of the same thread. Windows of 10 calls,
// taking turns to go first. Prints the ratio with its aim (at most 1.3x); exits 1 when it
// is missed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "planning/thread/comments.hpp"
#include "store/atomic/atomic.hpp"

#include "aim.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThread = 10000;
constexpr int kWindow = 10;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The floor's one addition: read, append, write whole.
bool floor_add(const fs::path& file, int n) {
  auto doc = rez::json::read<rez::layout::CommentsDoc>(read_all(file));
  if (!doc) return false;
  rez::item_file::Comment c{"cmt_" + std::to_string(++doc->next), "project", "floor " + std::to_string(n), "bench",
                            rez::time::now_rfc3339()};
  doc->comments.push_back(std::move(c));
  return bool(rez::store::atomic::write_one_moving(file, rez::json::write_pretty(rez::json::to_value(*doc))));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/bench-comments-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  rez::layout::CommentsDoc doc;
  for (int i = 1; i <= kThread; ++i)
    doc.comments.push_back({"cmt_" + std::to_string(i), i % 3 ? "project" : "step:s" + std::to_string(i % 7),
                            "A comment of a few words, number " + std::to_string(i) + ".", "ui",
                            "2026-01-01T00:00:00Z"});
  doc.next = kThread;
  const std::string text = rez::json::write_pretty(rez::json::to_value(doc));
  fs::create_directories(root / "p1");
  fs::create_directories(root / "floor");
  std::ofstream(root / "p1" / "comments.json", std::ios::binary) << text;
  const fs::path floor_file = root / "floor" / "comments.json";
  std::ofstream(floor_file, std::ios::binary) << text;

  double add_ns = 0, floor_ns = 0;
  int n = 0;
  // The two take turns going first, so neither gains from the other's
  // writes still being flushed.
  auto adds = [&](int from) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kWindow; ++i)
      if (!rez::comments::add(root, "p1", "project", "added " + std::to_string(from + i))) return -1.0;
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  auto floors = [&](int from) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kWindow; ++i)
      if (!floor_add(floor_file, from + i)) return -1.0;
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  for (int r = 0; r < rounds; ++r) {
    double a = 0, f = 0;
    if (r % 2) {
      f = floors(n);
      a = adds(n);
    } else {
      a = adds(n);
      f = floors(n);
    }
    if (a < 0 || f < 0) {
      std::fprintf(stderr, "a write failed\n");
      return 1;
    }
    add_ns += a;
    floor_ns += f;
    n += kWindow;
  }
  const double calls = static_cast<double>(rounds) * kWindow;
  std::printf("comments::add to a thread of %d: %.2f ms per call; read, append, write whole: %.2f ms per call; "
              "ratio %.2fx (aim: at most 1.3x)\n",
              kThread, add_ns / calls / 1e6, floor_ns / calls / 1e6, add_ns / floor_ns);
  std::error_code ec;
  fs::remove_all(root, ec);
  rez::bench::Aims aims;
  aims.at_most("comments::add / whole-thread write", add_ns / floor_ns, 1.3);
  return aims.exit_code();
}
