#include "seats/agent_trust/agent_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <toml++/toml.h>

#include "terminals/hook_channel/small_file.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::agent_trust {

namespace {

// The agent programs' files grow with their history; a file beyond this is
// not one this edit reads.
constexpr std::uint64_t kMaxConfigBytes = 64ull << 20;

std::mutex& edit_lock() {
  static std::mutex m;
  return m;
}

bool is_regular(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One edit of the text as read: nothing to change, refused, or the new text.
struct Change {
  enum class Kind { Nothing, Refused, NewText } kind = Kind::Refused;
  std::string text;
};

template <class Edit>
TrustOutcome edit_loop(const fs::path& path, bool no_links, Edit edit) {
  std::lock_guard held(edit_lock());
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? TrustOutcome::NoConfigFile : TrustOutcome::Refused;
    const Snapshot snap{static_cast<std::uintmax_t>(st.st_size), st.st_mtim};
    const auto read = jsonfile::read_regular(path, kMaxConfigBytes, no_links);
    if (!read.bytes) return TrustOutcome::Refused;
    const auto change = edit(*read.bytes);
    if (change.kind == Change::Kind::Nothing) return TrustOutcome::AlreadyTrusted;
    if (change.kind == Change::Kind::Refused) return TrustOutcome::Refused;
    if (!unchanged(snap, path)) continue;
    if (!backup_once(path, *read.bytes)) return TrustOutcome::Refused;
    if (!unchanged(snap, path)) continue;
    if (!paths::write_atomic(path, change.text, st.st_mode & 0777)) return TrustOutcome::Refused;
    const auto back = jsonfile::read_regular(path, kMaxConfigBytes, no_links);
    if (back.bytes && edit(*back.bytes).kind == Change::Kind::Nothing) return TrustOutcome::Granted;
  }
  return TrustOutcome::Refused;
}

// The file a JSON editor edits: a link's canonical target, so the link stays.
std::optional<fs::path> json_target(const fs::path& path, TrustOutcome& missing) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    missing = TrustOutcome::NoConfigFile;
    return std::nullopt;
  }
  if (st.type() != fs::file_type::symlink) return path;
  auto target = fs::canonical(path, ec);
  if (ec) {
    missing = ec == std::errc::no_such_file_or_directory ? TrustOutcome::NoConfigFile : TrustOutcome::Refused;
    return std::nullopt;
  }
  return target;
}

template <class JsonEdit>
TrustOutcome json_editor(const fs::path& config, JsonEdit edit) {
  TrustOutcome missing = TrustOutcome::Refused;
  const auto target = json_target(config, missing);
  if (!target) return missing;
  return edit_loop(*target, true, [&](const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) return Change{};
    const int r = edit(*doc);
    if (r == 0) return Change{Change::Kind::Nothing, {}};
    if (r != 1) return Change{};
    std::string out = json::write_pretty(*doc);
    if (!text.empty() && text.back() == '\n') out += '\n';
    return Change{Change::Kind::NewText, std::move(out)};
  });
}

bool has_text(const json::Array& a, std::string_view s) {
  for (const auto& v : a)
    if (v.is_string() && v.as_string() == s) return true;
  return false;
}

}  // namespace

std::string_view outcome_text(TrustOutcome o) {
  switch (o) {
    case TrustOutcome::Granted: return "granted";
    case TrustOutcome::AlreadyTrusted: return "already-trusted";
    case TrustOutcome::NoConfigFile: return "no-config-file";
    case TrustOutcome::Refused: break;
  }
  return "refused";
}

AgentTrustPaths config_paths() {
  const fs::path home = paths::home_dir();
  AgentTrustPaths p;
  const auto claude_dir = env::given("CLAUDE_CONFIG_DIR");
  const fs::path base = claude_dir ? fs::path(*claude_dir) : home / ".claude";
  if (is_regular(base / ".config.json")) {
    p.claude = base / ".config.json";
  } else {
    const std::string name =
        std::string(".claude") + (env::given("CLAUDE_CODE_CUSTOM_OAUTH_URL") ? "-custom-oauth" : "") + ".json";
    p.claude = (claude_dir ? fs::path(*claude_dir) : home) / name;
  }
  const auto codex_home = env::given("CODEX_HOME");
  p.codex = (codex_home ? fs::path(*codex_home) : home / ".codex") / "config.toml";
  p.agy = home / ".gemini" / "antigravity-cli" / "settings.json";
  return p;
}

std::string path_form(const fs::path& p) {
  std::string s = p.string();
  for (auto& c : s)
    if (c == '\\') c = '/';
  if (s.starts_with("//?/")) s.erase(0, 4);
  return s;
}

std::vector<std::string> folder_forms(const fs::path& folder) {
  std::vector<std::string> out{path_form(folder)};
  std::error_code ec;
  const auto canon = fs::canonical(folder, ec);
  if (!ec) {
    auto second = path_form(canon);
    if (second != out.front()) out.push_back(std::move(second));
  }
  return out;
}

std::optional<std::string> key_tail(std::string_view key) {
  const auto t = text::trim(key);
  // Walk back 20 characters (UTF-8 lead bytes), never splitting one.
  std::size_t chars = 0, i = t.size();
  while (i > 0 && chars < 20) {
    --i;
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ++chars;
  }
  if (chars < 20) return std::nullopt;
  return std::string(t.substr(i));
}

int claude_config_edit(json::Value& doc, const std::vector<std::string>& forms,
                       const std::optional<std::string>& tail) {
  auto* root = doc.get_object();
  if (!root) return 2;
  bool changed = false;
  if (!forms.empty()) {
    if (!root->contains("projects")) root->push_back("projects", json::Object{});
    auto* projects = root->find("projects")->get_object();
    if (!projects) return 2;
    bool marked = false;
    for (const auto& f : forms)
      if (const auto* e = projects->find(f); e && e->is_object())
        if (const auto* t = e->find("hasTrustDialogAccepted"); t && t->is_bool() && t->as_bool()) marked = true;
    if (!marked) {
      for (const auto& f : forms) {
        if (!projects->contains(f)) projects->push_back(f, json::Object{});
        auto* entry = projects->find(f)->get_object();
        if (!entry) return 2;
        entry->set("hasTrustDialogAccepted", true);
      }
      changed = true;
    }
  }
  if (tail) {
    if (!root->contains("customApiKeyResponses")) root->push_back("customApiKeyResponses", json::Object{});
    auto* responses = root->find("customApiKeyResponses")->get_object();
    if (!responses) return 2;
    for (const char* k : {"approved", "rejected"})
      if (const auto* a = responses->find(k); a && !a->is_array()) return 2;
    const auto* approved = responses->find("approved");
    const auto* rejected = responses->find("rejected");
    const bool listed = (approved && has_text(approved->as_array(), *tail)) ||
                        (rejected && has_text(rejected->as_array(), *tail));
    if (!listed) {
      if (!approved) responses->push_back("approved", json::Array{});
      if (!rejected) responses->push_back("rejected", json::Array{});
      const auto* oauth = root->find("oauthAccount");
      const bool signed_in = oauth && oauth->is_object() && !oauth->as_object().empty();
      responses->find(signed_in ? "rejected" : "approved")->as_array().push_back(json::Value(*tail));
      changed = true;
    }
  }
  return changed ? 1 : 0;
}

int workspaces_edit(json::Value& doc, const std::vector<std::string>& forms) {
  auto* root = doc.get_object();
  if (!root) return 2;
  if (!root->contains("trustedWorkspaces")) root->push_back("trustedWorkspaces", json::Array{});
  auto& list = *root->find("trustedWorkspaces");
  if (!list.is_array()) return 2;
  for (const auto& v : list.as_array())
    if (!v.is_string()) return 2;
  for (const auto& f : forms)
    if (has_text(list.as_array(), f)) return 0;
  for (const auto& f : forms) list.as_array().push_back(json::Value(f));
  return 1;
}

std::string toml_basic_string(std::string_view key) {
  std::string out = "\"";
  for (char c : key) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

namespace {

std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> level_in(const toml::table& doc, std::string_view key) {
  const auto* projects = doc.get_as<toml::table>("projects");
  if (!projects) return std::nullopt;
  const auto* entry = projects->get_as<toml::table>(key);
  if (!entry) return std::nullopt;
  const auto* level = entry->get_as<std::string>("trust_level");
  if (!level) return std::nullopt;
  return level->get();
}

}  // namespace

std::optional<std::string> codex_trust_level(std::string_view toml_text, std::string_view key) {
  const auto doc = parse_toml(toml_text);
  if (!doc) return std::nullopt;
  return level_in(*doc, key);
}

CodexEdit codex_add_trust(std::string_view toml_text, std::string_view key) {
  using K = CodexEdit::Kind;
  const auto doc = parse_toml(toml_text);
  if (!doc) return {K::Refused, {}};
  if (const auto level = level_in(*doc, key)) return {*level == "trusted" ? K::AlreadyTrusted : K::Refused, {}};
  if (const auto* projects = doc->get_as<toml::table>("projects"); projects && projects->contains(key))
    return {K::Refused, {}};
  std::string out(toml_text);
  if (out.empty() || out.back() != '\n') out += '\n';
  out += "\n[projects." + toml_basic_string(key) + "]\ntrust_level = \"trusted\"\n";
  const auto again = parse_toml(out);
  if (!again || level_in(*again, key) != std::optional<std::string>("trusted")) return {K::Refused, {}};
  return {K::NewText, std::move(out)};
}

std::optional<Snapshot> snapshot_of(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Snapshot{static_cast<std::uintmax_t>(st.st_size), st.st_mtim};
}

bool unchanged(const Snapshot& s, const fs::path& file) {
  const auto now = snapshot_of(file);
  return now && now->length == s.length && now->mtime.tv_sec == s.mtime.tv_sec &&
         now->mtime.tv_nsec == s.mtime.tv_nsec;
}

bool backup_once(const fs::path& file, std::string_view original) {
  fs::path backup = file;
  backup += ".rez-backup";
  // The program's file may hold its sign-in: the copy is the owner's only.
  const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) return false;
    struct stat st{};
    return ::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool ok = true;
  for (std::size_t off = 0; ok && off < original.size();) {
    const auto n = ::write(fd, original.data() + off, original.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  // A partial copy would be kept as the original forever: never leave one.
  if (!ok) ::unlink(backup.c_str());
  return ok;
}

TrustOutcome claude_trust(const AgentTrustPaths& paths, const std::optional<fs::path>& folder,
                          const std::optional<std::string>& tail) {
  const auto forms = folder ? folder_forms(*folder) : std::vector<std::string>{};
  return json_editor(paths.claude, [&](json::Value& doc) { return claude_config_edit(doc, forms, tail); });
}

TrustOutcome antigravity_trust(const AgentTrustPaths& paths, const fs::path& folder) {
  const auto forms = folder_forms(folder);
  return json_editor(paths.agy, [&](json::Value& doc) { return workspaces_edit(doc, forms); });
}

TrustOutcome codex_trust(const AgentTrustPaths& paths, const fs::path& folder) {
  std::error_code ec;
  auto canon = fs::canonical(folder, ec);
  const std::string key = ec ? folder.string() : canon.string();
  return edit_loop(paths.codex, false, [&](const std::string& text) {
    auto e = codex_add_trust(text, key);
    switch (e.kind) {
      case CodexEdit::Kind::AlreadyTrusted: return Change{Change::Kind::Nothing, {}};
      case CodexEdit::Kind::NewText: return Change{Change::Kind::NewText, std::move(e.text)};
      case CodexEdit::Kind::Refused: break;
    }
    return Change{};
  });
}

TrustOutcome grant(std::string_view kind, const AgentTrustPaths& paths, const fs::path& folder,
                   const std::optional<std::string>& tail) {
  if (kind == "claude") return claude_trust(paths, folder, tail);
  if (kind == "codex") return codex_trust(paths, folder);
  if (kind == "agy") return antigravity_trust(paths, folder);
  return TrustOutcome::Refused;
}

}  // namespace rez::agent_trust
