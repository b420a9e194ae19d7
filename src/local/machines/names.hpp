#pragma once
// The names the machine manager reads before it uses them: snapshot names
// and the machine label of a container.
#include <map>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::machines {

// A snapshot name: 1 to 64 ASCII letters, digits, '-', '_' and '.', not
// beginning with '.'. Otherwise 400 bad_request "<name> is not a snapshot
// name (letters, digits, '-', '_' and '.', at most 64)".
Result<std::string, api::CodedApiError> check_snapshot_name(std::string_view name);

// A name as a refusal quotes it: between double quotes, '"' and '\\'
// backslashed, NUL, tab, CR and LF as \0 \t \r \n, any other control
// character as \u{hex}.
std::string quoted_name(std::string_view name);

// The name a snapshot gets when none is given: "snap-" and the UTC time of
// an RFC 3339 text (YYYY-MM-DDTHH:MM:SSZ) as YYYYMMDD-HHMMSS.
std::string generated_snapshot_name(std::string_view rfc3339);

// The machine a container belongs to: its "user.rez.machine" label, empty
// when it has none.
std::string machine_label(const std::map<std::string, std::string>& labels);

}  // namespace rez::machines
