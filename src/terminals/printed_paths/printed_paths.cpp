/*
 * Turns text a terminal printed into canonical paths by asking the file system about each string.
 * The terminal entry point looks up the current folder and the home folder once per call, then
 * hands both to the list resolver, which runs the single-path resolver on each entry. A string
 * that fails leaves its own slot empty and does not disturb the others.
 */
#include "terminals/printed_paths/printed_paths.hpp"

#include <filesystem>
#include <system_error>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "term/osc/scanner.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::terminals {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxPathChars = 1024;

std::optional<ResolvedPath> resolve_one(const std::string& base, const std::optional<std::string>& home,
                                        std::string_view printed) {
  std::string p(text::trim(printed));
  if (p.empty() || text::char_count(p) > kMaxPathChars || p.find('\0') != std::string::npos) return std::nullopt;
  if (p.starts_with("file://")) {
    // Decoding comes before the home and absolute checks, so a link's path takes the same route as
    // plain text. The NUL test is repeated because "%00" passes the first one.
    auto decoded = osc::percent_decode(std::string_view(p).substr(7));
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    p = std::move(*decoded);
  }
  fs::path full;
  if (p == "~" || p.starts_with("~/")) {
    if (!home) return std::nullopt;
    full = p == "~" ? fs::path(*home) : fs::path(*home) / p.substr(2);
  } else if (fs::path(p).is_absolute()) {
    full = p;
  } else {
    full = fs::path(base) / p;
  }
  std::error_code ec;
  // Every component has to exist, so "sub/../a.txt" needs sub to be there. With the error code, a
  // missing file or a link loop gives none instead of throwing.
  const fs::path canon = fs::canonical(full, ec);
  if (ec) return std::nullopt;
  const auto st = fs::status(canon, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(st)) return ResolvedPath{canon.string(), "dir"};
  if (fs::is_regular_file(st)) return ResolvedPath{canon.string(), "file"};
  return std::nullopt;
}

}  // namespace

json::Value resolved_json(const ResolvedPath& r) {
  json::Object o;
  o.push_back("path", r.path);
  o.push_back("kind", r.kind);
  return json::Value(std::move(o));
}

std::vector<std::optional<ResolvedPath>> resolve_from(const std::optional<std::string>& base,
                                                      const std::optional<std::string>& home,
                                                      const std::vector<std::string>& paths) {
  std::vector<std::optional<ResolvedPath>> out(paths.size());
  if (!base) return out;
  for (std::size_t i = 0; i < paths.size(); ++i) out[i] = resolve_one(*base, home, paths[i]);
  return out;
}

std::vector<std::optional<ResolvedPath>> resolve_printed_paths(std::string_view terminal_id,
                                                               const std::vector<std::string>& paths) {
  std::optional<std::string> home = paths::home_env();
  // An empty HOME counts as unset: joined to it, "~/x" would become the relative path "x", looked
  // up in the service's own working folder.
  if (home && home->empty()) home.reset();
  return resolve_from(pty::current_folder(terminal_id), home, paths);
}

}  // namespace rez::terminals
