#pragma once
// The query records of the attachment and comment listings of a project
// (GET /api/projects/:id/attachments and /comments). A target is "project",
// or "rec:", "step:" or "blk:" followed by an id; a ref (a file id, say)
// finds every place it is attached.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"

namespace rez::thread {

// The weak entity tag of a project's listing of one document (kept as
// <name>.json or as the folder store's <name> part, changed under the topic
// <name>): keyed by "<name>?" and the request target's raw query.
std::string listing_tag(const std::filesystem::path& root, std::string_view request_target, std::string_view project,
                        std::string_view name);

struct AttachmentsQuery {
  std::optional<std::string> target;
  std::optional<std::string> ref;
  static constexpr bool kQuery = true;
  static const json::Record<AttachmentsQuery>& json_record();
};

struct CommentsQuery {
  std::optional<std::string> target;
  static constexpr bool kQuery = true;
  static const json::Record<CommentsQuery>& json_record();
};

// POST /api/projects/:id/comments: what the comment is on, and its words
// (Markdown).
struct CommentBody {
  std::string target;
  std::string body;
  static const json::Record<CommentBody>& json_record();
};

// GET /api/projects/:id/items/:item/thread: `scope`, the part of the tree
// shown ("tree" when absent or empty).
struct ThreadQuery {
  std::optional<std::string> scope;
  static constexpr bool kQuery = true;
  static const json::Record<ThreadQuery>& json_record();
};

}  // namespace rez::thread
