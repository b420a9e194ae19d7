// Markdown documents: the title, the headings and the relative links to
// other files of the project.
#include <re2/re2.h>

#include "app_scan/parsers/internal.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

// Reads optional front matter first, then the body line by line, with code fences kept out of the
// headings and links.
ParsedFile read_markdown(std::string_view path, std::string_view text) {
  auto lines = split_lines(text);
  std::string folder = before_last_slash(path);
  auto b = new_builder("document", "markdown");
  std::size_t body = 0;
  std::optional<std::string> fm_title;
  if (!lines.empty() && text::trim_end(lines[0]) == "---") {
    // Front matter counts only if its closing line comes within the next 200 lines. Otherwise body
    // stays 0 and the whole text is read as Markdown.
    for (std::size_t j = 1; j < lines.size() && j <= 200; ++j) {
      if (text::trim_end(lines[j]) != "---") continue;
      for (std::size_t k = 1; k < j; ++k) {
        const std::string& l = lines[k];
        // Only an unindented key matches, so nested titles are passed over. A later non-empty
        // title replaces an earlier one.
        if (l.size() >= 6 && l.compare(0, 6, "title:") == 0) {
          std::string t = unquote(std::string_view(l).substr(6));
          if (!t.empty()) fm_title = t;
        }
      }
      body = j + 1;
      break;
    }
  }
  std::size_t headings = 0;
  std::optional<std::string> heading_title;
  // Zero means outside a fence; otherwise it is the character that opened it.
  char fence_char = 0;
  std::size_t fence_len = 0;
  for (std::size_t i = body; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string_view lead = text::trim_start(line);
    auto run_of = [&](char c) {
      std::size_t n = 0;
      while (n < lead.size() && lead[n] == c) ++n;
      return n;
    };
    if (fence_char) {
      std::size_t n = run_of(fence_char);
      std::string_view rest = text::trim_end(lead);
      // A fence closes on a line of only its own character, at least as long as the opening: three
      // backticks do not close a fence of four.
      if (n >= fence_len && rest.find_first_not_of(fence_char) == std::string_view::npos) fence_char = 0;
      continue;
    }
    // Text inside is skipped, so a shell comment in a code block is no heading. A fence left open
    // runs to the end of the document.
    if (!lead.empty() && (lead[0] == '`' || lead[0] == '~') && run_of(lead[0]) >= 3) {
      fence_char = lead[0];
      fence_len = run_of(lead[0]);
      continue;
    }
    if (auto m = search(patterns::md_heading(), line)) {
      ++headings;
      // All levels are counted, but only the first level-one heading gives the title.
      if (!heading_title && m->group(1) == "#") {
        std::string t;
        // Drops emphasis and code marks, so "**Setup**" becomes "Setup".
        for (char c : m->group(2))
          if (c != '*' && c != '`') t += c;
        heading_title = std::string(text::trim(t));
      }
    }
    for (const auto& l : search_all(patterns::md_inline_link(), line)) add_reference(b, folder, l.group(1));
    if (auto d = search(patterns::md_link_definition(), line)) add_reference(b, folder, d->group(1));
  }
  // A level-one heading takes precedence over the front matter title.
  std::string title = clip(heading_title ? *heading_title : fm_title.value_or(""), 120);
  if (!title.empty()) b.file.declared_name = title;
  std::string phrase = counted(headings, "heading", "headings");
  std::string summary = !title.empty() ? "Markdown document \"" + title + "\" with " + phrase : "Markdown document with " + phrase;
  if (!b.file.references.empty())
    summary += " and " + counted(b.file.references.size(), "relative link", "relative links");
  summary += ".";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
