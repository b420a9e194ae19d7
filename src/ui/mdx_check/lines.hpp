#pragma once
// A text's lines: each with the break that ended it ("\n", "\r\n", a lone
// "\r", or "" for the last line). The text after the last break is the last
// line, even when empty. One scan serves both the owned and the view forms.
#include <string>
#include <string_view>
#include <vector>

namespace rez::mdx_check {

struct LineSpan {
  std::string_view line;
  std::string_view brk;
};
std::vector<LineSpan> line_spans(std::string_view text);

// The lines without their breaks, as views into the text.
std::vector<std::string_view> line_views(std::string_view text);

struct TextLines {
  std::vector<std::string> lines;
  std::vector<std::string> breaks;
};
TextLines split_lines(std::string_view text);
// Every line followed by the break that ended it in the original text.
std::string rebuild_lines(const TextLines& text);

}  // namespace rez::mdx_check
