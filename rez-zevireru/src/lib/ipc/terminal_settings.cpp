/*
 * Finds a configuration text of another terminal program by kind and name, and builds a list of
 * monospaced font names. import_read turns the kind and name into candidate paths in order of
 * preference, and each candidate goes through read_within, which applies the folder, file type,
 * size and encoding limits; the first one that passes ends the search. Three outcomes stay apart:
 * an error for an unknown kind or name, an empty optional when nothing could be read, and the
 * text. fonts passes fontconfig's family names through font_list and shares the result between
 * callers in a cache guarded by a mutex.
 */
#include "lib/ipc/terminal_settings.hpp"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::ipc::terminal_settings {

namespace {

namespace fs = std::filesystem;

// "'NAME' REST", built in steps (g++ 12 warns wrongly on "'" + std::string).
std::string quoted(std::string_view name, std::string_view rest) {
  std::string out;
  out.reserve(name.size() + rest.size() + 2);
  out += '\'';
  out += name;
  out += "' ";
  out += rest;
  return out;
}

// Only a whole component equal to ".." counts, so a file named "a..b" passes.
bool has_parent_step(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

// Component-wise: `inner` is `outer` or lies below it.
bool under(const fs::path& inner, const fs::path& outer) {
  // Both paths advance one component at a time, so /c/ghostty-other is not under /c/ghostty, which
  // a plain string prefix test would accept.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path home() { return fs::path(paths::home_env().value_or("")); }

std::vector<fs::path> ghostty_folders() {
  const fs::path config = env::given("XDG_CONFIG_HOME") ? fs::path(*env::given("XDG_CONFIG_HOME")) : home() / ".config";
  return {config / "ghostty"};
}

std::vector<fs::path> windows_terminal_candidates() {
  const auto local = env::given("LOCALAPPDATA");
  // A relative value gives no candidates, since the files looked at would then depend on the
  // working directory.
  if (!local || !fs::path(*local).is_absolute()) return {};
  const fs::path l(*local);
  return {l / "Packages" / "Microsoft.WindowsTerminal_8wekyb3d8bbwe" / "LocalState" / "settings.json",
          l / "Packages" / "Microsoft.WindowsTerminalPreview_8wekyb3d8bbwe" / "LocalState" / "settings.json",
          l / "Microsoft" / "Windows Terminal" / "settings.json"};
}

// A candidate that read_within refuses is treated like a missing one, so a later, less preferred
// file can still supply the text.
std::optional<std::string> first_readable(const std::vector<fs::path>& files, std::span<const fs::path> allowed) {
  for (const auto& f : files)
    if (auto t = read_within(f, allowed)) return t;
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> ghostty(std::string_view name) {
  const auto folders = ghostty_folders();
  if (name == "config") {
    std::vector<fs::path> tries;
    for (const auto& f : folders) {
      tries.push_back(f / "config.ghostty");
      tries.push_back(f / "config");
    }
    return first_readable(tries, folders);
  }
  if (name.starts_with("theme:")) {
    const std::string_view theme = name.substr(6);
    // A theme is one file directly in the themes folder, so separators are refused even where the
    // result would stay inside the Ghostty folder. The ".." test is on the text, so "a..b" is
    // refused here too.
    if (theme.empty() || theme.find_first_of("/\\") != std::string_view::npos ||
        theme.find("..") != std::string_view::npos || theme.find('\0') != std::string_view::npos)
      return std::nullopt;
    std::vector<fs::path> tries;
    for (const auto& f : folders) tries.push_back(f / "themes" / std::string(theme));
    return first_readable(tries, folders);
  }
  if (name.starts_with("include:") || name.starts_with("path:")) {
    // Cuts at the first colon only, so a path that holds colons itself stays whole.
    const std::string_view path = name.substr(name.find(':') + 1);
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<fs::path> tries;
    // The three forms only decide where the path starts. The result still has to lie in a Ghostty
    // folder, so "~/outside.conf" is expanded here and then turned down by read_within.
    if (path.starts_with("~/"))
      tries.push_back(home() / std::string(path.substr(2)));
    else if (fs::path(std::string(path)).is_absolute())
      tries.emplace_back(std::string(path));
    else
      for (const auto& f : folders) tries.push_back(f / std::string(path));
    return first_readable(tries, folders);
  }
  return std::unexpected(quoted(name, "is not something the Ghostty import reads"));
}

// The faces fontconfig marks monospaced and TrueType, first family name each.
std::vector<std::string> machine_faces() {
  std::vector<std::string> out;
  if (!FcInit()) return out;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
  FcPatternAddString(pattern, FC_FONTFORMAT, reinterpret_cast<const FcChar8*>("TrueType"));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_SPACING, FC_FONTFORMAT, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  if (set) {
    for (int i = 0; i < set->nfont; ++i) {
      // The string belongs to the pattern inside the set, so it is copied into out before the set
      // is destroyed.
      FcChar8* family = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
        out.emplace_back(reinterpret_cast<const char*>(family));
    }
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return out;
}

struct FontCache {
  std::mutex m;
  std::vector<std::string> list;
  std::chrono::steady_clock::time_point made;
};

}  // namespace

std::optional<std::string> read_within(const fs::path& file, std::span<const fs::path> allowed) {
  // Refused before any normalising: lexically_normal would drop "link/.." as text, while the file
  // system would go to the parent of the link's target.
  if (has_parent_step(file)) return std::nullopt;
  std::error_code ec;
  // Only the folder is resolved. The last part stays as written, so that the open can still notice
  // that it is a link.
  const fs::path parent = fs::canonical(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec);
  if (ec || file.filename().empty()) return std::nullopt;
  const fs::path real = parent / file.filename();
  bool inside = false;
  for (const auto& a : allowed) {
    // The file must lie under the same allowed folder twice, as written and with links resolved.
    // The allowed folder may itself be reached through a link, because its real path is what the
    // second test uses.
    if (!under(file.lexically_normal(), a.lexically_normal())) continue;
    std::error_code e;
    const fs::path real_allowed = fs::canonical(a, e);
    if (!e && under(real, real_allowed)) inside = true;
  }
  if (!inside) return std::nullopt;
  // The last part is opened without following a link; the size is taken
  // from the open file, and no more than the limit and one byte is read.
  const int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A link as the last part ends here too, because O_NOFOLLOW makes the open fail.
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string out;
  // O_NONBLOCK lets the open of a FIFO return without a writer, so that this test can turn it
  // away.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxRead;
  if (ok) {
    // The extra byte reveals a file that grew after fstat: 262144 bytes are accepted, while a read
    // that reaches 262145 fails the check below.
    out.resize(kMaxRead + 1);
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got == out.size()) break;
    }
    out.resize(got);
    ok = ok && got <= kMaxRead && text::valid_utf8(out);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

std::expected<std::optional<std::string>, std::string> import_read(std::string_view kind, std::string_view name) {
  if (kind == "windows-terminal") {
    if (name != "settings")
      return std::unexpected(quoted(name, "is not something the Windows Terminal import reads"));
    for (const auto& c : windows_terminal_candidates()) {
      // Each candidate may only be read from its own folder, so the three locations do not open up
      // one another.
      const fs::path parent[] = {c.parent_path()};
      if (auto t = read_within(c, parent)) return t;
    }
    return std::nullopt;
  }
  if (kind == "ghostty") return ghostty(name);
  return std::unexpected(quoted(kind, "is not a terminal REZ imports from"));
}

std::vector<std::string> font_list(const std::vector<std::string>& faces) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  for (const auto& face : faces) {
    // "DejaVu Sans Mono, Bold" becomes "DejaVu Sans Mono"; without a comma find gives npos and the
    // whole name is taken.
    const std::string_view name = text::trim(std::string_view(face).substr(0, face.find(',')));
    if (name.empty() || name.front() == '.' || name.front() == '@' || name.find('\0') != std::string_view::npos)
      continue;
    std::string folded = text::ascii_lower(name);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
    seen.push_back(std::move(folded));
    kept.emplace_back(name);
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(kept.size());
  // std::move is only a cast here; k is emptied inside emplace_back, after the lower-cased key has
  // been made from it.
  for (auto& k : kept) keyed.emplace_back(text::to_lower(k), std::move(k));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [_, n] : keyed) out.push_back(std::move(n));
  return out;
}

std::vector<std::string> fonts() {
  static FontCache cache;
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock is not held while fontconfig is asked, so callers that find the cache stale
    // together may each build a list, and the last to finish is kept.
    std::lock_guard lock(cache.m);
    if (!cache.list.empty() && now - cache.made < std::chrono::seconds(60)) return cache.list;
  }
  auto list = font_list(machine_faces());
  // An empty list is returned but not stored, so the next call asks fontconfig again.
  if (!list.empty()) {
    std::lock_guard lock(cache.m);
    cache.list = list;
    cache.made = now;
  }
  return list;
}

}  // namespace rez::ipc::terminal_settings
