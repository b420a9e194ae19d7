/*
 * Turns JSON and skill files built into the program into stack definitions and skill packages, and
 * looks up built-in space templates through a hook. A definition goes from carried_json() through
 * read_stack() and validate() into all(), which get() and get_or_not_found() search; the
 * json_record() tables tell the reader which key fills which member. Skill packages are gathered
 * straight from the file tree by path prefix. The only state that changes is the hook pointer, and
 * template lookups find nothing until it is set.
 */
#include "project/stack_sets/catalogue.hpp"

#include <algorithm>
#include <atomic>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/skills/skills.hpp"
#include "project/stack_sets/tree.hpp"

namespace rez::stack_sets {

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The other json_record() functions follow the same pattern.
const json::Record<SkillSource>& SkillSource::json_record() {
  static const auto r = json::record<SkillSource>(
      "SkillSource", json::field("kind", &SkillSource::kind), json::field("repo", &SkillSource::repo),
      json::field("path", &SkillSource::path), json::field("commit", &SkillSource::commit),
      json::field("licence", &SkillSource::licence));
  return r;
}
const json::Record<StackSkill>& StackSkill::json_record() {
  static const auto r =
      json::record<StackSkill>("StackSkill", json::field("id", &StackSkill::id), json::field("why", &StackSkill::why),
                               json::field("source", &StackSkill::source));
  return r;
}
const json::Record<StackMcp>& StackMcp::json_record() {
  static const auto r =
      json::record<StackMcp>("StackMcp", json::field("id", &StackMcp::id), json::field("why", &StackMcp::why),
                             json::field("needs", &StackMcp::needs).defaulted());
  return r;
}
// Keys are bound to members by pointer, so their order here may differ from the order in the
// struct, as with why and version.
const json::Record<StackLibrary>& StackLibrary::json_record() {
  static const auto r = json::record<StackLibrary>(
      "StackLibrary", json::field("name", &StackLibrary::name), json::field("why", &StackLibrary::why),
      json::field("version", &StackLibrary::version), json::field("templates", &StackLibrary::templates).defaulted());
  return r;
}
const json::Record<StackTemplate>& StackTemplate::json_record() {
  static const auto r = json::record<StackTemplate>("StackTemplate", json::field("id", &StackTemplate::id),
                                                    json::field("why", &StackTemplate::why));
  return r;
}
// The key "default" is a C++ keyword, hence the member name default_id.
const json::Record<StackTemplates>& StackTemplates::json_record() {
  static const auto r = json::record<StackTemplates>("StackTemplates",
                                                     json::field("default", &StackTemplates::default_id),
                                                     json::field("items", &StackTemplates::items));
  return r;
}
const json::Record<FlowWhen>& FlowWhen::json_record() {
  static const auto r =
      json::record<FlowWhen>("FlowWhen", json::field("anyFile", &FlowWhen::any_file).defaulted());
  return r;
}
const json::Record<StackFlow>& StackFlow::json_record() {
  static const auto r = json::record<StackFlow>(
      "StackFlow", json::field("id", &StackFlow::id), json::field("kind", &StackFlow::kind),
      json::field("label", &StackFlow::label), json::field("why", &StackFlow::why),
      json::field("when", &StackFlow::when));
  return r;
}
const json::Record<StackService>& StackService::json_record() {
  static const auto r = json::record<StackService>(
      "StackService", json::field("id", &StackService::id), json::field("mode", &StackService::mode),
      json::field("modes", &StackService::modes), json::field("environments", &StackService::environments),
      json::field("guarded", &StackService::guarded).defaulted(),
      json::field("needs", &StackService::needs).defaulted(), json::field("why", &StackService::why));
  return r;
}
const json::Record<StackTool>& StackTool::json_record() {
  static const auto r = json::record<StackTool>(
      "StackTool", json::field("id", &StackTool::id), json::field("why", &StackTool::why),
      json::field("link", &StackTool::link), json::field("optional", &StackTool::optional).defaulted());
  return r;
}
const json::Record<StackRunScript>& StackRunScript::json_record() {
  static const auto r = json::record<StackRunScript>("StackRunScript", json::field("id", &StackRunScript::id),
                                                     json::field("why", &StackRunScript::why));
  return r;
}
const json::Record<StackTheme>& StackTheme::json_record() {
  static const auto r = json::record<StackTheme>(
      "StackTheme", json::field("paletteId", &StackTheme::palette_id),
      json::field("typographyId", &StackTheme::typography_id), json::field("writer", &StackTheme::writer),
      json::field("why", &StackTheme::why));
  return r;
}
// As with "default", the key "template" can't be a member name and maps to template_id. Keys of
// several words are camel case in JSON, such as "runScripts" for run_scripts; renaming a member is
// free, but renaming a key breaks the stored definitions.
const json::Record<StackSet>& StackSet::json_record() {
  static const auto r = json::record<StackSet>(
      "StackSet", json::field("id", &StackSet::id), json::field("label", &StackSet::label),
      json::field("version", &StackSet::version), json::field("draft", &StackSet::draft).defaulted(),
      json::field("description", &StackSet::description), json::field("template", &StackSet::template_id),
      json::field("skills", &StackSet::skills).defaulted(), json::field("mcp", &StackSet::mcp).defaulted(),
      json::field("libraries", &StackSet::libraries).defaulted(),
      json::field("projectTemplates", &StackSet::project_templates),
      json::field("flows", &StackSet::flows).defaulted(), json::field("services", &StackSet::services).defaulted(),
      json::field("tools", &StackSet::tools).defaulted(), json::field("runScripts", &StackSet::run_scripts).defaulted(),
      json::field("theme", &StackSet::theme), json::field("blocks", &StackSet::blocks).defaulted(),
      json::field("notes", &StackSet::notes).defaulted());
  return r;
}

}  // namespace rez::stack_sets

// Stands at global scope, which is why the namespace is closed and reopened around it, and ahead
// of read_stack(), where json::read<StackSet>() is used.
REZ_JSON_RECORD(rez::stack_sets::StackSet);

namespace rez::stack_sets {

namespace {

// This order is the order of all() and of the list in the 404 message. Each id is also a file
// name, <id>.json, and a folder name in the tree, so a new stack needs an entry here as well as
// its files.
constexpr std::string_view kCarried[] = {"flutter", "convex", "supabase"};

std::string carried_list() {
  std::string out;
  for (auto id : kCarried) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// Matches the whole path exactly. The pointer is used after the loop ends, so tree_files() has to
// hand out storage that stays in place.
const TreeFile* tree_file(std::string_view path) {
  for (const auto& f : tree_files())
    if (f.path == path) return &f;
  return nullptr;
}

// YAML's signs for a folded (">") or literal ("|") block, with or without "-" to strip the final
// line break. Alone after a key, they mean that the text follows on the indented lines.
bool is_block_marker(std::string_view s) { return s == ">" || s == "|" || s == ">-" || s == "|-"; }

// Atomic, so the hook can be set on one thread and read on another without a lock. Null means no
// source yet.
std::atomic<BuiltinTemplates> g_templates{nullptr};

}  // namespace

std::vector<std::string_view> carried_ids() { return {std::begin(kCarried), std::end(kCarried)}; }

bool is_known(std::string_view id) { return std::ranges::find(kCarried, id) != std::end(kCarried); }

// The id is tested before it becomes part of a path, so only the listed definitions can be reached
// this way. Text that isn't valid UTF-8 counts as absent.
std::optional<std::string> carried_json(std::string_view id) {
  if (!is_known(id)) return std::nullopt;
  const TreeFile* f = tree_file(std::string(id) + ".json");
  if (!f || !text::valid_utf8(f->text)) return std::nullopt;
  return std::string(f->text);
}

// Checks only that the text reads as a StackSet; the rules for its content are in validate(),
// which the caller has to run itself.
Result<StackSet> read_stack(std::string_view text) {
  auto s = json::read<StackSet>(text);
  if (!s) return fail(s.error().text());
  return std::move(*s);
}

// A stack that is absent, unreadable or has any problem is left out without a report, so the list
// can be shorter than carried_ids(). Every call parses and validates again, so keep the result
// when it is needed more than once.
std::vector<StackSet> all() {
  std::vector<StackSet> out;
  for (auto id : kCarried) {
    auto text = carried_json(id);
    if (!text) continue;
    auto s = read_stack(*text);
    if (!s || !validate(*s).empty()) continue;
    out.push_back(std::move(*s));
  }
  return out;
}

// Compares the id inside the definition, not the file name. It goes through all(), so one lookup
// parses every stack, and a known id whose definition fails validation yields none.
std::optional<StackSet> get(std::string_view id) {
  for (auto& s : all())
    if (s.id == id) return std::move(s);
  return std::nullopt;
}

// The id is cut to 40 characters so that a long input can't swamp the message.
Result<StackSet, api::ApiError> get_or_not_found(std::string_view id) {
  if (auto s = get(id)) return std::move(*s);
  return std::unexpected(api::ApiError{404, "no such stack '" + std::string(text::truncate_chars(id, 40)) +
                                                "': the stacks are " + carried_list() + "."});
}

// Picks a text first, then flattens its line breaks. The parser's result is used unless it is
// blank or a bare block sign, which means the real text is on the lines below the key. With parsed
// ">" and the lines "description: >", "  Builds apps", "  fast", the result is "Builds apps fast".
std::string carried_description(std::string_view skill_md, std::string_view parsed) {
  std::string desc;
  const std::string_view given = text::trim(parsed);
  if (!given.empty() && !is_block_marker(given)) {
    desc = std::string(given);
  } else if (skill_md.starts_with("---")) {
    // Skips the opening "---" and stops before the next line that starts with "---"; without one,
    // the rest of the file is searched.
    std::string_view front = skill_md.substr(3);
    if (auto end = front.find("\n---"); end != std::string_view::npos) front = front.substr(0, end);
    std::vector<std::string_view> lines;
    // The "<=" lets the last line through when no line break ends it. For "a\nb", at takes the
    // values 0 and 2, then becomes 4, past the size of 3, and the loop stops.
    for (std::size_t at = 0; at <= front.size();) {
      std::size_t nl = front.find('\n', at);
      if (nl == std::string_view::npos) nl = front.size();
      std::string_view line = front.substr(at, nl - at);
      // With CRLF files a blank line would otherwise hold "\r", which is neither empty nor
      // indented, and would end the continuation below too early.
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      at = nl + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with("description:")) continue;
      // 12 is the length of "description:".
      const std::string_view first = text::trim(lines[i].substr(12));
      if (!is_block_marker(first)) desc = std::string(first);
      // Blank lines are skipped and indented ones joined with a single space; the first line that
      // isn't indented belongs to the next key and ends the text.
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        if (lines[j].empty()) continue;
        if (lines[j][0] != ' ' && lines[j][0] != '\t') break;
        const std::string_view more = text::trim(lines[j]);
        if (!desc.empty()) desc += ' ';
        desc += more;
      }
      // Only the first "description:" line counts.
      break;
    }
  }
  std::string out;
  // A CRLF pair becomes one space because its "\r" is dropped and its "\n" replaced: "a\r\nb"
  // gives "a b". Two plain line breaks in a row give two spaces.
  for (std::size_t i = 0; i < desc.size(); ++i) {
    if (desc[i] == '\r' && i + 1 < desc.size() && desc[i + 1] == '\n') continue;
    out += (desc[i] == '\n' || desc[i] == '\r') ? ' ' : desc[i];
  }
  return out;
}

// Both ids are checked before they form a path. The package exists only if its SKILL.md is there
// and is valid UTF-8; other files are optional.
std::optional<CarriedSkill> carried_skill(std::string_view stack_id, std::string_view skill_id) {
  if (!is_known(stack_id) || !skills::validate_slug(skill_id)) return std::nullopt;
  // The closing slash keeps a skill "auth" from also collecting the files of "auth-ui".
  const std::string folder = std::string(stack_id) + "/skills/" + std::string(skill_id) + "/";
  const TreeFile* md = tree_file(folder + "SKILL.md");
  if (!md || !text::valid_utf8(md->text)) return std::nullopt;
  CarriedSkill out;
  out.name = std::string(skill_id);
  out.skill_md = std::string(md->text);
  for (const auto& f : tree_files()) {
    if (!f.path.starts_with(folder)) continue;
    std::string rel(f.path.substr(folder.size()));
    // Names are stored relative to the skill folder, with forward slashes and none in front,
    // whatever form the tree uses.
    std::ranges::replace(rel, '\\', '/');
    while (rel.starts_with('/')) rel.erase(0, 1);
    // SKILL.md is already held in skill_md. A file that isn't valid UTF-8 is left out without
    // failing the package.
    if (rel == "SKILL.md" || !text::valid_utf8(f.text)) continue;
    out.files.emplace_back(std::move(rel), std::string(f.text));
  }
  // Sorting by path makes the result independent of the tree's order.
  std::ranges::sort(out.files, {}, &std::pair<std::string, std::string>::first);
  const skills::Parsed parsed = skills::parse_skill_md(out.skill_md);
  out.description = carried_description(out.skill_md, parsed.description);
  out.body = std::string(text::trim_start(parsed.body));
  return out;
}

// Tests only that the path exists, without building the package; carried_skill() also requires the
// text to be valid UTF-8.
bool has_carried_skill(std::string_view stack_id, std::string_view skill_id) {
  return is_known(stack_id) && skills::validate_slug(skill_id) &&
         tree_file(std::string(stack_id) + "/skills/" + std::string(skill_id) + "/SKILL.md") != nullptr;
}

// Only a count of exactly 1 takes the singular, so an empty list reads "0 services". Tools and
// libraries are not in this line, though counts() has them.
std::string brings_line(const StackSet& s) {
  auto part = [](std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
  };
  return part(s.skills.size(), "skill", "skills") + ", " + part(s.mcp.size(), "MCP server", "MCP servers") + ", " +
         part(s.project_templates.items.size(), "project template", "project templates") + ", " +
         part(s.services.size(), "service", "services") + ", " + part(s.flows.size(), "flow", "flows");
}

json::Object counts(const StackSet& s) {
  return json::Object{{"skills", s.skills.size()},
                      {"mcp", s.mcp.size()},
                      {"projectTemplates", s.project_templates.items.size()},
                      {"services", s.services.size()},
                      {"flows", s.flows.size()},
                      {"tools", s.tools.size()},
                      {"libraries", s.libraries.size()}};
}

// item_ids() builds its entries with these two functions, so a caller's key and the listed one
// can't drift apart.
std::string flow_key(const StackFlow& flow) { return "flow:" + flow.id; }
std::string tool_key(const StackTool& tool) { return "tool:" + tool.id; }

// The prefix keeps kinds apart: a skill and an MCP server both called "convex" become
// "skill:convex" and "mcp:convex". Libraries, run scripts and blocks get no entry.
std::vector<std::string> item_ids(const StackSet& s) {
  std::vector<std::string> out;
  for (const auto& x : s.skills) out.push_back("skill:" + x.id);
  for (const auto& x : s.mcp) out.push_back("mcp:" + x.id);
  for (const auto& x : s.project_templates.items) out.push_back("template:" + x.id);
  for (const auto& x : s.services) out.push_back("service:" + x.id);
  for (const auto& x : s.flows) out.push_back(flow_key(x));
  for (const auto& x : s.tools) out.push_back(tool_key(x));
  return out;
}

// Replaces any earlier source; null turns the hook off again. A plain function pointer carries no
// captured state.
void set_builtin_templates(BuiltinTemplates source) { g_templates.store(source); }

// The pointer is loaded once, so the null test and the call see the same source even if another
// thread changes it in between.
std::vector<json::Value> builtin_templates() {
  const BuiltinTemplates source = g_templates.load();
  return source ? source() : std::vector<json::Value>{};
}

// An entry with the right id but another kind is passed over and the search goes on, whereas the
// two lookups below stop at the first matching id.
std::optional<json::Value> find_stack_template(std::string_view id) {
  for (auto& t : builtin_templates()) {
    if (!t.is_object()) continue;
    const json::Value* tid = t.find("id");
    const json::Value* kind = t.find("kind");
    if (tid && tid->is_string() && tid->as_string() == id && kind && kind->is_string() &&
        kind->as_string() == "stack")
      return std::move(t);
  }
  return std::nullopt;
}

// The first template with this id settles the answer: if its stackId is absent, not a string or
// empty, the result is none and later entries aren't tried.
std::optional<std::string> template_stack_id(std::string_view template_id) {
  for (const auto& t : builtin_templates()) {
    if (!t.is_object()) continue;
    const json::Value* tid = t.find("id");
    if (!tid || !tid->is_string() || tid->as_string() != template_id) continue;
    const json::Value* stack = t.find("stackId");
    if (stack && stack->is_string() && !stack->as_string().empty()) return stack->as_string();
    return std::nullopt;
  }
  return std::nullopt;
}

// Found by the stack's template_id, not by its own id. A missing template and one without an
// overrides object look the same to the caller.
json::Object template_overrides(const StackSet& stack) {
  for (const auto& t : builtin_templates()) {
    if (!t.is_object()) continue;
    const json::Value* tid = t.find("id");
    if (!tid || !tid->is_string() || tid->as_string() != stack.template_id) continue;
    const json::Value* o = t.find("overrides");
    if (o && o->is_object()) return o->as_object();
    return {};
  }
  return {};
}

}  // namespace rez::stack_sets
