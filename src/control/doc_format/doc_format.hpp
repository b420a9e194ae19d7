#pragma once
// The document format a caller prefers: MDX or plain Markdown, decided by
// the writing agent's role, the space the project is shown in, the project
// and the workspace, first set level wins; and the text operations that
// depend on it. Loading the records a resolution needs is resolve.hpp's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rez::doc_format {

enum DocFormat : std::uint8_t { Mdx = 0, Markdown = 1, Unset = 2 };

// The level that decided.
enum class DocFormatSource : std::uint8_t { Role = 0, Space = 1, SpaceType = 2, Project = 3, Workspace = 4 };
// "role", "space", "spaceType", "project", "workspace".
std::string_view source_name(DocFormatSource s);
// "mdx" or "md"; the empty text for Unset.
std::string_view format_name(DocFormat f);

// Trimmed and lower-cased: "mdx" 0, "md" and "markdown" 1, anything else 2.
std::uint8_t parse_flag(std::string_view text);
inline DocFormat parse_format(std::string_view text) { return static_cast<DocFormat>(parse_flag(text)); }

struct Resolution {
  DocFormat format = Mdx;  // never Unset
  DocFormatSource source = DocFormatSource::Workspace;
  bool operator==(const Resolution&) const = default;
};

// What each level says, as its caller loaded it: none where there is no
// record at that level (no role record, no project document, no workspace
// document).
struct Levels {
  std::optional<DocFormat> role;
  DocFormat space = Unset;
  DocFormatSource space_source = DocFormatSource::Space;
  std::optional<std::string> project;  // the project document's docFormat text
  std::optional<DocFormat> workspace;  // planning.docFormat of the workspace document
};
// First set level wins: role, space, project, then the workspace (MDX when
// there is no workspace document).
Resolution resolve_format_flag(const Levels& levels);

// While one is alive on a thread, writers on that thread write Markdown
// whatever the settings say (folder upgrades and migrations hold one).
class ForceMarkdown {
 public:
  ForceMarkdown();
  ~ForceMarkdown();
  ForceMarkdown(const ForceMarkdown&) = delete;
  ForceMarkdown& operator=(const ForceMarkdown&) = delete;
};
std::uint32_t force_markdown_depth();

// The "Documents you write" section of an agent's instructions.
std::string_view instructions(bool markdown);
// A backslash before every '<' and '{' (not idempotent).
std::string escape_mdx(std::string_view text);

}  // namespace rez::doc_format
