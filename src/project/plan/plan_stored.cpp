// The nine plan edits on the stored project: each runs its in-memory edit
// inside project::edit (lock, load, change, save, one changelog entry).
#include <utility>

#include "project/blocks/blocks.hpp"
#include "project/plan/plan.hpp"
#include "project/project_store/project.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

namespace {

// Runs one in-memory edit as a stored change journalled under `tool`, and
// gives the edit's own result.
template <class T, class F>
Result<T> stored(const std::filesystem::path& root, std::string_view id, std::string_view tool, F&& edit_in_memory) {
  // The callback can hand only the changelog arguments back through edit, so the edit's own result
  // is carried out in this local.
  std::optional<T> out;
  auto done = edit(root, id, tool, [&](Project& p) -> Result<json::Value> {
    // A refusal is returned as the callback's error and comes back through done with its message.
    auto r = edit_in_memory(p);
    if (!r) return std::unexpected(r.error());
    out.emplace(std::move(r->value));
    return std::move(r->args);
  });
  // Tested before out is read: out is empty when the edit was refused, and it may be filled
  // although a later stage of edit failed. The dereference below relies on a successful edit
  // having run the callback.
  if (!done) return std::unexpected(done.error());
  return std::move(*out);
}

// For the edits that have no result of their own: the empty Nothing is dropped and only success or
// the error remains.
template <class F>
Status stored_status(const std::filesystem::path& root, std::string_view id, std::string_view tool, F&& f) {
  auto r = stored<plan::Nothing>(root, id, tool, std::forward<F>(f));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<std::string> step_add(const std::filesystem::path& root, std::string_view id, std::string title,
                             const std::optional<std::string>& after) {
  // The lambda borrows the parameters by reference, which works because edit has run it by the
  // time stored returns. The title is copied into the in-memory edit.
  return stored<std::string>(root, id, "step_add", [&](Project& p) { return plan::step_add(p, title, after); });
}

Result<Step> step_update(const std::filesystem::path& root, std::string_view id, std::string_view step_id,
                         const std::optional<std::string>& title, const json::Patch<std::string>& eyebrow) {
  // Only the presence of a patch is tested here. A blank title passes this point and is refused by
  // plan::step_update once the project is loaded; that function repeats this check, so it also
  // holds when called on its own.
  if (auto given = plan::step_update_given(title, eyebrow); !given) return std::unexpected(given.error());
  return stored<Step>(root, id, "step_update",
                      [&](Project& p) { return plan::step_update(p, step_id, title, eyebrow); });
}

Result<std::vector<std::string>> step_remove(const std::filesystem::path& root, std::string_view id,
                                             std::string_view step_id) {
  return stored<std::vector<std::string>>(root, id, "step_remove",
                                          [&](Project& p) { return plan::step_remove(p, step_id); });
}

Result<std::vector<std::string>> step_move(const std::filesystem::path& root, std::string_view id,
                                           std::string_view step_id, std::uint64_t to) {
  return stored<std::vector<std::string>>(root, id, "step_move",
                                          [&](Project& p) { return plan::step_move(p, step_id, to); });
}

Status step_narration(const std::filesystem::path& root, std::string_view id, std::string_view step_id,
                      const json::Patch<std::string>& short_text, const json::Patch<std::string>& long_text) {
  // A request that gives neither text is not turned away up front as in step_update; it succeeds
  // and leaves the narration as it was.
  return stored_status(root, id, "step_narration",
                       [&](Project& p) { return plan::step_narration(p, step_id, short_text, long_text); });
}

Result<std::string> block_add(const std::filesystem::path& root, std::string_view id, std::string_view step_id,
                              std::string type, const json::Object& props, const std::optional<std::string>& after) {
  // A refused block is answered before the project is read.
  if (auto ok = blocks::validate_props(type, props); !ok) return std::unexpected(ok.error());
  // plan::block_add runs the same block check again, so type is passed as a copy and props
  // unchanged.
  return stored<std::string>(root, id, "block_add",
                             [&](Project& p) { return plan::block_add(p, step_id, type, props, after); });
}

Status block_update(const std::filesystem::path& root, std::string_view id, std::string_view block_id,
                    const json::Object& patch) {
  // Nothing can be checked before loading: the patch is valid or not only once merged over the
  // stored block's properties.
  return stored_status(root, id, "block_update", [&](Project& p) { return plan::block_update(p, block_id, patch); });
}

Status block_remove(const std::filesystem::path& root, std::string_view id, std::string_view block_id) {
  // The block id is enough without a step, since find_block searches all the steps.
  return stored_status(root, id, "block_remove", [&](Project& p) { return plan::block_remove(p, block_id); });
}

Status block_move(const std::filesystem::path& root, std::string_view id, std::string_view block_id,
                  std::string_view target_step, const std::optional<std::string>& after) {
  // When both ids are unknown, the error names the block, because it is looked up before the
  // target step.
  return stored_status(root, id, "block_move",
                       [&](Project& p) { return plan::block_move(p, block_id, target_step, after); });
}

}  // namespace rez::project
