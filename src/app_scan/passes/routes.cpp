// The route a source file serves under file-system routing: route files
// under src/routes/, pages under src/pages/, page.* files of app/.
#include <vector>

#include "app_scan/passes/passes.hpp"

namespace rez::passes {

namespace {

// Returns what follows the routing folder, at the start of the path or after any slash, so
// absolute paths work too: "C:/repo/src/routes/about.tsx" gives "about.tsx". Requiring the slash
// keeps a folder such as "mysrc/routes" from matching.
std::optional<std::string> rest_after_routes(const std::string& p, const std::string& prefix) {
  if (p.starts_with(prefix)) return p.substr(prefix.size());
  const auto at = p.find("/" + prefix);
  if (at == std::string::npos) return std::nullopt;
  return p.substr(at + 1 + prefix.size());
}

// Empty parts are kept, and even an empty string gives one part. The result is therefore never
// empty, which the pages branch relies on when it takes the last segment.
std::vector<std::string> split_routes(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const auto n = s.find(sep, at);
    out.push_back(s.substr(at, n == std::string::npos ? std::string::npos : n - at));
    if (n == std::string::npos) break;
    at = n + 1;
  }
  return out;
}

std::string route_to_path_routes(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (s.empty()) continue;
    std::string seg = s;
    // The catch-all forms must be tested before the plain parameters, or "[...rest]" would become
    // ":...rest" and a lone "$" a nameless ":". Otherwise "$postId" becomes ":postId" and "[slug]"
    // becomes ":slug".
    if (s == "$" || (s.starts_with("[...") && s.ends_with("]")) || (s.starts_with("[[...") && s.ends_with("]]")))
      seg = "*";
    else if (s.starts_with("$"))
      seg = ":" + s.substr(1);
    else if (s.size() > 2 && s.front() == '[' && s.back() == ']')
      seg = ":" + s.substr(1, s.size() - 2);
    out += "/" + seg;
  }
  // No segments left means the root page.
  return out.empty() ? "/" : out;
}

bool ends_any_routes(const std::string& s, std::initializer_list<const char*> ends) {
  for (const char* e : ends)
    if (s.ends_with(e)) return true;
  return false;
}

}  // namespace

// Tries src/routes, then src/pages, then app; the first folder found decides alone, and a file it
// rejects is not offered to the next.
std::optional<std::string> route_of_file(std::string_view raw) {
  std::string p(raw);
  for (auto& c : p)
    if (c == '\\') c = '/';
  const auto slash = p.rfind('/');
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (!ends_any_routes(name, {".tsx", ".ts", ".jsx", ".js", ".mjs", ".astro", ".md", ".mdx"})) return std::nullopt;
  // Looks at the whole path, so a folder with such a name rules its files out as well.
  if (p.find(".test.") != std::string::npos || p.find(".spec.") != std::string::npos ||
      p.find(".gen.") != std::string::npos)
    return std::nullopt;
  if (auto rest = rest_after_routes(p, "src/routes/")) {
    for (const auto& seg : split_routes(*rest, '/'))
      if (!seg.empty() && seg.front() == '-') return std::nullopt;
    const auto rs = rest->rfind('/');
    const std::string file = rs == std::string::npos ? *rest : rest->substr(rs + 1);
    if (file.size() >= 6 && file.starts_with("__root")) return std::nullopt;
    if (rest->find(".test.") != std::string::npos || rest->find(".gen.") != std::string::npos) return std::nullopt;
    const auto dot = rest->rfind('.');
    // Only the extension is cut before the split at dots, because the other dots separate
    // segments: "posts.$postId.edit.tsx" gives posts, $postId and edit.
    const std::string cut = dot == std::string::npos ? *rest : rest->substr(0, dot);
    std::vector<std::string> pieces;
    for (const auto& part : split_routes(cut, '/'))
      for (const auto& piece : split_routes(part, '.')) pieces.push_back(piece);
    // A last piece with an underscore marks a layout, which has no route. Earlier in the path it
    // merely drops out below, so "_auth/dashboard.tsx" still serves "/dashboard".
    if (!pieces.empty() && !pieces.back().empty() && pieces.back().front() == '_') return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& piece : pieces) {
      // The test for an empty piece must stay first, since the later ones read its first
      // character.
      if (piece.empty() || piece == "index" || piece == "route" || piece.front() == '_') continue;
      if (piece.front() == '(' && piece.back() == ')') continue;
      kept.push_back(piece);
    }
    return route_to_path_routes(kept);
  }
  if (auto rest = rest_after_routes(p, "src/pages/")) {
    // A shorter list than the one above: plain .ts and .js files here, such as "api/data.ts", are
    // not pages.
    if (!ends_any_routes(name, {".astro", ".md", ".mdx", ".tsx", ".jsx"})) return std::nullopt;
    auto segs = split_routes(*rest, '/');
    for (const auto& s : segs)
      if (!s.empty() && s.front() == '_') return std::nullopt;
    auto& last = segs.back();
    if (const auto d = last.rfind('.'); d != std::string::npos) last.resize(d);
    if (last == "index") segs.pop_back();
    return route_to_path_routes(segs);
  }
  auto rest = rest_after_routes(p, "src/app/");
  // The longer prefix goes first, so "app/src/app/cart/page.tsx" gives "/cart" and not
  // "/src/app/cart".
  if (!rest) rest = rest_after_routes(p, "app/");
  if (!rest) return std::nullopt;
  const auto rs = rest->rfind('/');
  const std::string folder = rs == std::string::npos ? std::string() : rest->substr(0, rs);
  const std::string file = rs == std::string::npos ? *rest : rest->substr(rs + 1);
  // Only the not-found page at the root of app catches every unmatched URL; one in a subfolder
  // gets no route.
  if (folder.empty() && file.size() >= 10 && file.starts_with("not-found.")) return std::string("/*");
  if (file.size() < 5 || !file.starts_with("page.")) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& s : split_routes(folder, '/')) {
    // A slot or private folder rules out the whole file, whereas a group in parentheses only
    // vanishes from the URL.
    if (!s.empty() && (s.front() == '@' || s.front() == '_')) return std::nullopt;
    if (!s.empty() && s.front() == '(' && s.back() == ')') continue;
    kept.push_back(s);
  }
  return route_to_path_routes(kept);
}

std::vector<std::pair<std::string, std::string>> file_routes(const std::vector<assemble::MapNode>& nodes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : nodes) {
    if (!assemble::is_file_node(n) || !n.file_path || assemble::is_test_file(*n.file_path)) continue;
    if (auto r = route_of_file(*n.file_path)) out.emplace_back(*r, n.id);
  }
  return out;
}

}  // namespace rez::passes
