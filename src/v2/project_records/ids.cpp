#include "v2/project_records/ids.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>

#include "base/filesys/leftovers.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::project {

namespace fs = std::filesystem;

Status validate_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return fail("project id must be 1-64 characters, got " + std::to_string(id.size()));
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return fail("project id '" + std::string(id) + "' may only contain lowercase letters, digits, '-' and '_'");
  }
  return {};
}

Result<fs::path> project_dir(const fs::path& root, std::string_view id) {
  if (auto ok = validate_id(id); !ok) return std::unexpected(ok.error());
  return root / std::string(id);
}

Result<fs::path> project_json_path(const fs::path& root, std::string_view id) {
  auto dir = project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "project.json";
}

bool is_settings_key(std::string_view id) { return id == "__settings__" || id == "__global__"; }

std::string settings_label(std::string_view id) { return id == "__settings__" ? "Settings" : "Global"; }

Meta normalize_meta(Meta m) {
  std::string type;
  if (m.project_type) {
    type = *m.project_type;
  } else {
    const std::string_view d = m.domain;
    type = std::string(text::trim(d.substr(0, d.find('/'))));
    if (type.empty()) type = "coding";
  }
  if (type == "electronics" || type == "woodworking") m.project_type = "coding";
  return m;
}

Project normalize_listed_type(Project p) {
  p.meta = normalize_meta(std::move(p.meta));
  return p;
}

fs::path tmp_sibling_path(const fs::path& path) { return filesys::staging_sibling(path); }

Status write_file_mkdirs(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec = paths::create_service_dirs(parent);
    if (ec) return fail("create " + parent.string() + ": " + ec.message());
  }
  const fs::path tmp = tmp_sibling_path(path);
  // The staged bytes are flushed before the rename, so a crash right after
  // it finds the new content whole rather than an empty file.
  auto r = paths::replace_via(tmp, path, bytes, 0644);
  if (!r) {
    const std::string why = std::strerror(r.error().error);
    if (r.error().step == filesys::ReplaceError::Step::Replace) return fail("rename into " + path.string() + ": " + why);
    return fail("write " + tmp.string() + ": " + why);
  }
  return {};
}

fs::path functions_path() { return paths::env_or_home("XDG_DATA_HOME", ".local/share") / "rez-zevireru" / "functions"; }

fs::path functions_dir() {
  fs::path dir = functions_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) ec = paths::create_private_dirs(dir);
  return dir;
}

}  // namespace rez::project
