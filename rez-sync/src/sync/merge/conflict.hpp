#pragma once
// One conflict that a merge settled: what a file kept and what it gave up.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::merge {

enum class ConflictKind { Body, Field, DeleteEdit, IdCollision, Parse };
enum class Side { Ours, Theirs };

std::string_view kind_text(ConflictKind k);  // "body", "field", "delete-edit", ...
std::string_view side_text(Side s);          // "ours" or "theirs"

struct Conflict {
  ConflictKind kind = ConflictKind::Field;
  std::string path;                  // the file's repository path
  std::optional<std::string> field;  // the value's field path
  Side kept = Side::Ours;
  std::optional<std::string> ours_hlc;
  std::optional<std::string> theirs_hlc;
  std::optional<std::string> discarded;
  std::optional<std::string> live;
  bool operator==(const Conflict&) const = default;
};

// The compact JSON line of an entry (without the line feed): keys in the
// order kind, path, field, kept, ours_hlc, theirs_hlc, discarded, live;
// absent keys left out.
std::string to_json_line(const Conflict& c);

}  // namespace rez::merge
