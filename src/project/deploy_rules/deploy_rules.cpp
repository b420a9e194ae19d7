/*
 * Checks a project's list of deploy targets and answers with the first rule broken, as a sentence
 * that quotes the id or value at fault. check_targets walks the list once and hands single fields
 * to small predicates on strings, which touch no disk, so a path is judged by its text alone. The
 * kind is settled first because it decides which rules the name, path and url must meet. The order
 * of the checks is part of the result: it picks the message for a target with several mistakes.
 */
#include "project/deploy_rules/deploy_rules.hpp"

#include <set>

#include "base/text/text.hpp"
#include "project/config/lookups.hpp"

namespace rez::deployments {

namespace {

bool is_target_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_step(s.substr(i));
    // Covers the controls below 32, such as tab (9), then DEL (127) and the range 128 to 159.
    // Decoding first matters for the last range, whose code points take two bytes in UTF-8.
    if (d.cp < 32 || (d.cp >= 127 && d.cp <= 159)) return true;
    // Moves on by at least one byte, so a decoded length of 0 cannot stall the loop.
    i += d.len ? d.len : 1;
  }
  return false;
}

// 1-40 characters of a-z, 0-9 and '-', neither end a '-'.
bool is_app_id(std::string_view s) {
  if (s.empty() || s.size() > 40 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Takes over the resource name rules, including no leading '.' and no "..", but cuts the length
// from 63 to 40.
bool is_env_name(std::string_view s) { return !s.empty() && s.size() <= 40 && is_resource_name(s); }

// The URL's authority carries user information ("user:pass@host").
bool has_credentials(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return rest.find('@') != std::string_view::npos;
}

}  // namespace

bool is_resource_name(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

bool is_repo_folder(std::string_view s) {
  if (s.empty() || s.size() > 200 || s.front() == '/' || has_control(s)) return false;
  std::size_t start = 0;
  // Looks at whole parts between slashes, so "a/../b" is refused while "a..b" passes. For "a/b"
  // start goes 0, 2, 4 and the loop ends, as 4 is past the size of 3.
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    if (s.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

const std::vector<std::string>& kinds() {
  static const std::vector<std::string> k{"worker", "pages", "builder", "github-actions", "tauri", "url", "this-machine"};
  return k;
}

Status check_targets(const std::vector<Target>& targets) {
  if (targets.size() > kMaxTargets)
    return fail("a project can declare at most " + std::to_string(kMaxTargets) + " deploy targets, got " +
                std::to_string(targets.size()));
  // Holds views into the ids of the caller's list, which outlives the set, so no id is copied.
  std::set<std::string_view> seen;
  for (const Target& t : targets) {
    const std::string who = "deploy target '" + t.id + "'";
    bool known = false;
    for (const auto& k : kinds()) known = known || k == t.kind;
    if (!known) return fail(who + ": kind '" + t.kind + "' is not one of " + text::join(kinds()));
    if (!is_target_id(t.id))
      return fail("deploy target id '" + t.id + "' must be 1-64 characters of a-z, 0-9, '-' and '_'");
    if (!seen.insert(t.id).second) return fail("deploy target id '" + t.id + "' appears twice");
    if (t.name.empty() || t.name.size() > 120 || has_control(t.name))
      return fail(who + ": name must be 1-120 characters with no control characters");
    // Also catches a name made of spaces alone, which passes the length check above but trims down
    // to nothing.
    if (text::trim(t.name).size() != t.name.size()) return fail(who + ": name has leading or trailing whitespace");
    if (t.kind == "this-machine") {
      if (!is_app_id(t.name))
        return fail(who +
                    ": a this-machine name is the app's id on this machine (lowercase letters, digits and inner "
                    "hyphens; at most 40), got '" +
                    t.name + "'");
      if (t.path && !is_repo_folder(*t.path))
        return fail(who + ": path must be a folder inside the repository (relative, no '..', at most 200 characters)");
    } else {
      if (t.path) return fail(who + ": only a this-machine target has a path");
      // The other kinds left in this branch, github-actions, tauri and url, have no name rule
      // beyond the general ones above.
      if ((t.kind == "pages" || t.kind == "builder" || t.kind == "worker") && !is_resource_name(t.name))
        return fail(who + ": a " + t.kind +
                    " name is the Cloudflare resource name (letters, digits, '.', '_', '-'; at most 63), got '" +
                    t.name + "'");
    }
    if (t.url) {
      if (auto st = config::check_http_url(who + " url", *t.url); !st) return st;
      if (has_credentials(*t.url)) return fail(who + ": a url must not carry a username or password");
    }
    if (t.kind == "url" && !t.url) return fail(who + ": a url target needs a url");
    if (t.env && !is_env_name(*t.env))
      return fail(who + ": env must be 1-40 characters of letters, digits, '.', '_', '-'");
  }
  return {};
}

}  // namespace rez::deployments
