#pragma once
// The source structure of one code file of a scanned application: its
// language, the functions and classes it declares with their exported flag,
// the modules it imports, the names it exports, the calls it makes and its
// line count. The parsing is the graph library's; this module decides which
// declarations count and what each language exports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::structure {

struct Sym {
  std::string node_type;  // "function" or "class"
  std::string kind;       // the extraction's own word
  std::string name;
  std::uint64_t line = 0;
  std::uint64_t end_line = 0;  // never below line
  std::string signature;
  bool exported = false;
  bool operator==(const Sym&) const = default;
  static const json::Record<Sym>& json_record();
};

struct FileStructure {
  std::string lang;
  std::vector<Sym> symbols;
  std::vector<std::string> imports;
  std::vector<std::string> exports;  // sorted, no repeats
  std::vector<std::pair<std::string, std::uint64_t>> calls;  // [name, line], each once
  std::uint64_t lines = 0;
  bool operator==(const FileStructure&) const = default;
  static const json::Record<FileStructure>& json_record();
};

// The structure of the file at `path` (inside its source), or none when the
// path names no language the extraction reads.
std::optional<FileStructure> file_structure(std::string_view path, std::string_view text);

// Exported, or of node type function spanning at least 10 lines, or of
// node type class spanning at least 20.
bool is_significant(const Sym& s);

// Lines of a text: a last line without a break counts, an empty text has 0.
std::uint64_t count_lines(std::string_view text);

}  // namespace rez::structure
