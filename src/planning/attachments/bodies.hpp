#pragma once
// The request bodies of the attachment routes.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "v2/item_files/records.hpp"

namespace rez::attachments {

// POST /attachments: `kind` one of the nine kinds (another word is refused
// by the reader).
struct AttachBody {
  std::string target;
  item_file::Kind kind = item_file::Kind::Link;
  std::string ref;
  std::optional<std::string> title;
  std::optional<std::string> note;
  static const json::Record<AttachBody>& json_record();
};
// PATCH /attachments/:aid: an absent or null member stays as it is.
struct AttachmentPatch {
  std::optional<std::string> title;
  std::optional<std::string> note;
  static const json::Record<AttachmentPatch>& json_record();
};

}  // namespace rez::attachments
