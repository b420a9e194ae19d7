#pragma once
// The plan CSV's cells and rows: the formula guard on texts a spreadsheet
// would run, list and number cells, custom field values, CR LF rows; their
// reading back; and the number at the end of an id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::plan_io {

// One quote in front of a text that (its leading quotes set aside) starts
// with = + - @ TAB or CR.
std::string guard_cell(std::string_view text);
// The guard taken off again.
std::string unguard_cell(std::string_view cell);
// "a; b" (guarded) for a plain list, else a compact JSON list of the texts.
std::string list_cell(const std::vector<std::string>& items);
// The list a cell holds (a JSON list, or parts split at ";"), or
// "'<cell>' is not a list: <why>".
Result<std::vector<std::string>> list_from_cell(std::string_view cell);
// Shortest round-trip text, a trailing ".0" dropped; empty when absent or
// not finite.
std::string number_cell(std::optional<double> n);
std::string field_value_cell(const json::Value* value);
// The cells joined by commas, quoted where they need it, then CR LF.
void write_csv_row(std::string& out, const std::vector<std::string>& cells);
// The number after an id's last '_' (the whole id without one).
std::optional<std::uint64_t> id_number(std::string_view id);

}  // namespace rez::plan_io
