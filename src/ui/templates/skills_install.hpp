#pragma once
// A template's agent skills put into the machine's skills bank when a
// project is made from it.
#include <filesystem>
#include <string>
#include <vector>

#include "ui/templates/catalogue.hpp"

namespace rez::templates {

// The skills the template ships (its skills/ folders, sorted) that are not
// optional or were chosen, written into the shared bank unless the bank has
// them, then the manifest's named skills the bank already holds; the names
// the project has, in the order they were settled. Problems become warnings.
std::vector<std::string> install_skills(const std::filesystem::path& root, const CatalogueEntry& e,
                                        const std::vector<std::string>& chosen, std::vector<std::string>& warnings);

}  // namespace rez::templates
