#include "project/collections/normalise.hpp"

#include "project/collections/specs.hpp"
#include "project/project/records.hpp"

namespace rez::collections {

void normalise_spec(project::CollectionSpec& spec) { strip_preset_approvals(spec); }

Result<std::uint64_t> record_count(const std::filesystem::path&, std::string_view, std::string_view) { return 0u; }

}  // namespace rez::collections
