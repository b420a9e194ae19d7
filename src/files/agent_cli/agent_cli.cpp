/*
 * Keeps one table of the command-line agents that can be started and answers questions about it:
 * which row a name means, which preset fits a permission, which arguments choose a model or resume
 * a conversation. User-supplied extra arguments come from a JSON file and are checked entry by
 * entry. Programs are looked for on PATH first and then in the folders that installers and Node
 * version managers fill, newest version first. The table never changes after it is built; the
 * other shared state is a small cache of version folder listings, which is guarded by a mutex.
 * Lookups hand out pointers into the table, so these stay valid until the process ends.
 */
#include "files/agent_cli/agent_cli.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <sstream>
#include <system_error>

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"
#include "proc/launch/launch.hpp"

namespace rez::agent_cli {

namespace fs = std::filesystem;

// The match is exact and case-sensitive; an unknown word gives nullopt, so the caller picks the
// fallback.
std::optional<Permission> permission_of(std::string_view w) {
  if (w == "ask") return Permission::Ask;
  if (w == "auto") return Permission::Auto;
  if (w == "skip") return Permission::Skip;
  return std::nullopt;
}

std::string_view permission_word(Permission p) {
  switch (p) {
    case Permission::Ask: return "ask";
    case Permission::Auto: return "auto";
    case Permission::Skip: return "skip";
  }
  // Reached only by a value outside the three enumerators; it then reads as the mode that still
  // asks.
  return "ask";
}

std::string_view shape_word(Shape s) { return s == Shape::Interactive ? "interactive" : "plain"; }

// Built once, on the first call. The order inside a row matters: first_with takes the first preset
// that matches, and find_variant falls back to the last one, which is Ask and Plain in each row
// here. An empty auto_args means the agent has no auto mode, and an empty login_args means that
// login_descriptor finds nothing for it.
const std::vector<Descriptor>& descriptors() {
  using P = Permission;
  using S = Shape;
  using M = ModelStyle;
  // Never destroyed: a background status check may still read the table
  // while the process exits.
  static const auto* d = new std::vector<Descriptor>{
      {.id = "claude",
       .label = "Claude",
       .program = "claude",
       .model_style = M::EffortFlag,
       .model_flag = "--model",
       .ask_args = {},
       .skip_args = {"--dangerously-skip-permissions"},
       .tooltip = "Claude Code. The default opens it with the Interactive pane (what you asked, the REZ tasks, "
                  "Claude's plan) and without permission prompts; the arrow lists the other ways to start it.",
       .presets = {{"claude-interactive-yolo", P::Skip, S::Interactive},
                   {"claude-interactive-auto", P::Auto, S::Interactive},
                   {"claude-interactive", P::Ask, S::Interactive},
                   {"claude-yolo", P::Skip, S::Plain},
                   {"claude-auto", P::Auto, S::Plain},
                   {"claude", P::Ask, S::Plain}},
       .aliases = {},
       .page_label = "Claude Code",
       .page_url = "https://docs.anthropic.com/en/docs/claude-code/overview",
       .version_args = {"--version"},
       .login_hint = "claude auth login",
       .install_profiles = {"agent-claude"},
       .agent_kind = "claude",
       .auto_args = {"--permission-mode", "auto"},
       .login_args = {"auth", "login"},
       .npm_package = "@anthropic-ai/claude-code",
       .manual = false},
      {.id = "codex",
       .label = "Codex",
       .program = "codex",
       .model_style = M::EffortConfig,
       .model_flag = "--model",
       .ask_args = {},
       .skip_args = {"--dangerously-bypass-approvals-and-sandbox"},
       .tooltip = "OpenAI Codex CLI. The default opens it without approval prompts and without its sandbox; the "
                  "arrow lists the other ways to start it.",
       .presets = {{"codex-yolo", P::Skip, S::Plain}, {"codex-auto", P::Auto, S::Plain}, {"codex", P::Ask, S::Plain}},
       .aliases = {},
       .page_label = "Codex CLI",
       .page_url = "https://github.com/openai/codex",
       .version_args = {"--version"},
       .login_hint = "codex login",
       .install_profiles = {"agent-codex"},
       .agent_kind = "codex",
       .auto_args = {"--approve-for-me"},
       .login_args = {"login"},
       .npm_package = "@openai/codex",
       .manual = false},
      {.id = "antigravity",
       .label = "Antigravity CLI",
       .program = "agy",
       .model_style = M::EffortFlag,
       .model_flag = "--model",
       .ask_args = {},
       .skip_args = {"--dangerously-skip-permissions"},
       .tooltip = "Antigravity CLI (agy), opened as a plain terminal that you drive yourself. REZ types no prompt "
                  "into it, passes it no first prompt, starts it with no hooks, does not resume it by itself and "
                  "does not start it as an agent: Google does not support wrapping it on consumer plans "
                  "(50.50-D03).",
       .presets = {{"agy-yolo", P::Skip, S::Plain}, {"agy-auto", P::Auto, S::Plain}, {"agy", P::Ask, S::Plain}},
       .aliases = {},
       .page_label = "Antigravity",
       .page_url = "https://antigravity.google",
       .version_args = {"--version"},
       .login_hint = "agy",
       .install_profiles = {"agent-antigravity"},
       .agent_kind = std::nullopt,
       .auto_args = {"--mode", "auto"},
       .login_args = {},
       .npm_package = std::nullopt,
       .manual = true},
      {.id = "gemini",
       .label = "Gemini CLI",
       .program = "gemini",
       .model_style = M::EffortFlag,
       .model_flag = "--model",
       .ask_args = {},
       .skip_args = {"--yolo"},
       .tooltip = "Google's Gemini CLI, opened as a plain terminal that you drive yourself. Auto approves its edit "
                  "tools; Skip approves every tool. Google has moved free and Google One accounts to the "
                  "Antigravity CLI (June 2026); Gemini CLI stays for Gemini Code Assist licences and API keys.",
       .presets = {{"gemini-yolo", P::Skip, S::Plain}, {"gemini-auto", P::Auto, S::Plain}, {"gemini", P::Ask, S::Plain}},
       .aliases = {},
       .page_label = "Gemini CLI",
       .page_url = "https://github.com/google-gemini/gemini-cli",
       .version_args = {"--version"},
       .login_hint = "gemini",
       .install_profiles = {"agent-gemini"},
       .agent_kind = std::nullopt,
       .auto_args = {"--approval-mode", "auto_edit"},
       .login_args = {},
       .npm_package = "@google/gemini-cli",
       .manual = true},
      {.id = "opencode",
       .label = "OpenCode",
       .program = "opencode",
       .model_style = M::EffortFlag,
       .model_flag = "--model",
       .ask_args = {},
       .skip_args = {},
       .tooltip = "OpenCode, opened as a plain terminal that you drive yourself. It keeps its permissions in its own "
                  "configuration, so Auto and Skip open the same terminal as Ask.",
       .presets = {{"opencode", P::Ask, S::Plain}},
       .aliases = {},
       .page_label = "OpenCode",
       .page_url = "https://opencode.ai/docs",
       .version_args = {"--version"},
       .login_hint = "opencode auth login",
       .install_profiles = {"agent-opencode"},
       .agent_kind = std::nullopt,
       .auto_args = {},
       .login_args = {"auth", "login"},
       .npm_package = "opencode-ai",
       .manual = true},
      {.id = "pi",
       .label = "pi",
       .program = "pi",
       .model_style = M::EffortFlag,
       .model_flag = "--model",
       .ask_args = {},
       .skip_args = {},
       .tooltip = "The pi coding agent, opened as a plain terminal that you drive yourself. It keeps its permissions "
                  "in its own configuration, so Auto and Skip open the same terminal as Ask.",
       .presets = {{"pi", P::Ask, S::Plain}},
       .aliases = {},
       .page_label = "pi coding agent",
       .page_url = "https://earendil.works/pi",
       .version_args = {"--version"},
       .login_hint = "pi, then /login",
       .install_profiles = {"agent-pi"},
       .agent_kind = std::nullopt,
       .auto_args = {},
       .login_args = {},
       .npm_package = "@earendil-works/pi-coding-agent",
       .manual = true},
  };
  return *d;
}

// Compares the id alone, so "antigravity" finds its row while its program name "agy" gives null.
const Descriptor* descriptor_by_id(std::string_view id) {
  for (const auto& d : descriptors())
    if (d.id == id) return &d;
  return nullptr;
}

// More lenient than descriptor_by_id: "antigravity" and "agy" both lead to the same row. The first
// matching row wins, so an alias added to a later row must not repeat an earlier row's id or
// program.
const Descriptor* descriptor_by_name(std::string_view name) {
  for (const auto& d : descriptors()) {
    if (d.id == name || d.program == name) return &d;
    if (std::find(d.aliases.begin(), d.aliases.end(), name) != d.aliases.end()) return &d;
  }
  return nullptr;
}

// Searches the presets of all rows together, so a profile name has to be unique across the whole
// table, not just within its agent.
std::optional<Found> preset_by_profile(std::string_view profile) {
  for (const auto& d : descriptors())
    for (const auto& p : d.presets)
      if (p.profile == profile) return Found{&d, &p};
  return std::nullopt;
}

namespace {

// Counted in bytes. For a model that passes check_model this equals characters, since only ASCII
// is accepted there.
constexpr std::size_t kModelMax = 100;

// Spaces, quotes and backslashes are left out, so an accepted model stays one plain word.
bool model_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("+-./:@[]_").find(static_cast<char>(c)) != std::string_view::npos;
}

// A character as it is quoted in a sentence: control characters escaped.
std::string escaped_char(char32_t cp) {
  switch (cp) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\0': return "\\0";
    case '\'': return "\\'";
    case '\\': return "\\\\";
    default: break;
  }
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    return buf;
  }
  return text::encode_utf8(cp);
}

// Accepts 1 to 16 ASCII letters, digits, dashes and underscores. A leading dash is refused because
// the value follows a flag and could be taken for another one. Quotes are refused too, which
// launch_args relies on when it puts the value between quotes.
bool valid_effort(std::string_view e) {
  if (e.empty() || e.size() > 16 || e.front() == '-') return false;
  return std::all_of(e.begin(), e.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// A returned text means the model is refused and says why; nullopt means it is fine. In a
// condition, a true result is therefore the bad case.
std::optional<std::string> check_model(std::string_view model) {
  if (model.empty()) return "a model is empty; remove it to follow the agent's own choice";
  if (model.size() > kModelMax) return "a model is at most " + std::to_string(kModelMax) + " characters";
  if (model.front() == '-')
    return "'" + std::string(model) + "' starts with a dash, which the agent would read as a flag";
  // Walks by decoded characters rather than bytes, so that a refused multi-byte character is
  // quoted whole in the message. Only a step of length 1 can pass.
  for (std::size_t i = 0; i < model.size();) {
    const auto step = text::decode_step(model.substr(i));
    const bool ok = step.len == 1 && model_char(static_cast<unsigned char>(model[i]));
    if (!ok)
      return "'" + std::string(model) + "' holds '" + escaped_char(step.cp) +
             "'; a model is one word of letters, digits and . _ : / @ + - [ ]";
    i += step.len;
  }
  return std::nullopt;
}

// Turns a model and an effort into arguments for the agent's own command line. The result is empty
// for an unknown agent, for a refused value and when neither value is given, so a caller cannot
// tell these apart. One bad value drops both: a valid model with an invalid effort yields nothing.
// For "codex" with model "m1" and effort "high" the result is --model, m1, -c,
// model_reasoning_effort="high".
std::vector<std::string> launch_args(std::string_view name, std::optional<std::string_view> model,
                                     std::optional<std::string_view> effort) {
  const Descriptor* row = descriptor_by_name(name);
  if (!row) return {};
  // check_model returns an error text, so a value here means the model was refused.
  if (model && check_model(*model)) return {};
  if (effort && !valid_effort(*effort)) return {};
  std::vector<std::string> out;
  switch (row->model_style) {
    case ModelStyle::EffortFlag:
      if (model) out.insert(out.end(), {std::string(row->model_flag), std::string(*model)});
      // The other rows with this style take the model but drop the effort without a word.
      if (effort && (row->id == "claude" || row->id == "antigravity"))
        out.insert(out.end(), {"--effort", std::string(*effort)});
      break;
    case ModelStyle::EffortConfig:
      if (model) out.insert(out.end(), {std::string(row->model_flag), std::string(*model)});
      // The double quotes are part of the argument, making the value a quoted string in the
      // agent's configuration syntax. valid_effort has already ruled out a quote or backslash that
      // could end the string early.
      if (effort) out.insert(out.end(), {"-c", "model_reasoning_effort=\"" + std::string(*effort) + "\""});
      break;
    case ModelStyle::None: break;
  }
  return out;
}

// Adds the chosen model unless the arguments already pick one. On false, args is unchanged.
bool append_model_args(std::vector<std::string>& args, std::string_view agent, std::string_view model) {
  // Besides the flags themselves this looks for bare "model=" and "model_provider" texts, which
  // appear as the separate argument after a -c. "model_reasoning_effort=" matches neither, so an
  // effort set that way does not keep the model from being added.
  for (const auto& a : args)
    if (a == "--model" || a == "-m" || a.starts_with("--model=") || a.starts_with("model=") ||
        a.starts_with("model_provider"))
      return false;
  // Empty here means an unknown agent, a refused model or a row that takes no model.
  auto more = launch_args(agent, model, std::nullopt);
  if (more.empty()) return false;
  args.insert(args.end(), more.begin(), more.end());
  return true;
}

// The shape is named only where the row has an Interactive preset to tell apart from the plain
// ones. Claude's first preset reads "interactive · skip permissions", while codex-yolo reads just
// "skip permissions".
std::string variant_label(const Descriptor& row, const Preset& preset) {
  std::string_view words = preset.permission == Permission::Ask    ? "ask permissions"
                           : preset.permission == Permission::Auto ? "auto mode"
                                                                   : "skip permissions";
  const bool has_interactive = std::any_of(row.presets.begin(), row.presets.end(),
                                           [](const Preset& p) { return p.shape == Shape::Interactive; });
  if (!has_interactive) return std::string(words);
  return std::string(shape_word(preset.shape)) + " \u00b7 " + std::string(words);
}

const Preset* first_with(const Descriptor& row, Permission mode, Shape shape) {
  for (const auto& p : row.presets)
    if (p.permission == mode && p.shape == shape) return &p;
  return nullptr;
}

// Finds the closest preset to the wanted mode: first that mode, Interactive before Plain, then Ask
// in the same order. Codex with Auto has no Interactive preset and gives "codex-auto"; OpenCode
// with Skip has no Skip preset at all and gives "opencode".
const Preset& find_variant(const Descriptor& row, Permission mode) {
  // Without auto arguments an Auto start would be no different from Ask, so it is treated as Ask
  // from the beginning.
  if (mode == Permission::Auto && row.auto_args.empty()) mode = Permission::Ask;
  for (auto [m, s] : {std::pair{mode, Shape::Interactive}, std::pair{mode, Shape::Plain},
                      std::pair{Permission::Ask, Shape::Interactive}, std::pair{Permission::Ask, Shape::Plain}})
    if (const Preset* p = first_with(row, m, s)) return *p;
  // The row must have at least one preset, since back() on an empty list is undefined. A new row
  // in the table has to keep to this.
  return row.presets.back();
}

// Maps a profile such as "claude-login" to its agent by cutting off the suffix. The rest must be
// an id, so "agy-login" finds nothing, and "gemini-login" gives null because that row has no login
// arguments.
const Descriptor* login_descriptor(std::string_view profile) {
  constexpr std::string_view suffix = "-login";
  if (profile.size() <= 5 || !profile.ends_with(suffix)) return nullptr;
  const Descriptor* row = descriptor_by_id(profile.substr(0, profile.size() - suffix.size()));
  return row && !row->login_args.empty() ? row : nullptr;
}

// ---- terminal-agents.json --------------------------------------------------

std::string terminal_agents_path() {
  // A non-empty variable replaces the configured location completely; set but empty counts as
  // unset.
  if (auto v = paths::env_raw("REZ_TERMINAL_AGENTS"); v && !v->empty()) return *v;
  return config::json_file_path("terminal-agents.json").string();
}

TerminalAgentOverrides load_terminal_agents() { return load_terminal_agents_from(terminal_agents_path()); }

// Problems are reported through out.warning, not by failing. A file that cannot be read or parsed
// gives no overrides, while a faulty entry is skipped and noted and the others still take effect.
TerminalAgentOverrides load_terminal_agents_from(const std::string& path) {
  TerminalAgentOverrides out;
  std::error_code ec;
  (void)fs::status(path, ec);
  // A path that cannot be looked up, normally because there is no such file, means no overrides
  // and is not worth a warning.
  if (ec) return out;
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) {
    out.warning = path + ": " + std::error_code(errno, std::generic_category()).message();
    return out;
  }
  auto doc = json::parse(buf.str());
  if (!doc) {
    out.warning = path + ": " + doc.error().text();
    return out;
  }
  if (!doc->is_object()) {
    out.warning = path + ": it must be an object with an entry per agent";
    return out;
  }
  std::vector<std::string> notes;
  for (const auto& [key, member] : doc->as_object()) {
    // Keys are matched by id only, so "agy" is reported as unknown and the note lists the ids that
    // would work.
    if (!descriptor_by_id(key)) {
      std::vector<std::string> ids;
      for (const auto& d : descriptors()) ids.emplace_back(d.id);
      notes.push_back("'" + key + "' is not an agent here (known: " + text::join(ids, ", ") + ")");
      continue;
    }
    // Two forms are accepted and mean the same: "codex": ["--x"] and "codex": {"args": ["--x"]}.
    const json::Value* list = &member;
    if (member.is_object()) {
      list = member.find("args");
      if (!list) {
        notes.push_back("'" + key + "': args must be a list of strings");
        continue;
      }
    }
    if (!list->is_array()) {
      notes.push_back("'" + key + "': args must be a list of strings");
      continue;
    }
    const auto& arr = list->as_array();
    // Has to come before the length check below, which reads each element as a string.
    if (!std::all_of(arr.begin(), arr.end(), [](const json::Value& v) { return v.is_string(); })) {
      notes.push_back("'" + key + "': every argument must be a string");
      continue;
    }
    if (arr.size() > 32) {
      notes.push_back("'" + key + "': at most 32 arguments");
      continue;
    }
    // Arguments reach a program as C strings, so a NUL byte would cut one short.
    if (std::any_of(arr.begin(), arr.end(), [](const json::Value& v) {
          return v.as_string().size() > 4096 || v.as_string().find('\0') != std::string::npos;
        })) {
      notes.push_back("'" + key + "': an argument is too long or holds a NUL byte");
      continue;
    }
    // An empty list leaves no entry in out.args, just as if the agent had not been named.
    if (arr.empty()) continue;
    std::vector<std::string> args;
    for (const auto& v : arr) args.push_back(v.as_string());
    out.args[key] = std::move(args);
  }
  if (!notes.empty()) out.warning = path + ": " + text::join(notes, "; ");
  return out;
}

// ---- program search --------------------------------------------------------

std::string keep_first_path(std::string_view path, char separator) {
  // Holds the normalized form of the entries kept so far. Entries are compared without surrounding
  // blanks, quotes and trailing slashes, but the first spelling is what goes into the result:
  // "/usr/bin:/bin/::/bin" becomes "/usr/bin:/bin/".
  std::vector<std::string> seen;
  std::string out;
  std::size_t at = 0;
  // The bound includes path.size() so that the piece after the last separator is handled too. find
  // returns npos for it, which min turns into the end of the text, and the step past that end
  // stops the loop.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find(separator, at), path.size());
    const std::string_view entry = path.substr(at, end - at);
    std::string_view key = text::trim(entry);
    if (key.size() >= 2 && key.front() == '"' && key.back() == '"') key = key.substr(1, key.size() - 2);
    while (!key.empty() && (key.back() == '\\' || key.back() == '/')) key.remove_suffix(1);
    std::string lowered = text::ascii_lower(key);
    if (!lowered.empty() && std::find(seen.begin(), seen.end(), lowered) == seen.end()) {
      if (!out.empty()) out.push_back(separator);
      out.append(entry);
      seen.push_back(std::move(lowered));
    }
    at = end + 1;
  }
  return out;
}

std::string fresh_path() { return keep_first_path(paths::env_text("PATH").value_or(""), ':'); }

// Does nothing because fresh_path builds its answer anew on each call and holds no result that
// could expire.
void expire_fresh_path() {}

namespace {
// The standard probe's answer for Linux paths, with one stat call.
bool executable_file(const std::string& path) {
  // The regular-file test is needed because a folder usually passes the X_OK check as well. stat
  // follows symbolic links, so a link to a program counts.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

// Gathers what a search depends on into one value. The search functions read the surroundings
// through it, so a caller can pass a different PATH, home or probe.
SearchEnv current_search_env() {
  SearchEnv env;
  env.path_value = fresh_path();
  env.home = paths::home_dir().string();
  env.windows = paths::kWindows;
  env.var = [](const char* n) { return paths::env_text(n); };
  env.probe = paths::kWindows ? launch::Probe(&launch::standard_probe) : launch::Probe(&executable_file);
  return env;
}

// Collects the runs of digits in a folder name as numbers: "v20.11.1" gives {20, 11, 1} and
// "v18.0.0-rc.2" gives {18, 0, 0, 2}. A name without digits gives an empty key, which sorts last.
std::vector<std::uint64_t> version_key(std::string_view name) {
  while (!name.empty() && name.front() == 'v') name.remove_prefix(1);
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] < '0' || name[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t n = 0;
    bool overflow = false;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(name[i] - '0');
      // Tested before multiplying, since unsigned arithmetic would wrap silently. Once set, the
      // flag holds the number at UINT64_MAX for the rest of its digits, so an absurdly long number
      // sorts high instead of landing anywhere.
      if (n > (UINT64_MAX - d) / 10) overflow = true;
      n = overflow ? UINT64_MAX : n * 10 + d;
      ++i;
    }
    out.push_back(n);
  }
  return out;
}

namespace {

// The path already includes the leaf, such as "bin", so after sorting it can be used as a search
// folder directly.
struct VersionFolder {
  std::vector<std::uint64_t> key;
  std::string path;
};

// Greatest first; a key that extends another comes before it; equal keys
// keep their listing order.
void sort_versions(std::vector<VersionFolder>& found) {
  // Numbers are compared as numbers, so v10 comes before v9, where text order would put it after.
  // {20, 11} comes before {20}, and both before {18, 9}.
  std::stable_sort(found.begin(), found.end(), [](const VersionFolder& a, const VersionFolder& b) {
    const std::size_t n = std::min(a.key.size(), b.key.size());
    for (std::size_t i = 0; i < n; ++i)
      if (a.key[i] != b.key[i]) return a.key[i] > b.key[i];
    return a.key.size() > b.key.size();
  });
}

// One listing of a version manager's folder. `settled` is false when the
// listing cannot stand for the folder until it changes: an entry is a
// symbolic link (its target may turn into a folder or stop being one
// without the folder changing), or reading failed part way.
struct Listing {
  std::vector<std::string> dirs;
  bool settled = true;
};

// Returns root/version/leaf for each version folder, greatest version first. Whether the leaf
// exists is not checked; the program search simply finds nothing there. The root must not be
// empty, because its last character is read.
Listing list_versions(const std::string& root, std::string_view leaf) {
  Listing out;
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    // A failed open says nothing lasting about the folder, so the empty result must not be kept.
    out.settled = false;
    return out;
  }
  std::vector<VersionFolder> found;
  std::string entry = root;
  if (entry.back() != '/') entry.push_back('/');
  const std::size_t base_len = entry.size();
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Cuts the shared buffer back to the root and its slash before the next name is appended.
    entry.resize(base_len);
    entry += name;
    bool folder = e->d_type == DT_DIR;
    // Some file systems report no entry type, so it has to be asked for. lstat shows whether the
    // entry itself is a link, and stat then shows whether it leads to a folder.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (e->d_type == DT_LNK || (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) out.settled = false;
      folder = ::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!folder) continue;
    std::string path = entry;
    path.push_back('/');
    path += leaf;
    found.push_back({version_key(name), std::move(path)});
  }
  // Read before closedir, which may set errno itself.
  if (errno != 0) out.settled = false;
  ::closedir(d);
  sort_versions(found);
  out.dirs.reserve(found.size());
  for (auto& f : found) out.dirs.push_back(std::move(f.path));
  return out;
}

// The version managers' folders change when a version is installed or
// removed, which is rare; every program search looks at them. A listing is
// kept per folder and leaf with the folder's device, inode and change time
// as they were before it was read, and used again while a stat of the folder
// shows the same three. A folder changed less than kSettle before its
// listing is read again next time: a change within the file system's
// timestamp tick would leave its change time as it was.
constexpr std::int64_t kSettleNs = 2'000'000'000;
constexpr std::size_t kMaxListings = 64;

// A listing together with the identity of the folder it was read from. The device and inode catch
// a folder that was replaced by another under the same path.
struct KeptListing {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::vector<std::string> dirs;
};

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Must be held for any use of listings(), including while an entry found in it is being read.
std::mutex& listings_mu() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, KeptListing>& listings() {
  static auto* m = new std::unordered_map<std::string, KeptListing>();  // searches may run while the process exits
  return *m;
}

}  // namespace

// Checks the folder with one stat, answers from the kept listing if it still matches, and
// otherwise reads the folder anew. The stat comes before the read on purpose: if the folder
// changes during the read, the stored time is already out of date and the next call reads again.
std::vector<std::string> node_version_dirs(const std::string& base, std::string_view sub, std::string_view leaf) {
  std::string root = base;
  if (!root.empty() && root.back() != '/') root.push_back('/');
  root += sub;
  // A path cannot contain a NUL byte, so it separates root and leaf without two different pairs
  // ever giving the same key.
  std::string key = root;
  key.push_back('\0');
  key += leaf;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::lock_guard lk(listings_mu());
    // A folder that is gone must not leave its old listing behind.
    listings().erase(key);
    return {};
  }
  const std::int64_t mtime = ns_of(st.st_mtim);
  {
    // The lock covers just the lookup and the copy of the result. The folder is read without it,
    // so a slow disk does not hold up other searches; two threads may then read the same folder,
    // and the later one's outcome stands.
    std::lock_guard lk(listings_mu());
    auto it = listings().find(key);
    if (it != listings().end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.mtime_ns == mtime)
      return it->second.dirs;
  }
  // Taken before the read, so that a slow read does not make a recent change look older than it
  // was when the listing began.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Listing fresh = list_versions(root, leaf);
  std::lock_guard lk(listings_mu());
  // A folder changed one second before the clock was read is not kept, one changed three seconds
  // before is.
  if (fresh.settled && ns_of(now) - mtime >= kSettleNs) {
    // A full cache is emptied as a whole instead of evicting single entries; the cost is one fresh
    // read per folder.
    if (listings().size() >= kMaxListings) listings().clear();
    listings()[key] = KeptListing{st.st_dev, st.st_ino, mtime, fresh.dirs};
  } else {
    listings().erase(key);
  }
  // A member of a local is not moved by a plain return, so the move is written out to avoid a
  // copy.
  return std::move(fresh.dirs);
}

namespace {

std::string trim_seps(std::string s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

// Unset and blank variables both give nullopt, so callers never build a path on an empty base.
// Trailing separators are removed because callers append their own.
std::optional<std::string> set_var(const SearchEnv& env, const char* name) {
  if (!env.var) return std::nullopt;
  auto v = env.var(name);
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return trim_seps(*v);
}

// The folders installers fill on Windows, as texts.
void windows_group(std::string_view name, const SearchEnv& env, std::vector<std::string>& out) {
  const std::string home = trim_seps(env.home);
  if (!home.empty()) out.push_back(home + "\\.local\\bin");
  if (auto a = set_var(env, "APPDATA")) out.push_back(*a + "\\npm");
  const auto local = set_var(env, "LOCALAPPDATA");
  if (local) {
    out.push_back(*local + "\\Microsoft\\WinGet\\Links");
    out.push_back(*local + "\\pnpm");
    // The name becomes part of a folder path below, so one with separators, a drive colon or ".."
    // would lead to a different place than a subfolder of that name.
    const bool plain_name = !name.empty() && name.find_first_of("\\/:") == std::string_view::npos && name != "..";
    if (plain_name) {
      const std::string n(name);
      out.push_back(*local + "\\Programs\\" + n);
      out.push_back(*local + "\\Programs\\" + n + "\\bin");
      out.push_back(*local + "\\" + n + "\\bin");
    }
  }
  if (!home.empty()) {
    out.push_back(home + "\\scoop\\shims");
    out.push_back(home + "\\.bun\\bin");
    out.push_back(home + "\\.cargo\\bin");
  }
  if (auto pf = set_var(env, "ProgramFiles")) {
    out.push_back(*pf + "\\nodejs");
    out.push_back(*pf + "\\Docker\\Docker\\resources\\bin");
  }
}

// The order is the search order: per-user folders, then Node version managers with their newest
// version first, then system-wide folders.
void unix_group(const SearchEnv& env, std::vector<std::string>& out) {
  auto append = [&](std::vector<std::string> dirs) {
    for (auto& d : dirs) out.push_back(std::move(d));
  };
  // Without a home folder the home-relative folders are left out: joined to
  // an empty home they would name folders relative to the working folder.
  const bool has_home = !env.home.empty();
  std::string home = env.home;
  if (has_home && home.back() != '/') home.push_back('/');
  if (has_home)
    for (const char* rel : {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin", ".local/share/pnpm", ".cargo/bin"})
      out.push_back(home + rel);
  // NVM_DIR works even without a home folder. If it points to a default place below, the same
  // folders are listed twice, which costs a repeated look but changes no result.
  if (env.var)
    if (auto nvm = env.var("NVM_DIR"); nvm && !nvm->empty()) append(node_version_dirs(*nvm, "versions/node", "bin"));
  if (has_home) {
    append(node_version_dirs(home + ".config/nvm", "versions/node", "bin"));
    append(node_version_dirs(home + ".nvm", "versions/node", "bin"));
    // fnm keeps each version one level deeper, as node-versions/version/installation/bin.
    append(node_version_dirs(home + ".local/share/fnm", "node-versions", "installation/bin"));
    append(node_version_dirs(home + ".local/share/mise", "installs/node", "bin"));
    out.push_back(home + ".asdf/shims");
  }
  for (const char* d : {"/usr/local/bin", "/opt/homebrew/bin", "/home/linuxbrew/.linuxbrew/bin", "/snap/bin"})
    out.emplace_back(d);
}

launch::LaunchContext search_context(const SearchEnv& env) {
  launch::LaunchContext ctx;
  ctx.windows = env.windows;
  if (env.windows) {
    auto ext = env.var ? env.var("PATHEXT") : std::nullopt;
    ctx.pathext = ext ? launch::parse_pathext(*ext) : launch::parse_pathext("");
    // An absent PATHEXT, or one that yields no extensions, falls back to the four usual ones;
    // otherwise a bare name would get no extension to try.
    if (ctx.pathext.empty()) ctx.pathext = {".COM", ".EXE", ".BAT", ".CMD"};
  }
  ctx.probe = env.probe;
  return ctx;
}

}  // namespace

std::vector<std::string> tool_folders(std::string_view name, const SearchEnv& env) {
  std::vector<std::string> out;
  // The Windows group only means something under Windows rules: elsewhere
  // its backslash texts are no folders at all.
  if (env.windows) windows_group(name, env, out);
  unix_group(env, out);
  return out;
}

// On success path is set and searched stays empty; on failure for a bare name searched lists where
// it looked, for a message. tried holds the candidate file names in both cases.
ProgramSearch find_program(std::string_view name, const SearchEnv& env) {
  ProgramSearch r;
  const auto ctx = search_context(env);
  const launch::Probe probe = env.probe ? env.probe : launch::Probe(&launch::standard_probe);
  r.tried = launch::candidate_names(name, ctx);
  // A name that already says where it lies is checked there only; PATH and the installer folders
  // are not consulted.
  if (launch::has_dir_part(name, env.windows) || fs::path(name).is_absolute()) {
    r.path = launch::search_path(name, {}, ctx, probe);
    return r;
  }
  const auto path_dirs = launch::split_path_var(env.path_value, env.windows);
  if ((r.path = launch::search_path(name, path_dirs, ctx, probe))) return r;
  const auto tools = tool_folders(name, env);
  if ((r.path = launch::search_path(name, tools, ctx, probe))) {
    // Tells the caller that the program was found outside PATH, so starting it by bare name may
    // not work.
    r.extra = true;
    return r;
  }
  // The views point into path_dirs and tools, which outlive the set. Views into r.searched could
  // dangle if that vector grew.
  std::unordered_set<std::string_view> seen;
  r.searched.reserve(path_dirs.size() + tools.size());
  for (const auto* list : {&path_dirs, &tools})
    for (const auto& d : *list)
      if (!d.empty() && seen.insert(d).second) r.searched.push_back(d);
  return r;
}

ProgramSearch find_program(std::string_view name) { return find_program(name, current_search_env()); }

std::optional<std::string> resolve_launch(std::string_view name) { return find_program(name).path; }

// Accepts 1 to 128 characters. The first must be a letter or digit, so the id cannot be read as a
// flag, and slashes are refused, so conversation_known can use it as a file name without leaving
// the folder.
bool plain_session_id(std::string_view id) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > 128 || !alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
}

// Gives nullopt for an unacceptable id as well as for a kind that has no known way to resume. For
// codex the first word is a subcommand, not an option, hence no dashes.
std::optional<std::vector<std::string>> session_args(std::string_view kind, std::string_view id) {
  if (!plain_session_id(id)) return std::nullopt;
  std::string_view flag;
  if (kind == "claude")
    flag = "--resume";
  else if (kind == "codex")
    flag = "resume";
  else if (kind == "pi")
    flag = "--session";
  else
    return std::nullopt;
  return std::vector<std::string>{std::string(flag), std::string(id)};
}

// Puts the folder in front, so programs in it win over those elsewhere on PATH.
std::string path_with_dir(std::string_view folder, std::string_view path_value) {
  const char sep = paths::kWindows ? ';' : ':';
  // A folder containing the separator would be split into two entries, so the value is returned
  // without it.
  if (folder.find(sep) != std::string_view::npos || (paths::kWindows && folder.find('"') != std::string_view::npos))
    return std::string(path_value);
  std::vector<std::string> parts{std::string(folder)};
  for (auto& p : launch::split_path_var(path_value, paths::kWindows)) parts.push_back(std::move(p));
  std::string out = text::join(parts, std::string_view(&sep, 1));
  // A joined value that is not valid UTF-8 is given up and the original returned, so the folder is
  // then not added.
  if (!text::valid_utf8(out)) return std::string(path_value);
  return out;
}

// Replaces each byte other than an ASCII letter, digit or dash: "/home/me/my_app" becomes
// "-home-me-my-app". A two-byte letter turns into two dashes, and different folders can share a
// name, so it cannot be turned back into a path.
std::string claude_project_folder_name(std::string_view folder) {
  std::string out(folder);
  for (char& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) c = '-';
  return out;
}

std::optional<std::string> codex_session_id_from_file_name(std::string_view name) {
  constexpr std::string_view kEnd = ".jsonl";
  // 50 is 8 for "rollout-", 36 for the id and 6 for ".jsonl", so the id cut out below cannot
  // overlap the prefix.
  if (name.size() < 50 || !name.starts_with("rollout-") || !name.ends_with(kEnd)) return std::nullopt;
  const std::string_view id = name.substr(name.size() - kEnd.size() - 36, 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12, the usual text form of
    // a UUID.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return std::nullopt;
  }
  return std::string(id);
}

// Searches the folder tree for a file name that carries the id. Started at depth 0 it goes down
// three levels, and this bound also ends a walk through links that form a loop. A folder that
// cannot be read counts as holding no session.
bool has_codex_session(const fs::path& folder, std::string_view id, int depth) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps a failed type check on one entry from ending the loop, which
    // stops on ec.
    std::error_code te;
    if (depth != 3 && it->is_directory(te)) {
      if (has_codex_session(it->path(), id, depth + 1)) return true;
      continue;
    }
    if (auto got = codex_session_id_from_file_name(it->path().filename().string()); got && *got == id) return true;
  }
  return false;
}

// Says whether a conversation can be found on disk. For claude that is one exact file in the
// project's folder, for codex a walk over the saved sessions. For other kinds there is nothing to
// look up, so true only means that the id is well formed.
bool conversation_known(std::string_view kind, std::string_view id, std::string_view folder) {
  if (!plain_session_id(id)) return false;
  std::error_code ec;
  if (kind == "claude") {
    const fs::path file = paths::home_dir() / ".claude" / "projects" / claude_project_folder_name(folder) /
                          (std::string(id) + ".jsonl");
    return fs::is_regular_file(file, ec);
  }
  if (kind == "codex") return has_codex_session(paths::home_dir() / ".codex" / "sessions", id);
  return true;
}

// Names the most specific place available: the seat, else the tab, else the terminal id. The
// conversation id is cut to its first 8 characters to keep the sentence readable.
std::string conversation_busy_message(std::string_view name, std::string_view id, const BusyPlace& where) {
  std::string place;
  if (where.seat)
    place = "the seat '" + *where.seat + "'";
  else if (where.tab_id)
    place = "the terminal of tab " + *where.tab_id + " (" + where.cwd + ")";
  else
    place = "the terminal " + where.terminal_id + " (" + where.cwd + ")";
  return "The " + std::string(name) + " conversation " + std::string(text::truncate_chars(id, 8)) +
         " is already running in " + place +
         "; resuming it a second time would put two processes into one conversation.";
}

}  // namespace rez::agent_cli
