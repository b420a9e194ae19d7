#pragma once
// The machine's credentials as the settings screen sees them: which are
// set, from where, and a short fingerprint of each value, never the value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::secrets {

// The upper 32 bits of the 64-bit FNV-1a of the value's bytes, as eight
// lower-case hexadecimal digits.
std::string fingerprint_of(std::string_view value);
// The fingerprint of the credential's effective value (the environment's,
// else the secrets file's); none when it has none.
std::optional<std::string> fingerprint(std::string_view name);

struct Row {
  std::string name;
  std::string description;
  bool set = false;
  std::optional<std::string> fingerprint;
  bool fromEnvironment = false;  // the variable of that name is set and not blank
  static const json::Record<Row>& json_record();
};

// One row per catalogue name, in the catalogue's order.
std::vector<Row> rows();

}  // namespace rez::secrets
