/*
 * Turns written vault references into checked path and field pairs, and texts holding them into
 * texts that name environment variables instead. parse is the gate every reference passes; expand
 * finds references in a text, parses each, and has register_ref enter it in a NameMap under the
 * name env_name derives. collect_server and collect_for_servers run this over whole
 * configurations, and the resulting map says which variable needs which secret. No secret value is
 * read here. Since different references can derive the same name, each addition to a map is
 * checked for a clash.
 */
#include "secrets/vault_refs/vault_refs.hpp"

#include <cctype>
#include <vector>

namespace rez::vault_refs {

namespace {

constexpr std::string_view kOpenRefs = "${vault:";

// The code points of a UTF-8 text (invalid bytes as themselves).
std::vector<char32_t> code_points_refs(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of continuation bytes, each adding six bits: C3 A9 becomes (3
    // << 6) | 0x29 = 0xE9. The end of the text cuts a sequence short, and each round consumes at
    // least one byte.
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = more == 3 ? c & 0x07 : more == 2 ? c & 0x0F : more == 1 ? c & 0x1F : c;
    std::size_t j = i + 1;
    for (; more > 0 && j < s.size(); --more, ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    out.push_back(cp);
    i = j;
  }
  return out;
}

bool white_space_refs(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string not_a_reference_refs(std::string_view reference) {
  return "'vault:" + std::string(reference) +
         "' is not a vault reference \u2014 expected vault:global/<service>/<name>, "
         "vault:projects/<id>/<service>/<name>, vault:machine/<role>/agent/<name> or vault:test/<service>/<name>";
}

// The views point into `path` and are valid only as long as its text. The result is never empty:
// an empty path gives one empty segment.
std::vector<std::string_view> segments_refs(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    out.push_back(path.substr(from, slash == std::string_view::npos ? path.npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

}  // namespace

// Looks at the first segment only, so "global" alone has a scope; parse compares the segment count
// with min_segments.
std::optional<Scope> scope_of(std::string_view path) {
  const std::string_view first = path.substr(0, path.find('/'));
  static constexpr Scope kScopes[] = {{"global", 3}, {"projects", 4}, {"machine", 4}, {"test", 3}};
  for (const auto& k : kScopes)
    if (first == k.name) return k;
  return std::nullopt;
}

bool valid_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string_view::npos) return false;
  // Checked by code point, not byte: "É" is C3 89, and the byte 0x89 (137) would look like a
  // control character, while its code point 201 passes.
  for (char32_t c : code_points_refs(segment))
    if (c < 32 || (c >= 127 && c <= 159)) return false;
  return true;
}

Result<VaultRef> parse(std::string_view reference) {
  VaultRef r;
  std::string_view path = reference;
  // Split at the first '#'; a second one lands in the field, where the character check refuses it.
  // A trailing '#' leaves the field empty, which is refused too.
  if (auto hash = reference.find('#'); hash != std::string_view::npos) {
    path = reference.substr(0, hash);
    r.field = std::string(reference.substr(hash + 1));
  }
  // The prefix is optional and goes before every path check, so "rez/global/a/b" and "global/a/b"
  // give equal references and one variable.
  if (path.starts_with("rez/")) path.remove_prefix(4);
  const auto segs = segments_refs(path);
  // Comes before the general check so that a machine path outside agent/ gets its own explanation.
  // "machine/r/agent" passes here but fails below, having 3 of the 4 segments needed.
  if (!segs.empty() && segs[0] == "machine" && (segs.size() < 3 || segs[2] != "agent"))
    return fail("'vault:" + std::string(reference) +
                "' is not an agent-usable path \u2014 a machine reference is vault:machine/<role>/agent/<name>");
  const auto kind = scope_of(path);
  // A minimum, not an exact count: "global/a/b/c" is accepted here, though the local store's
  // readers take only three parts for global.
  if (!kind || segs.size() < kind->min_segments) return fail(not_a_reference_refs(reference));
  for (auto s : segs) {
    if (!valid_segment(s)) return fail(not_a_reference_refs(reference));
    // Braces and '$' would confuse expand, which ends a reference at the first '}'.
    for (char32_t c : code_points_refs(s))
      if (white_space_refs(c) || c == '#' || c == '$' || c == '{' || c == '}') return fail(not_a_reference_refs(reference));
  }
  // Compares the path after the prefix is gone and whatever the field, so neither spelling nor
  // "#field" gets round it.
  if (path == "global/n8n/api_key")
    return fail("'vault:" + std::string(reference) +
                "' is REZ's own full key \u2014 it is never put in an agent's environment; use the agents' narrower "
                "one (global/n8n/agent_api_key)");
  bool field_ok = !r.field.empty();
  // isalnum depends on the locale, so the extra bound keeps the field to ASCII.
  for (char c : r.field)
    field_ok = field_ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') &&
               static_cast<unsigned char>(c) < 0x80;
  if (!field_ok)
    return fail("'vault:" + std::string(reference) + "' names a field that is not letters, digits, '_', '-' or '.'");
  r.path = std::string(path);
  return r;
}

// "global/n8n/agent_api_key" gives REZ_VAULT_GLOBAL_N8N_AGENT_API_KEY, and a field "user" would
// add _USER. The mapping loses detail: "global/a-b/c" and "global/a_b/c" both give
// REZ_VAULT_GLOBAL_A_B_C, which is why callers check for clashes.
std::string env_name(const VaultRef& r) {
  std::string src = r.path;
  if (r.field != "value") src += "_" + r.field;
  std::string out = "REZ_VAULT_";
  for (std::size_t i = 0; i < src.size();) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c >= 0x80) {
      // One "_" for the whole character.
      ++i;
      while (i < src.size() && (static_cast<unsigned char>(src[i]) & 0xC0) == 0x80) ++i;
      out.push_back('_');
      continue;
    }
    out.push_back(std::isalpha(c) ? static_cast<char>(std::toupper(c)) : std::isdigit(c) ? static_cast<char>(c) : '_');
    ++i;
  }
  return out;
}

std::string display(const VaultRef& r) { return r.field == "value" ? "vault:" + r.path : "vault:" + r.path + "#" + r.field; }

namespace {

// "<a> and <b> both map to ${NAME} — rename one of the entries".
std::string both_map(const VaultRef& held, const VaultRef& r, const std::string& name) {
  return display(held) + " and " + display(r) + " both map to ${" + name + "} \u2014 rename one of the entries";
}

}  // namespace

// Registering an equal reference again is fine and returns the same name; a different one under
// that name fails, since one variable cannot carry two secrets.
Result<std::string> register_ref(NameMap& names, const VaultRef& r) {
  const std::string name = env_name(r);
  if (auto it = names.find(name); it != names.end() && !(it->second == r)) return fail(both_map(it->second, r, name));
  names.emplace(name, r);
  return name;
}

// "Bearer ${vault:global/a/b}" becomes "Bearer ${REZ_VAULT_GLOBAL_A_B:-}", where ":-" is the shell
// form that gives empty text for an unset variable. On failure, references registered earlier in
// the same value stay in `names`.
Result<std::string> expand(std::string_view value, NameMap& names) {
  auto one = [&](std::string_view ref) -> Result<std::string> {
    auto r = parse(ref);
    if (!r) return std::unexpected(r.error());
    auto name = register_ref(names, *r);
    if (!name) return std::unexpected(name.error());
    return "${" + *name + ":-}";
  };
  // A bare reference must be the whole value and begin with a known scope, here looked up past
  // "vault:" (6) or "vault:rez/" (10). Otherwise, or with white space in it, the value is taken as
  // ordinary text and goes to the loop below.
  if (value.starts_with("vault:") && scope_of(value.substr(value.starts_with("vault:rez/") ? 10 : 6)) &&
      value.find("${") == std::string_view::npos) {
    bool blank = false;
    for (char32_t c : code_points_refs(value)) blank = blank || white_space_refs(c);
    if (!blank) return one(value.substr(6));
  }
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = value.find(kOpenRefs, at);
    if (open == std::string_view::npos) {
      out.append(value.substr(at));
      return out;
    }
    const std::size_t close = value.find('}', open);
    if (close == std::string_view::npos)
      return fail("'" + std::string(value) + "' has an unterminated ${vault:\u2026} reference");
    out.append(value.substr(at, open - at));
    // In "Bearer ${vault:global/a/b}" open is 7 and close 25, so the reference starts at 15 and is
    // 25 - 7 - 8 = 10 long.
    auto piece = one(value.substr(open + kOpenRefs.size(), close - open - kOpenRefs.size()));
    if (!piece) return std::unexpected(piece.error());
    out += *piece;
    at = close + 1;
  }
}

// Only the names are wanted, so the expanded text is dropped. Headers and env share one map, which
// catches a clash between them; the first failure ends the walk, prefixed with server and key.
Result<NameMap> collect_server(std::string_view server, const std::map<std::string, std::string>& headers,
                               const std::map<std::string, std::string>& env) {
  NameMap names;
  for (const auto* m : {&headers, &env})
    for (const auto& [key, value] : *m)
      if (auto e = expand(value, names); !e) return fail(std::string(server) + ": " + key + ": " + e.error().message);
  return names;
}

Result<NameMap> collect_for_servers(const std::map<std::string, ServerValues>& servers,
                                    const std::vector<std::string>& selected) {
  NameMap out;
  for (const auto& server : selected) {
    const auto it = servers.find(server);
    // A selected name without a configuration is skipped, not reported.
    if (it == servers.end()) continue;
    auto own = collect_server(server, it->second.headers, it->second.env);
    if (!own) return std::unexpected(own.error());
    for (auto& [name, r] : *own) {
      // Each server's map is free of clashes by itself, so this compares across servers. Two
      // servers using the same reference share one entry.
      if (auto held = out.find(name); held != out.end() && !(held->second == r))
        return fail(server + ": " + both_map(held->second, r, name));
      out.emplace(name, std::move(r));
    }
  }
  return out;
}

}  // namespace rez::vault_refs
