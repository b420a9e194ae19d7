#include "v2/project/store.hpp"

#include <string>

namespace rez::v2_project {

Result<std::optional<store::HandlePtr>> open_folder(const std::filesystem::path& root, std::string_view id) {
  auto h = store::projects::open_project_at(root, std::string(id));
  if (!h) return fail(h.error());
  return std::move(*h);
}

}  // namespace rez::v2_project
