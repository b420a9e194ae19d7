/*
 * Collects what the workspace, the selected space, the project and the role or caller say about
 * Markdown or MDX into a Levels value, and leaves the choice between them to resolve_format_flag.
 * resolve_for_root returns that choice, and format_flag_for and new_document_ext reduce it to a
 * flag and a file extension. explain fills the same levels but also reports each one, and unlike
 * the others it can fail. agent_note and quote_markdown stand apart: they produce text and read no
 * project records.
 */
#include "project/doc_format_resolve/resolve.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "project/config/store.hpp"
#include "project/project_store/project.hpp"
#include "project/spaces/resolution.hpp"
#include "v2/project_records/records.hpp"
#include "project/mdx_hook/mdx_hook.hpp"

namespace rez::doc_format {

namespace {

// The project document's meta docFormat; none when there is no document or
// it sets none.
std::optional<std::string> project_setting(const std::filesystem::path& root, std::string_view id) {
  // A failed read ends up the same as a document without the setting, so the decision passes to
  // the other levels.
  auto meta = project::get_meta(root, id);
  if (!meta) return std::nullopt;
  return meta->doc_format;
}

// Files whose presence says the repository builds its docs from `.md`
// files with its own tools.
constexpr const char* kDocsTooling[] = {
    "mkdocs.yml",          "mkdocs.yaml",         "book.toml",           "docusaurus.config.js",
    "docusaurus.config.ts", ".markdownlint.json",  ".markdownlint.yaml",  ".markdownlint.yml",
    ".markdownlintrc",     ".markdownlint-cli2.jsonc", ".markdownlint-cli2.yaml", "docs/.vitepress",
    ".vitepress",
};

// The space level: the selected space's own docFormat, else its type's,
// when the project is shown in it; Unset otherwise.
void space_level(const std::filesystem::path& root, const config::Workspace& ws, std::string_view project_id,
                 Levels& levels) {
  const spaces_resolve::FormatChoice c = spaces_resolve::project_flags(root, ws, project_id);
  if (c.format == spaces_resolve::DocFormat::None) return;
  levels.space = c.format == spaces_resolve::DocFormat::Md ? Markdown : Mdx;
  levels.space_source = c.source == spaces_resolve::Level::SpaceType ? DocFormatSource::SpaceType : DocFormatSource::Space;
}

}  // namespace

std::optional<std::string> agent_note(const std::filesystem::path& folder, DocFormat format) {
  if (format == Markdown) return std::nullopt;
  std::string out =
      "These files stay plain Markdown (`.md`) in " + text::lossy_utf8(folder.string()) +
      " even though this project's documents are MDX, because the programs that read them expect Markdown: "
      "`CLAUDE.md`, `CLAUDE.local.md`, `AGENTS.md`, `SKILL.md`, `CHANGELOG.md`, `CONTRIBUTING.md`, "
      "`.claude/agents/*.md` and memory notes.";
  // Only whether the entry is there: nothing is opened.
  for (const char* name : kDocsTooling) {
    // With an error code the lookup does not throw, so an entry that is absent or cannot be
    // reached is simply skipped.
    std::error_code ec;
    const auto st = std::filesystem::status(folder / name, ec);
    // Directories count as well as files, since the table also holds folder names such as
    // ".vitepress".
    if (ec || (!std::filesystem::is_regular_file(st) && !std::filesystem::is_directory(st))) continue;
    out += std::string(" This repository builds its docs with its own `.md` tooling (`") + name +
           "`): the pages it reads stay `.md` too.";
    // One tool is enough for the note, and the order of the table picks it: a folder with both
    // mkdocs.yml and book.toml is reported with mkdocs.yml.
    break;
  }
  out += " Never rename one of them to `.mdx` or put components into it.";
  return out;
}

Resolution resolve_for_root(const std::filesystem::path& root, std::optional<std::string_view> project_id,
                            DocFormat explicit_value) {
  Levels levels;
  levels.role = explicit_value;
  auto ws = config::load_workspace(config::store_for(root));
  // When the workspace cannot be loaded the level stays unset instead of being guessed here. The
  // space level is then left out too, as it needs the workspace.
  if (ws) levels.workspace = ws->planning.doc_format == config::DocFormat::Md ? Markdown : Mdx;
  if (project_id) {
    levels.project = project_setting(root, *project_id);
    if (ws) space_level(root, *ws, *project_id, levels);
  }
  return resolve_format_flag(levels);
}

namespace {
json::Value format_or_null(std::optional<DocFormat> f) {
  // No setting and an explicit Unset both become null, so a reader of the answer cannot tell them
  // apart.
  if (!f || *f == Unset) return json::Value(nullptr);
  return json::Value(std::string(format_name(*f)));
}
}  // namespace

Result<json::Value> explain(const std::filesystem::path& root, std::optional<std::string_view> project_id,
                                         std::optional<std::string_view> role_id, const RoleFormat& role_format) {
  Levels levels;
  auto ws = config::load_workspace(config::store_for(root));
  if (ws) levels.workspace = ws->planning.doc_format == config::DocFormat::Md ? Markdown : Mdx;
  std::optional<DocFormat> project_level;
  if (project_id) {
    auto meta = project::get_meta(root, *project_id);
    if (!meta) {
      // The failed read alone does not say whether the project is missing or its record
      // unreadable. The "no such project" sentence is used when the lookup succeeds and says no;
      // if the lookup fails as well, the first error is passed on.
      auto there = project::exists(root, *project_id);
      if (there && !*there) return fail("no such project: " + std::string(*project_id));
      return std::unexpected(meta.error());
    }
    levels.project = meta->doc_format;
    // The levels get the stored text as it is, while the answer shows the parsed format.
    if (meta->doc_format) project_level = parse_format(*meta->doc_format);
    if (ws) space_level(root, *ws, *project_id, levels);
  }
  std::optional<DocFormat> role_level;
  if (role_id) {
    auto found = role_format(*role_id);
    if (!found) return std::unexpected(std::move(found.error()));
    role_level = *found;
    levels.role = *found;
  }
  const Resolution r = resolve_format_flag(levels);
  json::Object o;
  o.push_back("format", std::string(format_name(r.format)));
  o.push_back("source", std::string(source_name(r.source)));
  // A workspace that could not be read is shown as MDX, whereas the project, role and space
  // entries become null when they say nothing.
  o.push_back("workspace", std::string(format_name(levels.workspace.value_or(Mdx))));
  o.push_back("project", format_or_null(project_level));
  o.push_back("role", format_or_null(role_level));
  if (levels.space == Unset)
    o.push_back("space", json::Value(nullptr));
  else
    o.push_back("space", json::Object{{"format", std::string(format_name(levels.space))},
                                      {"source", std::string(source_name(levels.space_source))}});
  json::Array md;
  // Fixed text for display, the same for each project. Some entries are patterns or phrases, so
  // they cannot be used as file paths.
  for (const char* name : {"README.md", "CLAUDE.md", "AGENTS.md", "SKILL.md", "CHANGELOG.md", "CONTRIBUTING.md",
                           ".claude/agents/*.md", "docs/**/*.md of a repository with its own .md tooling",
                           "memory notes"})
    md.push_back(json::Value(std::string(name)));
  o.push_back("markdownOnly", json::Value(std::move(md)));
  return json::Value(std::move(o));
}

bool format_flag_for(const std::filesystem::path& root, std::optional<std::string_view> project_id) {
  // Checked before any record is read, so a forced Markdown overrules the actor's choice and each
  // level.
  if (force_markdown_depth() > 0) return true;
  // The cast relies on the actor's number following the values of DocFormat, so the two have to
  // change together.
  const auto asked = static_cast<DocFormat>(actor::doc_format());
  return resolve_for_root(root, project_id, asked).format == Markdown;
}

std::string_view new_document_ext(const std::filesystem::path& root, std::optional<std::string_view> project_id) {
  return format_flag_for(root, project_id) ? "md" : "mdx";
}

std::string quote_markdown(std::string_view text) {
  if (mdx_hook::check_text(text).problems.empty()) return std::string(text);
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // A code block is closed by a fence at least as long as its opening one, so this one is longer
  // than any run inside: a longest run of 3 gives 4 backticks, a run of 1 gives the minimum of 3.
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  // Trailing newlines are dropped and one is put back, so "a\n\n" ends with a single line break
  // before the closing fence.
  std::string_view body = text;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  return fence + "md\n" + std::string(body) + "\n" + fence;
}

}  // namespace rez::doc_format
