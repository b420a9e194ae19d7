#pragma once
// The fixed value lists of the record collections, compared exactly and
// listed in messages in this order. The validators, the built-in
// declarations and the contract catalogue all read these lists, so a value
// added here shows everywhere at its place.
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace rez::collections {

using Words = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 6> BUILTIN_COLLECTIONS = {"technology", "tasks",         "scope",
                                                                        "prd",        "outline_edges", "brainstorm"};
// Stores only the system writes: the Inbox's questions, the interactive cards.
inline constexpr std::array<std::string_view, 2> RESERVED_STORE_IDS = {"ask_questions", "interactive_cards"};
inline constexpr std::array<std::string_view, 6> BUILTIN_RECORD_PREFIXES = {"tech", "task", "scope", "prd", "bq", "edge"};
// Members of the record envelope a declared field may not shadow.
inline constexpr std::array<std::string_view, 4> ENVELOPE_FIELD_NAMES = {"id", "title", "createdAt", "updatedAt"};

inline constexpr std::array<std::string_view, 5> TASK_STATUSES = {"todo", "doing", "blocked", "review", "done"};
inline constexpr std::array<std::string_view, 3> TASK_PRIORITIES = {"p1", "p2", "p3"};
inline constexpr std::array<std::string_view, 3> TASK_KINDS = {"epic", "story", "task"};
inline constexpr std::array<std::string_view, 3> PRD_PRIORITIES = {"must", "should", "could"};
inline constexpr std::array<std::string_view, 3> QA_VERDICTS = {"verified", "gap", "revised"};
inline constexpr std::array<std::string_view, 3> TECH_STATUSES = {"proposed", "approved", "rejected"};
inline constexpr std::array<std::string_view, 4> ACCEPTANCE_KINDS = {"unit", "component", "e2e", "manual"};
inline constexpr std::array<std::string_view, 5> EVIDENCE_KINDS = {"commit", "check", "screenshot", "url", "note"};
inline constexpr std::array<std::string_view, 2> REVIEW_VERDICTS = {"approve", "changes"};
inline constexpr std::array<std::string_view, 6> SCOPE_FACETS = {"business", "design",  "technology",
                                                                 "ux",       "content", "other"};
// The statuses whose setting the changelog records as a decision.
inline constexpr std::array<std::string_view, 3> DECISION_STATUSES = {"approved", "rejected", "accepted"};
inline constexpr std::array<std::string_view, 2> SCOPE_STATUSES = {"raw", "consolidated"};
inline constexpr std::array<std::string_view, 4> PRD_STATUSES = {"draft", "review", "approved", "rejected"};
inline constexpr std::array<std::string_view, 3> BRAINSTORM_STATUSES = {"open", "resolved", "deferred"};
// The staged brainstorm rounds (the built-in round ids).
inline constexpr std::array<std::string_view, 4> BRAINSTORM_ROUNDS = {"users-workflows", "data-state", "edge-cases",
                                                                      "success-criteria"};

// The words joined with sep ("a, b, c").
std::string join(Words words, std::string_view sep = ", ");
// Whether the list holds the word (exact, case-sensitive).
bool contains(Words words, std::string_view word);

}  // namespace rez::collections
