#pragma once
// A project's attachments: typed references (a Files-tab file, a link, an
// image or video, a repository or a path in it, an asset, an artifact, a
// canvas) hung on the project, one of its records, a build step or a block.
// Kept in the project's folder store (its attachments folder) or in the
// older layout's attachments.json; every change is a locked read-change-
// write of that document.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/item_files/records.hpp"
#include "v2/project_records/records.hpp"

namespace rez::attachments {

namespace fs = std::filesystem;

// A sentence with the status it is answered with.
struct Refusal {
  std::uint16_t status = 400;
  std::string message;
};

// The project's attachments in stored order; a plain attachments.json that
// is missing or does not read is none.
Result<std::vector<item_file::Attachment>> load_attachments(const fs::path& root, std::string_view id);

// "project", "rec:<id>" (a record of one of the project's collections,
// looked up there), "step:<id>" (a step of the project) or "blk:<id>" (a
// block of one of its steps).
std::optional<Refusal> check_target(const fs::path& root, const project::Project& p, std::string_view target);
// The reference to store for the kind, or why it cannot be.
Result<std::string, Refusal> check_ref(const fs::path& root, const project::Project& p, item_file::Kind kind,
                                       std::string_view ref);

struct NewAttachment {
  item_file::Kind kind = item_file::Kind::Link;
  std::string ref;
  std::string target;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::string added_by;
};
// Stored with a new id ("att_" and a number, or the store's random
// suffix) and the time; a blank title or note is left out.
Result<item_file::Attachment, Refusal> add(const fs::path& root, std::string_view id, NewAttachment a);
// A text of spaces clears the member; an absent one leaves it.
Result<item_file::Attachment, Refusal> patch(const fs::path& root, std::string_view id, std::string_view aid,
                                             const std::optional<std::string>& title,
                                             const std::optional<std::string>& note);
// "no such attachment: <aid>" when none has that id.
Result<void, Refusal> remove(const fs::path& root, std::string_view id, std::string_view aid);

// {id, kind, ref, target[, title][, note], addedBy, at}.
json::Value attachment_json(const item_file::Attachment& a);

// The groups of GET /attached: {groups: [{target, label, attachments}], total}.
json::Value attached(const fs::path& root, const project::Project& p,
                     const std::vector<item_file::Attachment>& list);
// The label of a group's target ("Project", "Step · <title>", ...).
std::string target_label(const fs::path& root, const project::Project& p, std::string_view target);

// {approved, pending, technology, technologyPending} of GET /standards.
json::Value standards(const project::Project& p);

}  // namespace rez::attachments
