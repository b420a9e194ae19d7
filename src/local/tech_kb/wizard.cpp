#include "local/tech_kb/wizard.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace rez::tech_kb {
namespace {

constexpr std::string_view kCross = "cross-platform";

bool holds(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An entry's stage list fits when it is empty or names the stage.
bool fits_stage(const TechKbEntry& e, std::string_view stage) { return e.stage.empty() || holds(e.stage, stage); }

void propose(std::vector<Proposal>& out, const TechKbEntry& e, std::string why) {
  out.push_back({e.layer, e.label, std::move(why)});
  for (const auto& c : e.companions)
    out.push_back({c.layer, c.choice, "wizard: pairs with " + e.label + " — " + c.why});
}

}  // namespace

const json::Record<WizardBody>& WizardBody::json_record() {
  using B = WizardBody;
  static const auto r = json::record<B>(
      "WizardBody", json::field("stage", &B::stage), json::field("accounts", &B::accounts).defaulted(),
      json::field("zevireru", &B::zevireru), json::field("crossZevireruStack", &B::cross_zevireru_stack),
      json::field("deployment", &B::deployment), json::field("record", &B::record).defaulted());
  return r;
}

Status validate_wizard(const WizardBody& b) {
  if (b.stage != "prototype" && b.stage != "production")
    return fail(R"(stage must be "prototype" or "production", got )" + json::quote(b.stage));
  if (b.zevireru != "web" && b.zevireru != kCross)
    return fail(R"(zevireru must be "web" or "cross-platform", got )" + json::quote(b.zevireru));
  if (b.zevireru == kCross &&
      (!b.cross_zevireru_stack || (*b.cross_zevireru_stack != "electron" && *b.cross_zevireru_stack != "tauri")))
    return fail(R"(zevireru "cross-platform" needs crossZevireruStack: "electron" or "tauri")");
  if (b.deployment != "rez-cloudflare" && b.deployment != "external")
    return fail(R"(deployment must be "rez-cloudflare" or "external", got )" + json::quote(b.deployment));
  return {};
}

std::vector<Proposal> resolve_wizard(const WizardBody& b, const std::vector<TechKbEntry>& entries) {
  std::vector<Proposal> out;
  const bool cross = b.zevireru == kCross;
  const std::string stack = b.cross_zevireru_stack.value_or("");
  const auto good_for = [&](const TechKbEntry& e) { return !e.good_for.empty() && holds(e.good_for, b.zevireru); };

  for (const auto& e : entries) {
    if (e.layer != "framework" || !good_for(e) || !fits_stage(e, b.stage)) continue;
    if (cross && !holds(e.cross_zevireru_stack, stack)) continue;
    const std::string phrase = cross ? "cross-platform (" + stack + ")" : "web";
    propose(out, e, "wizard: " + b.stage + " " + phrase + " project — " + e.summary);
    break;
  }
  if (b.deployment == "rez-cloudflare") {
    for (const auto& e : entries) {
      if (e.layer != "hosting" || !holds(e.deployment, "rez-cloudflare")) continue;
      propose(out, e, "wizard: you chose REZ's built-in Cloudflare deploy pipeline — " + e.summary);
      break;
    }
  }
  if (b.accounts) {
    for (const auto& e : entries) {
      if (e.layer != "auth" || !e.needs_accounts || !good_for(e) || !fits_stage(e, b.stage)) continue;
      propose(out, e, "wizard: this project needs user accounts/login — " + e.summary);
      break;
    }
  }
  return out;
}

}  // namespace rez::tech_kb

REZ_JSON_RECORD(rez::tech_kb::WizardBody);
