#pragma once
// The decision log: the records of a project's `adr` collection. The checks
// and server stamps of every decision written (the shape of options, the
// normal form of links, no decision superseding itself, decidedVia and
// decidedAt on the move into "accepted"), the supersede chain, the
// flattened decision view, and the local decision search.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::decisions {

namespace fs = std::filesystem;

inline constexpr std::string_view COLLECTION = "adr";

// The trimmed text of a member, none when it is not a text or is blank.
std::optional<std::string> str_field(const json::Object& fields, std::string_view key);
// Trimmed; past `max` characters, its first `max`, end trimmed, and "…".
std::string clip(std::string_view text, std::size_t max);

// One link in its normal form, or none when it is not a link.
std::optional<json::Value> normalize_link(const json::Value& link);
// null stays null; a text or object is a list of one; duplicates dropped.
Result<json::Value> validate_links(const json::Value& links);
std::optional<json::Value> read_option(const json::Value& v);
json::Array view_options(const json::Value* v);
json::Array view_links(const json::Value* v);
std::optional<std::string> text_member(const json::Value& v, std::string_view key);
std::optional<std::string> link_id(const json::Value& link);
bool is_search_word(std::string_view lower_word);
bool is_long_word(std::string_view word);

// The checks and stamps of a create (no prior, no id) or a patch; fields
// may come back changed. via: the acting client; today: YYYY-MM-DD (UTC).
Result<void> check_fields(json::Object& fields, const json::Object* prior,
                                       std::optional<std::string_view> id, std::string_view via,
                                       std::string_view today);

// The decision view of a stored record.
json::Value to_view(std::string_view project, const json::Value& record);

// Marks the old decision superseded by the new one, in one transaction of
// the project's `adr`: true when it changed it.
Result<bool> mark_superseded(const fs::path& root, std::string_view project, std::string_view old_id,
                                          std::string_view new_id);
// After an accepted decision naming `supersedes` was written: the marking,
// and its changelog entry when it changed anything.
Result<void> apply_supersede(const fs::path& root, std::string_view project, const json::Value& record);

struct Filter {
  std::optional<std::string> q, status, id;
  std::uint64_t limit = 0;
};
struct Found {
  std::size_t total = 0;
  json::Array page;
};
// The decisions of the projects, filtered, ranked by the query's terms when
// one is given (each view then carries `score`), newest first otherwise.
Result<Found> search(const fs::path& root, const std::vector<std::string>& projects, const Filter& f);
// The handful of decisions a briefing shows: with a query its best
// matches; without one the accepted, then the proposed, newest first. At
// most `count` (0 counts as 1, more than 20 as 20).
Result<json::Array> recall(const fs::path& root, const std::vector<std::string>& projects,
                           std::optional<std::string> query, std::size_t count);
// The compact form of each hit: id, projectId, title, status, decision
// (clipped to 400), decidedBy, decidedAt, supersededBy, score.
json::Array summarize_hits(const json::Array& hits);

// The record-write hooks of the `adr` collection, for the composition.
void install_record_hooks();

}  // namespace rez::decisions
