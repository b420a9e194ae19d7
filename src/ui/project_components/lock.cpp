// The component lock, `.rez/components.lock.json`: its record, its checks
// and its written form.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {

// The record is built once, on the first call, and shared afterwards. Fields marked as defaulted
// may be absent from the file. The shared and requiredBy lists are also left out of the written
// text when empty.
const json::Record<LockEntry>& LockEntry::json_record() {
  static const auto r = json::record<LockEntry>(
      "LockEntry", json::field("set", &LockEntry::set), json::field("name", &LockEntry::name),
      json::field("libraryHash", &LockEntry::library_hash), json::field("copiedAt", &LockEntry::copied_at),
      json::field("path", &LockEntry::path), json::field("copyHash", &LockEntry::copy_hash).defaulted(),
      json::field("files", &LockEntry::files).defaulted(),
      json::field("shared", &LockEntry::shared).defaulted().skip_if_empty(),
      json::field("requiredBy", &LockEntry::required_by).defaulted().skip_if_empty());
  return r;
}

const json::Record<Lock>& Lock::json_record() {
  static const auto r = json::record<Lock>("Lock", json::field("format", &Lock::format),
                                           json::field("components", &Lock::components));
  return r;
}

namespace {

json::Object lock_path_detail() { return json::Object{{"path", json::Value(std::string(kLockPath))}}; }

// The set, name and paths are later joined to folders on disk, so a lock edited by hand must not
// lead elsewhere. The requiredBy list is not part of this check.
bool entry_is_sound(const LockEntry& e) {
  if (!check_set_id(e.set).has_value() || !check_component_name(e.name).has_value() || !inside_components(e.path)) return false;
  for (const auto* list : {&e.files, &e.shared})
    for (const auto& p : *list)
      if (!inside_components(p)) return false;
  return true;
}

}  // namespace

// Checks go from the outside in: the JSON shape, then the format number, then each entry. One bad
// entry refuses the whole lock, so callers never work with part of it. The path goes along as
// error detail.
Outcome<Lock> parse_lock(std::string_view text) {
  const std::string lp(kLockPath);
  auto lock = json::read<Lock>(text);
  if (!lock)
    return std::unexpected(unprocessable(lp + " is not a component lock (" + lock.error().text() + "); fix or remove it",
                                         lock_path_detail()));
  // Checked before the entries, since another format could give them a different meaning. A file
  // with format 2 is refused even if its fields happen to fit.
  if (lock->format != 1)
    return std::unexpected(unprocessable(
        lp + " has format " + std::to_string(lock->format) + "; this build reads format 1", lock_path_detail()));
  for (const auto& e : lock->components)
    if (!entry_is_sound(e))
      return std::unexpected(unprocessable(lp + " has an entry for " + e.set + "/" + e.name +
                                               " that names a path outside src/components/; fix or remove the file",
                                           lock_path_detail()));
  return std::move(*lock);
}

// A project without a lock gets a default Lock, so callers need no special case for it. Failures
// to read give status 500, unlike the faults in content that parse_lock reports.
Outcome<Lock> read_lock(const std::filesystem::path& root) {
  const auto path = root / std::string(kLockPath);
  std::error_code ec;
  // The link itself is looked at, not its target. A dangling link therefore counts as present and
  // fails at the open below, instead of passing for a project without a lock.
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return Lock{};
  std::string text;
  // On Linux a folder can be opened for reading and fail only at the read, so it is caught first
  // to give a clear message.
  if (std::filesystem::is_directory(st))
    return std::unexpected(failure(500, std::string(kLockPath) + ": " + std::strerror(EISDIR)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(failure(500, std::string(kLockPath) + ": " + std::strerror(errno)));
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(failure(500, std::string(kLockPath) + ": " + std::strerror(EIO)));
  if (!text::valid_utf8(text))
    return std::unexpected(failure(500, std::string(kLockPath) + ": stream did not contain valid UTF-8"));
  return parse_lock(text);
}

std::string lock_text(const Lock& lock) { return json::to_json_pretty(lock) + "\n"; }

// Removes any entry for the same set and name before adding the new one, so the pair occurs once
// and a component copied again moves to the end. The entry is taken by value, so it stays intact
// while the old ones are erased.
void record_in_lock(Lock& lock, LockEntry entry) {
  std::erase_if(lock.components, [&](const LockEntry& e) { return e.set == entry.set && e.name == entry.name; });
  lock.components.push_back(std::move(entry));
}

// The pointer leads into lock.components and must not be used after record_in_lock, which moves or
// frees the elements.
const LockEntry* find_lock_entry(const Lock& lock, std::string_view set, std::string_view name) {
  for (const auto& e : lock.components)
    if (e.set == set && e.name == name) return &e;
  return nullptr;
}

}  // namespace rez::project_components

REZ_JSON_RECORD(rez::project_components::LockEntry);
REZ_JSON_RECORD(rez::project_components::Lock);
