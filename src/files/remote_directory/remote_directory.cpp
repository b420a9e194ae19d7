#include "files/remote_directory/remote_directory.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace rez::remote_directory {

namespace {

struct Table {
  std::mutex m;
  bool on = true;
  std::map<std::pair<std::string, std::string>, std::uint64_t> generations;
};
Table& table() {
  static Table* t = new Table();  // outlives every writer, even at exit
  return *t;
}

}  // namespace

void bump_generation(const std::filesystem::path& root, std::string_view id) {
  Table& t = table();
  std::lock_guard lk(t.m);
  if (t.on) ++t.generations[{root.string(), std::string(id)}];
}

std::uint64_t generation(const std::filesystem::path& root, std::string_view id) {
  Table& t = table();
  std::lock_guard lk(t.m);
  auto it = t.generations.find({root.string(), std::string(id)});
  return it == t.generations.end() ? 0 : it->second;
}

void set_enabled(bool on) {
  Table& t = table();
  std::lock_guard lk(t.m);
  t.on = on;
}

bool enabled() {
  Table& t = table();
  std::lock_guard lk(t.m);
  return t.on;
}

}  // namespace rez::remote_directory
