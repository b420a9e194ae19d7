// The plan's blocks: the four block edits.
#include <utility>

#include "project/blocks/blocks.hpp"
#include "project/plan/plan.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project::plan {

namespace {

// Ids are gathered over every step because block ids are numbered project-wide. With one step's
// ids alone, next_numbered_id could return an id that a block elsewhere already has, and
// find_block would then reach only the first of the two.
std::vector<std::string> all_block_ids(const Project& p) {
  std::vector<std::string> ids;
  for (const Step& s : p.steps)
    for (const Block& b : s.blocks) ids.push_back(b.id);
  return ids;
}

// The index of the block with that id in one step's list.
std::optional<std::size_t> index_in(const std::vector<Block>& blocks, std::string_view block_id) {
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].id == block_id) return i;
  return std::nullopt;
}

}  // namespace

Result<Edited<std::string>> block_add(Project& p, std::string_view step_id, std::string type, const json::Object& props,
                                      const std::optional<std::string>& after) {
  // The block is checked before the step is looked up, so a bad type is reported even when the
  // step id is wrong too.
  if (auto ok = blocks::validate_props(type, props); !ok) return std::unexpected(ok.error());
  auto s = find_step(p, step_id);
  if (!s) return std::unexpected(s.error());
  std::vector<Block>& list = p.steps[*s].blocks;
  std::size_t at = list.size();
  if (after) {
    auto i = index_in(list, *after);
    if (!i) return fail("no such block in step: " + *after);
    // One past the named block: in [blk_1, blk_2] with after blk_1, at is 1 and the new block
    // lands between them.
    at = *i + 1;
  }
  std::string id = next_numbered_id("blk", all_block_ids(p));
  // id and type are copied here because the changelog arguments and the result still need them
  // below.
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), make_block(id, type, props));
  json::Object args;
  args.push_back("stepId", std::string(step_id));
  args.push_back("type", std::move(type));
  args.push_back("id", id);
  return Edited<std::string>{std::move(id), std::move(args)};
}

Result<Edited<Nothing>> block_update(Project& p, std::string_view block_id, const json::Object& patch) {
  auto at = find_block(p, block_id);
  if (!at) return std::unexpected(at.error());
  Block& block = p.steps[at->step].blocks[at->block];
  // The patch is merged into a copy, so a refusal by the check below leaves the stored block as it
  // was.
  json::Object props = block.rest;
  for (const auto& [k, v] : patch) {
    if (v.is_null())
      props.erase(k);
    else
      props.set(k, v);
  }
  if (auto ok = blocks::validate_props(block.type, props); !ok) return std::unexpected(ok.error());
  // Rebuilding through make_block drops an id or type that the patch put among the properties, so
  // a patch can't rename or retype a block.
  block = make_block(block.id, block.type, props);
  json::Object args;
  args.push_back("id", std::string(block_id));
  args.push_back("patch", patch);
  return Edited<Nothing>{{}, std::move(args)};
}

Result<Edited<Nothing>> block_remove(Project& p, std::string_view block_id) {
  auto at = find_block(p, block_id);
  if (!at) return std::unexpected(at.error());
  auto& list = p.steps[at->step].blocks;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(at->block));
  return Edited<Nothing>{{}, json::Object{{"id", std::string(block_id)}}};
}

Result<Edited<Nothing>> block_move(Project& p, std::string_view block_id, std::string_view target_step,
                                   const std::optional<std::string>& after) {
  auto at = find_block(p, block_id);
  if (!at) return std::unexpected(at.error());
  auto target = find_step(p, target_step);
  if (!target) return std::unexpected(target.error());
  // Placed in the target list as it is without the moved block, so naming
  // the block itself as `after` finds nothing. Checked before anything moves.
  const bool same = *target == at->step;
  if (after && *after != "start") {
    auto i = index_in(p.steps[*target].blocks, *after);
    if (!i || (same && *i == at->block)) return fail("no such block in target step: " + *after);
  }
  auto& from = p.steps[at->step].blocks;
  Block block = std::move(from[at->block]);
  from.erase(from.begin() + static_cast<std::ptrdiff_t>(at->block));
  auto& into = p.steps[*target].blocks;
  // The size is read after the erase, so it is also right within one step: taking blk_1 out of
  // [blk_1, blk_2] leaves size 1, and the block goes in at 1, the end.
  std::size_t pos = into.size();
  // The index is looked up again because the erase may have shifted it: moving blk_1 behind blk_2
  // in the same step finds blk_2 at 0 now, not 1, so pos is 1. The check above guarantees that the
  // lookup finds something.
  if (after && *after == "start") pos = 0;
  else if (after) pos = *index_in(into, *after) + 1;
  into.insert(into.begin() + static_cast<std::ptrdiff_t>(pos), std::move(block));
  json::Object args;
  args.push_back("id", std::string(block_id));
  args.push_back("toStep", std::string(target_step));
  args.push_back("after", after ? json::Value(*after) : json::Value(nullptr));
  return Edited<Nothing>{{}, std::move(args)};
}

}  // namespace rez::project::plan
