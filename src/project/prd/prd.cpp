/*
 * Counts a project's approved PRD sections against all its sections from a single load of the
 * document, and hands a load error or fault back as the failure.
 */
#include "project/prd/prd.hpp"

#include "project/collections/load.hpp"

namespace rez::prd {

Result<std::pair<std::uint64_t, std::uint64_t>> approved_progress(const std::filesystem::path& root,
                                                                 std::string_view project) {
  auto loaded = collections::load_prd(root, project);
  if (!loaded) return fail(loaded.error());
  // A load can succeed and still carry a fault, so both are checked before the sections are
  // trusted.
  if (loaded->fault) return fail(*loaded->fault);
  std::uint64_t approved = 0;
  for (const auto& s : loaded->doc.sections)
    if (s.status == "approved") ++approved;
  return std::pair<std::uint64_t, std::uint64_t>{approved, loaded->doc.sections.size()};
}

}  // namespace rez::prd
