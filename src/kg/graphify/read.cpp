/*
 * Reads a built view from disk and turns it into JSON or text for the routes. graph_stats parses
 * the graph file and counts its nodes, links, communities and confidence words in memory.
 * knowledge_list names the report and the wiki pages by a relative name, and knowledge_file takes
 * such a name back, checks it piece by piece and returns the text. The functions share no state
 * and write nothing, so each call shows the files as they are at that moment.
 */
#include "kg/graphify/read.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::graphify::read {

namespace {

// The first line that starts with "# " gives the title; "## Part" does not match, since its second
// character is not a space. A file that cannot be read, or has no such heading, gets the fallback.
std::string read_title(const fs::path& p, const std::string& fallback) {
  auto text = read_text(p);
  if (text) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("# ")) return line.substr(2);
    }
  }
  return fallback;
}

}  // namespace

Result<json::Value> graph_stats(const fs::path& graph) {
  auto text = read_text(graph);
  if (!text) return std::unexpected(to_error(graph.string() + ": No such file or directory (os error 2)"));
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::unexpected(to_error(graph.string() + ": not a Graphify graph"));
  const json::Array empty;
  // Gives the first key that holds an array, so "links" wins over "edges" when both are there.
  // With neither, it refers to the local `empty`, and the counts below come out as 0.
  const auto list = [&](std::initializer_list<const char*> keys) -> const json::Array& {
    for (const char* k : keys) {
      if (const auto* m = v->find(k); m && m->get_array()) return *m->get_array();
    }
    return empty;
  };
  const auto& nodes = list({"nodes"});
  const auto& links = list({"links", "edges"});
  std::map<std::string, std::uint64_t> communities;
  for (const auto& n : nodes) {
    // The key is the community's JSON text, which keeps the number 3 and the string "3" apart and
    // lets the id be parsed back to its own type further down. Nodes with no community, or a null
    // one, are in no group.
    if (const auto* c = n.find("community"); c && !c->is_null()) communities[json::write(*c)]++;
  }
  std::uint64_t extracted = 0, inferred = 0, ambiguous = 0;
  for (const auto& l : links) {
    const auto* c = l.find("confidence");
    if (!c || !c->is_string()) continue;
    if (c->as_string() == "EXTRACTED") ++extracted;
    else if (c->as_string() == "INFERRED") ++inferred;
    else if (c->as_string() == "AMBIGUOUS") ++ambiguous;
  }
  std::vector<std::pair<std::string, std::uint64_t>> top(communities.begin(), communities.end());
  // Largest first; the stable sort leaves equal sizes in the map's text order. Sizes 0:4, 1:9, 2:4
  // give 1, 0, 2. The cut to five touches this copy, so the `communities` count still covers them
  // all.
  std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (top.size() > 5) top.resize(5);
  json::Array tops;
  for (const auto& [id, size] : top) {
    auto idv = json::parse(id);
    tops.push_back(json::Object{{"id", idv ? *idv : json::Value(id)}, {"size", size}});
  }
  json::Value version, schema;
  if (const auto* g = v->find("graph")) {
    if (const auto* s = g->find("graphify_version"); s && s->is_string()) version = *s;
  }
  // Read after graph.graphify_version, so a version at the top level replaces the nested one. Both
  // fields stay null when nothing fitting is found.
  if (const auto* s = v->find("graphifyVersion"); s && s->is_string()) version = *s;
  if (const auto* s = v->find("schemaVersion"); s && s->is_integer()) schema = *s;
  std::error_code ec;
  const auto bytes = fs::file_size(graph, ec);
  json::Object o;
  o.push_back("nodes", static_cast<std::uint64_t>(nodes.size()));
  o.push_back("edges", static_cast<std::uint64_t>(links.size()));
  o.push_back("communities", static_cast<std::uint64_t>(communities.size()));
  o.push_back("graphifyVersion", std::move(version));
  o.push_back("schemaVersion", std::move(schema));
  o.push_back("confidence", json::Object{{"EXTRACTED", extracted}, {"INFERRED", inferred}, {"AMBIGUOUS", ambiguous}});
  o.push_back("topCommunities", std::move(tops));
  o.push_back("bytes", static_cast<std::uint64_t>(ec ? 0 : bytes));
  return json::Value(std::move(o));
}

Result<json::Value> knowledge_list(const ResolvedGraph& view) {
  json::Array files;
  std::error_code ec;
  const auto add = [&](const std::string& kind, const fs::path& p, const std::string& rel) {
    std::error_code e2;
    files.push_back(json::Object{{"kind", kind},
                                 {"title", read_title(p, rel)},
                                 {"rel", rel},
                                 {"path", p.string()},
                                 {"bytes", static_cast<std::uint64_t>(fs::file_size(p, e2))}});
  };
  json::Array questions;
  if (fs::is_regular_file(view.dir / "GRAPH_REPORT.md", ec)) {
    add("report", view.dir / "GRAPH_REPORT.md", "GRAPH_REPORT.md");
    // The report's suggested questions: the list items under a heading that names them.
    std::istringstream in(read_text(view.dir / "GRAPH_REPORT.md").value_or(""));
    std::string line;
    bool under = false;
    while (std::getline(in, line)) {
      if (line.starts_with("#")) {
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Each heading decides anew, whatever its level: "## Suggested Questions" turns collecting
        // on, "- Why X?" is kept as "Why X?", and a following "## Gaps" turns it off.
        under = lower.find("question") != std::string::npos;
      } else if (under && (line.starts_with("- ") || line.starts_with("* "))) {
        questions.push_back(line.substr(2));
      }
    }
  }
  const bool wiki = fs::is_directory(view.dir / "wiki", ec);
  if (wiki) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(view.dir / "wiki", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.ends_with(".md") && !n.starts_with(".") && it->is_regular_file(ec)) names.push_back(n);
    }
    // Directory order is unspecified; sorting keeps the list the same from call to call.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) add("wiki", view.dir / "wiki" / n, "wiki/" + n);
  }
  json::Object o;
  o.push_back("key", view.scope);
  o.push_back("dir", view.dir.string());
  o.push_back("files", std::move(files));
  o.push_back("suggestedQuestions", std::move(questions));
  // Also true for a folder without listed pages, which `files` alone could not tell from no
  // folder.
  o.push_back("hasWikiFolder", wiki);
  return json::Value(std::move(o));
}

Result<std::string> knowledge_file(const ResolvedGraph& view, const std::string& rel) {
  const auto refuse = [&](std::string why) { return std::unexpected(to_error("'" + rel + "' " + why)); };
  // A NUL would end the name early at the system call, so the file opened would not be the name
  // checked here.
  if (rel.empty() || rel.size() > 200 || rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos) {
    return refuse("is not a file name of the workspace");
  }
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const auto slash = rel.find('/', at);
    parts.push_back(rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  for (const auto& p : parts) {
    // An empty piece comes from a leading, trailing or doubled slash, and a leading dot covers "."
    // and ".." as well as hidden files. "wiki/a.md" passes as "wiki" and "a.md"; "wiki/../a.md"
    // stops at its second piece.
    if (p.empty() || p.front() == '.') return refuse("is not a file name of the workspace");
  }
  if (!rel.ends_with(".md")) return std::unexpected(to_error(std::string("only the report and the wiki's markdown files are read")));
  fs::path at = view.dir;
  for (const auto& p : parts) {
    at /= p;
    std::error_code ec;
    // symlink_status looks at the link itself, and the test runs on each piece below view.dir, so
    // a linked folder on the way is refused just like a linked file.
    const auto st = fs::symlink_status(at, ec);
    if (ec || !fs::exists(st)) return refuse("does not exist");
    if (fs::is_symlink(st)) return refuse("is a link, which is not followed");
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(at, ec))) return refuse("is not a file");
  auto text = read_text(at);
  if (!text) return std::unexpected(to_error(rel + ": the file could not be read"));
  return std::move(*text);
}

}  // namespace rez::graphify::read
