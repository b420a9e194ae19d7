/*
 * Fetches the exported map page of a project as text and edits it by plain string search.
 * build_map_page exports the page again when it is stale and reads it. scope_page_graph and
 * map_scopes both find the embedded graph through locate_code_graph and parse it; the first writes
 * a smaller graph back in place, the second only counts per folder. The insert steps patch in
 * scripts: the control script is anchored on the storage shim, so the shim has to go in first, and
 * at run time it reaches the viewer through the handle set by insert_viewer_handle.
 */
#include "kg/code_api/map_page.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "kg/razud/build.hpp"
#include "kg/razud/razud.hpp"

namespace rez::code_api {

namespace {

namespace fs = std::filesystem;

const json::Value* page_member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

std::optional<fs::file_time_type> page_modified(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// Looks only at the files directly inside razud/, and one match is enough. A file counts when its
// first four bytes are three dashes and a line feed, so a shorter file, or one with a carriage
// return after the dashes, does not. A missing folder or a failed listing gives false.
bool page_has_concepts(const fs::path& repo) {
  std::error_code ec;
  fs::directory_iterator it(repo / "razud", ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const auto& p = it->path();
    std::error_code fe;
    if (p.extension() != ".md" || p.filename() == "INDEX.md" || !it->is_regular_file(fe)) continue;
    std::ifstream in(p, std::ios::binary);
    char head[4] = {};
    if (in.read(head, 4) && std::string_view(head, 4) == "---\n") return true;
  }
  return false;
}

// Moves the array out and leaves null under its key, so the caller has to set a new value
// afterwards. A missing key or a value that is not an array gives an empty vector, which lets the
// callers loop without a check.
std::vector<json::Value> page_take_array(json::Object& o, std::string_view key) {
  json::Value* v = o.find(key);
  if (!v) return {};
  json::Value taken = std::move(*v);
  *v = json::Value();
  if (!taken.is_array()) return {};
  return std::move(taken.as_array());
}

std::optional<std::string> page_text(const json::Value& v, std::string_view key) {
  const json::Value* m = page_member(v, key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

// A sandboxed frame has no storage: an in-memory stand-in when reading it
// throws.
constexpr std::string_view kStorageShim =
    "<script>try{void window.localStorage}catch(e){var m={};Object.defineProperty(window,'localStorage',"
    "{configurable:true,value:{getItem:function(k){return Object.prototype.hasOwnProperty.call(m,k)?m[k]:null},"
    "setItem:function(k,v){m[k]=String(v)},removeItem:function(k){delete m[k]},clear:function(){m={}},"
    "key:function(){return null},get length(){return Object.keys(m).length}}})}</script>";

// Has to match the exported script character for character. Without a match no handle is set, and
// the control script answers commands with "has not loaded yet" while its watch loop keeps polling
// every 50 ms.
constexpr std::string_view kViewerAnchor = "w=new se(_(\"graphSvg\"))";
// w and E are getters, read at each use, so a later assignment in the page is seen; dt and P are
// taken once, when this statement runs.
constexpr std::string_view kViewerHandle = ";window.__razudViz={get w(){return w},get E(){return E},dt,P}";

// The window drives the map through messages; the page answers each with
// its snapshot and reports the viewer's selections.
constexpr std::string_view kControlScript = R"JS(<script>(function(){
function viz(){return window.__razudViz||null}
function snap(v){if(!v)return null;var w=v.w,E=v.E||{},ns=(w&&w.nodes)||[];var shown=0;for(var i=0;i<ns.length;i++){if(!ns[i].hidden)shown++}
return{tab:E.tab!=null?E.tab:null,selected:(w&&w.selected!=null)?w.selected:null,query:E.query||"",nodes:shown,total:ns.length}}
function reply(id,ok,err){var v=viz(),m={type:"rez-code-map:reply",id:id,ok:ok,state:snap(v)};if(!ok)m.error=err;window.parent.postMessage(m,"*")}
function has(w,id){var ns=(w&&w.nodes)||[];for(var i=0;i<ns.length;i++){if(ns[i].id===id)return true}return false}
window.addEventListener("message",function(ev){var d=ev.data;if(!d||typeof d!=="object"||d.type!=="rez-code-map")return;
var v=viz();if(!v){reply(d.id,false,"the code map viewer has not loaded yet");return}
try{var w=v.w,a=d.action;
if(a==="focus"||a==="select"){if(!has(w,d.nodeId)){reply(d.id,false,"no node "+d.nodeId+" in the current scope");return}
if(w&&typeof w[a]==="function")w[a](d.nodeId)}
else if(a==="search"){var s=document.getElementById("search");if(s){s.value=d.q||"";s.dispatchEvent(new Event("input",{bubbles:true}));
if(d.enter&&v.E&&v.E.query&&v.E.matches&&v.E.matches[0]&&w&&w.focus)w.focus(v.E.matches[0].id)}}
else if(a==="tab"){if(typeof v.dt==="function")v.dt(d.tab)}
else if(a==="zoom"){if(w&&typeof w.zoom==="function")w.zoom(d.factor||1.25)}
else if(a==="reset"){if(w&&typeof w.reset==="function")w.reset()}
else if(a!=="state"){reply(d.id,false,"unknown action '"+a+"'");return}
reply(d.id,true)}catch(e){reply(d.id,false,(e&&e.message)||String(e))}});
(function watch(){var v=viz();if(!v||!v.w){setTimeout(watch,50);return}var w=v.w;if(w.__rezSelectWrapped)return;w.__rezSelectWrapped=true;
var own=w.onSelect;w.onSelect=function(id){var r=own?own.apply(this,arguments):undefined;window.parent.postMessage({type:"rez-code-map:selected",nodeId:id},"*");return r}})();
})();</script>)JS";

}  // namespace

std::string insert_storage_shim(std::string page) {
  // Only a bare head tag of six characters matches, not one with attributes. Going in right behind
  // it puts the shim ahead of the scripts further down, which may read localStorage as they start.
  const auto at = page.find("<head>");
  if (at != std::string::npos) page.insert(at + 6, kStorageShim);
  return page;
}

std::string insert_control_script(std::string page) {
  // The shim's own text is the anchor, so a page that did not get the shim gets no control script
  // either.
  const auto at = page.find(kStorageShim);
  if (at != std::string::npos) page.insert(at + kStorageShim.size(), kControlScript);
  return page;
}

std::string insert_viewer_handle(std::string page) {
  const auto at = page.find(kViewerAnchor);
  if (at != std::string::npos) page.insert(at + kViewerAnchor.size(), kViewerHandle);
  return page;
}

// The slash test keeps sibling folders apart: for the prefix "src/app", "src/apple/y.ts" starts
// with the same seven characters, but its character 7 is "l", so it is not under it. The size test
// comes first, so that index is in range. The prefix must not end in a slash: "src/app/" would
// demand a second slash and miss "src/app/x.ts".
bool path_is_at_or_under(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

// Returns a half-open range, start and one past the end, of offsets into the page. The graph key
// is searched only after the data marker, so an earlier mention of it is passed over.
std::optional<std::pair<std::size_t, std::size_t>> locate_code_graph(std::string_view page) {
  const auto data = page.find("__RAZUD_DATA__ = ");
  if (data == std::string_view::npos) return std::nullopt;
  const auto graph = page.find("codeGraph: ", data);
  if (graph == std::string_view::npos) return std::nullopt;
  // 11 is the length of the key with its colon and space.
  std::size_t start = graph + 11;
  while (start < page.size() && std::isspace(static_cast<unsigned char>(page[start]))) ++start;
  std::size_t used = 0;
  // Reads one JSON value and learns how many characters it took, so the script text that follows
  // it need not be JSON.
  auto v = json::read_prefix<json::Value>(page.substr(start), &used);
  if (!v || used == 0) return std::nullopt;
  return std::make_pair(start, start + used);
}

// The checks run in the order in which a user has to meet them: a repository, an installed engine,
// the pinned version, a built graph. Each one that fails gives 404 with a sentence to show; a
// failed export or an unreadable page gives 500.
Result<std::string, PageError> build_map_page(const fs::path& project_dir, const json::Value& meta) {
  std::optional<fs::path> repo;
  if (auto r = page_text(meta, "repo"); r && !r->empty()) {
    std::error_code ec;
    if (fs::exists(*r, ec)) repo = fs::path(*r);
  }
  if (!repo) return std::unexpected(PageError{404, "this project has no repository checked out to map"});
  const auto version = razud::razud_status();
  if (!version)
    return std::unexpected(PageError{404,
                                     "Razud, the code parser the map is drawn from, is not installed yet. Press Build "
                                     "code graph: it installs Razud, then builds this project's code graph."});
  if (!razud::is_pinned_version(*version))
    return std::unexpected(PageError{
        404, "The installed Razud (" + std::string(text::trim(*version)) + ") is not the version this app needs (" +
                 std::string(razud::kPin) +
                 "). Press Build code graph: it installs that version, then builds this project's code graph."});
  const fs::path wiring = razud::wiring_path(*repo);
  std::error_code ec;
  if (!fs::exists(wiring, ec))
    return std::unexpected(PageError{
        404, "no code graph has been built for this project yet \u2014 use \"Build code graph\" first"});
  const fs::path folder = project_dir / "kg" / "code-map";
  const fs::path page = folder / "index.html";
  const auto page_at = page_modified(page), wiring_at = page_modified(wiring);
  // A page that was never exported has no time and is made now, as is one older than the wiring
  // file. With equal times the existing page is kept. Scoping and patches are applied to the text
  // in memory, so the file on disk stays the whole, unpatched export.
  if (!page_at || !wiring_at || *page_at < *wiring_at) {
    std::vector<std::string> tabs{"code", "outline"};
    // The context tab is requested only when there are concept files to fill it.
    if (page_has_concepts(*repo)) tabs.emplace_back("context");
    auto made = razud::export_viz(*repo, folder, page_text(meta, "title").value_or(""), tabs);
    if (!made) return std::unexpected(PageError{500, made.error().message});
  }
  std::ifstream in(page, std::ios::binary);
  if (!in) return std::unexpected(PageError{500, "reading " + page.string() + ": cannot open the file"});
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Filters the nodes first, because an edge is kept only when both of its ends are in the finished
// id set. With "src/app" in the test page, nodes a and b stay, the edge a to b stays, and a to c
// goes because c lies in src/apple. A graph that is not an object is written back without
// filtering.
Result<std::string, PageError> scope_page_graph(std::string_view page, std::string_view prefix,
                                                std::string_view default_subtitle) {
  auto range = locate_code_graph(page);
  if (!range) return std::unexpected(PageError{500, "the code map page has no embedded code graph data to scope"});
  auto v = json::parse(page.substr(range->first, range->second - range->first));
  if (!v) return std::unexpected(PageError{500, "parsing the embedded code graph: " + v.error().message});
  if (json::Object* o = v->get_object()) {
    std::vector<json::Value> kept, edges;
    std::set<std::string> ids;
    for (auto& n : page_take_array(*o, "nodes")) {
      auto path = page_text(n, "path");
      if (!n.is_object() || !path || !path_is_at_or_under(*path, prefix)) continue;
      // The id is read before the node is moved away on the next step. A node without a text id is
      // still kept, but no edge can refer to it.
      if (auto id = page_text(n, "id")) ids.insert(*id);
      kept.push_back(std::move(n));
    }
    for (auto& e : page_take_array(*o, "edges")) {
      auto s = page_text(e, "source"), t = page_text(e, "target");
      if (e.is_object() && s && t && ids.contains(*s) && ids.contains(*t)) edges.push_back(std::move(e));
    }
    // Counted before the vectors are moved into the object, since a moved-from vector no longer
    // tells its size.
    const std::size_t nn = kept.size(), ne = edges.size();
    o->set("nodes", json::Value(json::Array(std::move(kept))));
    o->set("edges", json::Value(json::Array(std::move(edges))));
    if (json::Value* m = o->find("meta"); m && m->is_object()) {
      json::Object& mo = m->as_object();
      std::string sub(default_subtitle);
      // The page's own subtitle wins unless it is empty or not text. An empty one with the default
      // "P1" and the prefix "src/app" becomes "P1 · src/app".
      if (const json::Value* old = mo.find("subtitle"); old && old->is_string() && !old->as_string().empty())
        sub = old->as_string();
      mo.set("nodeCount", static_cast<std::uint64_t>(nn));
      mo.set("edgeCount", static_cast<std::uint64_t>(ne));
      mo.set("subtitle", sub + " \u00b7 " + std::string(prefix));
    }
  }
  std::string written = json::write(*v);
  std::string safe;
  for (char c : written) {
    if (c == '<') safe += "\\u003c";
    else safe += c;
  }
  std::string out(page.substr(0, range->first));
  out += safe;
  out += page.substr(range->second);
  return out;
}

// Collects candidate folders from three sources: the prefixes in the graph's own meta, the first
// folder of each path, and second-level folders with at least 50 nodes. Each is then counted in
// nodes and in edges that stay inside it. Folders may nest, so a node can count for both src and
// src/app, and the counts need not add up to the totals.
Result<json::Value, PageError> map_scopes(std::string_view page) {
  auto range = locate_code_graph(page);
  if (!range) return std::unexpected(PageError{500, "the code map page has no embedded code graph data to scope"});
  auto v = json::parse(page.substr(range->first, range->second - range->first));
  if (!v) return std::unexpected(PageError{500, "parsing the embedded code graph: " + v.error().message});
  std::vector<json::Value> nodes, edges;
  if (const json::Value* n = page_member(*v, "nodes"); n && n->is_array()) nodes = n->as_array();
  if (const json::Value* e = page_member(*v, "edges"); e && e->is_array()) edges = e->as_array();
  std::map<std::string, std::string> path_of;
  std::vector<std::string> paths;
  for (const auto& n : nodes) {
    auto id = page_text(n, "id"), path = page_text(n, "path");
    // Nodes without a text id or path are left out of the total as well as the folder counts. With
    // a duplicate id both paths count as nodes, but edges resolve to the later one.
    if (!n.is_object() || !id || !path) continue;
    path_of[*id] = *path;
    paths.push_back(*path);
  }
  std::set<std::string> candidates, second;
  if (const json::Value* m = page_member(*v, "meta"))
    if (const json::Value* sc = page_member(*m, "scopes"); sc && sc->is_array())
      for (const auto& s : sc->as_array())
        if (auto p = page_text(s, "prefix")) candidates.insert(*p);
  for (const auto& p : paths) {
    // "src/app/x.ts" yields src here and src/app below; "src/x.ts" yields only src; "top.ts" has
    // no folder and offers nothing.
    const auto first = p.find('/');
    if (first == std::string::npos) continue;
    candidates.insert(p.substr(0, first));
    const auto two = p.find('/', first + 1);
    if (two != std::string::npos) second.insert(p.substr(0, two));
  }
  // Scans all paths on each call, so the work grows with candidates times nodes.
  auto count_under = [&](const std::string& prefix) {
    return static_cast<std::uint64_t>(
        std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return path_is_at_or_under(p, prefix); }));
  };
  for (const auto& s : second)
    if (!candidates.contains(s) && count_under(s) >= 50) candidates.insert(s);
  struct Entry {
    std::string path;
    std::uint64_t nodes, edges;
  };
  std::vector<Entry> entries;
  for (const auto& c : candidates) {
    std::uint64_t ne = 0;
    for (const auto& e : edges) {
      auto s = page_text(e, "source"), t = page_text(e, "target");
      if (!s || !t) continue;
      auto ps = path_of.find(*s), pt = path_of.find(*t);
      // An end that is missing from path_of keeps the edge out of the folder counts, though it
      // remains in the total at the end.
      if (ps != path_of.end() && pt != path_of.end() && path_is_at_or_under(ps->second, c) &&
          path_is_at_or_under(pt->second, c))
        ++ne;
    }
    entries.push_back({c, count_under(c), ne});
  }
  // The set hands out candidates in alphabetical order, and the stable sort keeps that order
  // between folders with equal node counts.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.nodes > b.nodes; });
  json::Array scopes;
  for (const auto& e : entries)
    scopes.push_back(json::Value(json::Object{{"path", e.path}, {"nodes", e.nodes}, {"edges", e.edges}}));
  return json::Value(json::Object{{"nodes", static_cast<std::uint64_t>(paths.size())},
                                  {"edges", static_cast<std::uint64_t>(edges.size())},
                                  {"scopes", json::Value(std::move(scopes))}});
}

// Changes the opening tab only when the page opens on "context" but its tab list lacks it, which
// would open a tab that isn't there. The list is the text up to the next closing bracket, and the
// name is searched with its quotes, so a longer name containing the word does not match.
std::string fix_default_tab(std::string page) {
  constexpr std::string_view from = "\"defaultTab\":\"context\",\"tabs\":[";
  const auto at = page.find(from);
  if (at == std::string::npos) return page;
  const auto close = page.find(']', at + from.size());
  if (close == std::string::npos) return page;
  if (page.substr(at + from.size(), close - at - from.size()).find("\"context\"") != std::string::npos) return page;
  page.replace(at, from.size(), "\"defaultTab\":\"code\",\"tabs\":[");
  return page;
}

// The theme goes into the attribute without escaping, so a caller must pass a plain word; the page
// route passes only light or dark.
std::string insert_theme(std::string page, std::string_view theme) {
  const auto at = page.find("<html");
  if (at == std::string::npos) return page;
  page.insert(at + 5, " data-theme=\"" + std::string(theme) + "\"");
  return page;
}

}  // namespace rez::code_api
