#pragma once
// The working state of one Markdown-to-MDX conversion and the records it
// collects. The passes never rewrite the syntax tree: every fix is an Edit
// of the source text, applied by the driver in one sorted sweep.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::mdx_check {
struct MdxContract;
}

namespace rez::mdx_convert {

// One replacement of the source range [start, end) (start <= end).
struct Edit {
  std::string replacement;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// A note for the person. kind: "frontmatter", "code", "autolink",
// "escape", "esm", "comment" or "html".
struct ConvertChange {
  std::uint64_t line = 1;
  std::string kind;
  std::string note;
  bool operator==(const ConvertChange&) const = default;
  static const json::Record<ConvertChange>& json_record();
};

// A spot the converter leaves to the person (written as "Unconverted").
struct UnconvertedItem {
  std::uint64_t line = 1;
  std::string what;
  std::string why;
  bool operator==(const UnconvertedItem&) const = default;
  static const json::Record<UnconvertedItem>& json_record();
};
using Unconverted = UnconvertedItem;

// A tag removed from the text, one entry per exact name, first seen first.
struct DroppedTag {
  std::string name;
  std::uint64_t line = 1;  // where it was first seen
  std::uint64_t count = 0;
  std::string first;  // the raw text of the first occurrence
};

// A formatting tag whose closing tag is still to come.
struct OpenMark {
  std::string name;  // lower case
  bool written = false;
  bool closed = false;  // its closing tag came: it no longer counts
};

// A closing tag "</name" followed by white space or ">" in the source.
struct ClosingTag {
  std::uint64_t start = 0;  // its "<"
  std::uint64_t end = 0;    // just past the next ">"; 0: none follows
};

struct ConvertState {
  // `text` (the source without its byte-order mark) must outlive the state.
  ConvertState(std::string_view text, const mdx_check::MdxContract& contract);

  std::string_view text;
  std::vector<std::uint64_t> line_starts;  // 0, then just past every "\n"
  std::string newline;                     // "\r\n" when the text has one, else "\n"
  const mdx_check::MdxContract& contract;
  std::vector<Edit> edits;
  std::vector<ConvertChange> changes;
  std::vector<UnconvertedItem> unconverted;
  std::vector<DroppedTag> dropped_tags;
  std::unordered_map<std::string, std::size_t> dropped_index;  // name -> entry
  // The closing tags of the formatting tags in the whole source, by name,
  // in source order; made on first use.
  std::map<std::string, std::vector<ClosingTag>, std::less<>> closing_tags;
  bool closing_tags_made = false;
  // A stack: a closing tag takes the topmost open entry of its name, the
  // entries above it stay. `open_mark_index` holds, per name, the places of
  // that name's open entries, lowest first.
  std::vector<OpenMark> open_marks;
  std::map<std::string, std::vector<std::size_t>, std::less<>> open_mark_index;
  std::vector<std::optional<std::string>> open_links;  // a stack: the address of each open <a>
  std::vector<std::pair<std::uint64_t, std::string>> first_letters;
  std::uint64_t edits_reach = 0;  // the furthest end of the edits so far
  std::uint64_t container_depth = 0;
  std::uint64_t quote_depth = 0;

  // The line (from 1) of a byte offset.
  std::uint64_t line_of(std::uint64_t offset) const;
  // The start offset of the line that holds the offset.
  std::uint64_t line_start_of(std::uint64_t offset) const;

  void change(std::uint64_t line, std::string_view kind, std::string note);
  void leave(std::uint64_t line, std::string what, std::string why);
  // Adds an edit (every pass adds them through here).
  void edit(std::uint64_t start, std::uint64_t end, std::string replacement);
};

}  // namespace rez::mdx_convert
