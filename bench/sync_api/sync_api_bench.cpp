// Two routes of the sync API beside their floors, as ratios, through the
// real control plane in this process:
// - GET /api/sync/conflicts over 10 projects of 500 conflict records each,
//   beside the engine's reader of the same 10 folders writing what it read
//   as JSON (aim: at most 1.5);
// - POST /api/sync/diff of two 1 MiB Markdown texts that differ in 1% of
//   their words, beside the engine's comparison of the same texts written
//   as JSON (aim: at most 1.3).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/control_plane/in_process.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "sync/conflicts/records.hpp"
#include "sync/diff/diff.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace conflict = rez::sync::conflict;

namespace {

// Each listing round covers 10 x 500 = 5,000 records, and both sides of a pair run kRounds times.
constexpr int kProjects = 10;
constexpr int kRecords = 500;
constexpr int kRounds = 7;

// Builds a fixed-width stamp: thirteen decimal digits, four hex digits and a constant tail, so
// stamp(3) gives "1735787045003-0003-bbbbbbbb". The remainder by 65536 keeps the middle part at
// four digits. The 27 characters and the terminator fit the buffer.
std::string stamp(int n) {
  char s[40];
  std::snprintf(s, sizeof s, "%013llu-%04x-bbbbbbbb", 1735787045000ULL + static_cast<unsigned long long>(n),
                static_cast<unsigned>(n % 65536));
  return s;
}

// Goes through the JSON writer so that quotes and line breaks come out escaped; the texts of the
// diff request hold a line break after every twelfth word.
std::string json_text(const std::string& s) { return rez::json::write(rez::json::Value(s)); }

}  // namespace

int main() {
  rez::control_plane::InProcess plane;
  const fs::path root = plane.root();
  rez::bench::Aims aims;

  for (int p = 0; p < kProjects; ++p) {
    const std::string id = "p" + std::to_string(p);
    rez::bench::write_file(root / id / "rez.json", "{\"id\":\"" + id + "\"}\n");
    std::vector<rez::merge::Conflict> list;
    for (int r = 0; r < kRecords; ++r) {
      rez::merge::Conflict c;
      // Even records are field conflicts and odd ones body conflicts, 250 of each per project.
      // Only the field kind names a field, and its discarded value is JSON text with its own
      // quotes, while a body is kept as plain text.
      c.kind = r % 2 ? rez::merge::ConflictKind::Body : rez::merge::ConflictKind::Field;
      c.path = "tasks/t" + std::to_string(r) + ".md";
      if (r % 2 == 0) c.field = "title";
      // Record r takes stamps 2r and 2r + 1, so record 3 gets 6 and 7: no stamp repeats within a
      // project, and theirs is one millisecond later than ours.
      c.ours_hlc = stamp(r * 2);
      c.theirs_hlc = stamp(r * 2 + 1);
      c.discarded = r % 2 ? "a body that was set aside, a few lines of it\nand one more\n" : "\"an old title\"";
      list.push_back(std::move(c));
    }
    conflict::FolderFiles files(root / id);
    // A short count ends the run before any timing, since both sides would otherwise be measured
    // on fewer records than the printout states.
    if (conflict::write_records(files, list, 1735787046000).size() != static_cast<std::size_t>(kRecords)) {
      std::fprintf(stderr, "the conflict records could not be written\n");
      return 1;
    }
  }

  std::size_t listed = 0;
  // The first callable is the floor and the second the code under test; the medians and ratios
  // below rely on that order.
  const auto all = rez::bench::turns(
      kRounds,
      [&] {
        rez::json::Array out;
        for (int p = 0; p < kProjects; ++p) {
          conflict::FolderFiles files(root / ("p" + std::to_string(p)));
          for (const auto& r : conflict::list_records(files)) out.push_back(conflict::to_json(r));
        }
        listed = rez::json::write(rez::json::Value(std::move(out))).size();
      },
      [&] {
        auto a = plane.call("GET", "/api/sync/conflicts");
        if (a.status != 200) std::fprintf(stderr, "GET /api/sync/conflicts answered %u\n", a.status);
      });
  std::printf("conflicts of %d projects x %d records (%zu bytes of records)\n", kProjects, kRecords, listed);
  std::printf("  the reader:                    %8.2f ms\n", all.floor_median());
  std::printf("  GET /api/sync/conflicts:       %8.2f ms\n", all.code_median());
  std::printf("  ratio (aim: at most 1.5):      %8.2f   (best %.2f)\n", all.ratio(), all.best_ratio());
  aims.at_most("GET /api/sync/conflicts beside the reader", all.ratio(), 1.5);

  // Two 1 MiB Markdown texts, one word in a hundred changed.
  std::string a, b;
  // The length of a alone ends the loop, at the first word that brings it to 1,048,576 bytes or
  // more. Words 50, 150, 250 and so on differ in b, "changed150" against "word150", which leaves b
  // slightly longer. Both texts get the same gap, so the line breaks fall after the same words.
  for (int i = 0; a.size() < (1u << 20); ++i) {
    const std::string word = "word" + std::to_string(i);
    a += word;
    b += i % 100 == 50 ? "changed" + std::to_string(i) : word;
    const char* gap = i % 12 == 11 ? "\n" : " ";
    a += gap;
    b += gap;
  }
  // Built once, outside the timed calls, so escaping two large texts is not charged to the route.
  const std::string body = "{\"path\":\"notes/big.md\",\"old\":" + json_text(a) + ",\"new\":" + json_text(b) + "}";
  std::size_t chunks = 0;
  const auto words = rez::bench::turns(
      kRounds,
      [&] {
        const auto d = rez::sync::diff::words("notes/big.md", a, b);
        chunks = d.body.size();
        (void)rez::json::write(rez::sync::diff::to_json(d));
      },
      [&] {
        auto r = plane.call("POST", "/api/sync/diff", body);
        if (r.status != 200) std::fprintf(stderr, "POST /api/sync/diff answered %u\n", r.status);
      });
  std::printf("a change in words of two 1 MiB texts (%zu pieces)\n", chunks);
  std::printf("  the comparison:                %8.2f ms\n", words.floor_median());
  std::printf("  POST /api/sync/diff:           %8.2f ms\n", words.code_median());
  std::printf("  ratio (aim: at most 1.3):      %8.2f   (best %.2f)\n", words.ratio(), words.best_ratio());
  aims.at_most("POST /api/sync/diff beside the comparison", words.ratio(), 1.3);
  return aims.exit_code();
}
