/*
 * Decides whether a Content-Type value names JSON, and builds the failure answers for a request
 * body. is_json_content_type checks the characters first, then has media_type walk the value with
 * an index that token and skip_ows move along, and last compares type and subtype without regard
 * to case.
 */
#include "base/json/body.hpp"

#include <cctype>

namespace rez::json {
namespace {

bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void skip_ows(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// The end of the run of token characters from i; a result equal to i means there was no token.
std::size_t token(std::string_view s, std::size_t i) {
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i;
}

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) )
bool media_type(std::string_view s, std::string_view& type, std::string_view& subtype) {
  std::size_t i = token(s, 0);
  if (i == 0 || i >= s.size() || s[i] != '/') return false;
  type = s.substr(0, i);
  std::size_t j = token(s, i + 1);
  if (j == i + 1) return false;
  subtype = s.substr(i + 1, j - i - 1);
  i = j;
  while (true) {
    skip_ows(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_ows(s, i);
    // A trailing semicolon is accepted, as in "application/json;".
    if (i == s.size()) return true;
    std::size_t n = token(s, i);
    if (n == i || n >= s.size() || s[n] != '=') return false;
    i = n + 1;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash takes the next character with it, so an escaped quote doesn't end the
        // string. After a backslash at the very end i is one past the size, hence the >= below.
        if (s[i] == '\\') ++i;
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
    } else {
      std::size_t v = token(s, i);
      if (v == i) return false;
      i = v;
    }
  }
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Needed before parsing, since the quoted-string loop of media_type would let other bytes
  // through.
  for (char c : *content_type) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u < 0x7f) || u == '\t')) return false;
  }
  std::string_view type, subtype;
  if (!media_type(*content_type, type, subtype)) return false;
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The last plus counts: "a+b+json" passes, "json+xml" doesn't.
  std::size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

BodyFailure content_type_failure() {
  return BodyFailure{415, "Expected request with `Content-Type: application/json`"};
}

BodyFailure buffer_failure(bool over_limit, std::string_view reason) {
  std::uint16_t status = over_limit ? 413 : 400;
  return BodyFailure{status, "Failed to buffer the request body: " + std::string(reason)};
}

BodyFailure read_failure(const ReadError& e) {
  // Only Category::Data gives 422; every other category is answered as broken JSON.
  if (e.category == Category::Data)
    return BodyFailure{422, "Failed to deserialize the JSON body into the target type: " + e.detail()};
  return BodyFailure{400, "Failed to parse the request body as JSON: " + e.detail()};
}

}  // namespace rez::json
