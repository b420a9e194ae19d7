#pragma once
// The Technology tab's guided wizard: four answers (stage, accounts,
// platform, deployment) turned into proposals by a fixed rules table over
// the knowledge base. Nothing outside the knowledge base is proposed.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "local/tech_kb/tech_kb.hpp"
#include "providers/tech_scan/tech_scan.hpp"

namespace rez::tech_kb {

// The body of POST /api/projects/:id/tech-wizard. Values are compared as
// written: case-sensitive, untrimmed.
struct WizardBody {
  std::string stage;       // "prototype" or "production"
  bool accounts = false;   // the project needs user accounts or a login
  std::string zevireru;    // "web" or "cross-platform"
  std::optional<std::string> cross_zevireru_stack;  // "electron" or "tauri"
  std::string deployment;  // "rez-cloudflare" or "external"
  bool record = false;     // also land the proposals as technology choices
  static const json::Record<WizardBody>& json_record();
};

// The same {layer, choice, why} a scan answers.
using Proposal = tech_scan::ScanChoice;

// The first refusal of the body, checked stage, platform, stack, deployment.
Status validate_wizard(const WizardBody& b);

// The proposals of a checked body over the knowledge base in its order:
// the framework, the hosting (for the built-in Cloudflare pipeline) and
// the sign-in (with accounts), each followed by its entry's companions.
std::vector<Proposal> resolve_wizard(const WizardBody& b, const std::vector<TechKbEntry>& entries);

}  // namespace rez::tech_kb
