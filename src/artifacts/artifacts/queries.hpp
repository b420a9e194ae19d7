#pragma once
// The query record of the removal of a canvas (DELETE
// /api/projects/:id/canvases/:cid) and of an artifact (DELETE
// /api/projects/:id/artifacts/:aid). Both fields are text: any value
// decodes, and the handlers count one as set only when env::is_truthy says
// so ("1", "yes" or "true" exactly).
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::artifacts {

struct DeleteLockQuery {
  // An artifact goes even when taking down its published copy fails; no
  // effect on a canvas, and never past a lock.
  std::optional<std::string> force;
  // A locked canvas or artifact goes; otherwise a locked one is refused.
  std::optional<std::string> unlock;
  static constexpr bool kQuery = true;
  static const json::Record<DeleteLockQuery>& json_record();
};

// GET /api/projects/:id/artifacts/:aid: `html` set (env::is_truthy) adds
// the page to the answer.
struct ReadQuery {
  std::optional<std::string> html;
  static constexpr bool kQuery = true;
  static const json::Record<ReadQuery>& json_record();
};

// GET /api/artifacts/templates: one template's page by `id` (trimmed), else
// the list.
struct TemplatesQuery {
  std::optional<std::string> id;
  static constexpr bool kQuery = true;
  static const json::Record<TemplatesQuery>& json_record();
};

}  // namespace rez::artifacts
