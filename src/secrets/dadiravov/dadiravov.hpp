#pragma once
// The profiles of the outside dadiravov credentials tool (a plaintext JSON
// store of environment variables per profile): previewed without a value,
// and imported as global vault entries of the profile's service. The store
// is read only when it is a regular file of this user, not a link, and no
// looser than 0600; it is never changed, nor its mode.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::dadiravov {

struct DadiravovProfileFile {
  std::optional<std::string> description;
  std::map<std::string, std::string> env;
  std::optional<std::string> updated;
  static const json::Record<DadiravovProfileFile>& json_record();
};

struct DadiravovFile {
  std::uint32_t version = 0;
  std::map<std::string, DadiravovProfileFile> profiles;
  static const json::Record<DadiravovFile>& json_record();
};

// credentials.local.json in dadiravov/ of $XDG_CONFIG_HOME (else ~/.config).
std::filesystem::path default_store();

struct Store {
  std::filesystem::path path;
  std::optional<DadiravovFile> file;  // none: there is no store there
};
// None of the file when its metadata cannot be read; the sentence of a
// store that is refused, cannot be read or parsed.
Result<Store> read_store(const std::optional<std::filesystem::path>& path);

// {"available", "path", "profiles": [{"name", "keys"}]}: never a value.
Result<json::Value> preview(const std::optional<std::filesystem::path>& path);
// {"imported", "skipped", "profiles"}; `share` shares the entries it makes
// when a sync target is set (`sync_target_set`).
Result<json::Value> import(const std::optional<std::filesystem::path>& path,
                           const std::optional<std::vector<std::string>>& profiles, bool share, bool sync_target_set);

}  // namespace rez::dadiravov
