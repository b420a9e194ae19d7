#pragma once
// The process-wide change tracker: a change count per name (a stored file,
// a list), bumped by writers and summed by entity tags, and an identity
// text that differs per process so tags never survive a restart.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rez::change_tracker {

class Tracker {
 public:
  explicit Tracker(std::string identity);
  const std::string& identity() const { return identity_; }
  void bump(std::string_view name);
  // The sum of the counts of names, plus the count of the empty name.
  std::uint64_t stamp_sum(std::span<const std::string_view> names) const;

 private:
  std::string identity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> counts_;
};

// The one tracker of the process.
Tracker& global();

// Whether the project store lives in a shared database, whose changes the
// tracker cannot see. The database pool sets it as it is installed or
// removed.
void set_database_pool_configured(bool on);
bool database_pool_configured();

// The store generation: one process-wide count that store-wide changes (a
// database pool installed or removed, a whole store moved or migrated)
// advance, so everything cached from the store is read again. advance gives
// the new value.
std::uint64_t store_generation();
std::uint64_t advance_store_generation();

// A stamp of a project folder's own files (0 while a database pool is
// configured): changes when one of them is written.
std::uint64_t project_stamp(const std::filesystem::path& project_dir);

}  // namespace rez::change_tracker
