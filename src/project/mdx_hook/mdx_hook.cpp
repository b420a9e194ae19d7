/*
 * Answers an MDX check through a function pointer kept in one process-wide atomic slot, or through
 * a built-in scanner while that slot is empty. The scanner reads line by line, carrying an open
 * fence or component tag from one line to the next, and stops at the first bare '<' or '{' outside
 * code. An unclosed tag is known only at the end of the text, so it is reported last, from the
 * remembered start.
 */
#include "project/mdx_hook/mdx_hook.hpp"

#include <atomic>

namespace rez::mdx_hook {

namespace {

std::atomic<Checker>& slot() {
  static std::atomic<Checker> s{nullptr};
  return s;
}

bool upper(char c) { return c >= 'A' && c <= 'Z'; }

// The column of byte i of a line, in characters from 1.
std::size_t column_of(std::string_view line, std::size_t i) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: in "é—{" the brace
  // is byte 5 and column 3.
  std::size_t col = 1;
  for (std::size_t k = 0; k < i && k < line.size(); ++k)
    if ((static_cast<unsigned char>(line[k]) & 0xC0) != 0x80) ++col;
  return col;
}

bool fence_line(std::string_view line) {
  // Up to three spaces are dropped; with four, one remains and the line is no fence.
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  line.remove_prefix(i);
  return line.starts_with("```") || line.starts_with("~~~");
}

}  // namespace

// The release store pairs with the acquire loads, so a thread that sees the pointer also sees what
// was written before it was installed.
void set_checker(Checker checker) { slot().store(checker, std::memory_order_release); }

bool has_checker() { return slot().load(std::memory_order_acquire) != nullptr; }

Report check_text(std::string_view text, std::optional<std::string_view> path) {
  // Loaded once, so the pointer tested is the one called even if the slot changes in between.
  if (const Checker c = slot().load(std::memory_order_acquire)) return c(text, path);
  return least_form(text);
}

Report least_form(std::string_view text) {
  Report r;
  bool in_fence = false;
  std::size_t line_no = 0;
  std::size_t tag_depth = 0;  // inside a component tag; braces counted
  bool in_tag = false;
  std::size_t tag_line = 0, tag_col = 0;  // where the open tag began
  while (!text.empty()) {
    ++line_no;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Inside an open tag a line of backticks belongs to the tag and must not start a fence.
    if (!in_tag && fence_line(line)) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    // Starts at zero on each line, so a span left open does not hide the next line.
    std::size_t ticks = 0;  // an open inline code span's backtick run
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (in_tag) {
        // Depth keeps the '>' in <A f={x => y}> from ending the tag early.
        if (c == '{') ++tag_depth;
        else if (c == '}' && tag_depth > 0) --tag_depth;
        else if (c == '>' && tag_depth == 0) in_tag = false;
        continue;
      }
      if (c == '`') {
        std::size_t n = 1;
        while (i + n < line.size() && line[i + n] == '`') ++n;
        if (ticks == 0) ticks = n;
        else if (ticks == n) ticks = 0;
        // The loop's own increment steps over the last backtick of the run.
        i += n - 1;
        continue;
      }
      if (ticks) continue;
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '<') {
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        const char after = i + 2 < line.size() ? line[i + 2] : '\0';
        if (upper(next) || (next == '/' && upper(after)) || next == '>') {
          in_tag = next != '>';
          if (in_tag) tag_line = line_no, tag_col = column_of(line, i);
          if (next == '>') ++i;
          continue;
        }
        r.problems.push_back(
            {line_no, column_of(line, i), "escape-lt", "a bare '<' — write \\< or put it in code", std::nullopt});
        return r;
      }
      if (c == '{') {
        r.problems.push_back(
            {line_no, column_of(line, i), "escape-brace", "a bare '{' — write \\{ or put it in code", std::nullopt});
        return r;
      }
    }
  }
  if (in_tag) r.problems.push_back({tag_line, tag_col, "syntax", "a component tag is not closed", std::nullopt});
  return r;
}

}  // namespace rez::mdx_hook
