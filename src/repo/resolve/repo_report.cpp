#include "repo/resolve/repo_report.hpp"

#include <filesystem>
#include <system_error>

#include "base/text/text.hpp"

namespace rez::resolve {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool has_git(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::path(p) / ".git", ec);
}

json::Value report(const char* state, const std::string* path) {
  json::Object o;
  o.push_back("state", state);
  if (path) o.push_back("path", *path);
  return json::Value(std::move(o));
}

}  // namespace

json::Value repo_report(const std::optional<std::string>& repo, const std::optional<std::string>& working_dir) {
  if (auto r = trimmed(repo)) {
    if (!is_dir(*r)) return report("missing", &*r);
    return report(has_git(*r) ? "ok" : "plain", &*r);
  }
  if (auto w = trimmed(working_dir)) {
    if (!is_dir(*w)) return report("missing", &*w);
    if (has_git(*w)) return report("unset", nullptr);
    return report("plain", &*w);
  }
  return report("unset", nullptr);
}

}  // namespace rez::resolve
