// A Worker folder copy of 150 MB in 5,000 files (50 folders of 100 files,
// sizes 2 KB to 58 KB) against its floor: `cp -r` of the same folder. Each
// round copies into a fresh folder; the copies of the rounds before are
// removed outside the time. Aim: at most 1.5x.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "aim.hpp"
#include "base/testing/testing.hpp"
#include "providers/worker_folders/tree.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

// 50 x 100 gives the 5,000 files that main checks as a literal, so changing either constant means
// changing that check and the printed texts.
constexpr int kFolders = 50;
constexpr int kPerFolder = 100;

// argv only: cp -r <from> <to>; whether it exited 0.
bool cp_r(const fs::path& from, const fs::path& to) {
  const pid_t pid = ::fork();
  // If cp can't be started, the child leaves through _exit, which skips the exit handlers and
  // stdio buffers inherited from the parent, and 127 reads as a failure below.
  if (pid == 0) {
    ::execlp("cp", "cp", "-r", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // A failed fork gives -1 and stops at the first test, so waitpid is not called with it.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::uintmax_t tree_bytes(const fs::path& root, std::size_t& files) {
  std::uintmax_t total = 0;
  files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      total += e.file_size();
      ++files;
    }
  return total;
}

}  // namespace

int main() {
  bench::Aims aims;
  testing::TempDir t;
  const fs::path src = t.path() / "worker";
  std::string chunk(58 * 1024, 'x');
  // 7919 leaves 15 modulo 26, so the letters run a, p, e and so on, repeating after 26 bytes.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::uintmax_t written = 0;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = src / ("src/part" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kPerFolder; ++f) {
      // Sizes run from 2,048 to at most 2,048 + 57,343 = 59,391 bytes, one below the chunk's
      // 59,392, so the write stays inside the chunk. File 1 gets 2,048 + 4,099 = 6,147.
      const std::size_t size = 2 * 1024 + static_cast<std::size_t>((d * kPerFolder + f) * 4099) % (56 * 1024);
      std::ofstream(folder / ("m" + std::to_string(f) + ".js"), std::ios::binary).write(chunk.data(), static_cast<std::streamsize>(size));
      written += size;
    }
  }
  std::size_t src_files = 0;
  const auto src_bytes = tree_bytes(src, src_files);
  std::printf("  source: %zu files, %.1f MB\n", src_files, static_cast<double>(src_bytes) / 1e6);
  // Comparing the bytes asked for with the sizes on disk catches a short write, which the stream
  // above would not report.
  aims.holds("the source holds 5,000 files of about 150 MB", src_files == 5000 && src_bytes > 140'000'000 && written == src_bytes);

  int round = 0;
  bool copies_whole = true, floor_ok = true;
  // The copy stands left of &&, so it runs even after an earlier failure, and one failure keeps
  // the flag false. The target must not exist yet, or cp -r would nest the source inside it.
  auto floor = [&] { floor_ok = cp_r(src, t.path() / ("floor-" + std::to_string(round))) && floor_ok; };
  auto code = [&] {
    const fs::path to = t.path() / ("code-" + std::to_string(round));
    fs::create_directories(to);
    copies_whole = cloudflare::copy_tree(src, to, cloudflare::copy_skips()).has_value() && copies_whole;
  };
  // Clears all but the source and moves to a new number, so both copies of a round get unused
  // names.
  auto prepare = [&] {
    for (const auto& e : fs::directory_iterator(t.path()))
      if (e.path().filename() != "worker") fs::remove_all(e.path());
    ++round;
  };
  auto turns = bench::turns(7, floor, code, prepare);
  std::size_t copied_files = 0;
  // The last round's copy is still there, as only prepare removes copies. If it is missing, the
  // count stays 0 and the check below fails instead of the directory walk throwing.
  const fs::path last = t.path() / ("code-" + std::to_string(round));
  const auto copied = fs::exists(last) ? tree_bytes(last, copied_files) : 0;
  std::printf("worker folder copy, 150 MB in 5,000 files: cp -r %.1f ms, copy_tree %.1f ms, ratio %.2fx (best %.2fx)\n",
              turns.floor_median(), turns.code_median(), turns.ratio(), turns.best_ratio());
  aims.holds("cp -r ran", floor_ok);
  // Bytes and files are counted for the last copy only; earlier rounds are covered by their
  // success flag.
  aims.holds("every copy succeeded and holds every byte", copies_whole && copied == src_bytes && copied_files == src_files);
  aims.at_most("copy_tree / cp -r", turns.ratio(), 1.5);
  return aims.exit_code();
}
