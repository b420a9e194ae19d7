#include "control/doc_format/doc_format.hpp"

#include <string>

namespace rez::doc_format {

std::uint8_t parse_flag(std::string_view t) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  if (t.size() > 8) return Unset;
  std::string low(t);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (low == "mdx") return Mdx;
  if (low == "md" || low == "markdown") return Markdown;
  return Unset;
}

}  // namespace rez::doc_format
