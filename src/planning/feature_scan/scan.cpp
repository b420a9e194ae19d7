// The folder scan's router detectors and the reconciliation of a scan with
// the project's feature tree.
#include "planning/feature_scan/scan.hpp"
#include "planning/feature_scan/batch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/hash/hash.hpp"
#include "base/json/parse.hpp"
#include "base/parallel/parallel.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "planning/feature_scan/arrange.hpp"
#include "planning/feature_scan/paths.hpp"
#include "planning/feature_scan/react_router.hpp"
#include "planning/features/graph_off.hpp"
#include "planning/features/linker.hpp"
#include "planning/features/owners.hpp"
#include "planning/features/readers.hpp"
#include "project/collections/feature_spec.hpp"
#include "planning/features/store.hpp"
#include "planning/features/tree.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/presets.hpp"
#include "v2/project_records/records.hpp"
#include "project/project_store/project.hpp"
#include "repo/resolve/targets.hpp"
#include "service/logs/logs.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::features_scan {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_CAP_SCAN = 1 << 20;

// A file's text, read only when it is a plain file (never through a link)
// and not larger than the cap; empty for one that cannot be read.
std::string read_source_scan(const fs::path& file) { return read_scanned_text(file, READ_CAP_SCAN); }

// What one folder's scan learnt of a file's text when it read it, so that
// a later detector does not read the file again only to find that it does
// not name the router package.
struct TextNotes {
  std::unordered_map<std::string, bool> names_router;  // by the file's path
  std::string read(const fs::path& file) {
    std::string text = read_source_scan(file);
    names_router[file.string()] = text.find("react-router") != std::string::npos;
    return text;
  }
  // False only for a file read before that does not name it.
  bool may_name_router(const fs::path& file) const {
    auto it = names_router.find(file.string());
    return it == names_router.end() || it->second;
  }
};

bool is_page_file_scan(std::string_view name) {
  return name == "page.tsx" || name == "page.ts" || name == "page.jsx" || name == "page.js" || name == "page.mdx";
}

bool is_script_scan(std::string_view name) {
  for (std::string_view ext : {".tsx", ".ts", ".jsx", ".js", ".mdx"})
    if (name.ends_with(ext)) return true;
  return false;
}

// The walk names every file as the folder's path, a separator and the rest:
// that rest is the relative path, without the general (and much slower)
// lexical walk, which serves any other pair.
std::string rel_scan(const fs::path& file, const fs::path& folder) {
  const std::string& f = file.native();
  const std::string& d = folder.native();
  if (!d.empty() && f.size() > d.size() && f.compare(0, d.size(), d) == 0) {
    const std::size_t skip = d.back() == '/' ? d.size() : f[d.size()] == '/' ? d.size() + 1 : 0;
    if (skip != 0 && skip < f.size() && f.find("/./", skip - 1) == std::string::npos &&
        f.find("/../", skip - 1) == std::string::npos && f.find("//", skip) == std::string::npos && !f.ends_with("/.") && !f.ends_with("/.."))
      return f.substr(skip);
  }
  return file.lexically_relative(folder).generic_string();
}

// A page node: its route, title, role and the files it is made of (the
// page file and the project files it imports).
Node page_node_scan(const fs::path& folder, const std::string& rel, const std::string& route, TextNotes& notes) {
  Node n;
  n.key = "route:" + route;
  n.title = route_title(route);
  n.kind = "page";
  n.route = route;
  std::vector<std::string>& refs = n.parts["frontend"];
  refs.push_back(rel);
  const std::string source = notes.read(folder / rel);
  // Links to other pages of the application: href and to props.
  std::set<std::string> targets;
  for (std::string_view marker : {"href=", "to="})
    for (std::size_t at = source.find(marker); at != std::string::npos; at = source.find(marker, at + 1)) {
      std::string_view rest = std::string_view(source).substr(at + marker.size());
      if (!rest.empty() && rest.front() == '{') rest.remove_prefix(1);
      auto literal = string_literal(rest);
      if (!literal || !literal->first.starts_with('/') || literal->first.starts_with("//")) continue;
      std::string target = literal->first.substr(0, literal->first.find_first_of("?#"));
      target = route_to_path(target);
      if (target != route && targets.insert(target).second)
        n.navigates.push_back(NavEdge{"route:" + target, rel, "links to " + target});
    }
  for (const Import& imp : parse_imports(source))
    if (auto target = resolve_import(folder, rel, imp.specifier))
      if (std::find(refs.begin(), refs.end(), *target) == refs.end()) refs.push_back(*target);
  if (auto role = route_role(route)) n.meta = json::Object{{"role", *role}};
  return n;
}

// The stem ("page", "layout", "route"...) of a file of an app folder, none
// for a file of another kind.
std::optional<std::string_view> app_file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view ok : {"tsx", "ts", "jsx", "js", "mjs", "mdx"})
    if (ext == ok) return name.substr(0, name.find('.'));
  return std::nullopt;
}

// What one folder of an app folder holds besides its page: its frames
// (layout, error, loading, template) and its request handlers.
struct AppFolderFiles {
  std::vector<std::string> shells, handlers;
};

void add_part_scan(Node& n, const std::string& rel) {
  std::vector<std::string>& refs = n.parts["frontend"];
  if (std::find(refs.begin(), refs.end(), rel) == refs.end()) refs.push_back(rel);
}

// One Next.js application, its files under `prefix`.
bool detect_next_app_scan(const fs::path& folder, const std::string& prefix, const std::vector<fs::path>& files,
                          std::vector<Node>& out, TextNotes& notes, std::map<std::string, std::string>& layout_paths,
                          std::vector<std::pair<std::string, std::string>>& deferred) {
  bool found = false;
  for (const std::string app_dir : {prefix + "app/", prefix + "src/app/"}) {
    std::map<std::string, AppFolder> folders;
    std::map<std::string, AppFolderFiles> extras;   // folder -> its frames and handlers
    std::vector<std::pair<std::string, Node>> pages;  // folder, page
    for (const fs::path& file : files) {
      const std::string rel = rel_scan(file, folder);
      const std::string name = file.filename().string();
      if (!rel.starts_with(app_dir)) continue;
      const auto stem = app_file_stem(name);
      if (!stem) continue;
      const std::string inside = rel.substr(app_dir.size());
      const std::string dir = inside.size() > name.size() ? inside.substr(0, inside.size() - name.size() - 1) : "";
      const auto route = next_segment_route(dir);
      if (!route) continue;
      if (*stem == "page") {
        folders[dir].page = true;
        pages.emplace_back(dir, page_node_scan(folder, rel, *route, notes));
      } else if (*stem == "layout" || *stem == "error" || *stem == "loading" || *stem == "template") {
        if (*stem == "layout") folders[dir].layout = true;
        extras[dir].shells.push_back(rel);
      } else if (*stem == "route") {
        extras[dir].handlers.push_back(rel);
      } else if (*stem == "not-found" && dir.empty()) {
        pages.emplace_back(dir, page_node_scan(folder, rel, "/*", notes));
      }
    }
    // Frames and handlers of a folder without a page of its own wait for the
    // page of the same path, else go to the application.
    for (const auto& [dir, more] : extras) {
      const AppFolder entry = folders.contains(dir) ? folders.at(dir) : AppFolder{};
      const std::string path = next_segment_route(dir).value_or("/");
      if (entry.page) continue;
      if (entry.layout && !dir.empty()) {
        // The app folder's own layout is the whole application's frame.
        Node n;
        n.key = "route-layout:/" + dir;
        n.title = layout_title(dir);
        n.kind = "section";
        n.parts["frontend"] = more.shells;
        n.parent = enclosing_app_route_id(dir, folders);
        n.meta = json::Object{{"layout", true}};
        layout_paths[n.key] = path;
        out.push_back(std::move(n));
        for (const std::string& h : more.handlers) deferred.emplace_back(path, h);
        continue;
      }
      for (const std::string& f : more.shells) deferred.emplace_back(path, f);
      for (const std::string& h : more.handlers) deferred.emplace_back(path, h);
    }
    for (auto& [dir, n] : pages) {
      if (n.route != "/*")
        if (auto it = extras.find(dir); it != extras.end()) {
          for (const std::string& f : it->second.shells) add_part_scan(n, f);
          for (const std::string& h : it->second.handlers) add_part_scan(n, h);
        }
      n.parent = n.route == "/*" ? std::nullopt : enclosing_app_route_id(dir, folders);
      out.push_back(std::move(n));
      found = true;
    }
  }
  for (const fs::path& file : files) {
    const std::string rel = rel_scan(file, folder);
    const std::string name = file.filename().string();
    const std::string pages_dir = prefix + "pages/";
    if (!rel.starts_with(pages_dir) || !is_script_scan(name)) continue;
    const std::string inside = rel.substr(pages_dir.size());
    if (name.starts_with("_")) continue;
    if (inside.starts_with("api/")) {
      if (auto route = route_from_file(inside)) deferred.emplace_back(*route, rel);
      continue;
    }
    if (auto route = route_from_file(inside)) {
      out.push_back(page_node_scan(folder, rel, *route, notes));
      found = true;
    }
  }
  return found;
}

// The folders of the configuration files named `configs` below the
// scanned folder, five levels down at most, each as the prefix of its
// files' paths ("" for the scanned folder itself), in the order of the
// names and then the walk's.
std::vector<std::string> config_prefixes_scan(const fs::path& folder, const std::vector<fs::path>& files,
                                              std::initializer_list<std::string_view> configs) {
  std::vector<std::string> prefixes;
  for (std::string_view config : configs)
    for (const fs::path& file : files) {
      if (file.filename().native() != config) continue;
      const std::string rel = rel_scan(file, folder);
      if (std::count(rel.begin(), rel.end(), '/') >= 5) continue;
      std::string prefix = rel.substr(0, rel.size() - config.size());
      if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(std::move(prefix));
    }
  return prefixes;
}

// Next.js, in each folder holding a Next.js configuration: the app router's
// page files (route groups, slots and private folders as the router treats
// them), each under the nearest page or layout folder above it, with a
// section for every layout folder that has no page; a folder's frames and
// handlers go with its page (or the page of the same path), the app
// folder's not-found file is the "/*" page; and the pages router's files.
bool detect_next_scan(const fs::path& folder, const std::vector<fs::path>& files, std::vector<Node>& out,
                       TextNotes& notes, std::map<std::string, std::string>& layout_paths,
                       std::vector<std::pair<std::string, std::string>>& deferred) {
  bool found = false;
  for (const std::string& prefix : config_prefixes_scan(folder, files, {"next.config.js", "next.config.mjs", "next.config.ts"}))
    if (detect_next_app_scan(folder, prefix, files, out, notes, layout_paths, deferred)) found = true;
  return found;
}

// Astro: the page files below src/pages/ (private "_" segments left out);
// in each folder holding an Astro configuration, the endpoints there too,
// which wait for the page of their path.
bool detect_astro_scan(const fs::path& folder, const std::vector<fs::path>& files, std::vector<Node>& out,
                        TextNotes& notes, std::vector<std::pair<std::string, std::string>>& deferred) {
  for (const std::string& prefix : config_prefixes_scan(folder, files, {"astro.config.mjs", "astro.config.ts", "astro.config.js"})) {
    const std::string pages = prefix + "src/pages/";
    for (const fs::path& file : files) {
      const std::string rel = rel_scan(file, folder);
      if (!rel.starts_with(pages)) continue;
      const std::string name = file.filename().string();
      if (!(name.ends_with(".ts") || name.ends_with(".js") || name.ends_with(".mjs"))) continue;
      if (auto route = astro_page_route(rel.substr(pages.size()))) deferred.emplace_back(*route, rel);
    }
  }
  bool found = false;
  for (const fs::path& file : files) {
    const std::string rel = rel_scan(file, folder);
    if (!rel.starts_with("src/pages/")) continue;
    const std::string name = file.filename().string();
    if (!(name.ends_with(".astro") || name.ends_with(".md") || name.ends_with(".mdx"))) continue;
    if (auto route = astro_page_route(rel.substr(10))) {
      out.push_back(page_node_scan(folder, rel, *route, notes));
      found = true;
    }
  }
  return found;
}

// TanStack Router's generated route tree: each route module's import, each
// route's id, path and parent, and the full paths the tree lists. A route
// with no path is a layout; the others are pages under their parents.
void tanstack_tree_scan(const fs::path& folder, const std::string& rel, const std::string& text,
                        std::vector<Node>& out, TextNotes& notes, std::map<std::string, std::string>& layout_paths,
                        std::vector<std::string>& root_files) {
  std::map<std::string, std::string> imports;  // alias -> file
  for (std::string_view line : pieces_of(text, '\n')) {
    line = text::trim(line);
    constexpr std::string_view lead = "import { Route as ";
    if (!line.starts_with(lead)) continue;
    const std::string_view rest = line.substr(lead.size());
    const auto close = rest.find(" }");
    if (close == std::string_view::npos) continue;
    const std::string alias(rest.substr(0, close));
    const auto q = rest.find_first_of("'\"", close);
    if (q == std::string_view::npos) continue;
    const auto q2 = rest.find_first_of("'\"", q + 1);
    const std::string_view module = rest.substr(q + 1, q2 == std::string_view::npos ? std::string_view::npos : q2 - q - 1);
    if (auto file = resolve_import(folder, rel, module)) imports[alias] = *file;
  }
  std::map<std::string, TreeRoute> routes;
  std::set<std::string> known;
  const std::string_view all = text;
  for (auto at = all.find("const "); at != std::string_view::npos; at = all.find("const ", at + 1)) {
    auto name = identifier(all.substr(at + 6));
    if (!name) continue;
    std::string_view rest = text::trim_start(name->second);
    if (!rest.starts_with('=')) continue;
    auto alias = identifier(rest.substr(1));
    if (!alias || !std::string_view(alias->second).starts_with(".update({")) continue;
    std::string_view body = std::string_view(alias->second).substr(9);
    body = body.substr(0, body.find("} as any)"));
    TreeRoute r;
    r.alias = alias->first;
    if (auto g = body.find("getParentRoute:"); g != std::string_view::npos)
      if (auto arrow = body.find("=>", g); arrow != std::string_view::npos)
        if (auto parent = identifier(body.substr(arrow + 2))) r.parent = parent->first;
    r.id = quoted_value(body, "id");
    r.path = quoted_value(body, "path");
    known.insert(name->first);
    routes[name->first] = std::move(r);
  }
  std::map<std::string, std::string> full_paths;  // route name -> its full path
  if (auto head = all.find("interface FileRoutesByFullPath {"); head != std::string_view::npos) {
    std::string_view block = all.substr(head + 32);
    block = block.substr(0, block.find('}'));
    for (std::string_view line : pieces_of(block, '\n')) {
      line = text::trim(line);
      const auto t = line.find(": typeof ");
      if (t == std::string_view::npos) continue;
      std::string_view key = line.substr(0, t);
      while (!key.empty() && (key.front() == '\'' || key.front() == '"')) key.remove_prefix(1);
      while (!key.empty() && (key.back() == '\'' || key.back() == '"')) key.remove_suffix(1);
      std::string_view type = text::trim(line.substr(t + 9));
      if (type.ends_with("WithChildren")) type.remove_suffix(12);
      full_paths.emplace(std::string(type), std::string(key));
    }
  }
  if (imports.empty()) return;
  auto url_of = [&](const std::string& name) {
    auto it = full_paths.find(name);
    return route_to_path(it != full_paths.end() ? it->second : route_tree_path(known, routes, name, false));
  };
  for (const auto& [name, def] : routes) {
    const auto file = imports.find(def.alias);
    if (file == imports.end()) continue;
    std::optional<std::string> parent;
    if (def.parent && !def.parent->starts_with("rootRoute") && routes.contains(*def.parent)) {
      if (!routes.at(*def.parent).path)
        parent = "route-layout:" + route_tree_path(known, routes, *def.parent, true);
      else
        parent = "route:" + url_of(*def.parent);
    }
    if (!def.path) {
      const std::string id_path = route_tree_path(known, routes, name, true);
      Node n;
      n.key = "route-layout:" + id_path;
      n.title = layout_title(id_path);
      n.kind = "section";
      n.parts["frontend"].push_back(file->second);
      n.parent = parent;
      n.meta = json::Object{{"layout", true}};
      layout_paths[n.key] = parent ? route_tree_path(known, routes, *def.parent, false) : std::string("/");
      out.push_back(std::move(n));
      continue;
    }
    Node n = page_node_scan(folder, file->second, url_of(name), notes);
    n.parent = parent;
    out.push_back(std::move(n));
  }
  // The root route wraps every page: its file goes to the application. Its
  // not-found component is the "/*" page (once).
  for (const auto& [alias, root_file] : imports) {
    if (!alias.starts_with("rootRoute")) continue;
    root_files.push_back(root_file);
    if (std::any_of(out.begin(), out.end(), [](const Node& n) { return n.key == "route:/*"; })) continue;
    const std::string root_text = read_source_scan(folder / root_file);
    const auto at = root_text.find("notFoundComponent");
    if (at == std::string::npos) continue;
    std::string_view rest = text::trim(std::string_view(root_text).substr(at + 17));
    if (rest.starts_with(':')) rest.remove_prefix(1);
    std::string page = root_file;
    if (auto component = identifier(rest))
      for (const Import& imp : parse_imports(root_text))
        if (std::find(imp.names.begin(), imp.names.end(), component->first) != imp.names.end()) {
          if (auto resolved = resolve_import(folder, root_file, imp.specifier)) page = *resolved;
          break;
        }
    out.push_back(page_node_scan(folder, page, "/*", notes));
  }
}

// TanStack Router: the file routes below src/routes/, a "." in a file name
// nesting like a folder, the root route and private files left out.
bool detect_tanstack_scan(const fs::path& folder, const std::vector<fs::path>& files, std::vector<Node>& out,
                           TextNotes& notes, std::map<std::string, std::string>& layout_paths,
                           std::vector<std::string>& root_files) {
  // A generated route tree, when there is one, says what the files mean;
  // the router is named only when it gives a page, not for layouts alone.
  const std::size_t start = out.size();
  bool generated = false;
  for (const fs::path& file : files) {
    if (file.filename() != "routeTree.gen.ts") continue;
    const std::string rel = rel_scan(file, folder);
    if (std::count(rel.begin(), rel.end(), '/') >= 5) continue;
    const std::string text = read_source_scan(file);
    if (text.empty()) continue;
    const std::size_t before = out.size();
    tanstack_tree_scan(folder, rel, text, out, notes, layout_paths, root_files);
    generated = generated || out.size() > before;
  }
  if (generated)
    return std::any_of(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                       [](const Node& n) { return n.kind == "page"; });
  bool found = false;
  for (const fs::path& file : files) {
    const std::string rel = rel_scan(file, folder);
    if (!rel.starts_with("src/routes/") || !is_script_scan(file.filename().string())) continue;
    std::string inside = rel.substr(11);
    const std::string name = file.filename().string();
    if (name.starts_with("__root") || name.ends_with(".gen.ts")) continue;
    std::string stem = strip_extension_index(inside);
    if (stem.ends_with(".lazy")) stem.resize(stem.size() - 5);
    std::replace(stem.begin(), stem.end(), '.', '/');
    if (stem == "index" || stem.ends_with("/index")) stem = stem.size() == 5 ? "" : stem.substr(0, stem.size() - 6);
    if (auto route = route_from_file(stem)) {
      out.push_back(page_node_scan(folder, rel, *route, notes));
      found = true;
    }
  }
  return found;
}

// A React Router route as a page node: the page file's node when the
// route names one, else a bare page; the parent it names kept.
Node router_page_scan(const fs::path& folder, const RouterRoute& r, TextNotes& notes) {
  Node n;
  if (r.page) {
    n = page_node_scan(folder, *r.page, r.path, notes);
  } else {
    n.key = "route:" + r.path;
    n.title = route_title(r.path);
    n.kind = "page";
    n.route = r.path;
    if (auto role = route_role(r.path)) n.meta = json::Object{{"role", *role}};
  }
  n.parent = r.parent;
  return n;
}

// What a source file imports from the project: each imported name and the
// file it comes from.
std::map<std::string, std::string> import_map_scan(const fs::path& folder, const std::string& rel,
                                                   std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : pieces_of(text, '\n')) {
    line = text::trim(line);
    if (!line.starts_with("import ")) continue;
    const auto from = line.find(" from ");
    if (from == std::string_view::npos) continue;
    auto module = string_literal(line.substr(from + 6));
    if (!module) continue;
    auto file = resolve_import(folder, rel, module->first);
    if (!file) continue;
    std::string names(line.substr(7, from - 7));
    for (char& c : names)
      if (c == ',' || c == '{' || c == '}') c = ' ';
    for (std::string_view name : pieces_of(names, ' '))
      if (!name.empty()) out[std::string(name)] = *file;
  }
  return out;
}

// React Router: the routes.ts configurations of @react-router/dev/routes,
// then the <Route> elements and route objects of the files that import the
// router, each page the component file its element names.
bool detect_react_router_scan(const fs::path& folder, const std::vector<fs::path>& files, std::vector<Node>& out,
                               TextNotes& notes, std::map<std::string, std::string>& layout_paths) {
  bool found = false;
  for (const fs::path& file : files) {
    if (file.filename() != "routes.ts") continue;
    const std::string text = read_source_scan(file);
    if (text.find("@react-router/dev/routes") == std::string::npos) continue;
    const std::string rel = rel_scan(file, folder);
    const auto slash = rel.rfind('/');
    const std::string base = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const RouterSet set = config_routes(text, base, [&](const std::string& f) {
      std::error_code ec;
      return fs::is_regular_file(folder / f, ec);
    });
    for (const RouterLayout& l : set.layouts) {
      Node n;
      n.key = l.id;
      n.title = l.title;
      n.kind = "section";
      n.parts["frontend"] = l.files;
      n.parent = l.parent;
      n.meta = json::Object{{"layout", true}};
      layout_paths[l.id] = l.path;
      out.push_back(std::move(n));
    }
    for (const RouterRoute& r : set.routes) out.push_back(router_page_scan(folder, r, notes));
    found = found || !set.routes.empty();  // layouts alone name no router
  }
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    if (!(name.ends_with(".tsx") || name.ends_with(".jsx") || name.ends_with(".ts") || name.ends_with(".js"))) continue;
    if (!notes.may_name_router(file)) continue;
    const std::string rel = rel_scan(file, folder);
    if (std::count(rel.begin(), rel.end(), '/') >= 7) continue;
    const std::string text = read_source_scan(file);
    if (text.find("react-router") == std::string::npos) continue;
    if (text.find("<Route") == std::string::npos && text.find("createBrowserRouter") == std::string::npos &&
        text.find("createHashRouter") == std::string::npos && text.find("createMemoryRouter") == std::string::npos)
      continue;
    for (const RouterRoute& r : jsx_routes(text, import_map_scan(folder, rel, text))) {
      out.push_back(router_page_scan(folder, r, notes));
      found = true;
    }
  }
  return found;
}

// The Tauri configurations within five levels, in walk order: out of the
// scan's own walk when that walk stopped at no cap, else from a walk of
// their own.
std::vector<fs::path> tauri_configs_scan(const fs::path& folder, const std::vector<fs::path>& files) {
  std::vector<fs::path> confs;
  if (files.size() <= WALK_CAP) {
    for (const fs::path& f : files)
      if (f.filename() == "tauri.conf.json") {
        const fs::path rel = f.lexically_relative(folder);
        if (std::distance(rel.begin(), rel.end()) <= 5) confs.push_back(f);
      }
  } else {
    confs = files_named(folder, "tauri.conf.json");
  }
  return confs;
}

// A reference filed under the group its path belongs to, once.
void add_ref_scan(Node& n, const std::string& ref) {
  if (!features::is_code_ref(ref)) return;
  std::vector<std::string>& list = n.parts[features::file_layer(ref)];
  if (std::find(list.begin(), list.end(), ref) == list.end()) list.push_back(ref);
}

// The application itself, from its manifests: the Tauri product name, else
// the package name, else the name the caller knows it by; the package's
// description, else the README's first paragraph of prose; and its entry
// files.
Node application_node_scan(const fs::path& folder, const std::vector<fs::path>& files, std::string_view name) {
  Node n;
  n.key = "app";
  n.title = std::string(name);
  n.kind = "application";
  const std::optional<json::Value> package = [&]() -> std::optional<json::Value> {
    auto doc = json::parse(read_source_scan(folder / "package.json"));
    return doc ? std::optional<json::Value>(std::move(*doc)) : std::nullopt;
  }();
  std::optional<json::Value> tauri;
  if (const auto confs = tauri_configs_scan(folder, files); !confs.empty())
    if (auto doc = json::parse(read_source_scan(confs.front()))) tauri = std::move(*doc);
  auto text_member = [](const std::optional<json::Value>& doc, std::string_view key) -> const std::string* {
    const json::Value* v = doc && doc->is_object() ? doc->find(key) : nullptr;
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  const std::string* title = text_member(tauri, "productName");
  if (!title) title = text_member(package, "name");
  if (title)
    if (const std::string_view t = text::trim(*title); !t.empty()) n.title = std::string(t);
  if (const std::string* d = text_member(package, "description"); d && !text::trim(*d).empty()) {
    n.summary = *d;
  } else {
    const std::string readme = read_source_scan(folder / "README.md");
    std::string_view rest = readme;
    while (!rest.empty()) {
      const std::size_t cut = rest.find("\n\n");
      const std::string_view piece = text::trim(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
      if (piece.size() <= 20 || std::string_view("!#[<").find(piece.front()) != std::string_view::npos) continue;
      std::string paragraph(piece);
      std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
      n.summary = std::move(paragraph);
      break;
    }
  }
  for (const char* entry : {"src/main.tsx", "src/main.ts", "src/App.tsx", "src/app.tsx", "src/router.tsx", "app/root.tsx",
                            "app/layout.tsx", "src/app/layout.tsx", "src-tauri/src/lib.rs", "src-tauri/src/main.rs",
                            "src/worker/index.ts", "src/server/index.ts", "server/index.ts"}) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(folder / entry, ec))) add_ref_scan(n, entry);
  }
  return n;
}

// Tauri: each window of the desktop application's configuration.
bool detect_tauri_scan(const fs::path& folder, const std::vector<fs::path>& files, std::vector<Node>& out) {
  bool found = false;
  for (const fs::path& conf : tauri_configs_scan(folder, files)) {
    auto doc = json::parse(read_source_scan(conf));
    if (!doc) continue;
    const json::Value* windows = nullptr;
    for (std::string_view holder : {"app", "tauri"})
      if (const json::Value* h = doc->find(holder); h && h->find("windows") && h->find("windows")->is_array())
        windows = h->find("windows");
    if (!windows) continue;
    for (const json::Value& w : windows->as_array()) {
      const json::Value* label = w.find("label");
      const std::string id = label && label->is_string() ? label->as_string() : "main";
      const json::Value* title = w.find("title");
      Node n;
      n.key = "window:" + slugify(id);
      n.title = title && title->is_string() && !title->as_string().empty() ? title->as_string() : humanize(id);
      n.kind = "surface";
      n.parts["backend"].push_back(rel_scan(conf, folder));
      out.push_back(std::move(n));
      found = true;
    }
  }
  return found;
}

// The feature blocks the project records as installed: each a feature node
// with its files, its worker wiring and its client route, under the page
// that route serves.
bool detect_blocks_scan(const fs::path& folder, std::vector<Node>& out) {
  auto doc = json::parse(read_source_scan(folder / ".mossgate" / "blocks.json"));
  if (!doc || !doc->is_object()) return false;
  const json::Value* blocks = doc->find("blocks");
  if (!blocks || !blocks->is_array()) return false;
  auto text_of = [](const json::Value* v) -> const std::string* { return v && v->is_string() ? &v->as_string() : nullptr; };
  auto array_of = [](const json::Value* v) -> const json::Array* { return v && v->is_array() ? &v->as_array() : nullptr; };
  std::unordered_map<std::string, std::string> page_of_route;
  for (const Node& n : out)
    if (n.kind == "page" && n.route) page_of_route[*n.route] = n.key;
  bool found = false;
  for (const json::Value& b : blocks->as_array()) {
    const std::string* id = b.is_object() ? text_of(b.find("id")) : nullptr;
    if (!id) continue;
    Node n;
    n.key = "block:" + *id;
    n.kind = "feature";
    const json::Value* title = b.find("title");
    if (const std::string* en = title && title->is_object() ? text_of(title->find("en")) : nullptr) n.title = *en;
    else if (const std::string* t = text_of(title)) n.title = *t;
    else n.title = *id;
    if (const std::string* agents = text_of(b.find("agents"))) {
      const std::string first(text::trim(std::string_view(*agents).substr(0, agents->find("\n\n"))));
      if (!first.empty()) n.summary = first;
    }
    auto add = [&](const std::string& group, const std::string& ref) {
      if (!features::is_code_ref(ref)) return;
      auto& list = n.parts[group];
      if (std::find(list.begin(), list.end(), ref) == list.end()) list.push_back(ref);
    };
    if (const json::Array* files = array_of(b.find("files")))
      for (const json::Value& f : *files) {
        if (!f.is_object()) continue;
        if (const std::string* kind = text_of(f.find("kind")); kind && *kind == "test") continue;
        if (const std::string* path = text_of(f.find("path"))) add(features::file_layer(*path), *path);
      }
    const json::Value* wiring = b.find("wiring");
    if (wiring && wiring->is_object()) {
      for (const auto& [key, group] : {std::pair<std::string_view, std::string>{"worker-routes", "backend"},
                                       {"worker-queues", "jobs"},
                                       {"worker-scheduled", "jobs"}})
        if (const json::Array* list = array_of(wiring->find(key)))
          for (const json::Value& w : *list)
            if (const std::string* file = w.is_object() ? text_of(w.find("file")) : nullptr) add(group, *file);
      if (const json::Array* routes = array_of(wiring->find("client-routes")); routes && !routes->empty())
        if (const std::string* path = routes->front().is_object() ? text_of(routes->front().find("path")) : nullptr)
          n.route = route_to_path(*path);
    }
    const auto page = n.route ? page_of_route.find(*n.route) : page_of_route.end();
    n.parent = page != page_of_route.end() ? page->second : std::string("app");
    out.push_back(std::move(n));
    found = true;
  }
  return found;
}

}  // namespace

Result<void> ensure_collection(const fs::path& root, std::string_view project_id) {
  auto declared = project::edit_maybe(root, project_id, "features_declare", [](project::Project& p) -> Result<project::Edit> {
    const bool added = features::ensure_declared(p, layout::resolve_preset(p, p.meta.project_type).collections);
    return project::Edit{json::Value(json::Object{{"collection", "features"}}), added, added};
  });
  if (!declared) return std::unexpected(std::move(declared.error()));
  return {};
}

FolderScan scan_folder(const fs::path& folder, std::string_view app_label) {
  // The files of one folder stand still for its scan.
  const ImportProbes probes;
  TextNotes notes;
  FolderScan out;
  std::vector<fs::path> files;
  walk_files(folder, 10, files);
  out.files.reserve(files.size());
  for (const fs::path& f : files) out.files.push_back(rel_scan(f, folder));
  out.nodes.push_back(application_node_scan(folder, files, app_label));
  std::map<std::string, std::string> layout_paths;  // layout section -> the path it frames
  std::vector<std::string> root_files;               // files that wrap every page
  std::vector<std::pair<std::string, std::string>> deferred;  // path, a file of a route with no page file
  if (detect_tanstack_scan(folder, files, out.nodes, notes, layout_paths, root_files)) out.scanners.emplace_back("tanstack");
  if (detect_astro_scan(folder, files, out.nodes, notes, deferred)) out.scanners.emplace_back("astro");
  if (detect_next_scan(folder, files, out.nodes, notes, layout_paths, deferred)) out.scanners.emplace_back("next");
  if (detect_react_router_scan(folder, files, out.nodes, notes, layout_paths)) out.scanners.emplace_back("react-router");
  // A route's files without a page file of their own go with the page of
  // its path, else with the application, as the root files do.
  std::unordered_map<std::string, std::size_t> page_at;  // route -> its first page node
  for (std::size_t i = 0; i < out.nodes.size(); ++i)
    if (out.nodes[i].kind == "page" && out.nodes[i].route && out.nodes[i].key.starts_with("route:"))
      page_at.emplace(*out.nodes[i].route, i);
  for (const auto& [path, file] : deferred) {
    if (auto it = page_at.find(path); it != page_at.end()) add_part_scan(out.nodes[it->second], file);
    else add_ref_scan(out.nodes.front(), file);
  }
  for (const std::string& file : root_files) add_ref_scan(out.nodes.front(), file);
  arrange_routes(out.nodes, layout_paths);
  if (detect_tauri_scan(folder, files, out.nodes)) out.scanners.emplace_back("tauri");
  if (detect_blocks_scan(folder, out.nodes)) out.scanners.emplace_back("blocks");
  // What nothing else holds sits under the application.
  for (std::size_t i = 1; i < out.nodes.size(); ++i)
    if (!out.nodes[i].parent) out.nodes[i].parent = "app";
  return out;
}

namespace {

json::Value texts_scan(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

bool is_system_key_scan(std::string_view key) {
  if (key == "app") return true;
  for (std::string_view p : {"route:", "window:", "block:", "route-layout:", "route-group:", "det:"})
    if (key.starts_with(p)) return true;
  return false;
}


// The parts a matched record keeps and gains: person-linked parts stay,
// scan-added parts stay while their file exists, the node's refs join
// unless a person removed them.
json::Value rebuilt_parts_scan(const json::Value& record, const Node& node, const fs::path& folder,
                               const std::unordered_set<std::string>& walked) {
  const json::Value* via = features::field(record, "via");
  json::Object out;
  for (std::string_view group : features::PART_GROUPS) {
    json::Array list;
    std::unordered_set<std::string> present;
    for (const json::Object& part : features::node_parts_of(record, group)) {
      const json::Value* ref = part.find("ref");
      if (!ref || !ref->is_string()) continue;
      bool keep = !features::string_list(part.find("tasks")).empty() || !features::string_list(part.find("prd")).empty();
      if (!keep) {
        const json::Value* entry = via && via->is_object() ? via->find("file:" + ref->as_string()) : nullptr;
        const json::Value* automatic = entry && entry->is_object() ? entry->find("auto") : nullptr;
        if (!entry || (automatic && automatic->is_bool() && automatic->as_bool())) {
          // A plain file this scan's walk found is there; any other is looked at.
          const std::string file_ref = features::split_hash(ref->as_string()).first;
          keep = walked.contains(file_ref);
          if (!keep) {
            std::error_code ec;
            keep = fs::is_regular_file(fs::symlink_status(folder / file_ref, ec));
          }
        } else {
          keep = true;
        }
      }
      if (keep && present.insert(ref->as_string()).second) list.emplace_back(part);
    }
    if (auto it = node.parts.find(std::string(group)); it != node.parts.end())
      for (const std::string& ref : it->second) {
        const json::Value* entry = via && via->is_object() ? via->find("file:" + ref) : nullptr;
        const json::Value* removed = entry && entry->is_object() ? entry->find("removed") : nullptr;
        if (removed && removed->is_bool() && removed->as_bool()) continue;
        if (present.insert(ref).second) list.emplace_back(json::Object{{"ref", ref}});
      }
    out.push_back(std::string(group), json::Value(std::move(list)));
  }
  return json::Value(std::move(out));
}

// Parts compared without their empty groups: a record the scan created
// holds only the groups that had refs.
bool same_parts_scan(const json::Value& a, const json::Value& b) {
  auto filled = [](const json::Value& v) {
    json::Object out;
    if (const json::Object* o = v.get_object())
      for (const auto& [k, list] : *o)
        if (!(list.is_array() && list.as_array().empty())) out.push_back(k, list);
    return json::Value(std::move(out));
  };
  return filled(a) == filled(b);
}

}  // namespace

json::Value report_json(const json::Object& report) { return json::Value(report); }

namespace {

// One target's report, merged over the targets of a run.
struct ReportScan {
  std::string root;
  std::vector<std::string> folders;
  std::optional<std::string> app;
  std::vector<std::string> scanners;
  std::uint64_t candidates = 0;
  std::vector<std::string> created, updated, retired, kept, errors, joined;
  std::uint64_t unchanged = 0;
  std::optional<json::Value> links;
  std::uint64_t navigates_added = 0, navigates_retired = 0;
  bool dry_run = false;
  std::string at;

  json::Value json() const {
    json::Array tried;
    for (std::string_view t : TRIED) tried.emplace_back(t);
    json::Object report{{"root", root},
                        {"folders", texts_scan(folders)},
                        {"app", app ? json::Value(*app) : json::Value()},
                        {"tried", json::Value(std::move(tried))},
                        {"scanners", texts_scan(scanners)},
                        {"candidates", candidates},
                        {"created", texts_scan(created)},
                        {"updated", texts_scan(updated)},
                        {"retired", texts_scan(retired)},
                        {"kept", texts_scan(kept)},
                        {"unchanged", unchanged}};
    if (!errors.empty()) report.push_back("errors", texts_scan(errors));
    if (links) report.push_back("links", *links);
    if (!joined.empty()) report.push_back("joined", texts_scan(joined));
    report.push_back("navigatesAdded", navigates_added);
    report.push_back("navigatesRetired", navigates_retired);
    report.push_back("dryRun", dry_run);
    report.push_back("at", at);
    return json::Value(std::move(report));
  }
};

void merge_scan(ReportScan& into, ReportScan&& next) {
  auto append = [](std::vector<std::string>& a, std::vector<std::string>& b) {
    a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  };
  append(into.created, next.created);
  append(into.updated, next.updated);
  append(into.retired, next.retired);
  append(into.kept, next.kept);
  append(into.errors, next.errors);
  append(into.folders, next.folders);
  append(into.joined, next.joined);
  for (auto& s : next.scanners)
    if (std::find(into.scanners.begin(), into.scanners.end(), s) == into.scanners.end()) into.scanners.push_back(std::move(s));
  into.candidates += next.candidates;
  into.unchanged += next.unchanged;
  into.navigates_added += next.navigates_added;
  into.navigates_retired += next.navigates_retired;
  if (next.links) into.links = std::move(next.links);
  into.at = std::move(next.at);
}

// What the changelog's "feature_scan" entry of one target's scan holds.
json::Value log_args_scan(const ReportScan& rep) {
  return json::Value(json::Object{{"created", std::uint64_t(rep.created.size())},
                                  {"updated", std::uint64_t(rep.updated.size())},
                                  {"retired", std::uint64_t(rep.retired.size())},
                                  {"kept", std::uint64_t(rep.kept.size())},
                                  {"scanners", texts_scan(rep.scanners)}});
}

// Whether a run wrote nothing: no record made, changed or retired, no
// navigation link moved, no task or section linked, nothing refused.
bool wrote_nothing_scan(const ReportScan& rep) {
  if (!rep.created.empty() || !rep.updated.empty() || !rep.retired.empty() || !rep.errors.empty() ||
      !rep.joined.empty() || rep.navigates_added != 0 || rep.navigates_retired != 0)
    return false;
  const json::Value* nodes = rep.links ? rep.links->find("nodes") : nullptr;
  return !nodes || (nodes->is_array() && nodes->as_array().empty());
}

// The key without an application's "@name/" in front, and that name.
std::pair<std::optional<std::string>, std::string_view> split_app_scan(std::string_view key) {
  if (!key.starts_with('@')) return {std::nullopt, key};
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return {std::nullopt, key};
  return {std::string(key.substr(1, slash - 1)), key.substr(slash + 1)};
}

// Whether a project-relative ref lies in the folder ("." holds them all).
bool in_folder_scan(std::string_view ref, std::string_view folder) {
  return folder == "." || ref.starts_with(std::string(folder) + "/");
}

// The scan of one target written into the feature tree. The report is
// filled as records are written, so that a failure part-way still tells
// what was written before it.
Status apply_target(const fs::path& root, std::string_view project_id, const ScanTarget& target, bool dry_run,
                    bool last_of_full, ReportScan& rep, const std::function<void()>& beside) {
  const fs::path& project_folder = target.project_folder;
  const std::string& prefix = target.prefix;
  rep.folders = target.folders;
  rep.app = target.label;
  rep.dry_run = dry_run;
  rep.root = resolve::join_unless_dot(project_folder, target.folders.empty() ? "." : target.folders.front()).string();

  // The owners' history is read from the start, on a thread of its own:
  // new records are made with their owners, and git's reading of a large
  // history is waited for only when the first batch of them is written,
  // once the walk, the tree's reconciling and the new records' requests
  // are done. A dry run reads no history.
  std::future<Result<owners::OwnersOf>> owners_later;
  if (!dry_run) owners_later = std::async(std::launch::async, [&] { return owners::owners_of(root, project_id); });
  // The folders are walked while what the caller asks for beside them is
  // done, all before anything is written.
  // The application's name, for a project that lists none its own title.
  std::string app_name = target.label.value_or("");
  if (app_name.empty()) {
    if (auto meta = project::get_meta(root, project_id); meta && !text::trim(meta->title).empty()) app_name = meta->title;
    else app_name = std::string(project_id);
  }
  std::vector<FolderScan> folder_scans(target.folders.size());
  parallel::for_each_index(beside ? 2 : 1, [&](std::size_t job) {
    if (job == 1) {
      beside();
      return;
    }
    for (std::size_t i = 0; i < target.folders.size(); ++i)
      folder_scans[i] = scan_folder(resolve::join_unless_dot(project_folder, target.folders[i]), app_name);
  });

  // The nodes of every folder, project-relative and merged by key.
  std::vector<Node> nodes;
  std::unordered_map<std::string, std::size_t> at_key;
  std::unordered_set<std::string> walked;  // project-relative
  for (std::size_t fi = 0; fi < target.folders.size(); ++fi) {
    const std::string& folder = target.folders[fi];
    FolderScan scanned = std::move(folder_scans[fi]);
    for (std::string& f : scanned.files) walked.insert(folder == "." ? std::move(f) : folder + "/" + f);
    for (auto& sc : scanned.scanners)
      if (std::find(rep.scanners.begin(), rep.scanners.end(), sc) == rep.scanners.end()) rep.scanners.push_back(sc);
    // Another application's folder inside this one keeps its files.
    std::vector<std::string> nested;
    for (const std::string& other : target.app_folders)
      if (other != "." && other != folder && in_folder_scan(other, folder)) nested.push_back(other);
    for (Node& n : scanned.nodes) {
      bool had_refs = false, has_refs = false;
      for (auto& [group, refs] : n.parts) {
        std::vector<std::string> kept_refs;
        for (std::string& ref : refs) {
          had_refs = true;
          std::string full = folder == "." ? std::move(ref) : folder + "/" + ref;
          const std::string file = features::split_hash(full).first;
          const bool elsewhere =
              std::any_of(nested.begin(), nested.end(), [&](const std::string& o) { return in_folder_scan(file, o); });
          if (!in_folder_scan(file, folder) || elsewhere) continue;
          kept_refs.push_back(std::move(full));
        }
        refs = std::move(kept_refs);
        has_refs = has_refs || !refs.empty();
      }
      if (folder != ".") {
        for (NavEdge& e : n.navigates) e.file = folder + "/" + e.file;
        if (n.meta)
          if (json::Value* f = n.meta->find("folder"); f && f->is_string()) *f = json::Value(folder + "/" + f->as_string());
      }
      if (had_refs && !has_refs && n.kind != "application" && n.kind != "section") continue;
      if (auto it = at_key.find(n.key); it != at_key.end()) {
        Node& earlier = nodes[it->second];
        for (auto& [group, refs] : n.parts)
          for (auto& ref : refs)
            if (std::find(earlier.parts[group].begin(), earlier.parts[group].end(), ref) == earlier.parts[group].end())
              earlier.parts[group].push_back(ref);
        continue;
      }
      at_key.emplace(n.key, nodes.size());
      nodes.push_back(std::move(n));
    }
  }
  if (!prefix.empty()) {
    at_key.clear();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      Node& n = nodes[i];
      n.key = prefix + n.key;
      if (n.parent) n.parent = prefix + *n.parent;
      for (auto& r : n.realizes) r = prefix + r;
      for (auto& e : n.navigates) e.target = prefix + e.target;
      at_key.emplace(n.key, i);
    }
  }
  rep.candidates = nodes.size();
  rep.at = time::now_rfc3339();

  std::vector<json::Value> records;
  if (!dry_run) {
    if (auto declared = ensure_collection(root, project_id); !declared) return fail(declared.error().message);
    auto loaded = features::load_records(root, project_id);
    if (!loaded) return std::unexpected(to_error(std::move(loaded.error())));
    records = std::move(*loaded);
  } else if (auto loaded = features::load_records(root, project_id)) {
    records = std::move(*loaded);
  }
  std::unordered_map<std::string, const json::Value*> by_key;
  for (const json::Value& r : records)
    if (auto k = features::node_key(r)) by_key.emplace(*k, &r);
  // A record of the project as one application, adopted by its application.
  std::set<std::string> rekeyed;
  if (!prefix.empty())
    for (const Node& n : nodes) {
      if (by_key.contains(n.key)) continue;
      const std::string bare = n.key.substr(prefix.size());
      auto it = by_key.find(bare);
      if (it == by_key.end()) continue;
      bool adopt = bare == "app";
      if (!adopt) {
        std::size_t refs = 0, inside = 0;
        for (std::string_view group : features::PART_GROUPS)
          for (const json::Object& part : features::node_parts_of(*it->second, group))
            if (const json::Value* ref = part.find("ref"); ref && ref->is_string()) {
              ++refs;
              const std::string file = features::split_hash(ref->as_string()).first;
              if (std::any_of(target.folders.begin(), target.folders.end(),
                              [&](const std::string& f) { return in_folder_scan(file, f); }))
                ++inside;
            }
        adopt = refs > 0 && refs == inside;
      }
      if (!adopt) continue;
      rekeyed.insert(std::string(features::record_id(*it->second)));
      by_key[n.key] = it->second;
    }
  std::unordered_map<std::string, std::string> id_of_key;
  for (const auto& [k, r] : by_key) id_of_key.emplace(k, std::string(features::record_id(*r)));

  // Parents before children.
  auto depth_of = [&](const Node& n) {
    std::size_t d = 0;
    const Node* at = &n;
    while (at->parent && d <= 64) {
      auto it = at_key.find(*at->parent);
      if (it == at_key.end()) break;
      at = &nodes[it->second];
      ++d;
    }
    return d;
  };
  std::vector<const Node*> order;
  for (const Node& n : nodes) order.push_back(&n);
  std::stable_sort(order.begin(), order.end(), [&](const Node* a, const Node* b) {
    auto rank = [&](const Node* n) {
      return std::tuple(split_app_scan(n->key).second.starts_with("det:"), depth_of(*n), n->kind != "application", n->key);
    };
    return rank(a) < rank(b);
  });

  // New records are made in batches, each one write of the collection; a
  // node that names a record still waiting in the batch (its parent, what
  // it realizes) has the batch written first, so that it knows the ids.
  CreateBatch batch(
      root, project_id,
      [&](const std::string& key, const std::string& id) {
        rep.created.push_back(id);
        id_of_key[key] = id;
      },
      [&](const std::string& key, const std::string& message) { rep.errors.push_back(key + ": " + message); });
  // A new record is made with its owners, worked out as its batch is
  // written; the owners step after the links writes only those that moved.
  // The history is waited for once, by the first of the threads that ask.
  std::optional<owners::OwnersOf> owners_of;
  std::once_flag owners_read;
  batch.derive([&](const json::Object& request) {
    std::call_once(owners_read, [&] {
      if (auto read = owners_later.get()) owners_of = std::move(*read);
    });
    json::Object derived;
    if (const json::Value* fields = request.find("fields"); owners_of && fields)
      derived.push_back("owners", (*owners_of)(json::Value(json::Object{{"fields", *fields}})));
    return derived;
  });
  for (const Node* n : order) {
    if ((n->parent && batch.waits(*n->parent)) ||
        std::any_of(n->realizes.begin(), n->realizes.end(), [&](const std::string& k) { return batch.waits(k); }))
      batch.write();
    std::optional<std::string> parent;
    if (n->parent)
      if (auto it = id_of_key.find(*n->parent); it != id_of_key.end()) parent = it->second;
    json::Array realizes;
    for (const std::string& k : n->realizes)
      if (auto it = id_of_key.find(k); it != id_of_key.end()) realizes.emplace_back(it->second);
    if (auto matched = by_key.find(n->key); matched != by_key.end()) {
      const json::Value& r = *matched->second;
      const std::string id(features::record_id(r));
      if (features::is_locked(r)) {
        rep.kept.push_back(id);
        continue;
      }
      json::Object changes{{"source", "scan"}};
      const bool moved = rekeyed.contains(id);
      if (moved) changes.push_back("key", n->key);
      json::Value parts = rebuilt_parts_scan(r, *n, project_folder, walked);
      if (const json::Value* stored = features::field(r, "parts"); !stored || !same_parts_scan(*stored, parts))
        changes.push_back("parts", std::move(parts));
      if (n->route)
        if (const json::Value* stored = features::field(r, "route"); !stored || !stored->is_string() || stored->as_string() != *n->route)
          changes.push_back("route", *n->route);
      if (features::node_kind(r) != "application" && features::node_parent(r) != parent)
        changes.push_back("parent", parent ? json::Value(*parent) : json::Value());
      if (features::node_status(r) == "retired") changes.push_back("status", "done");
      const json::Value meta = n->meta ? json::Value(*n->meta) : json::Value();
      const json::Value* stored_meta = features::field(r, "meta");
      if (!((stored_meta ? *stored_meta : json::Value()) == meta)) changes.push_back("meta", meta);
      if (!realizes.empty())
        if (const json::Value* stored = features::field(r, "realizes"); !stored || !(*stored == json::Value(realizes)))
          changes.push_back("realizes", json::Value(realizes));
      std::optional<std::string> title;
      if (const json::Value* src = features::field(r, "source"); src && src->is_string() && src->as_string() == "scan") {
        const json::Value* t = r.find("title");
        if (!t || !t->is_string() || t->as_string() != n->title) title = n->title;
        if (n->summary)
          if (const json::Value* s = features::field(r, "summary"); !s || !s->is_string() || s->as_string() != *n->summary)
            changes.push_back("summary", *n->summary);
      }
      const json::Value* stored_source = features::field(r, "source");
      const bool source_same = stored_source && stored_source->is_string() && stored_source->as_string() == "scan";
      if (changes.size() == 1 && !title && source_same) {
        ++rep.unchanged;
        continue;
      }
      if (dry_run) {
        rep.updated.push_back(id);
        continue;
      }
      json::Object patch{{"fields", json::Value(std::move(changes))}};
      if (title) patch.push_back("title", *title);
      auto done = features::patch_feature(root, project_id, r, std::move(patch));
      if (done)
        rep.updated.push_back(id);
      else
        rep.errors.push_back(id + ": " + features::scan_change_message(done.error()));
      continue;
    }
    json::Object fields{{"kind", n->kind},
                        {"parent", parent ? json::Value(*parent) : json::Value()},
                        {"status", "done"},
                        {"source", "scan"},
                        {"key", n->key},
                        {"confidence", 1.0}};
    if (n->route) fields.push_back("route", *n->route);
    if (n->summary) fields.push_back("summary", *n->summary);
    json::Object parts;
    for (std::string_view group : features::PART_GROUPS)
      if (auto it = n->parts.find(std::string(group)); it != n->parts.end() && !it->second.empty()) {
        json::Array list;
        for (const std::string& ref : it->second) list.emplace_back(json::Object{{"ref", ref}});
        parts.push_back(std::string(group), json::Value(std::move(list)));
      }
    if (!parts.empty()) fields.push_back("parts", json::Value(std::move(parts)));
    if (n->meta) fields.push_back("meta", json::Value(*n->meta));
    if (!realizes.empty()) fields.push_back("realizes", json::Value(std::move(realizes)));
    if (dry_run) {
      rep.created.push_back(n->key);
      id_of_key[n->key] = "(new " + n->key + ")";
      continue;
    }
    batch.add(n->key, json::Object{{"title", n->title}, {"fields", json::Value(std::move(fields))}});
  }
  batch.write();

  // Records of nodes the code no longer has, as far as this target speaks
  // for them.
  for (const json::Value& r : records) {
    const auto k = features::node_key(r);
    if (!k) continue;
    const auto [app, bare] = split_app_scan(*k);
    bool ours = prefix.empty();
    if (!ours && app) {
      if ("@" + *app + "/" == prefix) ours = true;
      else
        ours = last_of_full &&
               std::find(target.app_names.begin(), target.app_names.end(), *app) == target.app_names.end();
    } else if (!ours) {
      ours = last_of_full;
    }
    if (!ours || !is_system_key_scan(bare) || at_key.contains(*k)) continue;
    const std::string id(features::record_id(r));
    if (rekeyed.contains(id) || features::node_status(r) == "retired") continue;
    if (features::is_locked(r)) {
      rep.kept.push_back(id);
      continue;
    }
    if (dry_run) {
      rep.retired.push_back(id);
      continue;
    }
    auto done = features::patch_feature(root, project_id, r,
                                        json::Object{{"fields", json::Value(json::Object{{"status", "retired"}, {"source", "scan"}})}});
    if (done)
      rep.retired.push_back(id);
    else
      rep.errors.push_back(id + ": " + features::scan_change_message(done.error()));
  }
  if (dry_run) return {};

  // Navigation links of pages and sections, with why each holds.
  // The records as loaded serve when the run wrote none of them.
  const bool wrote = !rep.created.empty() || !rep.updated.empty() || !rep.retired.empty();
  auto now = wrote ? features::load_records(root, project_id) : Result<std::vector<json::Value>>(std::move(records));
  bool nav_wrote = false;
  if (!now) {
    rep.errors.emplace_back("the feature tree could not be read for its links");
  } else {
    std::unordered_map<std::string, const json::Value*> by_id;
    for (const json::Value& r : *now) by_id.emplace(std::string(features::record_id(r)), &r);
    for (const Node& n : nodes) {
      if (n.kind != "page" && n.kind != "section") continue;
      auto idit = id_of_key.find(n.key);
      if (idit == id_of_key.end() || !by_id.contains(idit->second)) continue;
      const json::Value& r = *by_id.at(idit->second);
      if (features::is_locked(r)) continue;
      std::vector<std::pair<std::string, std::string>> derived;
      for (const NavEdge& e : n.navigates)
        if (auto t = id_of_key.find(e.target); t != id_of_key.end() && t->second != idit->second) derived.emplace_back(t->second, e.reason);
      const json::Value* stored_nav = features::field(r, "navigatesTo");
      const json::Value* stored_via = features::field(r, "via");
      std::vector<std::string> nav = features::string_list(stored_nav);
      json::Value via = stored_via && stored_via->is_object() ? *stored_via : json::Value(json::Object{});
      const std::string at = time::now_rfc3339();
      auto has = [&](const std::string& id) { return std::find(nav.begin(), nav.end(), id) != nav.end(); };
      std::set<std::string> derived_ids;
      for (const auto& [target_id, reason] : derived) {
        derived_ids.insert(target_id);
        json::Value* entry = via.as_object().find("navigates_to:" + target_id);
        const json::Object* e = entry ? entry->get_object() : nullptr;
        auto member = [&](std::string_view k) -> const json::Value* { return e ? e->find(k) : nullptr; };
        const json::Value* removed = member("removed");
        const json::Value* by = member("by");
        const bool by_scan = by && by->is_string() && by->as_string() == "scan";
        auto add = [&] {
          nav.push_back(target_id);
          via.as_object().set("navigates_to:" + target_id,
                              json::Value(json::Object{{"by", "scan"}, {"reason", reason}, {"confidence", 1.0}, {"at", at}}));
          ++rep.navigates_added;
        };
        if (!e) {
          if (!has(target_id)) add();
        } else if (removed && removed->is_bool() && removed->as_bool()) {
        } else if (has(target_id)) {
          if (by_scan) {
            const json::Value* old_reason = member("reason");
            if (!old_reason || !old_reason->is_string() || old_reason->as_string() != reason) entry->as_object().set("reason", reason);
          }
        } else if (by_scan) {
          *entry = json::Value(json::Object{{"removed", true}, {"by", "person"}, {"at", at}});
        } else {
          add();
        }
      }
      for (auto it = nav.begin(); it != nav.end();) {
        const json::Value* entry = via.as_object().find("navigates_to:" + *it);
        const json::Value* by = entry && entry->is_object() ? entry->find("by") : nullptr;
        if (!derived_ids.contains(*it) && by && by->is_string() && by->as_string() == "scan") {
          via.as_object().erase("navigates_to:" + *it);
          it = nav.erase(it);
          ++rep.navigates_retired;
        } else {
          ++it;
        }
      }
      const json::Value nav_value = texts_scan(nav);
      // A record that keeps null for a list it has none of holds the same
      // as one without the field: no write for it.
      const bool nav_absent = !stored_nav || stored_nav->is_null();
      const bool via_absent = !stored_via || stored_via->is_null();
      const bool same_nav = nav_absent ? nav.empty() : *stored_nav == nav_value;
      const bool same_via = via_absent ? via.as_object().empty() : *stored_via == via;
      if (same_nav && same_via) continue;
      const json::Value* src = features::field(r, "source");
      auto w = features::patch_feature(
          root, project_id, r,
          json::Object{{"fields", json::Value(json::Object{{"navigatesTo", nav_value}, {"via", via},
                                                           {"source", src && src->is_string() ? *src : json::Value("scan")},
                                                           {"locked", false}})}});
      if (!w) rep.errors.push_back(idit->second + ": " + features::scan_change_message(w.error()));
      else nav_wrote = true;
    }
  }
  // The records as they now stand serve the linker and then the owners,
  // read again only after a step wrote some of them.
  std::optional<std::vector<json::Value>> current;
  if (now && !nav_wrote) current = std::move(*now);
  else if (auto again = features::load_records(root, project_id)) current = std::move(*again);
  // The tasks and PRD sections that belong to each feature.
  auto linked = linker::link_features(root, project_id, current ? &*current : nullptr);
  if (!linked) return fail(std::move(linked.error().message));
  if (const json::Value* written = linked->find("nodes"); written && written->is_array() && !written->as_array().empty())
    current.reset();
  rep.links = std::move(*linked);
  // The owners of every feature from the history and the tasks.
  if (auto owned = owners::refresh_owners(root, project_id, current ? &*current : nullptr); !owned)
    return fail(std::move(owned.error().message));
  auto logged = changelog::append(root, project_id, "feature_scan", log_args_scan(rep));
  if (!logged) return fail(logged.error().message);
  return {};
}

// The application's label: its own, "The repository's root" for ".", else
// its folder's last segment.
std::string app_label_scan(const project::targets::App& app, const std::string& folder) {
  if (!text::trim(app.label).empty()) return app.label;
  if (folder == ".") return "The repository's root";
  const std::size_t slash = folder.rfind('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

std::vector<std::string> app_folders_scan(const project::targets::App& app) {
  if (!app.scan.features.empty()) return app.scan.features;
  return {app.folder.empty() ? std::string(".") : app.folder};
}

}  // namespace

ScanTarget app_scan_target(const ScanContext& cx, const project::targets::App& app) {
  auto folders = app_folders_scan(app);
  std::optional<std::string> label = app_label_scan(app, folders.front());
  return ScanTarget{cx.project_folder, std::move(folders), std::move(label), cx.app_folders, cx.app_names,
                    cx.apps > 1 ? "@" + app.id + "/" : std::string()};
}

Result<std::vector<ScanTarget>> scan_targets(const fs::path& root, std::string_view project_id, const Selection& selection) {
  auto folder = features::repo_root(root, project_id);
  if (!folder) return std::unexpected(to_error(std::move(folder.error())));
  std::vector<ScanTarget> out;
  auto meta = project::get_meta(root, project_id);
  std::optional<resolve::ResolvedTargets> listed;
  if (meta) listed = resolve::resolve_targets(*meta, resolve::Root{*folder, "repository"});
  if (!listed || listed->file.error || listed->apps.empty() ||
      std::all_of(listed->apps.begin(), listed->apps.end(), [](const resolve::ResolvedApp& a) { return a.from == "implicit"; })) {
    out.push_back(ScanTarget{*folder, {"."}, std::nullopt, {}, {}, ""});
    return out;
  }
  const auto& apps = listed->apps;
  ScanContext cx{*folder, {}, {}, apps.size()};
  for (const auto& a : apps) {
    cx.app_names.push_back(a.app.id);
    for (auto& f : app_folders_scan(a.app)) cx.app_folders.push_back(std::move(f));
  }
  const std::vector<std::string>& names = cx.app_names;
  auto target_of = [&](const resolve::ResolvedApp& a) { return app_scan_target(cx, a.app); };
  if (selection.all) {
    for (const auto& a : apps) out.push_back(target_of(a));
    return out;
  }
  if (selection.app) {
    for (const auto& a : apps)
      if (a.app.id == *selection.app) return std::vector<ScanTarget>{target_of(a)};
    return fail("no application '" + *selection.app + "' in this project — it has " + text::join(names, ", "));
  }
  if (listed->current)
    if (const resolve::ResolvedApp* a = listed->find(*listed->current)) return std::vector<ScanTarget>{target_of(*a)};
  if (listed->current_problem) return fail(*listed->current_problem);
  return fail("choose the application to scan");
}

Result<fs::path> scan_root(const fs::path& root, std::string_view project_id, const Selection& selection) {
  auto targets = scan_targets(root, project_id, selection);
  if (!targets) return std::unexpected(std::move(targets.error()));
  if (targets->empty()) return fail("nothing to scan");
  return resolve::join_unless_dot(targets->front().project_folder, targets->front().folders.front());
}

namespace {

// The fingerprint of everything a scan of these targets reads: the
// targets, the day (the owners' weights fade by the day), each folder's
// walk with the blocks file beside it, the repository's HEAD (the history
// the owners come from) and the project's own folder (its declaration, the
// feature records, the tasks and PRD sections), its changelog left out.
// Only stamps are taken, no file is read but HEAD. None when it cannot be
// trusted: a tree past the walk's cap, a stamp too fresh, a HEAD elsewhere
// or a project kept in a database.
std::optional<std::uint64_t> inputs_fingerprint(const fs::path& root, std::string_view project_id,
                                                const std::vector<ScanTarget>& targets, const Selection& selection) {
  if (db::pool_present()) return std::nullopt;
  hash::Hasher h;
  h.write_str("feature scan inputs");
  h.write_i64(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
              86400);
  h.write_bool(selection.all);
  h.write_str(selection.app.value_or("\n"));
  bool trusted = true;
  std::set<std::string> repos;
  for (const ScanTarget& t : targets) {
    h.write_str(t.project_folder.native());
    h.write_str(t.label.value_or("\n"));
    h.write_str(t.prefix);
    for (const auto* list : {&t.folders, &t.app_folders, &t.app_names}) {
      h.write_usize(list->size());
      for (const std::string& x : *list) h.write_str(x);
    }
    for (const std::string& folder : t.folders) {
      const fs::path at = resolve::join_unless_dot(t.project_folder, folder);
      trusted = walk_stamps(at, 10, h) && trusted;
      trusted = path_stamp(at / ".mossgate" / "blocks.json", h) && trusted;
    }
    repos.insert(t.project_folder.native());
  }
  for (const std::string& repo : repos) {
    const fs::path git = fs::path(repo) / ".git";
    struct stat st {};
    if (::lstat(git.c_str(), &st) != 0) {
      h.write_str("-");
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    trusted = path_stamp(git / "HEAD", h) && trusted;
    const std::string head = read_scanned_text(git / "HEAD", 4096);
    h.write_str(head);
    if (std::string_view ref = text::trim(head); ref.starts_with("ref: ")) {
      ref.remove_prefix(5);
      if (ref.empty() || ref.front() == '/' || ref.find("..") != std::string_view::npos) return std::nullopt;
      trusted = path_stamp(git / std::string(ref), h) && trusted;
      trusted = path_stamp(git / "packed-refs", h) && trusted;
    }
  }
  static constexpr std::array<std::string_view, 2> NOT_READ = {"log", "changelog.jsonl"};
  trusted = walk_stamps(root / std::string(project_id), 10, h, NOT_READ) && trusted;
  if (!trusted) return std::nullopt;
  return h.finish();
}

// A run that wrote nothing, kept with the fingerprint of what it read: a
// later run that reads the same scans nothing again. Kept in this process
// beside the walk's memory, a few hundred projects at most.
struct KeptRun {
  std::uint64_t print = 0;
  json::Value report;
  std::vector<json::Value> logs;  // each target's changelog entry
};
struct KeptRuns {
  std::mutex mu;
  std::map<std::string, KeptRun> by_project;
};
KeptRuns& kept_runs() {
  static KeptRuns* k = new KeptRuns;  // never destroyed: a scan may outlive the statics
  return *k;
}
std::string kept_key(const fs::path& root, std::string_view project_id) {
  return root.native() + '\0' + std::string(project_id);
}

}  // namespace

Result<json::Value> run(const fs::path& root, std::string_view project_id, const Selection& selection, bool dry_run) {
  auto exists = project::exists(root, project_id);
  if (!exists) return std::unexpected(to_error(exists.error().message));
  if (!*exists) return std::unexpected(to_error("no such project: " + std::string(project_id)));
  if (auto off = features::graph_off_reason(root, project_id)) return fail(std::move(*off));
  auto writer = features::TreeWriter::try_take(project_id);
  if (!writer) return fail(features::scan_running(project_id));
  auto targets = scan_targets(root, project_id, selection);
  if (!targets) return std::unexpected(std::move(targets.error()));
  if (targets->empty()) return fail("nothing to scan");
  const bool full = selection.all && std::any_of(targets->begin(), targets->end(),
                                                 [](const ScanTarget& t) { return !t.prefix.empty(); });
  // What this run reads, against what the last run that wrote nothing
  // read: the same inputs give the same answer, its entries journalled
  // again, nothing parsed and nothing written.
  // A project with no run kept has its fingerprint taken beside the first
  // walk, still before anything is written.
  bool may_skip = false;
  if (!dry_run) {
    KeptRuns& k = kept_runs();
    std::lock_guard lock(k.mu);
    may_skip = k.by_project.contains(kept_key(root, project_id));
  }
  std::optional<std::uint64_t> print;
  if (may_skip) print = inputs_fingerprint(root, project_id, *targets, selection);
  if (print) {
    std::optional<KeptRun> kept;
    {
      KeptRuns& k = kept_runs();
      std::lock_guard lock(k.mu);
      if (auto it = k.by_project.find(kept_key(root, project_id)); it != k.by_project.end() && it->second.print == *print)
        kept = it->second;
    }
    if (kept) {
      for (const json::Value& args : kept->logs)
        if (auto logged = changelog::append(root, project_id, "feature_scan", args); !logged)
          return fail(logged.error().message);
      if (kept->report.is_object()) kept->report.as_object().set("at", time::now_rfc3339());
      return std::move(kept->report);
    }
  }
  std::vector<json::Value> logs;
  bool wrote = false;
  std::optional<ReportScan> merged;
  for (std::size_t i = 0; i < targets->size(); ++i) {
    ReportScan rep;
    std::function<void()> beside;
    if (i == 0 && !dry_run && !may_skip)
      beside = [&] { print = inputs_fingerprint(root, project_id, *targets, selection); };
    auto applied = apply_target(root, project_id, (*targets)[i], dry_run, full && i + 1 == targets->size(), rep, beside);
    if (!applied) {
      // What the run wrote before it stopped stays written: the service log
      // names it, the caller gets the failure.
      if (!dry_run) {
        if (merged) merge_scan(*merged, std::move(rep));
        else merged = std::move(rep);
        std::string written;
        for (const auto* list : {&merged->created, &merged->updated, &merged->retired})
          for (const std::string& id : *list) written += (written.empty() ? "" : ", ") + id;
        if (!written.empty())
          logs::warn("features", "the feature scan of " + std::string(project_id) + " stopped (" + applied.error().message +
                                     ") after writing " + written);
      }
      return std::unexpected(std::move(applied.error()));
    }
    logs.push_back(log_args_scan(rep));
    wrote = wrote || !wrote_nothing_scan(rep);
    if (merged) merge_scan(*merged, std::move(rep));
    else merged = std::move(rep);
  }
  json::Value report = merged->json();
  {
    KeptRuns& k = kept_runs();
    std::lock_guard lock(k.mu);
    if (print && !wrote) {
      if (k.by_project.size() >= 256) k.by_project.clear();
      k.by_project.insert_or_assign(kept_key(root, project_id), KeptRun{*print, report, std::move(logs)});
    } else if (!dry_run) {
      k.by_project.erase(kept_key(root, project_id));
    }
  }
  return report;
}

}  // namespace rez::features_scan
