#pragma once
// The catalogue of optional local services the workbench can run or open:
// the built-in list merged with the person's override file.
#include <filesystem>
#include <string>
#include <vector>

namespace rez::services {

// REZ_SERVICES_CATALOG when set, else services-catalog.json in the
// per-user configuration folder.
std::filesystem::path override_path();

// The ids in catalogue order: the built-in ids, a person's entry replacing
// the built-in one of its id in place and any other appended. An override
// file that cannot be read, or is not an array of entries with a text
// `id`, adds nothing.
std::vector<std::string> catalogue();

}  // namespace rez::services
