/*
 * Turns a project id into a folder under the root and loads the JSON document found there. The id
 * check runs before any path is built, so a bad id fails without touching the disk. Failures come
 * back as error results with a readable message.
 */
#include "project/project/project.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json/parse.hpp"

namespace rez::project {

namespace fs = std::filesystem;

// The allowed set has no '/' or '.', so an id is one folder name and cannot climb out of the root.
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

Result<json::Value> get(const fs::path& root, std::string_view id) {
  auto dir = project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::path file = *dir / "rez.json";
  // rez.json wins when both exist; a directory of that name falls through to project.json.
  if (!fs::is_regular_file(file, ec)) file = *dir / "project.json";
  if (!fs::is_regular_file(file, ec)) return fail("no such project: " + std::string(id));
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("read " + file.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  if (!v) return fail("parse " + file.string() + ": " + v.error().text());
  return std::move(*v);
}

}  // namespace rez::project
