#pragma once
// The Inbox card that puts an agent's proposal to the owner: what the
// automation would do in a few lines (when, does, in, takes, settings,
// limits), the prompt it would give an agent quoted whole or cut, and the
// answers Approve (only when the card shows everything), Edit first and
// Reject. Its reference ties the card to the exact document it showed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::automations_routes {

struct CardOption {
  std::string id, label, detail;
};
struct ProposalCard {
  std::string title, body, ref;
  std::vector<CardOption> options;
};

// The first 16 hex digits of the SHA-256 of the document switched off,
// without its proposal link and its two times.
std::string proposal_digest(const json::Value& doc);
// "automation-proposal:<id>:<digest>".
std::string card_ref(const json::Value& doc);
// Invisible and reordering characters written out as {U+XXXX}.
std::string escape_invisible(std::string_view s);
// Invisible characters written out, white space runs one space, trimmed,
// cut to `limit` characters with "…".
std::string one_line(std::string_view s, std::size_t limit);

// The card of a proposal by `proposer` (none: "an agent"), asked in the
// project `asked_in` (a machine-wide one's).
ProposalCard proposal_card(const json::Value& doc, const std::optional<std::string>& proposer,
                           std::string_view asked_in);

}  // namespace rez::automations_routes
