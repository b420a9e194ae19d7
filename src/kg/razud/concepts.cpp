/*
 * Reads the concept files of a repository and appends what they describe to a batch. For each
 * file, concept_part checks the opening marker, has parse_concept split the text into header
 * fields and Markdown sections, and then adds one node, one chunk and the edges. The header reader
 * is a small line-based one that knows just the few keys used here and goes by indentation.
 * Covered symbols are found through the map of path_name_map, which has to be built from the
 * wiring beforehand; a symbol not in it gets an id made from its path and name.
 */
#include "kg/razud/concepts.hpp"

#include <fstream>
#include <sstream>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/razud/code_part.hpp"
#include "zid/chunk/chunk.hpp"

namespace rez::razud {

namespace {

// The views point into the given text, which must outlive them. A final line break gives one more,
// empty line: "a\n" becomes "a" and "". Empty text gives one empty line.
std::vector<std::string_view> concept_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// A tab counts as one column, like a space. The cast is needed because isspace is undefined for
// negative char values, which bytes beyond ASCII can be.
std::size_t concept_indent(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && std::isspace(static_cast<unsigned char>(line[n]))) ++n;
  return n;
}

std::string concept_summary_line(std::string_view summary) {
  const std::string_view t = text::trim(summary);
  for (std::size_t i = 0; i + 1 < t.size(); ++i)
    if (t[i] == '.' && t[i + 1] == ' ') return std::string(t.substr(0, i + 1));
  return std::string(t.substr(0, t.find('\n')));
}

}  // namespace

// The text must begin with "---\n", as the first four characters are dropped unread; substr throws
// on anything shorter. concept_part checks this before the call.
Concept parse_concept(std::string_view text) {
  Concept c;
  std::string_view rest = text.substr(4);
  std::string_view header = rest, body;
  // Without a closing marker the whole rest is read as header and the body stays empty, so summary
  // and notes have nothing to come from.
  if (auto sep = rest.find("---\n"); sep != std::string_view::npos) {
    header = rest.substr(0, sep);
    body = rest.substr(sep + 4);
  }
  // Remembers which list the indented lines belong to. An unindented line with an unknown key,
  // such as "- path: x", sets it back to None, and the lines below it are then ignored.
  enum class Section { None, Sources, Covers, Links } section = Section::None;
  const auto lines = concept_lines(header);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (text::trim(line).empty()) continue;
    const std::size_t indent = concept_indent(line);
    if (indent == 0) {
      const auto colon = line.find(':');
      const std::string key = colon == std::string_view::npos ? std::string() : std::string(text::trim(line.substr(0, colon)));
      const std::string value = colon == std::string_view::npos ? std::string() : strip_quotes(line.substr(colon + 1));
      if (key == "name") c.name = value;
      else if (key == "slug") c.slug = value;
      else if (key == "type") c.type = value;
      else if (key == "sources_digest") c.sources_digest = value;
      else if (key == "sources") section = Section::Sources;
      else if (key == "covers") section = Section::Covers;
      else if (key == "links") section = Section::Links;
      else section = Section::None;
      continue;
    }
    std::string_view t = text::trim(line);
    const bool item = t.starts_with("- ");
    if (item) t = t.substr(2);
    // Splitting at the first colon keeps later ones in the value: "at: src/auth.ts:12" gives
    // "src/auth.ts:12".
    const auto colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(text::trim(t.substr(0, colon)));
    std::string value(text::trim(t.substr(colon + 1)));
    // The new entry is added before its first key is stored, so that "- to: mail" fills the entry
    // it opens and the following lines reach the same one through back().
    if (item) {
      if (section == Section::Sources) c.sources.emplace_back();
      if (section == Section::Covers) c.covers.emplace_back();
      if (section == Section::Links) c.links.emplace_back();
    }
    // All four block marks are treated alike: the deeper lines are joined with single spaces and
    // blank ones dropped, so "First", "" and "line." become "First line.".
    if (value == ">" || value == "|" || value == ">-" || value == "|-") {
      std::string block;
      while (i + 1 < lines.size()) {
        const std::string_view next = lines[i + 1];
        if (text::trim(next).empty()) {
          ++i;
          continue;
        }
        // The line that ends the block is not consumed, so the outer loop reads it as an ordinary
        // header line.
        if (concept_indent(next) <= indent) break;
        if (!block.empty()) block += ' ';
        block += text::trim(next);
        ++i;
      }
      // A block is kept just for a link's description. Under another key its lines are still
      // consumed, which stops them from being taken for keys.
      if (section == Section::Links && key == "description" && !c.links.empty()) c.links.back().description = block;
      continue;
    }
    value = strip_quotes(value);
    // The emptiness checks protect back(): a key that comes before the first "- " item of its list
    // is dropped.
    if (section == Section::Sources && !c.sources.empty()) {
      if (key == "path") c.sources.back().path = value;
      if (key == "hash") c.sources.back().hash = value;
    } else if (section == Section::Covers && !c.covers.empty()) {
      if (key == "symbol") c.covers.back().symbol = value;
      if (key == "kind") c.covers.back().kind = value;
      if (key == "at") c.covers.back().at = value;
    } else if (section == Section::Links && !c.links.empty()) {
      if (key == "to") c.links.back().to = value;
      if (key == "relation") c.links.back().relation = value;
      if (key == "description") c.links.back().description = value;
    }
  }
  c.summary = markdown_section(body, "Summary");
  c.notes = markdown_section(body, "Notes");
  return c;
}

// Goes through the tool id in two steps, so nodes sharing one all get the graph id of the last: if
// a#b is both parse and twice, both names lead to twice's id.
std::map<std::pair<std::string, std::string>, std::string> path_name_map(const Wiring& w) {
  const auto ids = node_ids(w);
  std::map<std::string, std::string> by_tool_id;
  for (std::size_t i = 0; i < w.nodes.size(); ++i) by_tool_id[w.nodes[i].id] = ids[i];
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& n : w.nodes) out[{n.path, n.name}] = by_tool_id[n.id];
  return out;
}

void concept_part(const std::filesystem::path& repo,
                  const std::map<std::pair<std::string, std::string>, std::string>& path_names, model::Batch& batch,
                  std::vector<std::string>& warnings) {
  std::error_code ec;
  std::filesystem::directory_iterator it(repo / "razud", ec);
  // A repository without the folder is a normal case and adds neither nodes nor warnings.
  if (ec) return;
  const std::string now = time::now_rfc3339();
  // Files come in the directory's own order, which is unspecified, and so do the batch entries.
  // Errors arrive in ec instead of being thrown, and what was added before one stays in the batch.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    const std::string name = p.filename().string();
    if (p.extension() != ".md" || name == "INDEX.md") continue;
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (!text.starts_with("---\n")) continue;
    Concept c = parse_concept(text);
    // The slug forms the node id, so without it files would collide on a bare "system:". The other
    // skips above are silent.
    if (c.slug.empty()) {
      warnings.push_back("razud: could not parse concept file " + p.string());
      continue;
    }
    const std::string sid = "system:" + c.slug;
    model::Node node;
    node.id = sid;
    node.kind = "system";
    node.title = c.name;
    node.summary = concept_summary_line(c.summary);
    json::Array sources, covers;
    for (const auto& s : c.sources) sources.push_back(json::Value(json::Object{{"path", s.path}, {"hash", s.hash}}));
    for (const auto& v : c.covers)
      covers.push_back(json::Value(json::Object{{"symbol", v.symbol}, {"kind", v.kind}, {"at", v.at}}));
    node.props = json::Object{{"type", c.type},
                              {"sources", json::Value(std::move(sources))},
                              {"sourcesDigest", c.sources_digest},
                              {"covers", json::Value(std::move(covers))}};
    node.source = "razud";
    node.origin = json::Value(json::Object{});
    node.updated_at = now;
    // The node is moved away here; the code below works from sid and c.
    batch.nodes.push_back(std::move(node));

    std::string body;
    if (!c.summary.empty()) body += "## Summary\n\n" + c.summary + "\n\n";
    if (!c.notes.empty()) body += "## Notes\n\n" + c.notes;
    // The limit of 8000 applies to the body alone, as the context header is put in front after the
    // cut.
    auto [cut, truncated] = truncate_chars(body, 8000);
    model::Chunk ch;
    ch.node_id = sid;
    ch.text = chunk::context_header("system", c.name, {{"slug", c.slug}}) + cut;
    ch.meta = json::Object{{"slug", c.slug}};
    if (truncated) ch.meta.push_back("truncated", true);
    batch.chunks.push_back(std::move(ch));

    auto link = [&](std::string from, std::string to, std::string rel, json::Object props) {
      model::Edge e;
      e.from = std::move(from);
      e.to = std::move(to);
      e.rel = std::move(rel);
      e.props = std::move(props);
      e.source = "razud";
      batch.edges.push_back(std::move(e));
    };
    // The target is not checked against the files read, so an edge may name a system that has no
    // node in this batch.
    for (const auto& l : c.links) link(sid, "system:" + l.to, l.relation, json::Object{{"description", l.description}});
    for (const auto& v : c.covers) {
      // Cuts the line number off at the last colon: "src/auth.ts:12" gives "src/auth.ts". Without
      // a colon the whole text is the path.
      const auto colon = v.at.rfind(':');
      const std::string path = colon == std::string::npos ? v.at : v.at.substr(0, colon);
      auto found = path_names.find({path, v.symbol});
      // The direction differs by kind: a symbol points to the system it is part of, while the
      // system points to the files it is about.
      link(found != path_names.end() ? found->second : "symbol:" + path + "#" + v.symbol, sid, "part_of", {});
    }
    for (const auto& s : c.sources) link(sid, "file:" + s.path, "about", {});
  }
}

}  // namespace rez::razud
