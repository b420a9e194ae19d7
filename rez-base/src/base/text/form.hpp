#pragma once
// application/x-www-form-urlencoded, as URLs and HTML forms write it: the
// one reader of query strings.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::text {

// One raw field: the name and value as written, split at the first '='
// (a field without '=' has an empty value).
struct FormField {
  std::string_view name;
  std::string_view value;
};

// Calls each(field) for every non-empty '&'-separated sequence of the text,
// in order; each returns false to stop early.
template <class F>
void for_each_form_field(std::string_view text, F&& each) {
  while (true) {
    const auto amp = text.find('&');
    const std::string_view seq = text.substr(0, amp);
    if (!seq.empty()) {
      const auto eq = seq.find('=');
      FormField f{seq.substr(0, eq), eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1)};
      if (!each(f)) return;
    }
    if (amp == std::string_view::npos) return;
    text.remove_prefix(amp + 1);
  }
}

// A raw name or value decoded: '+' is a space, "%XX" the byte it names (a
// '%' not followed by two hex digits stays as written), and the bytes read
// as UTF-8 with one U+FFFD for each ill-formed part.
std::string form_decode(std::string_view raw);
// The same into out (replacing what it held).
void form_decode_into(std::string_view raw, std::string& out);

// Every field of the text, decoded, in order.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view text);

// Percent escapes decoded alone ('+' kept): a path's segments.
std::string percent_decode(std::string_view s);

}  // namespace rez::text
