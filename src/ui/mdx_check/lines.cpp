// A text's lines with their own breaks, and the text made of them again
// after some lines were changed.
#include "ui/mdx_check/lines.hpp"

namespace rez::mdx_check {

// The views point into `text`, which must outlive them. "a\r\nb" gives a with "\r\n", then b with
// an empty break.
std::vector<LineSpan> line_spans(std::string_view text) {
  std::vector<LineSpan> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    std::size_t len = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    out.push_back({text.substr(start, i - start), text.substr(i, len)});
    // The loop's own ++i takes the last byte of the break, so "\r\n" is not seen as two breaks.
    i += len - 1;
    start = i + 1;
  }
  out.push_back({text.substr(start), {}});
  return out;
}

std::vector<std::string_view> line_views(std::string_view text) {
  std::vector<std::string_view> out;
  for (const LineSpan& s : line_spans(text)) out.push_back(s.line);
  return out;
}

TextLines split_lines(std::string_view text) {
  TextLines out;
  for (const LineSpan& s : line_spans(text)) {
    out.lines.emplace_back(s.line);
    out.breaks.emplace_back(s.brk);
  }
  return out;
}

std::string rebuild_lines(const TextLines& text) {
  std::string out;
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    out += text.lines[i];
    // Lines beyond the end of `breaks` are joined on without a break instead of reading out of
    // range.
    if (i < text.breaks.size()) out += text.breaks[i];
  }
  return out;
}

}  // namespace rez::mdx_check
