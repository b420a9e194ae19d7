#pragma once
// The writes of a project's record documents other than tasks: scope cards,
// requirement sections, brainstorm questions and outline edges. Each
// collection has a create, a merge patch, a delete and a move taking the
// whole request object, as the record routes dispatch them; each answers
// the record's envelope (or, for a move, the ids in their new order) and
// journals one changelog entry ("record_create", "record_patch",
// "record_delete", "record_move" with {"collection", "id"[, "to"]}).
//
// Every write holds the document's write lock ("scope.json", "prd.json",
// "brainstorm", "outline_edges") across its re-read, its checks against the
// stored records (the record there, `baseUpdatedAt`, duplicates), its
// change and its save, so two writers never interleave and two patches sent
// against one updatedAt cannot both be applied. A plain document file that
// is there but does not parse is never written over: the write refuses with
// the loader's sentence. Request checks run before anything is read; a
// refused write writes nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"
#include "v2/item_files/records.hpp"

namespace rez::collections {

namespace fs = std::filesystem;
using Order = std::vector<std::string>;

// ---- scope cards (collection "scope")

// The scope document's own changes, each one locked read-change-write.
// The imported card pointing at scoping.md when the board was never seeded
// (its id), else none; the board is seeded afterwards either way.
Result<std::optional<std::string>, std::string> scope_import_scoping(const fs::path& root, std::string_view project_id);
Result<item_file::ScopeCard, std::string> scope_append_card(const fs::path& root, std::string_view project_id,
                                                            std::string title, std::string facet, std::string status,
                                                            std::optional<std::string> body);

// {title, body, fields: {body, facet, status}}: facet "other" and status
// "raw" unless given; runs the scope seeding first.
RecordResult<json::Value> scope_create(const fs::path& root, std::string_view project_id, const json::Value& request);
// The record patch of a card: title, body, fields.{body, facet, status}.
RecordResult<json::Value> scope_patch_card(const fs::path& root, std::string_view project_id,
                                           std::string_view collection, std::string_view record_id,
                                           const json::Value& request);
RecordResult<void> scope_delete(const fs::path& root, std::string_view project_id, std::string_view record_id);
RecordResult<Order> scope_move(const fs::path& root, std::string_view project_id, std::string_view record_id,
                               std::uint64_t to);

// ---- requirement sections (collection "prd")

// The JSON number 1 or 2 (2.0, "2" and null are refused).
RecordResult<std::uint8_t> read_level(const json::Value& v);
// null clears (none); else one of must, should, could.
RecordResult<std::optional<std::string>> read_requirement_priority(const json::Value& v);
// The whole new list of criteria over the current ones: a criterion keeps
// its id (and verdict, note and time) when the id or its unchanged text is
// sent back; new ones get "ac_<n>".
RecordResult<std::vector<item_file::Acceptance>> read_acceptance(const json::Value& v,
                                                                  const std::vector<item_file::Acceptance>& current);

// {title, body, fields: {body, level, status, acceptance, priority}}: level
// 1 (a group) or 2 (a requirement), status "draft" unless given. Journalled
// as "record_create" unless `journal` is false (a caller that journals a
// batch of creations as one entry).
RecordResult<json::Value> prd_create(const fs::path& root, std::string_view project_id, const json::Value& request,
                                     bool journal = true);
// A level-2 section from a title and a text kept as given.
RecordResult<json::Value> prd_add_requirement(const fs::path& root, std::string_view project_id, std::string title,
                                              std::string body);
// An edit of an approved section's content without a status in the same
// patch sends it back to "review".
RecordResult<json::Value> prd_patch(const fs::path& root, std::string_view project_id, std::string_view collection,
                                    std::string_view record_id, const json::Value& request);
// Refused while tasks name the section as their `prd`.
RecordResult<void> prd_delete(const fs::path& root, std::string_view project_id, std::string_view record_id);
// A level-1 section moves with the level-2 sections right after it, and
// never lands between a group and its requirements.
RecordResult<Order> prd_move(const fs::path& root, std::string_view project_id, std::string_view collection,
                             std::string_view record_id, std::uint64_t to);

// One acceptance criterion's verdict ("pass" or "fail", with the note and
// the time now) or, with none, its verdict, note and time cleared, under
// the "prd.json" lock; a criterion no longer there: "acceptance item
// <criterion> vanished from <section>". Journals nothing.
RecordResult<void> prd_set_acceptance_verdict(const fs::path& root, std::string_view project_id,
                                              std::string_view section_id, std::string_view criterion_id,
                                              const std::optional<std::string>& verdict,
                                              const std::optional<std::string>& note);

// ---- brainstorm questions (collection "brainstorm")

// {title, body, fields: {round, body, status, deferReason, bankId}}: round
// required (one of the built-in rounds), status "open" unless given.
RecordResult<json::Value> brainstorm_create(const fs::path& root, std::string_view project_id,
                                            const json::Value& request);
// Rewriting a resolved question's title or body without a status reopens
// it; bankId never changes.
RecordResult<json::Value> brainstorm_patch(const fs::path& root, std::string_view project_id,
                                           std::string_view collection, std::string_view record_id,
                                           const json::Value& request);
RecordResult<void> brainstorm_delete(const fs::path& root, std::string_view project_id, std::string_view collection,
                                     std::string_view record_id);
RecordResult<Order> brainstorm_move(const fs::path& root, std::string_view project_id, std::string_view collection,
                                    std::string_view record_id, std::uint64_t to);

// ---- outline edges (collection "outline_edges")

// fields {from, to, type, toProject, depType, lag}: "from waits on to".
RecordResult<json::Value> edge_create(const fs::path& root, std::string_view project_id, const json::Value& request);
// The record patch of an edge: fields.{from, to, type, toProject, depType,
// lag} over the stored edge, checked as a create is; in a folder store an
// edge with other ends is stored as that edge (its id follows its ends).
RecordResult<json::Value> edge_patch(const fs::path& root, std::string_view project_id, std::string_view collection,
                                     std::string_view record_id, const json::Value& request);
RecordResult<void> edge_delete(const fs::path& root, std::string_view project_id, std::string_view collection,
                               std::string_view record_id);
// Edges have no order: always BadRequest.
RecordResult<Order> edge_move();

}  // namespace rez::collections

namespace rez::planning {

// Once per project: a project that carries the artifact "scoping.md" and
// whose scope board holds nothing and was never seeded gets one card
// pointing at it, journalled "record_create" with origin "seed". Nothing
// to do otherwise. The scope list and the scope create run it.
Result<void, std::string> seed_scope(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::planning
