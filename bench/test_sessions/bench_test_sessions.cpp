// A step's verdict on a project of 500 manual-test sessions (the file read,
// parsed into its records, changed and written whole under the sessions
// lock) beside reading, parsing and replacing the same bytes (aim: at most
// 1.5x). Exits 1 when the aim is missed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/filesys/replace.hpp"
#include "base/json/parse.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace ts = rez::test_sessions;

// Fills a throwaway folder through ts::create, then times both sides in each of five rounds; the
// ratio is taken from each side's least time, so a passing load on the machine counts for little.
int main() {
  const fs::path root = fs::temp_directory_path() / ("rez-bench-sessions-" + std::to_string(::getpid()));
  fs::create_directories(root);
  for (int i = 0; i < 500; ++i) {
    ts::NewSession n;
    n.version = "1.2." + std::to_string(i);
    n.tag = "shop-v" + n.version;
    n.sha = std::string(40, 'a');
    for (int k = 1; k <= 6; ++k) n.items.push_back({"it_" + std::to_string(k), "Try step " + std::to_string(k), "pipeline"});
    if (!ts::create(root, "shop", std::move(n))) return 1;
  }
  const fs::path file = root / "shop/pipeline/sessions.json";
  constexpr int kMarks = 20;
  double marks = 1e9, floor = 1e9;
  // Counts the marks that succeeded in all rounds: a failing mark could return early and look
  // fast, so the total is held against 5 * 20 = 100 at the end.
  int kept = 0;
  for (int round = 0; round < 5; ++round) {
    marks = std::min(marks, rez::bench::seconds([&] {
      // Even i gives skip and odd i pass; a round ends on pass (i = 19) and the next starts on
      // skip, so no mark repeats the verdict before it.
      for (int i = 0; i < kMarks; ++i)
        kept += ts::mark(root, "shop", "mt_250", "it_1", i % 2 ? "pass" : "skip", std::nullopt, "ui").has_value();
    }));
    // Writes back the very bytes it read, so the next round's marks find the sessions unchanged.
    floor = std::min(floor, rez::bench::seconds([&] {
      for (int i = 0; i < kMarks; ++i) {
        std::ifstream in(file);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!rez::json::parse(text)) std::fprintf(stderr, "the file does not parse\n");
        (void)rez::filesys::replace(file.string() + ".bench.tmp", file, text);
      }
    }));
  }
  // Taken before the folder is removed, as file_size throws on a missing file.
  const auto size = fs::file_size(file);
  std::printf("%d marks on 500 sessions (%ju bytes): %.4f s; reading, parsing and replacing the file: %.4f s; "
              "ratio %.2f (aim <= 1.5)\n",
              kMarks, static_cast<std::uintmax_t>(size), marks, floor, marks / floor);
  fs::remove_all(root);
  rez::bench::Aims aims;
  aims.at_most("a mark / reading, parsing and replacing", marks / floor, 1.5);
  aims.holds("every mark is kept", kept == 5 * kMarks);
  return aims.exit_code();
}
