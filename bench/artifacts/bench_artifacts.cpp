// The artifact list of a project with 2,000 pages (each page read, hashed
// twice and classified, each sidecar read and parsed, the rows sorted)
// beside reading and parsing the same 2,000 sidecars in the same process
// (aim: at most 2x). Exits 1 when the aim is missed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "artifacts/artifacts/store.hpp"
#include "artifacts/artifacts/templates.hpp"
#include "base/json/parse.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

int main() {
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
  std::size_t listed = 0;
  double list = 1e9, floor = 1e9, with_pages = 1e9;
  for (int round = 0; round < 5; ++round) {
    list = std::min(list, rez::bench::seconds([&] {
      auto rows = rez::artifacts::list(folder);
      listed = rows ? rows->size() : 0;
    }));
    floor = std::min(floor, rez::bench::seconds([&] {
      std::size_t n = 0;
      for (int i = 0; i < 2000; ++i) {
        std::ifstream in(rez::artifacts::sidecar_path(folder, "page-" + std::to_string(i)));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        n += rez::json::parse(text).has_value();
      }
      if (n != 2000) std::fprintf(stderr, "parsed %zu of 2000\n", n);
    }));
    // For the record: the same with the pages read too, which a listing
    // must do (each row carries the page's hashes and size).
    with_pages = std::min(with_pages, rez::bench::seconds([&] {
      std::size_t n = 0;
      for (int i = 0; i < 2000; ++i) {
        const std::string id = "page-" + std::to_string(i);
        std::ifstream side(rez::artifacts::sidecar_path(folder, id)), html(rez::artifacts::html_path(folder, id));
        std::string text((std::istreambuf_iterator<char>(side)), std::istreambuf_iterator<char>());
        std::string page_text((std::istreambuf_iterator<char>(html)), std::istreambuf_iterator<char>());
        n += rez::json::parse(text).has_value() && !page_text.empty();
      }
      if (n != 2000) std::fprintf(stderr, "read %zu of 2000\n", n);
    }));
  }
  std::printf("artifact list of %zu pages: %.4f s; reading and parsing 2,000 sidecars: %.4f s; ratio %.2f (aim <= 2)\n",
              listed, list, floor, list / floor);
  std::printf("  (beside reading the sidecars and the pages: %.4f s; ratio %.2f)\n", with_pages, list / with_pages);
  fs::remove_all(folder.parent_path());
  rez::bench::Aims aims;
  aims.at_most("artifact list / reading the sidecars", list / floor, 2.0);
  aims.holds("the list holds the 2,000 pages", listed == 2000);
  return aims.exit_code();
}
