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

// The machine a container belongs to: its "user.rez.machine" label, empty
// when it has none.
std::string machine_label(const std::map<std::string, std::string>& labels);

}  // namespace rez::machines
