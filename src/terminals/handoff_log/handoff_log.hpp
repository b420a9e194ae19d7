#pragma once
// A project's hand-off log: the notes one view's agent (or the person,
// "human") leaves for another view, pending until the target seat is
// typed into, then delivered, then read. The log lives in the project's
// folder store (its "handoffs" items), else in the `rez.handoffs` row of
// the shared database, else in `.rez/handoffs.json` of the project's
// folder, written whole. Every change is one load-change-save under one
// process-wide lock, so concurrent hand-offs never lose each other.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "v2/item_files/records.hpp"
#include "v2/layout/parts.hpp"

namespace rez::handoffs {

using Handoff = item_file::Handoff;
using HandoffDoc = layout::HandoffDoc;  // from_folder: it came from the folder store

// The log as stored; a missing log is an empty one. A plain file that does
// not parse is refused and never written over.
Result<HandoffDoc> load(const std::filesystem::path& root, std::string_view project_id);
// Writes the log back where load reads it, then tells the change bus.
Status save(const std::filesystem::path& root, std::string_view project_id, const HandoffDoc& doc);

struct NewHandoff {
  std::string from, to, summary, at;
};
// Appends a pending hand-off with a new id ("h_001" on, or the folder
// store's id rule) and its summary trimmed; the stored record.
Result<Handoff> create(const std::filesystem::path& root, std::string_view project_id, NewHandoff n);
// Marks the first record of that id delivered at `at`; an unknown id saves
// the log unchanged.
Status mark_delivered(const std::filesystem::path& root, std::string_view project_id,
                                         std::string_view id, const std::string& at);
// Marks it read now, whatever it was; "no such handoff '<id>'" saves nothing.
Result<Handoff> mark_read(const std::filesystem::path& root, std::string_view project_id,
                                       std::string_view id);

// Those whose `to` (then `status`) equals the given text exactly, newest
// `at` first (byte order; equal times keep their stored order).
std::vector<Handoff> listed(std::vector<Handoff> items, const std::optional<std::string>& to,
                            const std::optional<std::string>& status);

}  // namespace rez::handoffs
