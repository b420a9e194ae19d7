/*
 * Keeps one table of generations for the whole process behind free functions. The switch holds
 * back raises only; reads go through either way.
 */
#include "files/remote_directory/remote_directory.hpp"

#include <atomic>

#include "base/generations/generations.hpp"

namespace rez::remote_directory {

namespace {

struct Table {
  std::atomic<bool> on{true};
  generations::Table generations;
};
Table& table() {
  static auto* t = new Table();  // outlives every writer, even at exit
  return *t;
}

}  // namespace

void bump_generation(const std::filesystem::path& root, std::string_view id) {
  Table& t = table();
  // The switch is read once, so a raise already past it still counts when set_enabled(false) comes
  // meanwhile.
  if (t.on.load()) t.generations.raise(root, id);
}

std::uint64_t generation(const std::filesystem::path& root, std::string_view id) {
  return table().generations.get(root, id);
}

void set_enabled(bool on) { table().on.store(on); }

bool enabled() { return table().on.load(); }

}  // namespace rez::remote_directory
