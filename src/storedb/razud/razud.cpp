#include "storedb/razud/razud.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace rez::razud {

namespace {

struct Table {
  std::shared_mutex m;
  std::map<std::pair<std::string, std::string>, std::uint64_t, std::less<>> generations;
};
Table& table() {
  static Table* t = new Table();  // outlives every writer, even at exit
  return *t;
}

}  // namespace

void note_file_activity(const std::filesystem::path& folder, std::string_view name) {
  Table& t = table();
  std::unique_lock lk(t.m);
  ++t.generations[{folder.string(), std::string(name)}];
}

std::uint64_t file_activity(const std::filesystem::path& folder, std::string_view name) {
  Table& t = table();
  std::shared_lock lk(t.m);
  auto it = t.generations.find(std::pair<std::string, std::string>{folder.string(), std::string(name)});
  return it == t.generations.end() ? 0 : it->second;
}

}  // namespace rez::razud
