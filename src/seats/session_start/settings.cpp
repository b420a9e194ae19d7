// The folder gate, the session folder and the --settings merge.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "terminals/hook_channel/small_file.hpp"
#include "seats/session_start/session_start.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::launch {

std::optional<std::string> agent_kind(std::string_view program, std::optional<std::string_view> hint) {
  const auto cut = program.find_last_of("/\\");
  std::string last(cut == std::string_view::npos ? program : program.substr(cut + 1));
  for (auto& c : last)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Both endings are four characters long. The lowercasing above has to come first, or ".EXE"
  // would stay on.
  if (last.ends_with(".exe") || last.ends_with(".cmd")) last.resize(last.size() - 4);
  if (last == "claude" || last == "codex" || last == "agy") return last;
  // An absent hint equals neither string, so it is dereferenced only when set. "agy" is accepted
  // as a program name but not as a hint.
  if (hint == "codex" || hint == "claude") return std::string(*hint);
  return std::nullopt;
}

}  // namespace rez::launch

namespace rez::session_start {

namespace {

// 2 * 2^20 = 2097152 bytes; a file of exactly this size still passes.
constexpr std::uint64_t kMaxSettingsFile = 2u << 20;

// Only A to Z change; bytes outside ASCII stay as they are.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The canonical form when it can be taken, else the path as it is.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The components of a path, a trailing separator dropped.
std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> out;
  // Iterating "/a/b/" ends with an empty component; without this test it would never equal "/a/b".
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

// Whether `path` is `folder` or lies below it, component by component.
bool starts_with(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, so "/a/bc" is not below "/a/b". Nothing is looked up on disk:
  // links and ".." count as plain names unless the caller resolves them first.
  const auto a = parts_of(path), b = parts_of(folder);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

namespace {

std::string io_text(int err) { return std::strerror(err); }

}  // namespace

fs::path platform_dir() { return paths::env_or_home("XDG_DATA_HOME", ".local/share") / "rez-platform"; }
fs::path settings_dir() { return platform_dir() / "session-settings"; }

// An empty result means the folder is accepted; otherwise the string is the reason. The path is
// judged first as written, then in its canonical form, so a link to a refused place is refused
// too.
std::optional<std::string> folder_refusal(const fs::path& folder, const std::vector<fs::path>& roots) {
  if (!folder.is_absolute()) return "it is not an absolute path";
  // This must precede fs::canonical, which resolves every ".." away.
  for (const auto& part : folder)
    if (part == "..") return "its path has a .. in it";
  std::error_code ec;
  const auto canon = fs::canonical(folder, ec);
  if (ec) return "it is not there";
  std::vector<std::string> names;
  // The root is left out, so names[0] is the first real folder: "/srv" has one name and is refused
  // below, "/srv/work" has two.
  for (const auto& part : canon)
    if (part != "/" && part != "." && !part.empty()) names.push_back(lower_ascii(part.string()));
  if (names.size() < 2) return "it is too close to the top of the disk";
  static const char* const kDiskOrHome[] = {"home", "users", "media", "volumes", "mnt"};
  // "/mnt/data" has two names and is refused here, while "/mnt/data/work" has three and goes on.
  if ((names.size() == 2 && std::find(std::begin(kDiskOrHome), std::end(kDiskOrHome), names[0]) != std::end(kDiskOrHome)) ||
      (names[0] == "run" && names[1] == "media" && names.size() <= 3))
    return "it is a whole disk or somebody's home folder";
  const auto home = paths::home_dir();
  if (home.empty()) return "the home folder is not known";
  // The home folder is the path and the candidate the container, so the candidate is refused when
  // it equals or holds home. A folder inside home passes.
  if (starts_with(canonical_or_same(home), canon)) return "it is the home folder or one that holds it";
  // The same direction as for home: a project folder below a root is accepted, the root itself or
  // a parent of it is not.
  std::vector<fs::path> shared = roots;
  shared.push_back(platform_dir());
  shared.push_back(project::functions_path());
  for (const auto& s : shared)
    if (starts_with(canonical_or_same(s), canon)) return "it is a folder REZ shares between projects, or one that holds it";
  return std::nullopt;
}

// Later --settings values win over earlier ones and over the given settings. args is changed only
// after every value has been read and parsed, so a failure leaves it as it was.
Result<SettingsMerge, std::string> merge_settings_args(std::vector<std::string>& args, json::Object settings,
                                                       const std::optional<fs::path>& folder) {
  // index is where the flag stands; span is how many arguments it takes, 2 for "--settings value"
  // and 1 for "--settings=value".
  struct Occurrence {
    std::size_t index, span;
    std::string value;
  };
  std::vector<Occurrence> found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--settings") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--settings has no value"));
      found.push_back({i, 2, args[i + 1]});
      // Steps over the value, so a value that itself reads "--settings" is not taken for another
      // flag.
      ++i;
    } else if (args[i].starts_with("--settings=")) {
      found.push_back({i, 1, args[i].substr(11)});
    }
  }
  // Copied before the move below, because kept_keys is worked out by comparing against these
  // untouched values.
  const json::Object system = settings;
  json::Object merged = std::move(settings);
  bool from_file = false;
  static const std::string_view kLists[] = {"enabledMcpjsonServers", "disabledMcpjsonServers"};
  for (const auto& o : found) {
    std::string text;
    const auto lead = o.value.find_first_not_of(" \t\r\n");
    // A first non-blank character of { means inline JSON; anything else is a file path.
    if (lead != std::string::npos && o.value[lead] == '{') {
      text = o.value;
    } else {
      fs::path p = o.value;
      if (p.is_relative()) {
        // A relative path is resolved against the session's folder, not this process's working
        // directory.
        if (!folder) return std::unexpected(o.value + ": a relative path, and the session's folder is not known here");
        p = *folder / p;
      }
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0) return std::unexpected(o.value + ": " + io_text(errno));
      struct stat lst{};
      // stat follows links, so lstat is needed to notice that the name itself is one; a link is
      // refused even when its target is a regular file.
      const bool link = ::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      if (!S_ISREG(st.st_mode) || link || static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFile)
        return std::unexpected(o.value + ": not a settings file of a size Claude Code reads");
      // Opened without blocking: a FIFO put there after the look is refused.
      const auto read = jsonfile::read_regular(p, kMaxSettingsFile, true);
      if (!read.bytes) {
        if (read.error == EFBIG || read.error == EINVAL || read.error == ELOOP)
          return std::unexpected(o.value + ": not a settings file of a size Claude Code reads");
        return std::unexpected(o.value + ": " + io_text(read.error));
      }
      text = *read.bytes;
      from_file = true;
    }
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected("a --settings value does not parse: " + parsed.error().text());
    if (!parsed->is_object()) return std::unexpected(std::string("a --settings value must be an object"));
    // Only top-level keys are merged: a later "env" object replaces the earlier one whole.
    for (auto& [key, value] : parsed->as_object()) {
      const bool list = std::find(std::begin(kLists), std::end(kLists), key) != std::end(kLists);
      auto* have = merged.find(key);
      // The two server lists are joined without duplicates: ["a","b"] and then ["b","c"] give
      // ["a","b","c"]. If either side is not an array, the later value replaces the earlier.
      if (list && have && have->is_array() && value.is_array()) {
        for (const auto& item : value.as_array())
          if (std::find(have->as_array().begin(), have->as_array().end(), item) == have->as_array().end())
            have->as_array().push_back(item);
      } else {
        merged.set(key, value);
      }
    }
  }
  // Done after all values are merged, so disabling wins whatever the order: enabled ["a","b"] with
  // disabled ["b"] leaves ["a"].
  const auto* disabled = merged.find("disabledMcpjsonServers");
  if (auto* enabled = merged.find("enabledMcpjsonServers"); enabled && enabled->is_array() && disabled &&
                                                           disabled->is_array()) {
    auto& e = enabled->as_array();
    const auto& d = disabled->as_array();
    e.erase(std::remove_if(e.begin(), e.end(),
                           [&](const json::Value& v) { return std::find(d.begin(), d.end(), v) != d.end(); }),
            e.end());
  }
  SettingsMerge out;
  // Lists the given keys whose value survived the merge. The two server lists are always reported,
  // since they are added to or trimmed rather than simply overridden.
  for (const auto& [key, value] : system) {
    const bool list = std::find(std::begin(kLists), std::end(kLists), key) != std::end(kLists);
    const auto* now = merged.find(key);
    if (list || (now && *now == value)) out.kept_keys.push_back(key);
  }
  out.json = json::write(json::Value(std::move(merged)));
  // Erasing from last to first keeps the earlier indexes valid.
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(it->index),
               args.begin() + static_cast<std::ptrdiff_t>(it->index + it->span));
  // The merged pair takes the place of the first occurrence, or the front when there was none.
  // {"-p","--settings","A","x","--settings=B"} becomes {"-p","--settings",merged,"x"}, with
  // value_index 2.
  const std::size_t at = found.empty() ? 0 : found.front().index;
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), {std::string("--settings"), out.json});
  out.value_index = at + 1;
  out.from_file = from_file;
  return out;
}

// The file is named after its content, so equal settings share one file and a different text gets
// a name of its own.
Result<fs::path, std::string> keep_settings_file(std::string_view json_text) {
  const auto dir = settings_dir();
  if (auto made = paths::create_dirs(dir, true); !made) return std::unexpected(made.error().message);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(json_text.data(), json_text.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8)
    return std::unexpected(dir.string() + ": the settings could not be hashed");
  static const char* const kHex = "0123456789abcdef";
  std::string name = "settings-";
  // Eight digest bytes make 16 hex digits, high half first; the len check above guarantees they
  // are there.
  for (int i = 0; i < 8; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  const fs::path file = dir / (name + ".json");
  // The name holds only part of the hash, so the whole text is compared before a file is reused;
  // one that is absent, unreadable or different is written anew.
  const auto have = jsonfile::read_regular(file, json_text.size() + 1, true);
  if (have.bytes && *have.bytes == json_text) return file;
  if (auto wrote = paths::write_atomic(file, json_text, 0600); !wrote)
    return std::unexpected(file.string() + ": " + wrote.error().message);
  return file;
}

}  // namespace rez::session_start

namespace rez::materialize {

// No folder comes back when the id or the folder is absent or blank, when the id is
// "__settings__", or when the folder is the shared functions folder.
std::optional<std::filesystem::path> session_folder(const std::optional<std::string>& project_id,
                                                    const std::optional<std::string>& folder) {
  if (!project_id) return std::nullopt;
  const auto id = text::trim(*project_id);
  if (id.empty() || id == "__settings__") return std::nullopt;
  if (!folder) return std::nullopt;
  const std::filesystem::path f = std::string(text::trim(*folder));
  if (f.empty()) return std::nullopt;
  // Component by component, a trailing separator aside.
  const auto fn = project::functions_path();
  // Each path lies within the other only when their components are equal, so a folder below the
  // functions folder still passes.
  if (session_start::starts_with(f, fn) && session_start::starts_with(fn, f)) return std::nullopt;
  return f;
}

}  // namespace rez::materialize
