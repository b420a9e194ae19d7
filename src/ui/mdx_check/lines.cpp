// A text's lines with their own breaks, and the text made of them again
// after some lines were changed.
#include <string>
#include <string_view>

#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

TextLines split_lines(std::string_view text) {
  TextLines out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    std::size_t len = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    out.lines.emplace_back(text.substr(start, i - start));
    out.breaks.emplace_back(text.substr(i, len));
    i += len - 1;
    start = i + 1;
  }
  out.lines.emplace_back(text.substr(start));
  out.breaks.emplace_back();
  return out;
}

std::string rebuild_lines(const TextLines& text) {
  std::string out;
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    out += text.lines[i];
    if (i < text.breaks.size()) out += text.breaks[i];
  }
  return out;
}

}  // namespace rez::mdx_check
