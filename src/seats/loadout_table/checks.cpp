// The field-by-field check of one loadout, the names it gives that this
// machine lacks, and the base skills every built-in starts with.
#include <algorithm>

#include "base/text/text.hpp"
#include "governance/toolsets/toolsets.hpp"
#include "seats/loadout_table/loadouts.hpp"

namespace rez::loadouts {

namespace {

// The limit holds for skills, agents and plugins separately, so 200 names in each of the three
// pass and a 201st in one of them is refused.
constexpr std::size_t kMaxListNames = 200;
constexpr std::size_t kMaxPlainChars = 500;
// Counted in bytes after the caller has trimmed the text. The word "default" and an empty text are
// accepted before this limit is looked at.
constexpr std::size_t kMaxBuiltinToolsBytes = 400;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The empty test has to come first because id[0] is read in the same condition. "a-9" passes,
// while "9a", "_x" and "Core" fail on their first character.
bool is_loadout_id(std::string_view id) {
  if (id.empty() || id.size() > 48 || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

bool is_tool_name(std::string_view piece) {
  return !piece.empty() && piece.size() <= 64 &&
         std::all_of(piece.begin(), piece.end(), [](char c) { return ascii_alnum(c) || c == '_'; });
}

// Empty, "default", or a comma list of tool names; the text is trimmed.
bool builtin_tools_ok(std::string_view text) {
  // An empty text is accepted as a whole, yet an empty piece inside a list is not: "Read,,Edit"
  // and "Read," both fail in is_tool_name.
  if (text.empty() || text == "default") return true;
  if (text.size() > kMaxBuiltinToolsBytes) return false;
  for (std::string_view rest = text;;) {
    const std::size_t comma = rest.find(',');
    // Without a comma the position is npos and substr takes all that is left, so the last piece is
    // checked before the loop returns. Trimming each piece lets "Read, Edit" pass as two names.
    if (!is_tool_name(text::trim(rest.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// At most 500 characters; a line feed is the only control character allowed.
bool plain_text(std::string_view s) {
  if (text::char_count(s) > kMaxPlainChars) return false;
  for (std::string_view rest = s; !rest.empty();) {
    const text::Decoded d = text::decode_step(rest);
    // The loop ends only if decode_step gives a length of at least one for text that is not empty.
    rest.remove_prefix(d.len);
    // The second range covers DEL and the C1 controls. A tab (9) and a carriage return (13) fall
    // under the first range and are refused, so text with CRLF line ends does not pass.
    if ((d.cp < 32 && d.cp != '\n') || (d.cp >= 127 && d.cp <= 159)) return false;
  }
  return true;
}

}  // namespace

bool is_item_name(std::string_view name) {
  // The colon lets a reference such as "tools:lint" through. A slash or a space is refused, and so
  // is a leading dot, which means ".." is not a name.
  if (name.empty() || name.size() > 120 || !ascii_alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
  });
}

std::vector<std::string> allowed_tiers(const std::optional<json::Value>& tiers) {
  // Only a missing or non-object table falls back to the three names. An object without keys gives
  // an empty list, and check_loadout then refuses whatever tier a loadout names.
  if (!tiers || !tiers->is_object()) return {"heavy", "light", "medium"};
  std::vector<std::string> names;
  for (const auto& [name, _] : tiers->as_object()) names.push_back(name);
  std::sort(names.begin(), names.end());
  // unique drops equal neighbours only, so the sort above must run first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<std::string> check_loadout(const std::string& id, const Loadout& l,
                                         const std::vector<std::string>& tiers) {
  // The id is checked before it is built into the key path that the later messages start with.
  if (!is_loadout_id(id))
    return "'" + id + "' is not a loadout id (a lowercase letter, then lowercase letters, digits, '-' or '_', at most 48)";
  const std::string at = "ai.loadouts." + id + ".";
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"skills", &l.skills}, {"agents", &l.agents}, {"plugins", &l.plugins}};
  for (const auto& [field, names] : lists) {
    if (names->size() > kMaxListNames) return at + field + ": at most " + std::to_string(kMaxListNames);
    for (const auto& n : *names)
      if (!is_item_name(n)) return at + field + ": '" + n + "' is not a name (letters, digits and . _ - : @)";
  }
  if (l.mcp)
    for (const auto& m : *l.mcp)
      if (!is_item_name(m)) return at + "mcp: '" + m + "' is not a server id";
  if (l.rez_toolsets) {
    // The tool set catalogue is parsed only for a loadout that has the field. An empty list
    // passes, since there is no name to look up.
    const auto known = toolsets::parse_builtin_catalogue();
    for (const auto& t : *l.rez_toolsets)
      if (std::find(known.begin(), known.end(), t) == known.end())
        return at + "rezToolsets: '" + t + "' is not a tool set (tools/mcp/toolsets.json: " + text::join(known) + ")";
  }
  if (l.builtin_tools) {
    // The check sees a trimmed copy and the loadout keeps its text as given, so a user of the
    // field has to trim again, as apply_claude does.
    const std::string trimmed(text::trim(*l.builtin_tools));
    if (!builtin_tools_ok(trimmed))
      return at + "builtinTools: '" + trimmed + "' is not 'default', empty or a comma list of tool names";
  }
  if (l.tier && std::find(tiers.begin(), tiers.end(), *l.tier) == tiers.end())
    return at + "tier '" + *l.tier + "' is not a tier (" + text::join(tiers) + ")";
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"label", &l.label}, {"description", &l.description}, {"reason", &l.reason}, {"updatedBy", &l.updated_by}};
  for (const auto& [field, value] : texts)
    if (*value && !plain_text(**value))
      return at + field + ": plain text of at most " + std::to_string(kMaxPlainChars) + " characters";
  return std::nullopt;
}

std::vector<std::string> missing_items(const Loadout& l, const KnownNames& known) {
  std::vector<std::string> out;
  // The catalogue is the second place to look: a name already in REZ's own sets does not reach it.
  // Unlike validate_one, which stops at the first unknown name, this function gathers them all.
  auto installed = [&](const char* kind, const std::string& ref) {
    return agent_catalogue::find(known.catalogue, "", kind, ref) != nullptr;
  };
  for (const auto& s : l.skills)
    if (!known.skills.contains(s) && !installed("skill", s)) out.push_back("skills: " + s);
  for (const auto& a : l.agents)
    if (!known.agents.contains(a) && !installed("agent", a)) out.push_back("agents: " + a);
  // KnownNames has no set for plugins, so the catalogue alone decides.
  for (const auto& p : l.plugins)
    if (!installed("plugin", p)) out.push_back("plugins: " + p);
  if (l.mcp)
    for (const auto& m : *l.mcp)
      if (!known.mcp.contains(m) && !installed("mcp", m)) out.push_back("mcp: " + m);
  return out;
}

std::vector<std::string> base_skills(const std::vector<std::string>& own) {
  // The five base names come first and nothing is deduplicated: own skills of {"rez-api"} give six
  // entries, with "rez-api" first and last.
  std::vector<std::string> out(kBaseSkills.begin(), kBaseSkills.end());
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

}  // namespace rez::loadouts
