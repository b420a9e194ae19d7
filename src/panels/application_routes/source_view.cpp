/*
 * Serves a bounded window of lines from one source file as JSON. source_lines first judges the
 * requested path as text, through relative_names and the folder and secret-name checks, before it
 * touches the disk. It then looks for the path under the given sources in their order, opens the
 * resolved file and checks once more what the descriptor really holds. The bytes are then read,
 * decoded and split, and the window is cut from the resulting lines. Refusals come back as a
 * sentence in the Result.
 */
#include "panels/application_routes/source_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/app_scan/census.hpp"
#include "project/application/source_change.hpp"

namespace rez::application_routes {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSourceViewMaxBytes = 524288;
constexpr std::uint64_t kSourceViewMaxLines = 400;
constexpr std::uint64_t kSourceViewHead = 80;

const std::array<std::string_view, 27> kSourceViewNeverRead = {
    "node_modules", "target", "dist",    "build",     ".git",      "vendor", ".next",   ".nuxt",   ".svelte-kit",
    "__pycache__",  ".venv",  "venv",    ".cache",    "coverage",  ".turbo", ".gradle", "Pods",    ".dart_tool",
    ".idea",        ".vscode", ".ssh",   ".aws",      ".gnupg",    ".kube",  ".docker", ".azure",  ".password-store"};

std::string source_view_errno_text(int e) { return std::strerror(e); }

// The descriptor's own path, as the kernel sees it now.
std::optional<fs::path> source_view_fd_path(int fd) {
  // Linux shows an open descriptor as a link under /proc/self/fd. An unreadable link gives none,
  // which source_lines treats as a refusal.
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

// Closes the descriptor on every early return of source_lines; -1 means nothing was opened. Do not
// copy it, as both copies would close the same number.
struct SourceViewFd {
  int fd = -1;
  ~SourceViewFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

const json::Record<SourceQuery>& SourceQuery::json_record() {
  static const auto r = json::record<SourceQuery>(
      "SourceQuery", json::field("path", &SourceQuery::path).defaulted(),
      json::field("sourceProject", &SourceQuery::source_project), json::field("line", &SourceQuery::line),
      json::field("endLine", &SourceQuery::end_line), json::field("context", &SourceQuery::context));
  return r;
}

Result<std::vector<std::string>> relative_names(std::string_view rel, bool windows) {
  const std::string escaping = "a path inside the application's sources is needed (no '..', not absolute)";
  if (rel.empty()) return fail(escaping);
  auto is_sep = [&](char c) { return c == '/' || (windows && c == '\\'); };
  if (is_sep(rel.front())) return fail(escaping);
  if (windows && rel.size() >= 2 && rel[1] == ':') return fail(escaping);
  std::vector<std::string> names;
  std::string part;
  auto flush = [&]() -> bool {
    if (part == "..") return false;
    // A drive can also stand in a later part, as in 'src/C:x', so each part is tested and not only
    // the start.
    if (windows && part.size() >= 2 && part[1] == ':') return false;
    if (!part.empty() && part != ".") names.push_back(part);
    part.clear();
    return true;
  };
  for (char c : rel) {
    if (is_sep(c)) {
      if (!flush()) return fail(escaping);
    } else {
      part.push_back(c);
    }
  }
  if (!flush()) return fail(escaping);
  // Reached by paths such as '.' or './', which are not empty but leave no name. A caller may thus
  // rely on names->back().
  if (names.empty()) return fail("a path inside the application's sources is needed");
  return names;
}

Result<json::Value> source_lines(std::span<const application::EffectiveSource> sources, const SourceQuery& q) {
  const std::string rel(text::trim(q.path));
  auto names = relative_names(rel, false);
  if (!names) return std::unexpected(names.error());
  const std::string refused =
      "'" + rel + "' is not something the scan reads, so it is not read here either (keys, credentials, hidden and build folders)";
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string& n = (*names)[i];
    if (n.starts_with('.') ||
        std::find(kSourceViewNeverRead.begin(), kSourceViewNeverRead.end(), n) != kSourceViewNeverRead.end())
      return fail(refused);
  }
  if (app_scan::is_secret_file(names->back())) return fail(refused);
  fs::path inside;
  for (const auto& n : *names) inside /= n;
  std::optional<std::string> wanted;
  if (q.source_project && !text::trim(*q.source_project).empty()) wanted = std::string(text::trim(*q.source_project));

  const std::string missing = "no such file in the application's sources: '" + rel + "'";
  const application::EffectiveSource* chosen = nullptr;
  fs::path file;
  for (const auto& s : sources) {
    if (!s.exists) continue;
    if (wanted && s.project_id != wanted) continue;
    const fs::path candidate = fs::path(s.path) / inside;
    std::error_code ec;
    // A directory is accepted here so that it is refused below as not a plain file, not reported
    // as missing. The first source that has the path wins.
    if (!fs::is_regular_file(candidate, ec) && !fs::is_directory(candidate, ec)) continue;
    if (!application::path_allowed(sources, candidate)) continue;
    chosen = &s;
    file = candidate;
    break;
  }
  if (!chosen) return fail(missing);

  // The real path was checked; open that very file without following a
  // link put in its place since, and check what the descriptor holds.
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return fail(missing);
  SourceViewFd fd;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. O_NOFOLLOW guards just the
  // last name, so the descriptor's own path is checked next, which covers folders swapped above
  // it.
  fd.fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd.fd < 0) {
    if (errno == ELOOP || errno == ENOENT) return fail(missing);
    return fail(source_view_errno_text(errno));
  }
  const auto held = source_view_fd_path(fd.fd);
  if (!held || !application::path_allowed(sources, *held)) return fail(missing);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(source_view_errno_text(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kSourceViewMaxBytes)
    return fail("'" + rel + "' is not a plain file under 512 KB");
  std::string content;
  content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may return fewer bytes than asked, and a signal may interrupt it. Zero means the file
  // shrank since fstat, and the resize below drops the unfilled tail.
  while (got < content.size()) {
    const auto n = ::read(fd.fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(source_view_errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  if (content.find('\0') != std::string::npos) return fail("'" + rel + "' is not a text file");
  const std::string decoded = text::lossy_utf8(content);

  // These views point into decoded, which must stay alive and unchanged until the lines are copied
  // out. A final newline adds no empty line: 'a', CR LF, 'b', LF gives just 'a' and 'b'.
  std::vector<std::string_view> lines;
  std::string_view rest(decoded);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::uint64_t total = lines.size();
  // An empty file counts as one line here so that the clamps stay 1-based; it reports startLine 1,
  // endLine 0 and no lines.
  const std::uint64_t z = std::max<std::uint64_t>(total, 1);
  std::uint64_t start = 1, end = std::min(z, kSourceViewHead);
  if (q.line && *q.line != 0) {
    const std::uint64_t ctx = std::min<std::uint64_t>(q.context.value_or(6), 100);
    const std::uint64_t l = std::min(*q.line, z);
    std::uint64_t e = q.end_line ? std::max(*q.end_line, l) : *q.line;
    e = std::min(e, z);
    start = l > ctx ? l - ctx : 1;
    end = std::min({e + ctx, z, start + kSourceViewMaxLines - 1});
  }
  json::Array out;
  for (std::uint64_t n = start; n <= std::min(end, total); ++n) out.push_back(std::string(lines[n - 1]));
  const std::uint64_t returned = out.size();
  json::Object o;
  o.push_back("path", rel);
  o.push_back("sourceProject", chosen->project_id ? json::Value(*chosen->project_id) : json::Value());
  o.push_back("startLine", start);
  o.push_back("endLine", returned ? start + returned - 1 : std::uint64_t{0});
  o.push_back("totalLines", total);
  o.push_back("lines", json::Value(std::move(out)));
  o.push_back("truncated", start > 1 || end < total);
  return json::Value(std::move(o));
}

}  // namespace rez::application_routes

REZ_QUERY_RECORD(rez::application_routes::SourceQuery);
