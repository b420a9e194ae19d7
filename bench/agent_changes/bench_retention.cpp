// rez_bench_agent_changes_retention, in one run: a retention sweep of a
// store of 365 day logs holding 200,000 events and 50,000 blobs, nothing of
// it old enough to go, against its floor: reading the same day logs, parsing
// every line with the JSON parser and fstatat on every blob of the blob
// folders (aim: at most 1.5x). Prints the medians of several rounds in turn
// and their ratio; exits 1 when the aim is missed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "seats/agent_changes/retention.hpp"
#include "seats/agent_changes/store.hpp"
#include "store/digest/digest.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

constexpr int kDays = 365;
constexpr int kEvents = 200'000;
constexpr int kBlobs = 50'000;
constexpr std::int64_t kNow = 1'800'000'000'000;

void make_store(const fs::path& store) {
  std::vector<std::string> hashes;
  hashes.reserve(kBlobs);
  for (int i = 0; i < kBlobs; ++i) {
    hashes.push_back(store::digest::sha256_hex("blob " + std::to_string(i)));
    const fs::path p = store / "blobs" / hashes.back().substr(0, 2) / hashes.back();
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n";
  }
  for (int d = 0; d < kDays; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "2026/%02d/%02d.jsonl", d / 28 + 1, d % 28 + 1);
    const fs::path file = store / name;
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    for (int e = d; e < kEvents; e += kDays)
      out << R"({"v":1,"session":"s)" << e % 97 << R"(","seq":)" << e << R"(,"ts_ms":)" << kNow - e
          << R"(,"cli":"claude","tool":"Edit","path":"src/file)" << e % 500 << R"(.cpp","op":"edit","patch_ref":")"
          << hashes[static_cast<std::size_t>(e % kBlobs)] << R"(","patch_state":"stored","adds":1,"dels":1})" << "\n";
  }
}

// The floor: every day log read and each line parsed, every blob stat-ed.
std::uint64_t floor_pass(const fs::path& store) {
  std::uint64_t seen = 0;
  for (const auto& day : agent_changes::list_days(store)) {
    std::ifstream in(store / (day + ".jsonl"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (!line.empty() && json::parse(line)) ++seen;
    }
  }
  const fs::path blobs = store / "blobs";
  for (const auto& sub : fs::directory_iterator(blobs)) {
    const int dir = ::open(sub.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    if (DIR* d = ::fdopendir(::dup(dir))) {
      while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        if (e->d_name[0] != '.' && ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++seen;
      }
      ::closedir(d);
    }
    ::close(dir);
  }
  return seen;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-retention-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path store = dir / "changes";
  make_store(store);
  bench::Aims aims;
  std::uint64_t events = 0, seen = 0;
  const auto p = bench::paired(
      7, [&] { seen = floor_pass(store); },
      [&] { events = agent_changes::prune_patches(store, kNow, 90).events; });
  std::printf("retention sweep, nothing to remove (%llu events, %d blobs): %.1f ms; floor (read, parse, fstatat): "
              "%.1f ms; ratio %.2f (aim at most 1.5)\n",
              static_cast<unsigned long long>(events), kBlobs, p.b * 1000, p.a * 1000, p.ratio);
  aims.holds("the sweep and its floor read the whole store",
             events == kEvents && seen == static_cast<std::uint64_t>(kEvents + kBlobs));
  aims.at_most("retention sweep against its floor", p.ratio, 1.5);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
