#pragma once
// The plan of a project: its ordered steps, each with its ordered blocks, and
// the nine edits on them. Each edit takes the project's write lock, loads the
// project, changes its steps, saves it and journals one changelog entry; a
// failure before the save leaves the stored project as it was.
//
// Ids are "stp_<n>" and "blk_<n>" (step ids among the steps, block ids over
// the blocks of every step) and are never reused by renumbering: removing or
// moving one leaves the others' ids alone.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::project {

struct Block;
struct Project;
struct Step;

// ------------------------------------------------------------ shared parts

// prefix + "_" + n, where n is the larger of (existing ids + 1) and (largest
// numeric suffix + 1), raised while the id is taken. A suffix is the text
// after the last '_', an unsigned decimal (a leading '+' allowed); an id
// without one does not count. stp_1, stp_7 and x give stp_8.
std::string next_numbered_id(std::string_view prefix, std::span<const std::string> existing);

// The index of the step, else "no such step: <id>".
Result<std::size_t> find_step(const Project& p, std::string_view step_id);

struct BlockAt {
  std::size_t step = 0;
  std::size_t block = 0;
};
// The first block with the id over all steps in order, else
// "no such block: <id>".
Result<BlockAt> find_block(const Project& p, std::string_view block_id);

// A block of that id and type whose properties are `props` in their order;
// an `id` or `type` among them is the block's own and not a property, so it
// is left out.
Block make_block(std::string id, std::string type, const json::Object& props);

// ------------------------------------------------------------ in memory
// The edits on a loaded project, without storing it; each gives its result
// and the arguments its changelog entry carries. The stored operations below
// run these between load and save.

namespace plan {

template <class T>
struct Edited {
  T value;
  json::Value args;
};
struct Nothing {};

Result<Edited<std::string>> step_add(Project& p, std::string title, const std::optional<std::string>& after);
// Checks that something is given before the project is touched.
Status step_update_given(const std::optional<std::string>& title, const json::Patch<std::string>& eyebrow);
Result<Edited<Step>> step_update(Project& p, std::string_view step_id, const std::optional<std::string>& title,
                                 const json::Patch<std::string>& eyebrow);
Result<Edited<std::vector<std::string>>> step_remove(Project& p, std::string_view step_id);
Result<Edited<std::vector<std::string>>> step_move(Project& p, std::string_view step_id, std::uint64_t to);
Result<Edited<Nothing>> step_narration(Project& p, std::string_view step_id, const json::Patch<std::string>& short_text,
                                       const json::Patch<std::string>& long_text);
Result<Edited<std::string>> block_add(Project& p, std::string_view step_id, std::string type, const json::Object& props,
                                      const std::optional<std::string>& after);
Result<Edited<Nothing>> block_update(Project& p, std::string_view block_id, const json::Object& patch);
Result<Edited<Nothing>> block_remove(Project& p, std::string_view block_id);
Result<Edited<Nothing>> block_move(Project& p, std::string_view block_id, std::string_view target_step,
                                   const std::optional<std::string>& after);

}  // namespace plan

// ------------------------------------------------------------ stored
// root: the projects root; id: the project. Journal tools are the
// operations' names ("step_add", ..., "block_move").

Result<std::string> step_add(const std::filesystem::path& root, std::string_view id, std::string title,
                             const std::optional<std::string>& after);
// title absent and eyebrow not given: refused before the project is read.
// A title is trimmed and may not end up empty; an eyebrow of null or blanks
// clears it, any other text is kept as given. Gives the step after the change.
Result<Step> step_update(const std::filesystem::path& root, std::string_view id, std::string_view step_id,
                         const std::optional<std::string>& title, const json::Patch<std::string>& eyebrow);
// Gives the ids of the blocks the step held, in order.
Result<std::vector<std::string>> step_remove(const std::filesystem::path& root, std::string_view id,
                                             std::string_view step_id);
// to past the end puts the step last. Gives every step id in the new order.
Result<std::vector<std::string>> step_move(const std::filesystem::path& root, std::string_view id,
                                           std::string_view step_id, std::uint64_t to);
// Each of short and long: not given keeps it, null or blanks clear it, any
// other text is kept as given; with both empty the step has no narration.
Status step_narration(const std::filesystem::path& root, std::string_view id, std::string_view step_id,
                      const json::Patch<std::string>& short_text, const json::Patch<std::string>& long_text);
// The type and properties pass the block check first. Gives the new id.
Result<std::string> block_add(const std::filesystem::path& root, std::string_view id, std::string_view step_id,
                              std::string type, const json::Object& props, const std::optional<std::string>& after);
// The patch merged over the properties in its own order (null removes a key,
// any other value replaces it whole), then checked against the block's type.
Status block_update(const std::filesystem::path& root, std::string_view id, std::string_view block_id,
                    const json::Object& patch);
Status block_remove(const std::filesystem::path& root, std::string_view id, std::string_view block_id);
// after: absent puts the block last, "start" first, else behind that block
// of the target step (the target may be the block's own step).
Status block_move(const std::filesystem::path& root, std::string_view id, std::string_view block_id,
                  std::string_view target_step, const std::optional<std::string>& after);

}  // namespace rez::project
