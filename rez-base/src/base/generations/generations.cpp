/*
 * Keeps the counts in a map where raise alone inserts, under the exclusive lock, while lookups
 * share it.
 */
#include "base/generations/generations.hpp"

#include <mutex>

namespace rez::generations {

void Table::raise(const std::filesystem::path& folder, std::string_view name) {
  std::unique_lock lk(m_);
  ++generations_[{folder.string(), std::string(name)}];
}

std::uint64_t Table::get(const std::filesystem::path& folder, std::string_view name) const {
  std::shared_lock lk(m_);
  // find, since operator[] could insert under the shared lock.
  const auto it = generations_.find({folder.string(), std::string(name)});
  return it == generations_.end() ? 0 : it->second;
}

}  // namespace rez::generations
