// The design object of a design file's text.
#include <algorithm>
#include <optional>

#include "base/json/record_fwd.hpp"
#include "base/parallel/parallel.hpp"
#include "ui/design_file/design_file.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_check/node.hpp"

namespace rez::design_file {

using mdx_check::MdxNode;

namespace {

// The deepest level tree_json still fills; counting from 0, that makes 17 levels.
constexpr std::size_t kTreeDepth = 16;

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// Lines count from 1. The index must be built on the same text the node was parsed from.
std::uint64_t line_of(const MdxNode& n, const mdx_check::LineIndex& index) {
  return index.position(static_cast<std::size_t>(n.start)).first;
}

// Rows stand in document order. Mockup rows stay partial until the walk is over, because a mockup
// may name a page that comes after it.
struct Parts {
  json::Array library, components, pages, mockups;
};

// Holds references and node pointers only, so the parsed tree, the index and the parts must
// outlive it.
struct Walk {
  const mdx_check::LineIndex& index;
  Parts& parts;
  std::vector<const MdxNode*> mockup_nodes;  // beside parts.mockups, in order

  void visit(const MdxNode& n) {
    if (mdx_check::is_jsx_element(n) && n.name) {
      const std::string& name = *n.name;
      if (name == "ComponentRef") {
        const std::string of = string_attr(n, "of").value_or("");
        // The first slash splits: web/Button gives set web and name Button, a/b/c gives a and b/c.
        // Without a slash both stay empty and only the of member tells what was written.
        const std::size_t slash = of.find('/');
        json::Object row;
        row.set("of", of);
        row.set("set", slash == std::string::npos ? std::string() : of.substr(0, slash));
        row.set("name", slash == std::string::npos ? std::string() : of.substr(slash + 1));
        row.set("story", text_or_null(string_attr(n, "story")));
        row.set("note", text_or_null(string_attr(n, "note")));
        row.set("line", line_of(n, index));
        parts.components.push_back(std::move(row));
      } else if (name == "Page") {
        json::Object row;
        row.set("id", string_attr(n, "id").value_or(""));
        row.set("title", string_attr(n, "title").value_or(""));
        row.set("route", text_or_null(string_attr(n, "route")));
        row.set("device", text_or_null(string_attr(n, "device")));
        row.set("line", line_of(n, index));
        // Filled by read_parts once the mockups are known; set now so that a page without mockups
        // has an empty list.
        row.set("mockups", json::Array{});
        parts.pages.push_back(std::move(row));
      } else if (name == "Mockup") {
        json::Object row;
        row.set("id", string_attr(n, "id").value_or(""));
        row.set("page", text_or_null(string_attr(n, "page")));
        parts.mockups.push_back(std::move(row));
        mockup_nodes.push_back(&n);
        return;  // nothing inside a mockup is collected
      }
    }
    for (const MdxNode& child : n.children) visit(child);
  }
};

Parts read_parts(std::string_view text, const json::Object& frontmatter) {
  Parts parts;
  if (const json::Value* library = frontmatter.find("library"); library && library->is_array())
    for (const json::Value& v : library->as_array())
      if (v.is_string()) parts.library.push_back(v);
  // summary reports the problems from check_source, so those of this pass are dropped.
  std::vector<mdx_check::Problem> ignored;
  const MdxNode root = mdx_check::syntax_pass(text, mdx_check::contract().limits.angles, ignored);
  const mdx_check::LineIndex index(text);
  Walk walk{index, parts, {}};
  walk.visit(root);
  // The two lists pair by index, as visit pushes to both for each mockup. No page is added in this
  // loop, so the page pointer below stays valid.
  for (std::size_t i = 0; i < parts.mockups.size(); ++i) {
    json::Object& m = parts.mockups[i].as_object();
    const MdxNode& node = *walk.mockup_nodes[i];
    // The first page of that id lists it and lends it its device.
    json::Object* page = nullptr;
    if (const json::Value* wanted = m.find("page"); wanted && wanted->is_string()) {
      for (json::Value& p : parts.pages) {
        const json::Value* id = p.find("id");
        if (id && *id == *wanted) {
          page = &p.as_object();
          break;
        }
      }
      if (page) (*page)["mockups"].as_array().push_back(*m.find("id"));
    }
    std::string device = string_attr(node, "device").value_or("");
    // An empty device counts as missing: own value, then the page's, then desktop.
    if (device.empty() && page)
      if (const json::Value* d = page->find("device"); d && d->is_string()) device = d->as_string();
    if (device.empty()) device = "desktop";
    m.set("device", device);
    std::optional<std::string> set = string_attr(node, "set");
    // Unlike device, a set that is present but empty is kept. as_string holds for the library
    // since only strings were let in above.
    if (!set) set = parts.library.empty() ? std::string("web") : parts.library.front().as_string();
    m.set("set", *set);
    m.set("line", line_of(node, index));
    m.set("tree", tree_json(node.children, 0, index));
  }
  return parts;
}

}  // namespace

// Paragraphs dissolve: their items join the list they stand in, though they use up a level. Other
// kinds, such as headings and lists, are left out with all they hold, and text of white space
// alone gives no item.
json::Array tree_json(const std::vector<MdxNode>& nodes, std::size_t depth, const mdx_check::LineIndex& index) {
  json::Array out;
  if (depth > kTreeDepth) return out;
  for (const MdxNode& n : nodes) {
    if (n.kind == "text") {
      std::string s = squash_space(n.value.value_or(""));
      if (!s.empty()) out.push_back(json::Object{{"text", std::move(s)}});
    } else if (n.kind == "paragraph") {
      for (json::Value& item : tree_json(n.children, depth + 1, index)) out.push_back(std::move(item));
    } else if (mdx_check::is_jsx_element(n) && n.name) {
      json::Object item;
      item.set("tag", *n.name);
      item.set("props", props_json(n));
      item.set("children", tree_json(n.children, depth + 1, index));
      item.set("line", line_of(n, index));
      out.push_back(std::move(item));
    }
  }
  return out;
}

json::Object summary(std::string_view text) {
  const mdx_check::CheckReport report =
      mdx_check::check_source(text, mdx_check::contract(), kDesignPath, std::vector<mdx_check::StoryRow>{});
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  // The walk recurses with the document: on a thread of its own, with room.
  Parts parts = parallel::on_large_stack_value([&] { return read_parts(body, report.frontmatter); }).value_or(Parts{});
  // Members appear in the order they are set. Should the walk give no value, all seven are still
  // there, with the lists it fills empty.
  json::Object out;
  out.set("frontmatter", report.frontmatter);
  out.set("library", parts.library);
  json::Array sets;
  // Library sets come first, even unused ones; sets met only in references follow in order of
  // first use. With library [web, ios] and references to web, web and docs the counts are web 2,
  // ios 0, docs 1.
  for (const json::Value& name : parts.library) sets.push_back(json::Object{{"id", name}, {"components", 0}});
  for (const json::Value& c : parts.components) {
    const json::Value* set = c.find("set");
    // A reference without a slash has no set to count under but keeps its row in components.
    if (!set || !set->is_string() || set->as_string().empty()) continue;
    auto row = std::find_if(sets.begin(), sets.end(), [&](const json::Value& r) { return *r.find("id") == *set; });
    if (row == sets.end()) {
      sets.push_back(json::Object{{"id", *set}, {"components", 1}});
    } else {
      json::Value& count = row->as_object()["components"];
      count = json::Value(count.as_int() + 1);
    }
  }
  out.set("sets", std::move(sets));
  out.set("components", std::move(parts.components));
  out.set("pages", std::move(parts.pages));
  out.set("mockups", std::move(parts.mockups));
  json::Array problems;
  for (const mdx_check::Problem& p : report.problems) problems.push_back(json::to_value(p));
  out.set("problems", std::move(problems));
  return out;
}

}  // namespace rez::design_file
