#pragma once
// The write side the artifact makers need: an artifact made from a source
// (a mockup of the design file, say) is created once and then replaced in
// place each time it is made again, unless it is locked. The page and its
// sidecar are each written whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::artifacts {

// Characters drawn uniformly from "abcdefghjkmnpqrstvwxyz0123456789".
std::string random_id(std::size_t length);
// Ampersand, less-than, greater-than, double quote and apostrophe as
// entities.
std::string escape_html(std::string_view text);

struct Draft {
  std::string kind;
  std::string source;
  std::string title;
  std::string html;
  std::string description;
};

struct PutRefusal {
  std::uint16_t status = 400;
  std::string message;
};

struct Put {
  json::Value artifact;  // the stored sidecar
  bool replaced = false;
};

// Creates the project's artifact of the draft, or replaces in place the
// one already made from the same source: 409 "the artifact '{id}' made from
// '{source}' is locked: unlock it to make it again" when that one is locked.
// Puts of one project run one at a time.
Result<Put, PutRefusal> put_from_source(const std::filesystem::path& root, std::string_view project_id,
                                        const Draft& draft);

// The sidecars of the project's artifacts of a kind whose source begins
// with the prefix, in file-name order (none without the folder).
Result<std::vector<json::Value>> list_for_source(const std::filesystem::path& root, std::string_view project_id,
                                                 std::string_view kind, std::string_view source_prefix);

}  // namespace rez::artifacts
