// The artifact list of a project with 2,000 pages (each page read and
// checked, hashed twice and classified, each sidecar read and parsed, the
// rows sorted) beside its floor in the same process: the same 2,000
// sidecars read and parsed and the same 2,000 pages read and given the two
// hashes every row carries (FNV-1a and SHA-256 of the whole page, with the
// same functions). Rounds of the two in turn, the median of the rounds'
// ratios checked (aim: at most 2x). Exits 1 when the aim is missed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "artifacts/artifacts/store.hpp"
#include "artifacts/artifacts/templates.hpp"
#include "base/hash/hash.hpp"
#include "base/json/parse.hpp"
#include "store/digest/digest.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  const fs::path folder = fs::temp_directory_path() / ("rez-bench-artifacts-" + std::to_string(::getpid())) / "artifacts";
  fs::create_directories(folder);
  const std::string page = rez::artifacts::fill_template(rez::artifacts::template_by_id("blank")->html, "A page");
  for (int i = 0; i < 2000; ++i) {
    rez::artifacts::Sidecar s;
    s.id = "page-" + std::to_string(i);
    s.short_id = rez::artifacts::short_id();
    s.public_id = s.id;
    s.title = "Page " + std::to_string(i);
    s.kind = "page";
    s.created_at = s.updated_at = "2027-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
    if (!rez::artifacts::write_page(rez::artifacts::html_path(folder, s.id), page) ||
        !rez::artifacts::write_sidecar(folder, s))
      return 1;
  }
  std::size_t listed = 0, read = 0;
  std::uint64_t sink = 0;
  const auto t = rez::bench::turns(
      rounds,
      [&] {
        read = 0;
        for (int i = 0; i < 2000; ++i) {
          const std::string id = "page-" + std::to_string(i);
          const std::string side = rez::bench::read_file(rez::artifacts::sidecar_path(folder, id));
          const std::string html = rez::bench::read_file(rez::artifacts::html_path(folder, id));
          const std::string sha = rez::store::digest::sha256_hex(html);
          sink += rez::hash::fnv1a64(html) + sha.size();
          read += rez::json::parse(side).has_value() && !html.empty();
        }
      },
      [&] {
        auto rows = rez::artifacts::list(folder);
        listed = rows ? rows->size() : 0;
      });
  std::printf("artifact list of %zu pages: %.1f ms against reading and parsing the 2,000 sidecars and reading and "
              "hashing the 2,000 pages %.1f ms (%.2fx median, %.2fx best) [aim 2]\n",
              listed, t.code_median(), t.floor_median(), t.ratio(), t.best_ratio());
  fs::remove_all(folder.parent_path());
  rez::bench::Aims aims;
  aims.at_most("artifact list / reading and hashing the sidecars and pages", t.ratio(), 2.0);
  aims.holds("the list holds the 2,000 pages", listed == 2000);
  aims.holds("the floor read the 2,000 sidecars and pages", read == 2000 && sink != 0);
  return aims.exit_code();
}
