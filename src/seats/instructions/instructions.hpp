#pragma once
// The platform instructions every agent is given: instructions.md directly
// in the projects root, read with the hash of its text and replaced whole
// under an optimistic hash check.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record_fwd.hpp"

namespace rez::instructions {

// The text and its hash: the 64-bit FNV-1a of its bytes as 16 lower-case
// hexadecimal digits ("cbf29ce484222325" for the empty text).
struct Current {
  std::string hash;
  std::string content;
  static const json::Record<Current>& json_record();
};

// A missing or unreadable file reads as the empty text.
Current read(const std::filesystem::path& root);

// A write refused because the text on disk is not the one the writer read.
struct Stale {
  Current current;
};
// A write that failed: the sentence ("write instructions.md: …", …).
struct Failed {
  std::string sentence;
};
using Written = std::variant<std::string, Stale, Failed>;  // the new text's hash, or why not

// Replaces the text when if_hash is none or the hash of the text on disk.
// The check and the replacement are one step for every writer of this
// process, so of two writers holding the same hash only the first writes.
Written write(const std::filesystem::path& root, std::string_view content, const std::optional<std::string>& if_hash);

}  // namespace rez::instructions
