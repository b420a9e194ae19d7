// The texts a materialization composes: the session's instructions file
// and the sub-agent definition of a role.
#include "seats/materialize/parts.hpp"
#include "seats/agent_roles/role_meta.hpp"
#include "base/text/text.hpp"
#include "control/doc_format/doc_format.hpp"
#include "project/config/workspace.hpp"
#include "project/skills/files.hpp"

namespace rez::instructions {

// Trims both texts first, so an unset field and one holding nothing but white space count the
// same. With neither left the result is nullopt, which keeps a heading with nothing under it out
// of the instructions.
std::optional<std::string> house_defaults(const config::PlanningDefaults& planning) {
  const std::string task = planning.task_format ? std::string(text::trim(*planning.task_format)) : std::string();
  const std::string folders =
      planning.folder_structure ? std::string(text::trim(*planning.folder_structure)) : std::string();
  if (task.empty() && folders.empty()) return std::nullopt;
  std::string out =
      "# House defaults\n\nThis workbench's own conventions (Settings \u25b8 Reference \u25b8              Planning "
      "defaults). Defaults, not rules: where this project has decided              otherwise, the project wins.\n";
  if (!task.empty()) out += "\n## Task format\n\n" + task + "\n";
  if (!folders.empty()) out += "\n## Target folder structure\n\n" + folders + "\n";
  return out;
}

}  // namespace rez::instructions

namespace rez::materialize {

namespace {

// Copies the trimmed text into a std::string so that callers can join it with +.
std::string trim_end(std::string_view s) { return std::string(text::trim_end(s)); }
bool has_text(std::string_view s) { return !text::trim(s).empty(); }

}  // namespace

const std::vector<std::string>& read_only_tools() { return role_meta::read_only_tools(); }

// A null entry means the role has no built-in definition: its label then serves as the
// description, and neither a tool restriction nor a model is written, even when a model was passed
// in.
std::string subagent_markdown(const Role& role, const BuiltinRoleEntry* entry, const std::optional<std::string>& model) {
  const std::string& description = entry ? entry->description : role.label;
  std::string escaped;
  // The description goes inside double quotes on one line of the front matter, so quotes and
  // backslashes are escaped and a newline becomes a space. For example, say "hi" is written as say
  // \"hi\".
  for (char c : description) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else if (c == '\n') escaped += ' ';
    else escaped += c;
  }
  std::string out = "---\nname: " + role.id + "\ndescription: \"" + escaped + "\"\n";
  if (entry) {
    if (entry->read_only) {
      std::string tools;
      for (const auto& t : read_only_tools()) tools += (tools.empty() ? "" : ", ") + t;
      out += "disallowedTools: " + tools + "\n";
    }
    if (model) out += "model: " + *model + "\n";
  }
  return out + "---\n\n" + role.instructions;
}

// Each section after the first starts with a newline and ends with exactly one, so a single blank
// line separates neighbours whichever optional sections are left out.
std::string instructions_text(const InstructionsInput& in) {
  std::string out = "# Zevireru instructions\n\n";
  auto platform = skills::read_no_follow(in.root / "instructions.md");
  // A missing file and a blank one both lead to the fallback, which tells the agent to fetch the
  // briefing itself.
  if (platform && has_text(*platform)) {
    out += trim_end(*platform) + "\n";
  } else {
    out += "Fetch this project's briefing before acting: the `rez_instructions` tool (projectId " + in.project_id +
           "), or from a shell `curl -H \"X-REZ-Token: $REZ_API_TOKEN\" \"$REZ_API/projects/" + in.project_id +
           "/briefing\"`. `$REZ_API` already ends in `/api`: never write `$REZ_API/api/...`. The briefing is the "
           "project layer of your instructions and is not inlined here.\n";
  }
  if (has_text(in.charter)) out += "\n## Charter\n\n" + std::string(text::trim(in.charter)) + "\n";
  // House defaults and document-format rules are gathered in one block, so they are trimmed and
  // spaced as a single section. The defaults end with a newline, and the second one added here
  // leaves a blank line before the rules.
  std::string block;
  if (in.planning)
    if (auto house = instructions::house_defaults(*in.planning)) {
      block = *house;
      if (!block.empty() && block.back() != '\n') block += '\n';
      block += '\n';
    }
  block += doc_format::instructions(in.markdown);
  if (has_text(block)) out += "\n" + trim_end(block) + "\n";
  if (in.role)
    out += "\n# Role: " + in.role->label + "\n\n" + std::string(text::trim(in.role->instructions)) + "\n";
  if (in.task && has_text(*in.task)) out += "\n# This session\n\n" + std::string(text::trim(*in.task)) + "\n";
  if (has_text(in.extra)) out += "\n" + trim_end(in.extra) + "\n";
  return out;
}

// Maps each exposed name to the full reference text. Names are handled in the order given; one
// that matches no server is passed over, and for a repeated id the first definition counts.
Result<std::map<std::string, std::string>, std::string> collect_server_refs(const std::vector<ServerDef>& servers,
                                                                           const std::vector<std::string>& names) {
  // A reference ${vault:<path>} is exposed to the server under the last
  // part of its path, upper-cased, with every other character an '_'.
  constexpr std::string_view kOpen = "${vault:";
  std::map<std::string, std::string> out;
  std::map<std::string, std::string> where;  // exposed name -> "<server>: <key>"
  for (const auto& name : names)
    for (const ServerDef& d : servers) {
      if (d.id != name) continue;
      for (const auto* m : {&d.env, &d.headers})
        for (const auto& [key, value] : *m)
          for (std::size_t at = value.find(kOpen); at != std::string::npos; at = value.find(kOpen, at + 1)) {
            const auto end = value.find('}', at);
            // The opening marker is 8 characters long, so in "${vault:}" the brace sits at at + 8:
            // an empty name, refused like a missing brace.
            if (end == std::string::npos || end == at + kOpen.size())
              return std::unexpected(d.id + ": " + key + ": a vault reference is ${vault:<name>}");
            const std::string ref = value.substr(at, end - at + 1);
            std::string path = value.substr(at + kOpen.size(), end - at - kOpen.size());
            // Both '/' and ':' separate parts. For ${vault:team/db-pass} the path is team/db-pass,
            // its last part db-pass, and the exposed name DB_PASS.
            const auto slash = path.find_last_of("/:");
            std::string exposed = slash == std::string::npos ? path : path.substr(slash + 1);
            for (char& c : exposed) {
              if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
              else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
            }
            // Using the same reference twice is fine. Two different ones, such as a/key and b/key,
            // would both become KEY and one value would hide the other, so that is an error naming
            // the server and key that used the name first.
            auto [it, fresh] = out.emplace(exposed, ref);
            if (!fresh && it->second != ref)
              return std::unexpected(where[exposed] + ": " + it->second + " and " + ref + " both map to ${" + exposed +
                                     "} — rename one of the entries");
            where.emplace(exposed, d.id + ": " + key);
          }
      break;
    }
  return out;
}

}  // namespace rez::materialize
