#pragma once
// The query records of the spoken walkthroughs: the narration script as
// speakable segments (GET /api/projects/:id/narration) and the podcast
// brief and default prompt (GET /api/projects/:id/podcasts/brief and
// /podcasts/default-prompt). Every field is text; the routes decide what a
// length or a kind means.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::voice {

struct NarrationQuery {
  std::optional<std::string> length;  // "short" or "long"
  static constexpr bool kQuery = true;
  static const json::Record<NarrationQuery>& json_record();
};

struct PodcastQuery {
  std::optional<std::string> kind;
  std::optional<std::string> length;
  static constexpr bool kQuery = true;
  static const json::Record<PodcastQuery>& json_record();
};

}  // namespace rez::voice
