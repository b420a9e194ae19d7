// A warm listing of 10,000 unchanged item files: items::list over a folder
// whose files the cache already holds, beside the floor of reading the
// same folder's entries with readdir and stamping each with fstatat (links
// not followed), in the same run. The folder is a temporary one.
//
// Prints the time of each (best of 20 rounds) and their ratio (aim: within
// 3x); exits 1 when it is missed.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "v2/items/items.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace {

constexpr int kFiles = 10'000;
constexpr int kRounds = 20;

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-items-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const std::filesystem::path folder = std::filesystem::path(dir) / "handoffs";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(folder / ("h" + std::to_string(i) + ".json")) << "{\"id\":\"h" << i << "\",\"n\":" << i << "}\n";
  }
  rez::items::ItemCache cache;
  auto parser = rez::items::erase<std::string>(
      [](std::string_view, std::string_view text, std::string_view) -> rez::Result<std::string, std::string> {
        return std::string(text);
      });
  auto first = rez::items::list(cache, folder, "json", parser);
  if (!first || first->size() != static_cast<std::size_t>(kFiles)) return 1;

  std::size_t seen = 0;
  const double floor = rez::bench::best_ms([&] {
    DIR* d = ::opendir(folder.c_str());
    const int fd = ::dirfd(d);
    struct stat sb;
    while (struct dirent* e = ::readdir(d))
      if (::fstatat(fd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0) seen += static_cast<std::size_t>(sb.st_size);
    ::closedir(d);
  }, [] {}, kRounds);
  const double ours = rez::bench::best_ms([&] {
    auto l = rez::items::list(cache, folder, "json", parser);
    seen += l ? l->size() : 0;
  }, [] {}, kRounds);
  std::printf("warm listing of %d unchanged item files, best of %d rounds\n", kFiles, kRounds);
  std::printf("  readdir + fstatat:  %8.2f ms\n", floor);
  std::printf("  items::list:        %8.2f ms\n", ours);
  std::printf("  ratio (ours/floor): %8.2f   (aim: within 3.00)\n", ours / floor);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  rez::bench::Aims aims;
  aims.at_most("items::list / readdir + fstatat", ours / floor, 3.0);
  aims.holds("the listing saw the files", seen != 0);
  return aims.exit_code();
}
