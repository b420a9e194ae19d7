#pragma once
// The machine database of a projects root as the change rules use it, and
// the failure form of their operations.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result/result.hpp"
#include "store/db/db.hpp"

namespace rez::change_events {

// What every literal header value shows as in an answer.
inline constexpr std::string_view kMasked = "\u2022\u2022\u2022";

// The root's machine database, only when `.rez/rez.sqlite` exists (reads
// never create one); null when absent or when opening fails.
store::store_db::DbPtr open_store_if_present(const std::filesystem::path& root);
// The root's machine database, created when needed.
Result<store::store_db::DbPtr> open_store(const std::filesystem::path& root);

}  // namespace rez::change_events
