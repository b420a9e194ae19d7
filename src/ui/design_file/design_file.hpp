#pragma once
// A project's one design file, docs/design/design.mdx in its code folder:
// the template a seed writes, the summary the window shows, the search for
// other files that claim to be the design file, and the read and seed the
// routes run on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "ui/mdx_check/design.hpp"
#include "ui/mdx_check/problem.hpp"
#include "v2/project_records/records.hpp"

namespace rez::mdx_check {
struct MdxNode;
}

namespace rez::design_file {

// ---------------------------------------------------------------- search

// The other .mdx files below the code folder whose front matter says
// `kind: design`: relative paths with "/", sorted, each once. Breadth first
// over sorted entries, folders down to depth 6, at most 4000 entries looked
// at, the usual dependency and build folders never entered, no link
// followed (every open is O_NOFOLLOW), at most 4096 bytes read of a file.
// Never fails: what cannot be read is passed over.
std::vector<std::string> find_duplicates(const std::filesystem::path& code_folder);
// Whether the head of a file declares a design file: "---" on its first
// line, then a `kind:` line saying design (quotes and a " #" comment
// aside) before the front matter ends.
bool head_says_design(std::string_view head);

// ---------------------------------------------------------------- template

// The text a seed writes: the fixed part, the UI kit preview taken from
// the built-in contract, and the project's house-style rules (each section
// tried with the check and fenced when the check refuses its body).
std::string seed_text(const project::Project& project);
// The same with the contract text given (a text that is no JSON gives no
// preview).
std::string seed_text_with(const project::Project& project, std::string_view contract_text);
// Every run of white space one space, the ends trimmed.
std::string squash_space(std::string_view text);
// A title or note made safe for an attribute: white-space runs squashed,
// ends trimmed, `"` to `'`, braces removed, cut to `limit` characters and
// trimmed again.
std::string inline_text(std::string_view text, std::size_t limit);
// A section's Markdown body written so MDX reads it as the same prose:
// fences copied, HTML comments dropped, `<` and `{` escaped outside code,
// autolinks written as links.
std::string convert_body(std::string_view body);
// The id of a section from its text: lower-cased, runs of anything but
// a-z and 0-9 one hyphen, "section" when empty, cut to 40 characters.
std::string section_slug(std::string_view source);

// ---------------------------------------------------------------- summary

// The design object the window shows: frontmatter, library, sets,
// components, pages, mockups, problems. The tree's parts are read on a
// thread with a 64 MiB stack; when it fails they are empty.
json::Object summary(std::string_view text);
// The items of a mockup's children: squashed texts and named elements with
// their props, children and line; paragraphs give their children's items,
// everything else nothing; deeper than 16 nothing.
json::Array tree_json(const std::vector<mdx_check::MdxNode>& nodes, std::size_t depth,
                      const mdx_check::LineIndex& index);

// ---------------------------------------------------------------- read and seed

// The read answer: the summary with `exists`, `hash`, `path` and
// `duplicates`, or the short forms for a missing file and for one that is
// not text or too large.
json::Object read_design(const std::filesystem::path& code_folder);

struct SeedAnswer {
  bool ok = true;
  std::string path;
  std::string hash;
  std::uint64_t bytes = 0;
  std::vector<mdx_check::Problem> problems;
  static const json::Record<SeedAnswer>& json_record();
};
// A refused seed: its status and its JSON body.
struct SeedRefusal {
  std::uint16_t status = 400;
  json::Object body;
};
// Writes the template when the project has no design file anywhere: a
// taken path or another design file is 409 and nothing is written.
std::variant<SeedAnswer, SeedRefusal> seed_design(const std::filesystem::path& code_folder,
                                                  const project::Project& project);

}  // namespace rez::design_file
