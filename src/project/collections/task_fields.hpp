#pragma once
// The readers of a record write's request members: each turns one member of
// a create or patch body into the typed value the record stores, or refuses
// it with the sentence the client gets back (a BadRequest record error).
// Readers of optional members tell "not given" (the member is absent) from
// "clear" and a value. They write nothing; their only outside inputs are the
// clock and the acting caller's name, which stamp verdicts and evidence.
// The checkers read the stored tasks through a lookup the caller passes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "project/collections/fields.hpp"
#include "v2/tasks/task.hpp"

namespace rez::collections {

template <class T>
using Field = RecordResult<T>;

// Not given, clear, or a value.
struct Clear {};
template <class T>
using Outcome = std::variant<std::monostate, Clear, T>;

// The member's text when it is a string (empty string included); else none.
std::optional<std::string> json_str_field(const json::Object& o, std::string_view key);
Field<Outcome<std::string>> read_parent(const json::Object& fields);
Field<Outcome<double>> read_estimate(const json::Object& fields);
Field<std::string> read_task_status(const json::Value& v);
Field<std::optional<std::string>> read_task_priority(const json::Value& v);  // none: clear
Field<std::optional<std::string>> read_qa_verdict(const json::Value& v);     // none: clear
Field<std::vector<v2_tasks::ChecklistItem>> read_checklist(const json::Value& v,
                                                           const std::vector<v2_tasks::ChecklistItem>& current);
Field<std::vector<v2_tasks::Evidence>> read_evidence(std::string_view name, const json::Value& v);
// none: the review is cleared.
Field<std::optional<v2_tasks::CodeReview>> read_review(const json::Value& v,
                                                       const std::optional<v2_tasks::CodeReview>& current);
Field<std::optional<v2_tasks::Verdict>> read_review_side(std::string_view side, const json::Value& v);
std::optional<v2_tasks::Verdict> merge_review_side(const std::optional<v2_tasks::Verdict>& current,
                                                   const std::optional<v2_tasks::Verdict>& next);

// Whether the task points at the requirement section: its `prd` is there
// and equals the section's id exactly. A section such tasks point at is
// not deleted.
bool in_section(const v2_tasks::Task& task, std::string_view section_id);

// The plan hierarchy: whether a task of `kind` may sit under a parent of
// `parent_kind` (none: no parent, always allowed), and the sentence that
// explains the rule for the pair.
bool parent_kind_allowed(std::string_view kind, const std::optional<std::string>& parent_kind);
std::string parent_rule_text(std::string_view kind, std::string_view parent_kind);

// A task's kind from fields.kind: none when absent. epic, story and task
// anywhere; phase and milestone only in a plan project.
Field<std::optional<std::string>> read_task_kind(const json::Object& fields, bool plan_project);

// The project's tasks as the checkers see them: a task by id, or none.
using TaskLookup = std::function<std::optional<v2_tasks::Task>(std::string_view id)>;
// own_id: none while the task is being created.
Field<void> check_parent(const TaskLookup& lookup, const std::optional<std::string>& own_id, std::string_view own_kind,
                         const std::optional<std::string>& parent);
// Every child must still sit under a task of the new kind.
Field<void> check_children_accept_kind(const std::vector<v2_tasks::Task>& children, std::string_view new_kind);

// A task's links from fields.links: a list of {rel, id, projectId?, kind?,
// path?, rev?}; a link into the own project keeps no project id; a repeated
// link is dropped; at most 50. Paths are data: nothing is opened.
Field<std::vector<project::Link>> parse_links(const json::Value& v, std::string_view own_project);

}  // namespace rez::collections
