#pragma once
// The hand-off settings: when a filling session is passed to a fresh one,
// and how long everyone waits. Stored as ai.handoff of the workspace
// document; the defaults apply to every key not stored. This target needs
// only the JSON layer, so the workspace save can check the stored value.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::session_handoff_fresh {

enum class HandoffMode { Auto, Offer, Off };
const json::Words<HandoffMode>& json_words(HandoffMode);
std::string_view mode_text(HandoffMode m);

struct HandoffSettings {
  std::uint8_t percent = 50;
  std::map<std::string, std::uint8_t> per_tier;  // written only when not empty
  std::uint64_t window = 200000;
  HandoffMode agents = HandoffMode::Auto;
  HandoffMode people = HandoffMode::Offer;
  bool pre_compact = true;
  std::uint64_t wait_secs = 180;
  std::uint8_t lead_margin = 5;
  std::uint64_t lead_wait_secs = 900;
  std::uint8_t lead_min_growth = 15;
  std::uint64_t lead_min_secs = 600;
  bool operator==(const HandoffSettings&) const = default;
  static const json::Record<HandoffSettings>& json_record();
};

// PUT /api/ai/handoff: none (absent or null) restores the defaults.
struct PutBody {
  std::optional<HandoffSettings> settings;
  static const json::Record<PutBody>& json_record();
};

// POST /api/agent-sessions/:id/continue and /api/agents/:name/handoff.
struct ContinueBody {
  std::optional<std::string> tab;
  std::optional<std::string> project;
  std::optional<double> percent;
  std::optional<std::uint64_t> wait_secs;
  static const json::Record<ContinueBody>& json_record();
};

// The first failing range rule's sentence ("ai.handoff.percent: 96 is not a
// percent from 1 to 95"), none when every value is in range.
std::optional<std::string> validate(const HandoffSettings& s);
// The stored value (ai.handoff) read and checked: none when absent or valid,
// else the reader's or the range rule's sentence.
std::optional<std::string> validate_stored(const std::optional<json::Value>& stored);
// The stored value read, else the defaults (a value that does not read
// counts as not stored).
HandoffSettings settings_of(const std::optional<json::Value>& stored);
// The tier's own percent when perTier lists it, else `percent`.
std::uint8_t threshold_for_tier(const HandoffSettings& s, const std::optional<std::string>& tier);

}  // namespace rez::session_handoff_fresh
