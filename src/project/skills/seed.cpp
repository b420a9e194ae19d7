// The bank's bookkeeping files and the seeding of the built-in skills.
//
// .seeded.json maps each built-in slug to the SHA-256 of the SKILL.md text
// seeding last wrote: a copy whose text still has that hash is unedited and
// follows the shipped text; any other is the person's and is left alone.
// .removed lists the built-ins the person deleted; they are never seeded
// again.
#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/skills/builtins.hpp"
#include "project/skills/files.hpp"
#include "project/skills/skills.hpp"

namespace rez::skills {

namespace {

// One lock for every bank's .seeded.json, one for every .removed.
std::mutex& seeded_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& removed_mutex() {
  static std::mutex m;
  return m;
}

json::Object read_seeded_at(const fs::path& file) {
  auto text = read_no_follow(file);
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  return std::move(v->as_object());
}

Status write_seeded_at(const fs::path& file, const json::Object& map) {
  return paths::write_atomic(file, json::write_pretty(json::Value(map)) + "\n");
}

std::vector<std::string> read_removed_at(const fs::path& file) {
  std::vector<std::string> out;
  auto text = read_no_follow(file);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status write_removed_at(const fs::path& file, const std::vector<std::string>& slugs) {
  std::string text;
  for (const auto& s : slugs) text += s + "\n";
  if (auto ok = paths::create_dirs(file.parent_path()); !ok) return ok;
  return paths::write_atomic(file, text);
}

// The built-ins' hashes, taken once.
const std::vector<std::string>& builtin_hashes() {
  static const std::vector<std::string> h = [] {
    std::vector<std::string> out;
    for (const auto& b : builtins()) out.push_back(sha256_hex(b.text));
    return out;
  }();
  return h;
}

bool recorded_as(const json::Object& seeded, std::string_view slug, std::string_view hash) {
  const json::Value* v = seeded.find(slug);
  return v && v->is_string() && v->as_string() == hash;
}

}  // namespace

std::vector<std::string> read_removed(const Bank& bank) { return read_removed_at(skills_folder(bank) / ".removed"); }

namespace {
// Callers hold removed_mutex().
Status add_removed_held(const fs::path& file, std::string_view slug) {
  auto slugs = read_removed_at(file);
  if (std::binary_search(slugs.begin(), slugs.end(), slug)) return {};
  slugs.insert(std::lower_bound(slugs.begin(), slugs.end(), slug), std::string(slug));
  return write_removed_at(file, slugs);
}
}  // namespace

Status add_removed(const Bank& bank, std::string_view slug) {
  std::lock_guard lk(removed_mutex());
  return add_removed_held(skills_folder(bank) / ".removed", slug);
}

Status revoke_removed(const Bank& bank, std::string_view slug) {
  const fs::path file = skills_folder(bank) / ".removed";
  std::lock_guard lk(removed_mutex());
  auto slugs = read_removed_at(file);
  auto it = std::lower_bound(slugs.begin(), slugs.end(), slug);
  if (it == slugs.end() || *it != slug) return {};
  slugs.erase(it);
  return write_removed_at(file, slugs);
}

json::Object read_seeded(const Bank& bank) { return read_seeded_at(skills_folder(bank) / ".seeded.json"); }

Status record_seeded_hash(const Bank& bank, std::string_view slug, const std::optional<std::string>& hash) {
  const fs::path file = skills_folder(bank) / ".seeded.json";
  std::lock_guard lk(seeded_mutex());
  json::Object map = read_seeded_at(file);
  if (hash) {
    if (recorded_as(map, slug, *hash)) return {};
    map.set(std::string(slug), *hash);
  } else if (!map.erase(slug)) {
    return {};
  }
  if (auto ok = paths::create_dirs(file.parent_path()); !ok) return ok;
  return write_seeded_at(file, map);
}

Status seed(const Bank& bank) {
  if (!bank.seeds) return {};
  const fs::path folder = skills_folder(bank);
  const auto removed = read_removed_at(folder / ".removed");
  json::Object seeded = read_seeded_at(folder / ".seeded.json");
  auto is_removed = [&](std::string_view slug) { return std::binary_search(removed.begin(), removed.end(), slug); };
  const auto all = builtins();
  const auto& hashes = builtin_hashes();
  bool changed = false;

  // Pristine copies follow the shipped text; edited ones are the person's.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& b = all[i];
    if (is_removed(b.slug)) continue;
    const fs::path dir = folder / std::string(b.slug);
    if (is_link(dir)) continue;
    const fs::path md = dir / "SKILL.md";
    auto text = read_no_follow(md);
    if (!text) continue;
    const std::string file_hash = sha256_hex(*text);
    if (file_hash == hashes[i]) {
      if (!recorded_as(seeded, b.slug, hashes[i])) {
        seeded.set(std::string(b.slug), hashes[i]);
        changed = true;
      }
    } else if (recorded_as(seeded, b.slug, file_hash)) {
      if (auto ok = paths::write_atomic(md, b.text); !ok) return ok;
      seeded.set(std::string(b.slug), hashes[i]);
      changed = true;
    }
  }

  // Built-ins that are not there are installed whole. A folder without its
  // SKILL.md is one an earlier seeding could not finish: it is completed,
  // keeping any file already in it. Installs and removals take turns, and
  // .removed is read again under the lock, so a built-in removed while this
  // seeding ran is not put back.
  auto missing = [&](std::string_view slug) {
    std::error_code ec;
    const fs::path dir = folder / std::string(slug);
    const auto st = fs::symlink_status(dir, ec);
    return !fs::exists(st) || (fs::is_directory(st) && !fs::exists(fs::symlink_status(dir / "SKILL.md", ec)));
  };
  std::unique_lock installing(removed_mutex(), std::defer_lock);
  std::vector<std::string> removed_now;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& b = all[i];
    if (is_removed(b.slug) || !missing(b.slug)) continue;
    if (!installing.owns_lock()) {
      installing.lock();
      removed_now = read_removed_at(folder / ".removed");
    }
    if (std::binary_search(removed_now.begin(), removed_now.end(), b.slug)) continue;
    const fs::path dir = folder / std::string(b.slug);
    std::error_code ec;
    const bool unfinished = fs::is_directory(fs::symlink_status(dir, ec));
    seeded.set(std::string(b.slug), hashes[i]);
    changed = true;
    if (auto ok = paths::create_dirs(dir); !ok) return ok;
    for (const auto& f : b.files) {
      const fs::path target = dir / std::string(f.path);
      if (unfinished && fs::exists(fs::symlink_status(target, ec))) continue;
      if (auto ok = paths::create_dirs(target.parent_path()); !ok) return ok;
      if (auto ok = paths::write_atomic(target, f.content); !ok) return ok;
    }
    if (auto ok = paths::write_atomic(dir / "SKILL.md", b.text); !ok) return ok;
  }

  if (installing.owns_lock()) installing.unlock();
  if (changed) {
    std::lock_guard lk(seeded_mutex());
    // The record only remembers what seeding wrote: when it cannot be
    // written the next seeding records the unedited copies again.
    std::ignore = write_seeded_at(folder / ".seeded.json", seeded);
  }
  return {};
}

Status remove(const Bank& bank, std::string_view slug) {
  if (auto ok = seeded_first(bank); !ok) return ok;
  auto dir = skill_dir(bank, slug);
  if (!dir) return std::unexpected(dir.error());
  const std::string s(slug);
  std::error_code ec;
  {
    std::lock_guard lk(removed_mutex());
    if (!fs::exists(fs::symlink_status(*dir, ec))) return fail("no such skill: " + s);
    if (bank.seeds && is_builtin(slug))
      if (auto ok = add_removed_held(skills_folder(bank) / ".removed", slug); !ok) return ok;
    // A linked folder goes as the link alone: its target is never entered.
    if (auto rm = paths::remove_tree(*dir)) return fail("remove " + s + ": " + rm.message());
  }
  // A record that cannot be rewritten is harmless: it names a folder that is
  // gone, and seeding installs only what .removed does not list.
  std::ignore = record_seeded_hash(bank, slug, std::nullopt);
  return {};
}

}  // namespace rez::skills
