/*
 * Cuts a path or query into pieces, tests each against a fixed ASCII set, and returns either the
 * upstream text or a refusal sentence. The splitter keeps empty pieces, so doubled or trailing
 * separators are refused, not dropped. Since '%' is in neither set, accepted text holds no percent
 * escapes and goes on unchanged. The namespace check stands apart: it looks at DELETE alone and
 * does not validate the path.
 */
#include "repo/builder_admin/admin.hpp"

#include <vector>

namespace rez::builder_admin {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool path_char(char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; }

bool query_char(char c) { return alnum(c) || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_'; }

bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

// Only `a` is folded to lower case, so `b` must already be lower case, as kProtectedNamespace is.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::string> admin_path(std::string_view rest) {
  // split returns at least one piece, so segments[0] below exists even for an empty path.
  const auto segments = split(rest, '/');
  bool ok = segments.size() <= 8;
  for (auto s : segments)
    if (s.empty() || s.size() > 128 || s == "." || s == ".." || !all_of(s, path_char)) ok = false;
  if (!ok) return fail("'" + std::string(rest) + "' is not a builder admin path");
  if (segments[0] != "templates" && segments[0] != "git-artifacts")
    return fail("only templates and git-artifacts are forwarded; '" + std::string(segments[0]) + "' is not");
  return "/api/admin/" + std::string(rest);
}

bool names_protected_namespace(std::string_view method, std::string_view rest) {
  if (method != "DELETE") return false;
  for (auto s : split(rest, '/'))
    if (same_letters(s, kProtectedNamespace)) return true;
  return false;
}

Result<std::string> admin_query(std::optional<std::string_view> query) {
  std::string_view q = query.value_or("");
  while (!q.empty() && (q.front() == ' ' || q.front() == '\t' || q.front() == '\r' || q.front() == '\n'))
    q.remove_prefix(1);
  while (!q.empty() && (q.back() == ' ' || q.back() == '\t' || q.back() == '\r' || q.back() == '\n'))
    q.remove_suffix(1);
  if (q.empty()) return std::string();
  bool ok = q.size() <= 256;
  // "status=all&" leaves an empty last piece, refused for its empty name; "a=b=c" is cut at the
  // first '=', and the value "b=c" then fails on its '='.
  for (auto piece : split(q, '&')) {
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (name.empty() || !all_of(name, query_char) || !all_of(value, query_char)) ok = false;
  }
  if (!ok) return fail("the query holds a character the builder admin API does not take");
  return "?" + std::string(q);
}

}  // namespace rez::builder_admin
