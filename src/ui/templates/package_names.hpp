#pragma once
// The checks a new project's id must pass beyond the general id rules when
// a template names the package, the Worker and the database after it: its
// characters, and the package form where the template makes a Dart package
// or an Android package segment of it (no reserved word, no dependency's
// name, no leading digit), with an id to try instead.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/templates/catalogue.hpp"

namespace rez::templates {

// Lowercase ASCII letters, digits and "-", not starting or ending with "-".
std::optional<std::string> check_id_chars(std::string_view id);

// How the template's files (those the copy writes for these answers) use
// the package placeholder.
struct PackageNameUses {
  std::vector<std::string> dependencies;  // the names pubspec.yaml files declare
  bool dart = false;
  bool android = false;
};
PackageNameUses package_name_uses(const CatalogueEntry& e, const std::map<std::string, bool>& options);
std::optional<std::string> check_package_name(std::string_view name, const PackageNameUses& uses);
// The id's package form checked for this template, with "<id>-app" or
// "app-<id>" suggested when one of them passes.
std::optional<std::string> check_id_for_template(const CatalogueEntry& e, std::string_view id,
                                                 const std::map<std::string, bool>& options);

}  // namespace rez::templates
