#pragma once
// What a template holds, as the detail route shows it before the person
// uses it: its summary, read me, documents and the project data its
// bundle.json starts a project with; and the template as text for export.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "ui/templates/catalogue.hpp"

namespace rez::templates {

// The bundle.json of a template with the name and title filled in (the
// title JSON-escaped into the text), its artifacts/ files added to `files`.
Result<json::Value, TemplateError> read_bundle(const CatalogueEntry& e, std::string_view name, std::string_view title);
// {template, readme?, docs, bundle}
Result<json::Value, TemplateError> detail(const CatalogueEntry& e);

inline constexpr std::size_t kExportTextCap = 0x800000;
// {manifest, files: [{path, text}]}: template.json first, then repo/ and
// skills/ text files; refused past `cap` bytes of text.
Result<json::Value, TemplateError> export_template(const CatalogueEntry& e, std::size_t cap = kExportTextCap);

}  // namespace rez::templates
