#include "files/files_top/root.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"

namespace rez::files_top {

namespace fs = std::filesystem;

std::optional<std::string> read_setting(std::string_view key) {
  std::ifstream in(config::json_file_path("files.json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto doc = json::parse(ss.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* v = doc->find(key);
  if (!v || !v->is_string() || text::trim(v->as_string()).empty()) return std::nullopt;
  return std::string(text::trim(v->as_string()));
}

Result<std::string> validate_folder(std::string_view folder) {
  const std::string_view t = text::trim(folder);
  if (t.empty()) return fail("no folder was given");
  fs::path p(t);
  if (!p.is_absolute()) return fail("the folder must be given as a full path");
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  if (ec) return fail("it does not exist");
  if (!fs::is_directory(canon, ec)) return fail("it is not a folder");
  return canon.string();
}

namespace {

struct Cached {
  fs::path home, projects;
  std::string path;
  std::chrono::steady_clock::time_point at;
};

std::string automatic_root(const fs::path& home, const fs::path& projects) {
  std::error_code ec;
  for (const char* name : {"Desktop/Projects", "Developer", "Projects", "dev", "code", "src"}) {
    const fs::path candidate = home / name;
    if (!fs::is_directory(candidate, ec)) continue;
    for (const auto& e : fs::directory_iterator(candidate, fs::directory_options::skip_permission_denied, ec)) {
      if (fs::exists(e.path() / ".git", ec)) return fs::canonical(candidate, ec).string();
    }
  }
  if (fs::is_directory(projects, ec)) return fs::canonical(projects, ec).string();
  return home.string();
}

}  // namespace

Result<FilesRoot> resolve_root(const fs::path& projects_root) {
  FilesRoot out;
  out.source = "default";
  if (auto saved = read_setting("root")) {
    auto ok = validate_folder(*saved);
    if (ok) return FilesRoot{*ok, "setting", std::nullopt};
    out.problem = "The Files folder you chose (" + *saved + ") cannot be used: " + ok.error().message +
                  ". The automatic folder is used instead.";
  }
  static std::mutex mu;
  static std::optional<Cached> cache;
  const fs::path home = paths::home_dir();
  std::lock_guard lk(mu);
  const auto now = std::chrono::steady_clock::now();
  if (!cache || cache->home != home || cache->projects != projects_root || now - cache->at >= std::chrono::seconds(5))
    cache = Cached{home, projects_root, automatic_root(home, projects_root), now};
  if (cache->path.empty()) return fail("there is no folder the Files view can show");
  out.path = cache->path;
  return out;
}

}  // namespace rez::files_top
