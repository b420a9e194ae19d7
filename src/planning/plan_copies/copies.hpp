#pragma once
// Linked copies of plan documents: the revision text of a document, the
// origin block a copy carries at the top of its front matter (the plan,
// the document's path there, the revision copied), and the unified diff
// between a copy and its original.
#include <optional>
#include <string>
#include <string_view>

namespace rez::plan_copies {

// "sha256:" and the first 8 bytes of the text's SHA-256 digest as 16
// lower-case hexadecimal digits.
std::string text_rev(std::string_view text);
// The same fingerprint under the name plan texts and item bodies use.
inline std::string content_fingerprint(std::string_view text) { return text_rev(text); }

struct Origin {
  std::string plan;
  std::string path;
  std::string rev;
  bool operator==(const Origin&) const = default;
};

// The document with the origin block put into its front matter (a new
// front matter before it when it has none).
std::string stamp_origin(std::string_view document, const Origin& origin);

struct ParsedCopy {
  Origin origin;
  std::string text;  // the document as it was before the block was stamped
};
// The origin and the copied text; none when the text is no linked copy.
std::optional<ParsedCopy> parse_origin(std::string_view document);

// The unified diff (3 lines of context) from `old_text` to `new_text` under
// the two side names; empty when the texts are equal.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                         std::string_view new_name);

}  // namespace rez::plan_copies
