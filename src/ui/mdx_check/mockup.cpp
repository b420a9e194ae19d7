/*
 * Checks what stands inside each `Mockup` element against one set of a component library, and
 * reports tags the set lacks and prop values it does not accept. The library comes from a source
 * function kept in one mutex-guarded slot, and is fetched anew for each run of the pass. The pass
 * collects the mockups from the tree, picks a set for each, and walks its children recursively,
 * with all problems going into one list in document order. A missing library, set or prop
 * declaration means there is nothing to compare with, so it yields no problem.
 */
#include "ui/mdx_check/mockup.hpp"

#include <algorithm>
#include <mutex>

#include "base/json/write.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/design.hpp"

namespace rez::mockup_library {

bool Library::has_components() const {
  return std::any_of(sets.begin(), sets.end(), [](const LibrarySet& s) { return !s.components.empty(); });
}

// The first set of that exact name wins. The pointer leads into this library's own vector, so it
// holds only while the library lives and `sets` is unchanged.
const LibrarySet* Library::find(std::string_view set) const {
  for (const auto& s : sets)
    if (s.name == set) return &s;
  return nullptr;
}

namespace {

std::mutex source_mutex;
// A function-local static is built on first use, so a source may be set even during static
// initialisation. Callers must hold `source_mutex`, since the reference itself is unguarded.
LibrarySource& source() {
  static LibrarySource s;
  return s;
}

}  // namespace

void set_library_source(LibrarySource s) {
  std::lock_guard lk(source_mutex);
  source() = std::move(s);
}

std::shared_ptr<const Library> library() {
  // The function is copied under the lock but called outside it, so a slow source does not block
  // other threads, and one that itself calls into this slot does not deadlock.
  LibrarySource s;
  {
    std::lock_guard lk(source_mutex);
    s = source();
  }
  // A source that returns null is treated like no source. The result is therefore never null, and
  // `mockup_pass` relies on that when it dereferences it.
  if (s)
    if (auto lib = s()) return lib;
  static const auto empty = std::make_shared<const Library>();
  return empty;
}

std::vector<mdx_check::Problem> mockup_pass_with(const mdx_check::DocContext& doc, const Library& lib) {
  std::vector<mdx_check::Problem> out;
  if (!lib.has_components()) return out;
  std::vector<const mdx_check::MdxNode*> mockups;
  mdx_check::collect_mockups(doc.root, mockups);
  for (const mdx_check::MdxNode* m : mockups) {
    // The set is the `set` attribute, else the first string in the frontmatter's `library` list,
    // else `web`. With `library: [3, "mobile"]` the 3 is skipped and `mobile` is taken; if that
    // first string is empty, the search stops and `web` is used.
    std::string set = design_file::string_attr(*m, "set").value_or("");
    if (set.empty()) {
      if (const json::Value* listed = doc.frontmatter.find("library"); listed && listed->is_array())
        for (const auto& item : listed->as_array())
          if (const std::string* s = item.get_string()) {
            set = *s;
            break;
          }
    }
    if (set.empty()) set = "web";
    const LibrarySet* found = lib.find(set);
    if (!found || found->components.empty()) continue;
    std::vector<std::string> names;
    for (const auto& c : found->components) names.push_back(c.name);
    // `unique` drops only neighbouring duplicates, so the sort must come first. The sorted names
    // serve the suggestions and the listing, not the lookup.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& child : m->children)
      mdx_check::check_mockup_node(child, 0, set, found->components, names, doc, out);
  }
  return out;
}

}  // namespace rez::mockup_library

namespace rez::mdx_check {

namespace {

constexpr std::size_t kMockupDepth = 16;
constexpr std::size_t kMockupListed = 12;
constexpr std::size_t kMockupValuesShown = 8;

std::string_view kind_name_mockup(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    case json::Kind::Int:
    case json::Kind::Uint:
    case json::Kind::Float: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return "null";
}

// Two numbers by value; every other pair by exact JSON equality.
bool same_allowed_value(const json::Value& a, const json::Value& b) {
  if (!a.is_number() || !b.is_number()) return a == b;
  if (a.is_integer() && b.is_integer()) {
    std::int64_t x = 0, y = 0;
    std::uint64_t u = 0, v = 0;
    // Integers are compared as integers, because as doubles 9007199254740992 and 9007199254740993
    // would be equal. Only a mixed pair, such as 2 and 2.0, goes through doubles below.
    if (a.get_i64(x) && b.get_i64(y)) return x == y;
    return a.get_u64(u) && b.get_u64(v) && u == v;
  }
  double x = 0, y = 0;
  return a.get_f64(x) && b.get_f64(y) && x == y;
}

std::string_view expected_word(std::string_view type) {
  if (type == "array") return "a list";
  if (type == "number") return "a number";
  if (type == "string") return "text";
  if (type == "object") return "an object";
  return "true or false";
}

}  // namespace

// The search goes on inside a mockup it has found, so a nested one is listed as well. The pointers
// lead into the tree, which must outlive the list unchanged.
void collect_mockups(const MdxNode& node, std::vector<const MdxNode*>& list) {
  if (is_jsx_element(node) && node.name && *node.name == "Mockup") list.push_back(&node);
  for (const auto& child : node.children) collect_mockups(child, list);
}

void check_mockup_node(const MdxNode& node, std::size_t depth, std::string_view set_name,
                       const std::vector<mockup_library::LibraryComponent>& components,
                       const std::vector<std::string>& sorted_names, const DocContext& doc,
                       std::vector<Problem>& problems) {
  // A direct child has depth 0, so depths 0 to 16 are checked and anything deeper is left without
  // a problem.
  if (depth > kMockupDepth) return;
  if (is_jsx_element(node) && node.name) {
    const std::string& name = *node.name;
    ProblemList list{problems, doc.text, doc.index};
    const auto add = [&](std::string_view rule, std::string message, std::optional<std::string> fix) {
      push_problem_at(list, node, rule, std::move(message), std::move(fix));
    };
    const std::string tag = "`<" + name + ">`";
    const auto found = std::find_if(components.begin(), components.end(),
                                    [&](const mockup_library::LibraryComponent& c) { return c.name == name; });
    if (found == components.end()) {
      std::string fix;
      if (auto candidate = did_you_mean(name, sorted_names)) {
        fix = "did you mean `" + *candidate + "`?";
      } else {
        fix = "the " + std::string(set_name) + " set has: ";
        for (std::size_t i = 0; i < sorted_names.size() && i < kMockupListed; ++i)
          fix += (i ? ", " : "") + sorted_names[i];
        if (sorted_names.size() > kMockupListed) fix += ", …";
      }
      add("mockup-tag", tag + " is not a component of the `" + std::string(set_name) + "` set", std::move(fix));
    } else {
      for (const auto& [attr, value] : design_file::props_json(node)) {
        const auto prop = std::find_if(found->props.begin(), found->props.end(),
                                       [&](const mockup_library::LibraryProp& p) { return p.name == attr; });
        // An attribute the set does not declare is passed over, not reported.
        if (prop == found->props.end()) continue;
        std::string sentence;
        std::optional<std::string> fix;
        static constexpr std::string_view kTyped[] = {"array", "number", "string", "object", "boolean"};
        // The type is tested before the allowed values, so an attribute gets at most one problem.
        // A type word outside the five is not enforced, and the value goes on to the allowed list.
        // `size="12"` on a number prop is a string and so gives `must be a number`.
        if (prop->type && std::find(std::begin(kTyped), std::end(kTyped), *prop->type) != std::end(kTyped) &&
            kind_name_mockup(value) != *prop->type) {
          sentence = "must be " + std::string(expected_word(*prop->type));
        } else if (!prop->allowed.empty() &&
                   std::none_of(prop->allowed.begin(), prop->allowed.end(),
                                [&](const json::Value& a) { return same_allowed_value(a, value); })) {
          sentence = "must be one of ";
          for (std::size_t i = 0; i < prop->allowed.size() && i < kMockupValuesShown; ++i)
            sentence += (i ? ", " : "") + json::write(prop->allowed[i]);
          if (prop->allowed.size() > kMockupValuesShown) sentence += ", …";
          // Only a text value gets a suggestion, and it is sought among all allowed texts, not
          // just the eight shown.
          if (const std::string* text = value.get_string()) {
            std::vector<std::string> texts;
            for (const auto& a : prop->allowed)
              if (const std::string* s = a.get_string()) texts.push_back(*s);
            if (auto candidate = did_you_mean(*text, texts)) fix = "did you mean " + json::quote(*candidate) + "?";
          }
        }
        if (!sentence.empty()) add("mockup-prop", "`" + attr + "` on " + tag + " " + sentence, std::move(fix));
      }
    }
  }
  // Children are visited even below an unknown tag, a fragment or plain Markdown, and each such
  // level counts towards the depth.
  for (const auto& child : node.children)
    check_mockup_node(child, depth + 1, set_name, components, sorted_names, doc, problems);
}

std::vector<Problem> mockup_pass(const DocContext& doc) {
  // The temporary shared pointer lives until the call returns, so the library stays valid even if
  // another thread sets a new source meanwhile.
  return mockup_library::mockup_pass_with(doc, *mockup_library::library());
}

}  // namespace rez::mdx_check
