#pragma once
// A change generation per (folder, name), under one lock: writers raise it,
// readers that keep something derived remember the generation they built
// from and build again once it has moved on. Keys live as long as the table.
#include <cstdint>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace rez::generations {

class Table {
 public:
  // Raises the generation of (folder, name) by one; the first raise leaves 1.
  void raise(const std::filesystem::path& folder, std::string_view name);
  // The generation of (folder, name): 0 until its first raise.
  std::uint64_t get(const std::filesystem::path& folder, std::string_view name) const;

 private:
  mutable std::shared_mutex m_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> generations_;
};

}  // namespace rez::generations
