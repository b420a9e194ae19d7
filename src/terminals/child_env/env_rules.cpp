/*
 * Decides which of the service's own environment variables are withheld from a terminal's child
 * process. env_rules() merges the lists of the workspace file with those of two environment
 * variables, is_secret_name() judges a name by these lists first and by the built-in tables after,
 * and strip_child_env() erases the hits from the child's map. hidden_notice() puts such a list of
 * names into words for the terminal. The workspace file is found through the root given to
 * set_root(), which is shared under a mutex; until it is set, only the environment variables add
 * rules.
 */
#include "terminals/child_env/env_rules.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez::terminal_scope {

namespace fs = std::filesystem;

namespace {

std::mutex root_mu;
std::optional<fs::path> recorded_root;

// Entries must be upper case, because listed() compares exactly against an upper-cased name.
// N8N_API_KEY has to stand here, as the later exception for names ending in _API_KEY would let it
// through.
constexpr std::string_view kAlwaysStrip[] = {
    "FORGEJO_ACCESS_TOKEN", "FORGEJO_TOKEN", "MACHINE_TOKEN",     "REZ_MACHINE_TOKEN", "REZ_API_TOKEN",
    "REZ_ARTIFACTS_TOKEN",  "REZ_GIT_TOKEN", "AI_SERVICE_TOKEN",  "DODEZIDOV_API_KEY", "RAZUD_API_KEY",
    "N8N_API_KEY",          "N8N_MCP_TOKEN", "SOPS_AGE_KEY"};
constexpr std::string_view kStripPrefixes[] = {"REZ_VAULT_", "REZ_N8N_", "OPENBAO_", "BAO_", "VAULT_"};
// Each of these ends in _TOKEN and would be stripped by the suffix table if it were not listed.
constexpr std::string_view kAlwaysKeep[] = {"ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "GITHUB_TOKEN",
                                            "GH_TOKEN",             "GITHUB_PERSONAL_ACCESS_TOKEN", "NPM_TOKEN",
                                            "HF_TOKEN",             "CLOUDFLARE_API_TOKEN", "SUPABASE_ACCESS_TOKEN"};
constexpr std::string_view kStripSuffixes[] = {"_TOKEN", "_SECRET", "_KEY"};

bool listed(std::string_view upper, std::span<const std::string_view> table) {
  return std::find(table.begin(), table.end(), upper) != table.end();
}

bool on(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return text::ascii_iequals(e, name); });
}

std::vector<std::string> names_of(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) continue;
    auto t = text::trim(e.as_string());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Sorting and comparing both ignore case, so that equal names end up side by side for unique().
// The sort is stable and the first spelling survives: "Foo" from the file followed by "FOO" from a
// variable leaves "Foo".
void sort_unique(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return text::ascii_upper(a) < text::ascii_upper(b); });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const std::string& a, const std::string& b) { return text::ascii_iequals(a, b); }),
             list.end());
}

// The service's own variables whose name and value are valid text.
std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& entry : env::process_entries()) {
    std::string_view kv(entry);
    const auto eq = kv.find('=');
    // Skips entries without a name, including those that begin with the equals sign.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (!text::valid_utf8(name) || !text::valid_utf8(value)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace

void set_root(const fs::path& root) {
  {
    std::lock_guard lock(root_mu);
    recorded_root = root;
  }
}

// The two patterns describe the _API_KEY and AWS_ tests that is_secret_name() has in its code, so
// a change to either place needs the other. They are no use as rules, since on() compares whole
// names and knows no wildcard.
std::vector<std::string> builtin_keep() {
  std::vector<std::string> out{"*_API_KEY", "AWS_*"};
  out.insert(out.end(), std::begin(kAlwaysKeep), std::end(kAlwaysKeep));
  return out;
}

std::optional<json::Value> machine_terminal_setting(std::string_view key) {
  std::optional<fs::path> root;
  {
    // The root is copied so that the lock is not held while the file is read.
    std::lock_guard lock(root_mu);
    root = recorded_root;
  }
  if (!root) return std::nullopt;
  const fs::path file = *root / (v2::has_workspace_layout(*root) ? "workspace.local.json" : "workspace.json");
  // With an error code, a file that is missing or out of reach gives false here and no exception.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  auto doc = json::parse(ss.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* terminal = doc->find("terminal");
  if (!terminal || !terminal->is_object()) return std::nullopt;
  const json::Value* member = terminal->find(key);
  if (!member) return std::nullopt;
  return *member;
}

EnvRules env_rules() {
  EnvRules r;
  if (auto env = machine_terminal_setting("env"); env && env->is_object()) {
    r.keep = names_of(env->find("keep"));
    r.strip = names_of(env->find("strip"));
  }
  // Names from the variables are added to those of the file and do not replace them.
  for (auto& n : split_names(env::text("REZ_TERMINAL_ENV_KEEP"))) r.keep.push_back(std::move(n));
  for (auto& n : split_names(env::text("REZ_TERMINAL_ENV_STRIP"))) r.strip.push_back(std::move(n));
  sort_unique(r.keep);
  sort_unique(r.strip);
  return r;
}

// The order of the tests is the rule. The user's strip list beats the keep list, and both beat the
// tables. VAULT_API_KEY goes, because prefixes are tested before the _API_KEY exception;
// AWS_SECRET_ACCESS_KEY stays, because the AWS_ exception comes before the _KEY suffix.
bool is_secret_name(std::string_view name, const EnvRules& rules) {
  if (on(rules.strip, name)) return true;
  if (on(rules.keep, name)) return false;
  const std::string upper = text::ascii_upper(name);
  if (listed(upper, kAlwaysStrip)) return true;
  for (auto p : kStripPrefixes)
    if (upper.starts_with(p)) return true;
  if (listed(upper, kAlwaysKeep)) return false;
  if (upper.ends_with("_API_KEY") || upper.starts_with("AWS_")) return false;
  for (auto s : kStripSuffixes)
    if (upper.ends_with(s)) return true;
  return false;
}

std::vector<std::string> strip_child_env(std::map<std::string, std::string>& child, const EnvRules& rules,
                                         const std::map<std::string, std::string>& requested) {
  std::vector<std::string> removed;
  for (const auto& [name, value] : own_environment()) {
    // A variable the caller asked for with a value is left alone even when its name looks secret;
    // one asked for with an empty value is not protected.
    if (auto it = requested.find(name); it != requested.end() && !it->second.empty()) continue;
    // Names come from the service's environment and not from the child's map, so a variable that
    // only the child has is neither erased nor reported.
    if (is_secret_name(name, rules)) removed.push_back(name);
  }
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  for (const auto& n : removed) child.erase(n);
  return removed;
}

// Judges by name alone, with no requested map, so it can list a name that strip_child_env() would
// leave in place.
std::vector<std::string> stripped_names(const EnvRules& rules) {
  std::vector<std::string> out;
  for (const auto& [name, value] : own_environment())
    if (is_secret_name(name, rules)) out.push_back(name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> hidden_notice(std::optional<std::string> text, const std::vector<std::string>& removed) {
  if (removed.empty()) return text;
  std::string names;
  // At most 8 names are written out: with 10 removed, the line shows 8 and ends in "and 2 more",
  // while the count in front says 10.
  for (std::size_t i = 0; i < removed.size() && i < 8; ++i) names += (i ? ", " : "") + removed[i];
  const std::string more = removed.size() > 8 ? " and " + std::to_string(removed.size() - 8) + " more" : "";
  const std::string line = "\x1b[2mREZ hid " + std::to_string(removed.size()) + " secret env var" +
                           (removed.size() == 1 ? "" : "s") + " from this terminal: " + names + more +
                           " \u2014 Settings \u203a Terminal\x1b[0m\r\n";
  return text ? *text + line : line;
}

std::vector<std::string> split_names(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    // Without a comma left, find() gives npos and substr() takes the whole rest, so the last name
    // is handled too. Blank parts are dropped: "A, ,B" gives A and B.
    auto part = text::trim(rest.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Status validate_env_setting(const json::Value& value) {
  if (!value.is_object()) return fail("terminal.env must be an object: { keep, strip }");
  for (const auto& [key, member] : value.as_object()) {
    if (key != "keep" && key != "strip")
      return fail("terminal.env." + key + " is not a setting; the settings are keep and strip");
    if (!member.is_array()) return fail("terminal.env." + key + " must be a list of variable names");
    if (member.as_array().size() > 200) return fail("terminal.env." + key + " holds more than 200 names");
    for (const auto& e : member.as_array()) {
      if (!e.is_string()) return fail("terminal.env." + key + " must hold names, as text");
      const std::string& n = e.as_string();
      // No leading digit and no wildcard is let through, so "AWS_*" is refused although
      // builtin_keep() lists it.
      const bool ok = !n.empty() && n.size() <= 128 && !(n[0] >= '0' && n[0] <= '9') &&
                      std::all_of(n.begin(), n.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                      });
      if (!ok)
        return fail("terminal.env." + key + ": '" + n +
                    "' is not the name of an environment variable (letters, digits and _)");
    }
  }
  return {};
}

}  // namespace rez::terminal_scope
