#pragma once
// Why a finished move to files does not switch over: one sentence per kind
// of trouble in its report, a few examples each, joined with "; ".
#include <string>

namespace rez::from_pg {
struct MoveReport;
}

namespace rez::move_to_files {

std::string refusal_reasons(const from_pg::MoveReport& report);

}  // namespace rez::move_to_files
