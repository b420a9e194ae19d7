#pragma once
// The mockup library's slot for the current component library folder, and
// its decoration of a library listing (props, the project's own set).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "ui/mdx_check/mockup.hpp"

namespace rez::mockup_library {

// Stores the process-wide current component library folder (none: no
// library), replacing the one before.
void set_library_root(std::optional<std::filesystem::path> root);
std::optional<std::filesystem::path> library_root();

// One component of the catalogue: its set, its name in markup and its prop
// descriptors ({name, type, options?, description?, default?}) as the
// harness manifest gives them.
struct CatalogueEntry {
  std::string set, name;
  json::Array props;
};
// The components of a library folder's stories files, in manifest order;
// empty when the folder holds none.
std::vector<CatalogueEntry> load_catalogue(const std::filesystem::path& library);

// The catalogue of the current library folder as the MDX mockup checks
// read it: built afresh when the folder changed or the last build is 5
// seconds old, else shared; empty without a library folder.
std::shared_ptr<const Library> current_library();
// The catalogue entries as the checks' sets, props typed and their allowed
// values taken from the options.
Library library_of(const std::vector<CatalogueEntry>& entries);

// One prop as the listing shows it: its name, ": " and its type when it is
// known, and its options joined by " | " in parentheses.
std::string prop_description(const json::Value& prop);
// Each component object of a set gets `props`, the descriptions of the
// first entry of that set whose name is the part of its id after the first
// "/", joined by ", "; a component without an entry is left alone.
void attach_props(std::string_view set, json::Array& components, const std::vector<CatalogueEntry>& entries);

// Adds props (when asked) and the project's own components, as the set
// "This project", to a library listing. Never fails.
void decorate_listing(json::Object& listing, const std::filesystem::path& library,
                      const std::optional<std::filesystem::path>& project_code, bool props);

}  // namespace rez::mockup_library
