/*
 * Maps the hand-off settings and two request bodies to JSON and checks the settings' ranges.
 * Reading and range checking are separate steps: the records turn JSON into structs, and
 * validate() then judges the numbers. validate_stored() runs both and reports the first problem,
 * while settings_of() only reads and falls back to defaults, so callers that need values in range
 * must have them checked beforehand.
 */
#include "seats/handoff_settings/settings.hpp"

#include "base/json/record.hpp"

namespace rez::session_handoff_fresh {

// One table holds the spelling of each mode, and mode_text() takes its words from here too. A new
// mode needs its entry in it.
const json::Words<HandoffMode>& json_words(HandoffMode) {
  static const json::Words<HandoffMode> w{
      {"auto", HandoffMode::Auto}, {"offer", HandoffMode::Offer}, {"off", HandoffMode::Off}};
  return w;
}

std::string_view mode_text(HandoffMode m) { return json_words(m).text(m); }

const json::Record<HandoffSettings>& HandoffSettings::json_record() {
  using S = HandoffSettings;
  // A default-made object supplies the JSON defaults, so the member initialisers in the header are
  // the one place to change them.
  const S d;
  // Built on the first call and shared afterwards, which is why a reference can be returned.
  static const auto r = json::record<S>("HandoffSettings",                                   //
      json::field("percent", &S::percent).defaults_to(d.percent),                           //
      json::field("perTier", &S::per_tier).defaulted(),  // written always, even empty
      json::field("window", &S::window).defaults_to(d.window),                              //
      json::field("agents", &S::agents).defaults_to(d.agents),                              //
      json::field("people", &S::people).defaults_to(d.people),                              //
      json::field("preCompact", &S::pre_compact).defaults_to(d.pre_compact),                //
      json::field("waitSecs", &S::wait_secs).defaults_to(d.wait_secs),                      //
      json::field("leadMargin", &S::lead_margin).defaults_to(d.lead_margin),                //
      json::field("leadWaitSecs", &S::lead_wait_secs).defaults_to(d.lead_wait_secs),        //
      json::field("leadMinGrowth", &S::lead_min_growth).defaults_to(d.lead_min_growth),     //
      json::field("leadMinSecs", &S::lead_min_secs).defaults_to(d.lead_min_secs))
                            .deny_unknown();
  return r;
}

const json::Record<PutBody>& PutBody::json_record() {
  static const auto r =
      json::record<PutBody>("PutBody", json::field("settings", &PutBody::settings)).deny_unknown();
  return r;
}

const json::Record<ContinueBody>& ContinueBody::json_record() {
  using S = ContinueBody;
  static const auto r = json::record<S>("ContinueBody", json::field("tab", &S::tab), json::field("project", &S::project),
                                        json::field("percent", &S::percent), json::field("waitSecs", &S::wait_secs))
                            .deny_unknown();
  return r;
}

namespace {
// The key is put into the message, so the same rule serves the general percent and the tiers: a
// tier "big" set to 0 gives "ai.handoff.perTier.big: 0 is not a percent from 1 to 95".
std::optional<std::string> percent_rule(const std::string& key, unsigned v) {
  if (v == 0 || v > 95) return "ai.handoff." + key + ": " + std::to_string(v) + " is not a percent from 1 to 95";
  return std::nullopt;
}
}  // namespace

// Stops at the first broken rule, so the order of the checks decides which sentence is shown when
// several values are wrong.
std::optional<std::string> validate(const HandoffSettings& s) {
  if (auto m = percent_rule("percent", s.percent)) return m;
  // The ascending order makes the reported tier the same each time for the same settings.
  for (const auto& [tier, v] : s.per_tier)  // a std::map walks in ascending key order
    if (auto m = percent_rule("perTier." + tier, v)) return m;
  if (s.window < 10000 || s.window > 2000000) return "ai.handoff.window: from 10000 to 2000000 tokens";
  if (s.agents == HandoffMode::Offer) return "ai.handoff.agents: auto or off (nobody is there to take an offer)";
  if (s.wait_secs < 10 || s.wait_secs > 3600) return "ai.handoff.waitSecs: from 10 to 3600";
  // The value is unsigned, so only the upper bound needs a test; 0 is allowed. The same holds for
  // leadMinGrowth and leadMinSecs below.
  if (s.lead_margin > 30)
    return "ai.handoff.leadMargin: " + std::to_string(s.lead_margin) + " is not from 0 to 30 points";
  if (s.lead_wait_secs < 60 || s.lead_wait_secs > 7200) return "ai.handoff.leadWaitSecs: from 60 to 7200";
  if (s.lead_min_growth > 50)
    return "ai.handoff.leadMinGrowth: " + std::to_string(s.lead_min_growth) + " is not from 0 to 50 points";
  if (s.lead_min_secs > 7200)
    return "ai.handoff.leadMinSecs: " + std::to_string(s.lead_min_secs) + " is not from 0 to 7200";
  return std::nullopt;
}

std::optional<std::string> validate_stored(const std::optional<json::Value>& stored) {
  // Absent and null both mean that nothing is stored, so there is nothing to complain about and
  // the defaults apply.
  if (!stored || stored->is_null()) return std::nullopt;
  auto s = json::from_value<HandoffSettings>(*stored);
  if (!s) return "ai.handoff: " + s.error().detail();
  return validate(*s);
}

// Never fails: one value that does not read makes the whole object fall back to defaults, not just
// that key. Ranges are not checked here.
HandoffSettings settings_of(const std::optional<json::Value>& stored) {
  if (!stored || stored->is_null()) return {};
  auto s = json::from_value<HandoffSettings>(*stored);
  return s ? *s : HandoffSettings{};
}

// With percent 50 and perTier holding "big" at 70, the tier "big" gives 70; another tier, or none,
// gives 50.
std::uint8_t threshold_for_tier(const HandoffSettings& s, const std::optional<std::string>& tier) {
  if (tier)
    if (auto it = s.per_tier.find(*tier); it != s.per_tier.end()) return it->second;
  return s.percent;
}

}  // namespace rez::session_handoff_fresh

REZ_JSON_RECORD(rez::session_handoff_fresh::HandoffSettings);
REZ_JSON_RECORD(rez::session_handoff_fresh::PutBody);
REZ_JSON_RECORD(rez::session_handoff_fresh::ContinueBody);
