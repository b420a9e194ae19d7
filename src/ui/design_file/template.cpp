// The text a seed writes into a project that has no design file yet.
#include <algorithm>
#include <set>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "ui/design_file/design_file.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/contract.hpp"

namespace rez::design_file {

namespace {

// The fixed part: front matter, heading, guide sentence, the three branding
// components and the commented examples.
constexpr std::string_view kFixedPart =
    "---\n"
    "title: Design\n"
    "kind: design\n"
    "library: [web]\n"
    "---\n"
    "\n"
    "# Design\n"
    "\n"
    "How this project looks and what it is built from. The colours and the fonts come from the project's branding "
    "(Design, Theme and Screens & styling), so changing them there changes this page. This file lists the components, "
    "the pages and the mockups the project uses.\n"
    "\n"
    "<Palette />\n"
    "\n"
    "<TypeScale />\n"
    "\n"
    "<Tokens />\n"
    "\n"
    "## Components\n"
    "\n"
    "{/* Add the library components the project uses, one per line:\n"
    "<ComponentRef of=\"web/Button\" story=\"Primary\" note=\"Main call to action\" />\n"
    "*/}\n"
    "\n"
    "## Pages\n"
    "\n"
    "{/* Add a page the project has:\n"
    "<Page id=\"home\" title=\"Home\" route=\"/\" device=\"desktop\" />\n"
    "*/}\n"
    "\n"
    "## Mockups\n"
    "\n"
    "{/* Add a mockup of a page, drawn with library components that have literal props:\n"
    "<Mockup id=\"home-1\" page=\"home\" device=\"desktop\" set=\"web\">\n"
    "  <Button label=\"Start\" />\n"
    "</Mockup>\n"
    "*/}\n"
    "\n";

// What a rule section is tried in: the front matter of a design file.
constexpr std::string_view kSectionTrial = "---\nkind: design\nlibrary: [web]\n---\n\n";

std::string_view status_word(project::TechStatus s) {
  switch (s) {
    case project::TechStatus::Approved:
      return "approved";
    case project::TechStatus::Rejected:
      return "rejected";
    case project::TechStatus::Proposed:
      break;
  }
  return "proposed";
}

// Gives the preview section from the example of the first ComponentPreview in the contract, or
// nothing when the text does not parse or has no such example, so the seed simply goes without the
// section.
std::string preview_of(std::string_view contract_text) {
  auto doc = json::parse(contract_text);
  if (!doc) return {};
  const json::Value* components = doc->find("components");
  if (!components || !components->is_array()) return {};
  for (const json::Value& c : components->as_array()) {
    const json::Value* name = c.find("name");
    if (!name || !name->is_string() || name->as_string() != "ComponentPreview") continue;
    const json::Value* example = c.find("example");
    if (!example || !example->is_string()) return {};
    return "## Component previews\n\n" + std::string(text::trim(example->as_string())) + "\n\n";
  }
  return {};
}

bool has_visible(std::string_view s) { return !text::trim(s).empty(); }

// The longest run of backticks in a text.
std::size_t longest_backtick_run(std::string_view s) {
  std::size_t best = 0, run = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

std::size_t run_of(std::string_view s, std::size_t at, char c) {
  std::size_t n = 0;
  while (at + n < s.size() && s[at + n] == c) ++n;
  return n;
}

bool no_white_space(std::string_view s) {
  while (!s.empty()) {
    const text::Decoded d = text::decode_step(s);
    if (text::is_whitespace(d.cp)) return false;
    s.remove_prefix(d.len);
  }
  return true;
}

std::string one_section(const project::GuideSection& section, std::set<std::string>& given) {
  // The id: the slug of the id (or the title), made unique in this text.
  const std::string slug = section_slug(has_visible(section.id) ? section.id : section.title);
  std::string id = slug;
  // given spans the sections of one text. The suffix goes on the bare slug: a third Colours tries
  // colours, then colours-2, and settles on colours-3.
  for (int n = 2; given.contains(id); ++n) id = slug + "-" + std::to_string(n);
  given.insert(id);
  std::string title = inline_text(section.title, 120);
  if (title.empty()) title = "Untitled";
  std::string note = section.note ? inline_text(*section.note, 240) : std::string();

  std::string open = "<GuideSection id=\"" + id + "\" title=\"" + title + "\" status=\"" +
                     std::string(status_word(section.status)) + "\"";
  if (!note.empty()) open += " note=\"" + note + "\"";
  open += ">";

  const std::string body(text::trim_end(convert_body(section.body)));
  std::string tried = open + "\n\n" + body + "\n\n</GuideSection>\n";
  // A section alone is not a design file, so it is checked behind a small front matter; only the
  // section is returned.
  const std::string doc = std::string(kSectionTrial) + tried;
  if (mdx_check::check_source(doc, mdx_check::contract(), std::nullopt, {}).problems.empty()) return tried;
  // The check refuses the converted body: the stored one stands in a fence.
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(section.body) + 1), '`');
  // The fence is one backtick longer than the longest run in the body, so no line of it can close
  // the fence: a run of 4 gets a fence of 5.
  return open + "\n\n" + fence + "md\n" + std::string(text::trim_end(section.body)) + "\n" + fence +
         "\n\n</GuideSection>\n";
}

}  // namespace

// White space is only noted, and written as one space before the next visible character, so none
// is left at either end.
std::string squash_space(std::string_view s) {
  std::string out;
  bool pending = false;
  while (!s.empty()) {
    const text::Decoded d = text::decode_step(s);
    if (text::is_whitespace(d.cp)) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(0, d.len));
    }
    s.remove_prefix(d.len);
  }
  return out;
}

std::string inline_text(std::string_view text, std::size_t limit) {
  std::string out;
  // The result goes between double quotes in an attribute, where a double quote would end the
  // value: Say "{hi}" becomes Say 'hi'.
  for (char c : squash_space(text)) {
    if (c == '{' || c == '}') continue;
    out += c == '"' ? '\'' : c;
  }
  // The cut can fall just after a space, hence the trim.
  return std::string(text::trim(text::truncate_chars(out, limit)));
}

// Keeps a to z and 0 to 9; each run of anything else becomes one hyphen, and only between kept
// characters. Colour & Type! gives colour-type.
std::string section_slug(std::string_view source) {
  const std::string lower = text::to_lower(source);
  std::string out;
  std::string_view s(lower);
  bool hyphen = false;
  while (!s.empty()) {
    const text::Decoded d = text::decode_step(s);
    const bool keep = (d.cp >= U'a' && d.cp <= U'z') || (d.cp >= U'0' && d.cp <= U'9');
    if (keep) {
      if (hyphen && !out.empty()) out += '-';
      hyphen = false;
      out += static_cast<char>(d.cp);
    } else {
      hyphen = true;
    }
    s.remove_prefix(d.len);
  }
  // No letter or digit was kept, as with a title written in another script.
  if (out.empty()) return "section";
  // The cut at 40 may leave a hyphen last, which is dropped. The first character is never a
  // hyphen, so something always remains. one_section adds its suffix later, so an id can be longer
  // than 40.
  out.resize(std::min<std::size_t>(out.size(), 40));
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Turns stored Markdown into text for MDX line by line: fenced lines and code spans pass
// unchanged, HTML comments go, and < and { outside code are escaped so that they do not open a tag
// or an expression. Each line gets a newline, also the last, so the caller trims the end.
std::string convert_body(std::string_view body) {
  const std::string unix_lines = text::replace_all(body, "\r\n", "\n");
  std::string out;
  char fence_char = 0;
  std::size_t fence_run = 0;
  // Unlike a code span, a comment stays open from one line to the next.
  bool comment = false;
  std::string_view rest(unix_lines);
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const std::string_view lead = text::trim_start(line);
    if (fence_char) {
      out.append(line);
      out += '\n';
      const std::size_t run = run_of(lead, 0, fence_char);
      // A fence ends only at a run of its own character, at least as long as the opener and with
      // nothing after it: three backticks inside a fence of four are content.
      if (run >= fence_run && text::trim(lead.substr(run)).empty()) fence_char = 0;
    } else if (run_of(lead, 0, '`') >= 3 || run_of(lead, 0, '~') >= 3) {
      out.append(line);
      out += '\n';
      fence_char = lead[0];
      fence_run = run_of(lead, 0, fence_char);
    } else {
      bool code = false;
      std::size_t code_run = 0;
      for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (comment) {
          if (line.substr(i, 3) == "-->") {
            comment = false;
            i += 3;
          } else {
            ++i;
          }
          continue;
        }
        // A span opened by two backticks takes a single one as content and closes at the next run
        // of two.
        if (c == '`') {
          const std::size_t run = run_of(line, i, '`');
          out.append(line.substr(i, run));
          if (!code) {
            code = true;
            code_run = run;
          } else if (run == code_run) {
            code = false;
          }
          i += run;
          continue;
        }
        if (code) {
          out += c;
          ++i;
          continue;
        }
        if (line.substr(i, 4) == "<!--") {
          comment = true;
          i += 4;
          continue;
        }
        // An autolink becomes a Markdown link, as MDX would read the angle bracket as the start of
        // a tag. Anything else only gets a backslash before the <, and the > stays.
        if (c == '<') {
          const std::size_t close = line.find('>', i + 1);
          if (close != std::string_view::npos) {
            const std::string_view address = line.substr(i + 1, close - i - 1);
            const bool web = address.starts_with("http://") || address.starts_with("https://") ||
                             address.starts_with("mailto:");
            if (address.size() >= 7 && web && no_white_space(address)) {
              out += "[" + std::string(address) + "](" + std::string(address) + ")";
              i = close + 1;
              continue;
            }
          }
          out += "\\<";
          ++i;
          continue;
        }
        if (c == '{') {
          out += "\\{";
          ++i;
          continue;
        }
        out += c;
        ++i;
      }
      out += '\n';
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string seed_text_with(const project::Project& project, std::string_view contract_text) {
  std::string out(kFixedPart);
  out += preview_of(contract_text);
  // Branding, its guide and the sections may each be absent; the heading is written only with at
  // least one section under it.
  if (project.branding && project.branding->guide && !project.branding->guide->sections.empty()) {
    out += "## Rules\n\n";
    std::set<std::string> given;
    for (const project::GuideSection& s : project.branding->guide->sections) {
      out += one_section(s, given);
      // one_section ends in one newline, so this leaves a blank line between sections.
      out += '\n';
    }
  }
  // The parts end in blank lines, and which part comes last depends on the project; all are cut so
  // that the text ends in exactly one newline.
  out.resize(text::trim_end(out).size());
  out += '\n';
  return out;
}

std::string seed_text(const project::Project& project) { return seed_text_with(project, mdx_check::contract_text()); }

}  // namespace rez::design_file
