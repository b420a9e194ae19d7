// The story pass: the `of` references of the story components, checked
// against the stories of the component library the caller knows of. A
// reference names a namespace the document imports from a story module
// (import * as ButtonStories from "./Button.stories") and, after a point,
// one of that module's exports. Without stories nothing is known to check
// against and the pass finds nothing.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_check/dialect.hpp"
#include "ui/mdx_check/esm.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

namespace {

constexpr std::array<std::string_view, 7> kStoryComponents = {"Meta",    "Story",    "Canvas",  "Stories",
                                                              "Primary", "Controls", "ArgTypes"};

// A path's segments with "." dropped and ".." taken back; a story file's
// extension removed from the last.
std::vector<std::string> story_path_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else out.emplace_back("..");
    } else if (!seg.empty() && seg != ".") {
      out.emplace_back(seg);
    }
    i = j + 1;
  }
  if (!out.empty()) {
    std::string& last = out.back();
    for (std::string_view ext : {".tsx", ".ts", ".jsx", ".js", ".mjs"})
      if (last.size() > ext.size() && last.ends_with(ext) &&
          std::string_view(last).substr(0, last.size() - ext.size()).ends_with(".stories")) {
        last.resize(last.size() - ext.size());
        break;
      }
  }
  return out;
}

// Whether a story row's file is the one the document imports: the import
// taken from the document's folder when its path is known, else compared
// by the trailing segments the import names.
bool same_story_file(std::string_view import_source, std::optional<std::string_view> doc_path,
                     std::string_view row_path) {
  const auto row = story_path_segments(row_path);
  if (doc_path) {
    std::string joined(*doc_path);
    const std::size_t slash = joined.find_last_of("/\\");
    joined = slash == std::string::npos ? std::string() : joined.substr(0, slash + 1);
    joined += import_source;
    return story_path_segments(joined) == row;
  }
  auto wanted = story_path_segments(import_source);
  std::erase(wanted, std::string(".."));
  if (wanted.empty() || wanted.size() > row.size()) return false;
  return std::equal(wanted.rbegin(), wanted.rend(), row.rbegin());
}

// namespace name -> the story module it is imported from.
void story_namespaces(const MdxNode& node, std::map<std::string, std::string>& out, std::size_t depth) {
  if (depth > 2) return;  // imports stand at the top of the document
  if (node.kind == "mdxjsEsm" && node.value) {
    for (const auto& st : split_statements(*node.value)) {
      auto tokens = tokenize_import(st.text());
      if (!tokens) continue;
      auto imp = parse_import(*tokens);
      if (imp && imp->namespace_import && imp->namespace_name && mdx_dialect::is_story_module(imp->source))
        out.emplace(*imp->namespace_name, imp->source);
    }
  }
  for (const auto& c : node.children) story_namespaces(c, out, depth + 1);
}

struct StoryWalk {
  const DocContext& doc;
  const std::map<std::string, std::string>& namespaces;
  std::vector<Problem>& out;

  void at(const MdxNode& node, std::string message, std::optional<std::string> fix) {
    std::size_t offset = node.start;
    while (offset < doc.text.size() && (doc.text[offset] == ' ' || doc.text[offset] == '\t')) ++offset;
    const auto [line, col] = doc.index.position(offset);
    out.push_back(problem(line, col, "story", std::move(message), std::move(fix)));
  }

  void element(const MdxNode& node) {
    for (const JsxAttribute& attr : node.attributes) {
      if (attr.kind != JsxAttribute::Kind::Named || attr.name != "of" ||
          attr.value_kind != JsxAttribute::ValueKind::Expression)
        continue;
      auto ref = mdx_dialect::parse_story_ref(attr.value);
      if (!ref) continue;
      const auto ns = namespaces.find(ref->first);
      const std::string shown = ref->first + (ref->second ? "." + *ref->second : std::string());
      if (ns == namespaces.end()) {
        at(node, "`" + shown + "` names no story module this file imports",
           "write `import * as " + ref->first + " from \"./" + ref->first + ".stories\"` with the path of its file");
        continue;
      }
      std::vector<std::string> exports;
      for (const StoryRow& row : doc.stories)
        if (same_story_file(ns->second, doc.path, row.import_path)) exports.push_back(row.export_name);
      if (exports.empty()) {
        at(node, "`" + ns->second + "` is no stories file of the component library",
           "check the path of the import; the library's index has no stories file there");
        continue;
      }
      if (!ref->second || std::find(exports.begin(), exports.end(), *ref->second) != exports.end()) continue;
      std::string listed;
      for (const auto& e : exports) listed += (listed.empty() ? "`" : ", `") + e + "`";
      auto candidate = did_you_mean(*ref->second, exports);
      at(node, "`" + ns->second + "` has no story `" + *ref->second + "`; its stories: " + listed,
         candidate ? std::optional<std::string>("write `" + ref->first + "." + *candidate + "`") : std::nullopt);
    }
  }

  // As deep as the walk looks, no deeper: what lies below was refused there.
  void walk(const MdxNode& node, std::uint64_t depth) {
    if (depth > doc.contract.limits.depth) return;
    if (is_jsx_element(node) && node.name &&
        std::find(kStoryComponents.begin(), kStoryComponents.end(), *node.name) != kStoryComponents.end())
      element(node);
    for (const auto& c : node.children) walk(c, depth + 1);
  }
};

}  // namespace

std::vector<Problem> stories_pass(const DocContext& doc) {
  std::vector<Problem> out;
  if (doc.stories.empty()) return out;
  std::map<std::string, std::string> namespaces;
  story_namespaces(doc.root, namespaces, 0);
  StoryWalk w{doc, namespaces, out};
  w.walk(doc.root, 1);
  return out;
}

}  // namespace rez::mdx_check
