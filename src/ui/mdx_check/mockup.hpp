#pragma once
// The mockups of a document: each `Mockup` element sketches a screen from
// one set of the mockup library, and what stands inside it must be that
// set's components with props of the types and values the set declares.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "ui/mdx_check/checker.hpp"

namespace rez::mockup_library {

struct LibraryProp {
  std::string name;
  std::optional<std::string> type;  // "array", "number", "string", "object", "boolean", or another word
  std::vector<json::Value> allowed;  // empty: any value
};

struct LibraryComponent {
  std::string name;
  std::vector<LibraryProp> props;
};

struct LibrarySet {
  std::string name;
  std::vector<LibraryComponent> components;
};

// The mockup library's sets as the mockup checks see them.
struct Library {
  std::vector<LibrarySet> sets;
  bool has_components() const;
  const LibrarySet* find(std::string_view set) const;
};

// Where the checks get the current library: the mockup library module,
// handed in by the composition. Until it is, the library holds no
// components and no mockup is checked.
using LibrarySource = std::function<std::shared_ptr<const Library>()>;
void set_library_source(LibrarySource source);
// The current library (an empty one without a source).
std::shared_ptr<const Library> library();

// The mockup problems of a document against a library (the pass runs it
// with library()): none when the library holds no components.
std::vector<mdx_check::Problem> mockup_pass_with(const mdx_check::DocContext& doc, const Library& lib);

}  // namespace rez::mockup_library

namespace rez::mdx_check {

// Every JSX element named exactly `Mockup` in the subtree, the node itself
// included, parent before children.
void collect_mockups(const MdxNode& node, std::vector<const MdxNode*>& list);

// Checks one node of a mockup's content against the set and descends into
// its children (no deeper than 16 below a direct child of the mockup).
void check_mockup_node(const MdxNode& node, std::size_t depth, std::string_view set_name,
                       const std::vector<mockup_library::LibraryComponent>& components,
                       const std::vector<std::string>& sorted_names, const DocContext& doc,
                       std::vector<Problem>& problems);

}  // namespace rez::mdx_check
