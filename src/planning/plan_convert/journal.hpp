#pragma once
// The journal of one conversion: one entry per write that succeeded, with
// what it takes to take the write back; its summary (one row per run of
// writes of one step) and the roll-back that undoes it newest first and
// says what it could not undo.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "v2/project_records/records.hpp"

namespace rez::plan_convert {

namespace undo {
struct Project {
  std::string id;
};
struct Parent {
  std::string id;
  std::optional<std::string> prev;
};
struct Link {
  std::string id;
};
struct LinkFields {
  std::string rid;
  std::vector<std::string> items;
  std::vector<std::string> docs;
  json::Value state;
};
struct MetaPlan {
  std::string id;
  std::optional<project::PlanRef> prev;
};
struct Doc {
  std::string project;
  std::string path;
  std::optional<std::string> prev;
};
struct Task {
  std::string project;
  std::string id;
};
struct Edge {
  std::string project;
  std::string id;
};
struct EdgeBack {
  std::string project;
  std::string id;
  std::string to;
  std::optional<std::string> to_project;
};
struct Space {
  std::string id;
};
struct SpaceMember {
  std::string space;
  std::string project;
};
}  // namespace undo

// The kinds in their numbered order, 0 to 10.
using UndoEntry = std::variant<undo::Project, undo::Parent, undo::Link, undo::LinkFields, undo::MetaPlan, undo::Doc,
                               undo::Task, undo::Edge, undo::EdgeBack, undo::Space, undo::SpaceMember>;

// The entry as the roll-back report writes it: Task { project: "a", id: "t" },
// Project("a"), Doc { ..., prev: None }.
std::string debug_form(const UndoEntry& entry);

struct JournalEntry {
  std::string step;
  UndoEntry undo;
};

struct SummaryRow {
  std::string step;
  std::uint64_t writes = 0;
  static const json::Record<SummaryRow>& json_record();
};

class Journal {
 public:
  // Right after each successful write, never before it.
  void push(std::string step, UndoEntry undo) { entries_.push_back({std::move(step), std::move(undo)}); }
  const std::vector<JournalEntry>& entries() const { return entries_; }
  std::vector<JournalEntry> take() { return std::exchange(entries_, {}); }
  std::vector<SummaryRow> summary() const;
  json::Value summary_json() const;

 private:
  std::vector<JournalEntry> entries_;
};

// Takes one entry back; the failure's text when it could not.
using Undoer = std::function<Status(const UndoEntry&)>;

struct RolledBack {
  json::Object report;     // {failedAt, reason, undone, notUndone}
  api::RecordError error;  // what the conversion answers
};

// Undoes the journal newest first through `undo` (a failure is noted and
// the next entry goes on), empties it, and makes the report and the error:
// "The convert stopped at its {step} step: {reason}. {closing}". A conflict
// becomes a plain 409 sentence; every other kind stays.
RolledBack roll_back(Journal& journal, std::string_view failed_step, const api::RecordError& error, const Undoer& undo);

}  // namespace rez::plan_convert
