/*
 * Decodes URL-encoded text. form_fields cuts the raw text into fields before decoding each name
 * and value, so an escaped "&" or "=" does not split a field. Form and path decoding share
 * decode_bytes; they differ in that only the form side turns '+' into a space and replaces
 * ill-formed UTF-8.
 */
#include "base/text/form.hpp"

#include "base/text/fill.hpp"
#include "base/text/text.hpp"

namespace rez::text {
namespace {

// Appends raw to out with escapes decoded (and '+' as a space when plus).
void decode_bytes(std::string_view raw, bool plus, std::string& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Both digits must lie inside raw: for "%4", 0 + 2 < 2 fails and the '%' is copied as it is.
    if (c == '%' && i + 2 < raw.size()) {
      const int a = hex_digit(raw[i + 1]), b = hex_digit(raw[i + 2]);
      if (a >= 0 && b >= 0) {
        c = static_cast<char>(a * 16 + b);
        i += 2;
      }
    } else if (c == '+' && plus) {
      c = ' ';
    }
    out.push_back(c);
  }
}

}  // namespace

void form_decode_into(std::string_view raw, std::string& out) {
  out.clear();
  if (raw.find_first_of("%+") == std::string_view::npos) {
    out.assign(raw);
  } else {
    out.reserve(raw.size());
    decode_bytes(raw, true, out);
  }
  if (!valid_utf8(out)) out = lossy_utf8(out);
}

std::string form_decode(std::string_view raw) {
  std::string out;
  form_decode_into(raw, out);
  return out;
}

std::vector<std::pair<std::string, std::string>> form_fields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_form_field(text, [&](const FormField& f) {
    out.emplace_back(form_decode(f.name), form_decode(f.value));
    return true;
  });
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  decode_bytes(s, false, out);
  return out;
}

}  // namespace rez::text
