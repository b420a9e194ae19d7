/*
 * Shortens and labels text for an agent's context; the functions don't call one another. clip_text
 * counts characters and builds a new string, while cut_bytes counts bytes. cut_bytes and
 * after_scope return views, so the caller's text must outlive them.
 */
#include "kg/context/text.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "zid/registry/registry.hpp"

namespace rez::context {

std::string clip_text(std::string_view s, std::size_t n) {
  std::string out;
  bool just_spaced = false;
  std::string_view rest = s;
  while (!rest.empty()) {
    auto d = text::decode_step(rest);
    // A zero length counts as one byte, so the loop moves on and ends.
    std::size_t len = d.len == 0 ? 1 : d.len;
    bool control = d.valid && (d.cp <= 0x1f || (d.cp >= 0x7f && d.cp <= 0x9f));
    if (control) {
      if (!out.empty() && !just_spaced) {
        out.push_back(' ');
        just_spaced = true;
      }
    } else {
      out.append(rest.substr(0, len));
      just_spaced = false;
    }
    rest.remove_prefix(len);
  }
  // Trimmed before counting, so trailing white space can't bring an ellipsis; the ellipsis comes
  // on top of the n characters.
  std::string trimmed(text::trim_end(out));
  if (text::char_count(trimmed) <= n) return trimmed;
  std::string cut(text::truncate_chars(trimmed, n));
  return cut + "\u2026";
}

std::string_view cut_bytes(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // Steps back over UTF-8 continuation bytes: for "a\xc3\xa9" and limit 2, s[2] is 0xa9, so at
  // drops to 1 and "a" remains.
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return s.substr(0, at);
}

std::string_view after_scope(std::string_view id) {
  auto at = id.find("::");
  return at == std::string_view::npos ? id : id.substr(at + 2);
}

std::string node_label(const graph::NodeLite& n) {
  auto path = graph::origin_text(n.origin, "path");
  if (!path) return n.title;
  if (auto line = graph::origin_int(n.origin, "line")) return n.title + " (" + *path + ":" + std::to_string(*line) + ")";
  return n.title + " (" + *path + ")";
}

bool status_in_class(std::string_view cls, const std::optional<std::string>& status) {
  const auto& v = registry::get().status;
  const std::vector<std::string>* list = cls == "done" ? &v.done : cls == "closed" ? &v.closed
                                         : cls == "pending" ? &v.pending : nullptr;
  if (!list) return true;
  return status && std::find(list->begin(), list->end(), *status) != list->end();
}

}  // namespace rez::context
