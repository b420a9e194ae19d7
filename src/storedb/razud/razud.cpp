/*
 * Both functions use one process-wide table, created on first use, so a reader must pass the same
 * folder and name the writer raised.
 */
#include "storedb/razud/razud.hpp"

#include "base/generations/generations.hpp"

namespace rez::razud {

namespace {

generations::Table& table() {
  static auto* t = new generations::Table();  // outlives every writer, even at exit
  return *t;
}

}  // namespace

void note_file_activity(const std::filesystem::path& folder, std::string_view name) { table().raise(folder, name); }

std::uint64_t file_activity(const std::filesystem::path& folder, std::string_view name) {
  return table().get(folder, name);
}

}  // namespace rez::razud
