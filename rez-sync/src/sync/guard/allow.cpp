/*
 * Keeps a data folder's list of allowed fingerprints in a small JSON file. allow() reads the
 * present list through load_allow, adds one entry and replaces the file, all under the folder's
 * lock; load_allow takes no lock itself, so it can be called while one is held.
 */
#include "sync/guard/allow.hpp"

#include <chrono>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "store/lock/lock.hpp"

namespace rez::guard {

namespace fs = std::filesystem;

const json::Record<AllowFile>& AllowFile::json_record() {
  static const auto r = json::record<AllowFile>("AllowFile", json::field("allow", &AllowFile::allow).defaulted());
  return r;
}

namespace {

fs::path allow_path(const fs::path& folder) { return folder / ".local" / "guard-allow.json"; }

// How long an adder waits for another writer of the folder.
constexpr auto kLockWait = std::chrono::seconds(10);

}  // namespace

AllowSet load_allow(const fs::path& data_folder) {
  std::error_code ec;
  // Having no file is the normal state before the first entry, so it is no error.
  if (!fs::is_regular_file(allow_path(data_folder), ec)) return {};
  std::string text;
  if (FILE* f = std::fopen(allow_path(data_folder).c_str(), "rb")) {
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  } else {
    return {};
  }
  auto file = json::read<AllowFile>(text);
  if (!file) return {};
  // Building the set drops duplicates and sorts: ["b", "a", "b"] becomes a, b.
  return AllowSet(file->allow.begin(), file->allow.end());
}

Status allow(const fs::path& data_folder, std::string_view fingerprint) {
  auto held = store::lock::acquire(data_folder, kLockWait);
  if (!held) return fail(held.error().text());
  // Read only once the lock is held: a list read earlier could lack an entry another adder writes
  // meanwhile, and this write would then drop it.
  AllowSet set = load_allow(data_folder);
  set.emplace(fingerprint);
  if (auto made = paths::create_dirs(data_folder / ".local"); !made) return made;
  AllowFile file{std::vector<std::string>(set.begin(), set.end())};  // a set's order is byte order
  std::string bytes = json::write_pretty(json::to_value(file));
  bytes += '\n';
  return paths::write_atomic(allow_path(data_folder), bytes);
}

bool is_fingerprint(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace rez::guard

REZ_JSON_RECORD(rez::guard::AllowFile);
