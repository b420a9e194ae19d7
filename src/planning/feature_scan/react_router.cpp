/*
 * Finds routes by walking the text and tracking nesting, without building a syntax tree: a stack
 * holds what each open call, tag or brace passes to whatever lies inside it. config_routes matches
 * its frames to parenthesis depth and reports parents and layouts along with full paths.
 * jsx_routes makes one pass for elements and another for route objects, and folds nesting into the
 * path alone, leaving each route's parent empty. A path has to be a string literal to be used.
 */
#include "planning/feature_scan/react_router.hpp"

#include <cctype>

#include "planning/feature_scan/paths.hpp"

namespace rez::features_scan {

namespace {

// Limit on how much text after a call or key is searched for its literals; an argument further
// away is not seen.
constexpr std::size_t kWindow = 400;

// The cast matters: std::isalnum is undefined for a negative char, which bytes of non-ASCII text
// can be.
bool alnum_router(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::optional<std::string> literal_router(std::string_view text) {
  auto lit = string_literal(text);
  if (!lit) return std::nullopt;
  return lit->first;
}

// What an open call hands to the calls nested in it. depth is the parenthesis count inside that
// call, so the frame ends at the ")" met at that count; the root frame, at 0, is never popped.
struct Frame {
  std::string prefix;
  int depth = 0;
  std::optional<std::string> parent;
};

}  // namespace

RouterSet config_routes(std::string_view text, std::string_view base,
                        const std::function<bool(const std::string&)>& exists) {
  RouterSet out;
  // With base "app", "./home.tsx" becomes "app/home.tsx". When exists refuses the file, the route
  // is still kept, only without a page.
  auto resolve = [&](const std::optional<std::string>& arg) -> std::optional<std::string> {
    if (!arg) return std::nullopt;
    std::string joined = base.empty() || base == "." ? *arg : (std::filesystem::path(std::string(base)) / *arg).lexically_normal().generic_string();
    if (!exists(joined)) return std::nullopt;
    return joined;
  };
  std::vector<Frame> frames{Frame{}};
  int counter = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view ahead = text.substr(i, 12);
    std::string_view call;
    for (std::string_view name : {"route(", "index(", "layout(", "prefix("})
      if (ahead.starts_with(name)) {
        call = name;
        break;
      }
    // The character before must not be alphanumeric, so "subroute(" does not count as "route(".
    if (!call.empty() && (i == 0 || !alnum_router(text[i - 1]))) {
      const std::string_view args = text.substr(i + call.size(), kWindow);
      // A copy, because the push_back calls below may reallocate frames.
      const Frame top = frames.back();
      if (call == "route(") {
        if (auto lit = string_literal(args)) {
          std::optional<std::string> file;
          std::string_view rest = lit->second;
          if (const auto comma = rest.find(','); comma != std::string_view::npos) file = literal_router(rest.substr(comma + 1));
          const std::string full = join_route(top.prefix, lit->first);
          out.routes.push_back({full, resolve(file), top.parent});
          // In route("a", "a.tsx", [index("i.tsx")]) at count 0 this frame gets depth 1. The index
          // call's ")" comes at count 2 and leaves it; the last ")" comes at 1 and pops it.
          frames.push_back({full, counter + 1, "route:" + full});
        }
      } else if (call == "index(") {
        if (auto file = literal_router(args)) out.routes.push_back({route_to_path(top.prefix), resolve(file), top.parent});
      } else if (call == "prefix(") {
        // A prefix lengthens the path but is no parent itself, so the outer parent passes through.
        if (auto lit = literal_router(args)) frames.push_back({join_route(top.prefix, *lit), counter + 1, top.parent});
      } else {
        // A layout does the reverse: the path stays and the parent changes, unless no file literal
        // is found.
        std::optional<std::string> parent = top.parent;
        if (auto file = literal_router(args)) {
          const auto dot = file->rfind('.');
          const std::string stem = dot == std::string::npos ? *file : file->substr(0, dot);
          RouterLayout l;
          l.id = "route-layout:" + stem;
          l.title = layout_title(stem);
          if (auto f = resolve(file)) l.files.push_back(*f);
          l.path = route_to_path(top.prefix);
          l.parent = top.parent;
          parent = l.id;
          out.layouts.push_back(std::move(l));
        }
        frames.push_back({top.prefix, counter + 1, parent});
      }
      i += call.size() - 1;  // on to the call's "("
    }
    if (text[i] == '(') {
      ++counter;
    } else if (text[i] == ')') {
      while (frames.size() >= 2 && frames.back().depth == counter) frames.pop_back();
      if (counter > 0) --counter;
    }
  }
  return out;
}

std::vector<RouterRoute> jsx_routes(std::string_view text, const std::map<std::string, std::string>& imports) {
  std::vector<RouterRoute> out;
  // Elements.
  std::vector<std::string> open;
  for (std::size_t at = text.find("Route"); at != std::string_view::npos;) {
    std::size_t next = at + 5;
    const bool longer = next < text.size() && alnum_router(text[next]);
    if (longer) {
    } else if (at >= 2 && text.substr(at - 2, 2) == "</") {
      if (!open.empty()) open.pop_back();
    } else if (at >= 1 && text[at - 1] == '<') {
      std::size_t end = std::string_view::npos;
      // A ">" inside braces does not end the tag, as in element={<Home />}.
      int braces = 0;
      for (std::size_t k = at; k < text.size(); ++k) {
        if (text[k] == '{') ++braces;
        else if (text[k] == '}') braces = braces > 0 ? braces - 1 : 0;
        else if (text[k] == '>' && braces == 0) {
          end = k;
          break;
        }
      }
      if (end == std::string_view::npos) break;
      const std::string_view tag = text.substr(at, end - at);
      const bool closes = !tag.empty() && tag.back() == '/';
      const std::string parent = open.empty() ? std::string() : open.back();
      std::optional<std::string> full;
      if (const auto p = tag.find("path="); p != std::string_view::npos) {
        if (auto lit = literal_router(tag.substr(p + 5))) full = join_route(parent, *lit);
      }
      if (!full && tag.find(" index") != std::string_view::npos) full = route_to_path(parent);
      if (full) out.push_back({*full, element_component(tag, imports), std::nullopt});
      // A tag without a path is pushed too, repeating its parent's path, so that its closing tag
      // pops the right entry.
      if (!closes) open.push_back(full ? *full : parent);
      next = end;
    }
    at = text.find("Route", next);
  }
  // Route objects.
  if (text.find("path:") == std::string_view::npos) return out;
  // One slot per open brace of whatever kind, empty until a path is read in it.
  std::vector<std::optional<std::string>> objects;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      objects.emplace_back();
    } else if (text[i] == '}') {
      if (!objects.empty()) objects.pop_back();
    } else if (text.substr(i, 5) == "path:" && (i == 0 || !alnum_router(text[i - 1]))) {
      const std::string_view window = text.substr(i + 5, kWindow - 5);
      auto lit = literal_router(window);
      if (!lit) continue;
      std::string parent;
      // Starts at the second slot from the top, as the top one is this object's own, and takes the
      // nearest filled one.
      for (std::size_t k = objects.size() > 0 ? objects.size() - 1 : 0; k-- > 0;)
        if (objects[k]) {
          parent = *objects[k];
          break;
        }
      const std::string full = join_route(parent, *lit);
      out.push_back({full, element_component(window.substr(0, window.find('}')), imports), std::nullopt});
      if (!objects.empty()) objects.back() = full;
    }
  }
  return out;
}

}  // namespace rez::features_scan
