#include "secrets/dadiravov/dadiravov.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::dadiravov {

namespace fs = std::filesystem;

namespace {

// A plaintext store larger than this is not read.
constexpr std::size_t kStoreLimit = 4u << 20;

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string refused(const fs::path& path, mode_t mode, std::string_view why) {
  return "the dadiravov store " + path.string() + " (mode " + mode_text(mode) + ") is not read: " + std::string(why);
}

}  // namespace

const json::Record<DadiravovProfileFile>& DadiravovProfileFile::json_record() {
  static const auto r = json::record<DadiravovProfileFile>(
      "DadiravovProfileFile", json::field("description", &DadiravovProfileFile::description),
      json::field("env", &DadiravovProfileFile::env).defaulted(),
      json::field("updated", &DadiravovProfileFile::updated));
  return r;
}

const json::Record<DadiravovFile>& DadiravovFile::json_record() {
  static const auto r =
      json::record<DadiravovFile>("DadiravovFile", json::field("version", &DadiravovFile::version).defaulted(),
                                  json::field("profiles", &DadiravovFile::profiles).defaulted());
  return r;
}

fs::path default_store() { return paths::xdg_config_home() / "dadiravov" / "credentials.local.json"; }

Result<Store> read_store(const std::optional<fs::path>& given) {
  Store store{given.value_or(default_store()), std::nullopt};
  const fs::path& path = store.path;
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return store;
  if (S_ISLNK(link.st_mode)) return fail(refused(path, link.st_mode, "it is a symbolic link"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail("read " + path.string() + ": " + std::strerror(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("read " + path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(refused(path, st.st_mode, "it is not a regular file"));
  if (st.st_uid != ::geteuid()) return fail(refused(path, st.st_mode, "it does not belong to this user"));
  if ((st.st_mode & 0177) != 0)
    return fail(refused(path, st.st_mode, "its mode is looser than 0600 (only its owner may read and write it)"));
  if (static_cast<std::uint64_t>(st.st_size) > kStoreLimit)
    return fail("read " + path.string() + ": the file is larger than " + std::to_string(kStoreLimit) + " bytes");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kStoreLimit)
      return fail("read " + path.string() + ": the file is larger than " + std::to_string(kStoreLimit) + " bytes");
  }
  struct Wipe {
    std::string& t;
    ~Wipe() { std::fill(t.begin(), t.end(), '\0'); }
  } wipe{text};
  if (!text::valid_utf8(text)) return fail("read " + path.string() + ": stream did not contain valid UTF-8");
  auto file = json::read<DadiravovFile>(text);
  if (!file) return fail("parse " + path.string() + ": " + file.error().text());
  store.file = std::move(*file);
  return store;
}

Result<json::Value> preview(const std::optional<fs::path>& path) {
  auto store = read_store(path);
  if (!store) return std::unexpected(std::move(store.error()));
  json::Array profiles;
  if (store->file)
    for (const auto& [name, profile] : store->file->profiles) {
      json::Array keys;
      for (const auto& [key, _] : profile.env) keys.push_back(json::Value(key));
      profiles.push_back(json::Value(json::Object{{"name", json::Value(name)}, {"keys", json::Value(std::move(keys))}}));
    }
  json::Object o;
  o.push_back("available", store->file.has_value());
  o.push_back("path", store->path.string());
  o.push_back("profiles", json::Value(std::move(profiles)));
  return json::Value(std::move(o));
}

Result<json::Value> import(const std::optional<fs::path>& path, const std::optional<std::vector<std::string>>& only,
                           bool share, bool sync_target_set) {
  auto store = read_store(path);
  if (!store) return std::unexpected(std::move(store.error()));
  if (!store->file) return fail("no dadiravov store found at " + store->path.string());
  const bool share_new = share && sync_target_set;
  auto listed = vault::list_entries(std::nullopt);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::set<std::pair<std::string, std::string>> existing;
  for (const auto& e : *listed)
    if (!e.project) existing.emplace(e.service, e.name);
  std::uint64_t imported = 0, skipped = 0;
  json::Array looked_at;
  for (auto& [name, profile] : store->file->profiles) {
    if (only && std::find(only->begin(), only->end(), name) == only->end()) continue;
    looked_at.push_back(json::Value(name));
    for (auto& [key, value] : profile.env) {
      if (text::trim(value).empty()) {
        ++skipped;
        continue;
      }
      auto stored = vault::store_entry(name, key, value, std::nullopt, {"dadiravov"});
      std::fill(value.begin(), value.end(), '\0');
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!existing.contains({name, key})) {
        auto shared = vault::share_entry(stored->id, share_new);
        if (!shared) return std::unexpected(std::move(shared.error()));
      }
      ++imported;
    }
  }
  json::Object o;
  o.push_back("imported", json::Value(static_cast<std::int64_t>(imported)));
  o.push_back("skipped", json::Value(static_cast<std::int64_t>(skipped)));
  o.push_back("profiles", json::Value(std::move(looked_at)));
  return json::Value(std::move(o));
}

}  // namespace rez::dadiravov
