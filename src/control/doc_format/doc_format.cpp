/*
 * Decides whether documents are written as MDX or Markdown and supplies the text that goes with
 * each choice. Setting texts are turned into flags, and resolve_format_flag picks the first level
 * that is set, together with where it came from. Separately, ForceMarkdown objects count a
 * per-thread depth that callers can read; the resolution here does not look at it.
 */
#include "control/doc_format/doc_format.hpp"

#include <string>

namespace rez::doc_format {

namespace {

// One count per thread, so forcing Markdown on one thread leaves the others alone.
thread_local std::uint32_t t_force_markdown = 0;

constexpr std::string_view kMdxInstructions =
    "# Documents you write (MDX)\n\n"
    "Rez's documents are MDX (`.mdx`): Markdown plus Rez's own components (callouts, tables, charts, choices). "
    "The setting is Settings \u25b8 Planning \u25b8 \"Documents agents write\"; this session started with MDX. "
    "Specs, decisions, task bodies, handbook pages and notes in the docs folder are MDX. "
    "Read the `rez-mdx` skill before you write the first one: it holds the rules, the four traps "
    "(a bare `<` or `{`, indented code, autolinks, HTML comments) and the kit.\n\n"
    "- Check a file with `rez_mdx_check` before you save it: Rez's own tools refuse a file with problems and name "
    "the line.\n"
    "- These stay Markdown whatever the setting: `README.md`, `CLAUDE.md`, `AGENTS.md`, `SKILL.md` (a skill's other "
    "files may be `.mdx`), `.claude/agents/*.md`, `CHANGELOG.md`, `CONTRIBUTING.md`, memory notes and any docs tree "
    "with its own `.md` tooling (this repository's `docs/`).\n";

constexpr std::string_view kMarkdownInstructions =
    "# Documents you write (Markdown)\n\n"
    "Rez's documents are Markdown (`.md`) in this session: the setting (Settings \u25b8 Planning \u25b8 \"Documents "
    "agents write\", or this project's or role's own) is Markdown. Write specs, decisions, task bodies and handbook "
    "pages as plain Markdown, without JSX.\n";

}  // namespace

std::string_view source_name(DocFormatSource s) {
  switch (s) {
    case DocFormatSource::Role: return "role";
    case DocFormatSource::Space: return "space";
    case DocFormatSource::SpaceType: return "spaceType";
    case DocFormatSource::Project: return "project";
    case DocFormatSource::Workspace: return "workspace";
  }
  // Reached only by a value outside the enumeration; it gets the name of the last fallback level.
  return "workspace";
}

std::string_view format_name(DocFormat f) {
  if (f == Mdx) return "mdx";
  if (f == Markdown) return "md";
  return "";
}

std::uint8_t parse_flag(std::string_view t) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  // "markdown", the longest accepted word, has 8 letters, so anything longer cannot match and is
  // not copied.
  if (t.size() > 8) return Unset;
  std::string low(t);
  // Lowers ASCII letters by hand, independent of the locale: " MDX " and "mdx" give the same flag.
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (low == "mdx") return Mdx;
  if (low == "md" || low == "markdown") return Markdown;
  return Unset;
}

// The order is role, space, project, workspace. With the role unset, the space unset and a project
// text of "md", the answer is Markdown from Project.
Resolution resolve_format_flag(const Levels& l) {
  if (l.role && *l.role != Unset) return {*l.role, DocFormatSource::Role};
  if (l.space != Unset) return {l.space, l.space_source};
  if (l.project) {
    // The project's setting is still text here; one that cannot be read counts as unset and falls
    // through to the workspace.
    const DocFormat p = parse_format(*l.project);
    if (p != Unset) return {p, DocFormatSource::Project};
  }
  // With nothing set anywhere the result is MDX, and its source is still given as Workspace.
  const DocFormat w = l.workspace && *l.workspace != Unset ? *l.workspace : Mdx;
  return {w, DocFormatSource::Workspace};
}

// A count and not a flag, so nested objects work: the depth is back at zero only when the
// outermost one ends.
ForceMarkdown::ForceMarkdown() { ++t_force_markdown; }
ForceMarkdown::~ForceMarkdown() {
  // Keeps the unsigned count from wrapping round to a huge depth.
  if (t_force_markdown > 0) --t_force_markdown;
}
std::uint32_t force_markdown_depth() { return t_force_markdown; }

std::string_view instructions(bool markdown) { return markdown ? kMarkdownInstructions : kMdxInstructions; }

std::string escape_mdx(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // These two characters open a tag or an expression in MDX, so a backslash keeps them as text:
    // a<b becomes a\<b.
    if (c == '<' || c == '{') out += '\\';
    out += c;
  }
  return out;
}


}  // namespace rez::doc_format
