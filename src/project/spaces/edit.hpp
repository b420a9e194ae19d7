#pragma once
// Every change of the spaces data is one read-modify-write of the whole
// workspace document under its "workspace" write lock: lock, load, copy the
// spaces out, apply the operation, lower the agent profiles a caller other
// than the window introduced, tidy the pins, put the spaces back, save,
// release. A wait for the lock that runs out refuses the change (409 with
// the lock's sentence); nothing is ever written without the lock.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/result/result.hpp"
#include "project/spaces/records.hpp"

namespace rez::spaces {

// Why an edit wrote nothing: the operation's refusal as the text of
// error_text (marked), or the document layer's own sentence (plain).
struct EditFailure {
  std::string text;
};
Result<void, EditFailure> edit_locked_core(const std::filesystem::path& root,
                                           const std::function<std::optional<SpacesError>(SpacesDoc&)>& op,
                                           std::span<const ProjectNode> nodes);

template <class T, class Op>
Result<T, EditFailure> edit_locked(const std::filesystem::path& root, Op&& op, std::span<const ProjectNode> nodes) {
  std::optional<T> out;
  auto done = edit_locked_core(
      root,
      [&](SpacesDoc& doc) -> std::optional<SpacesError> {
        SpacesResult<T> r = op(doc);
        if (!r) return std::move(r.error());
        out.emplace(std::move(*r));
        return std::nullopt;
      },
      nodes);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*out);
}

// The same as a request's change: the projects listed first, the edit, then
// the revision moved on and "spaces" published; a failure back as the error.
template <class T, class Op>
SpacesResult<T> change(const std::filesystem::path& root, Op&& op) {
  auto nodes = project_nodes(root);
  if (!nodes) return std::unexpected(refuse(500, nodes.error().message));
  const std::vector<ProjectNode>& list = *nodes;
  auto r = edit_locked<T>(root, [&](SpacesDoc& doc) { return op(doc, std::span<const ProjectNode>(list)); }, list);
  if (!r) return std::unexpected(parse_error_text(r.error().text));
  bump_revision();
  return std::move(*r);
}

// The document and the projects, for a read.
struct Loaded {
  SpacesDoc doc;
  std::vector<ProjectNode> nodes;
};
SpacesResult<Loaded> load(const std::filesystem::path& root);

// What follows a new selection on this machine, after its save (the
// agent files that follow the selected workspace's settings); the control
// plane sets it, and none does nothing.
void set_after_select(void (*after)(const std::filesystem::path& root));
void after_select(const std::filesystem::path& root);

// The project off every workspace's pins (project delete and archive);
// whether one went. Never fails its caller: a failure is logged.
bool clear_project_pins(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::spaces
