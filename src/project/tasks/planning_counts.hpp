#pragma once
// Where a project stands in its planning, stage by stage: its scope cards,
// requirement sections, technology choices, tasks and brainstorming
// questions counted by status, every status spelled out and zeros kept.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::tasks {

// A question asked in the project's Inbox as the brainstorming count reads
// it: its kind ("brainstorming", "decision", ...), where it was drawn from
// ("brainstorm:<id>" when lifted from a Brainstorm record) and its status
// ("open", "deferred", "answered" or "dismissed").
struct AskedQuestion {
  std::string type;
  std::optional<std::string> source;
  std::string status;
};
// Whether a question asked in the Inbox is one of the brainstorming
// questions the counts take: its kind is exactly "brainstorming" and it was
// not lifted from a Brainstorm record (its source does not begin with
// "brainstorm:"; that record is counted as itself).
bool is_brainstorm_question(std::string_view type, const std::optional<std::string>& source);
using AskedQuestions = Result<std::vector<AskedQuestion>> (*)(const std::filesystem::path& root,
                                                              std::string_view project);
// The reader of a project's asked questions, which the questions module
// knows (app/control_plane fills it). Unset, no asked question is counted:
// the brainstorm counts hold the Brainstorm records only. Its error is the
// planning counts' error.
void set_asked_questions(AskedQuestions reader);
// The project's asked questions through that reader; none while it is unset.
Result<std::vector<AskedQuestion>> asked_questions(const std::filesystem::path& root, std::string_view project);

// {scope {raw, consolidated, total}, prd {open, approved, total}, technology
// {proposed, approved, rejected}, tasks {todo, doing, blocked, review, done,
// total}, brainstorm {open, resolved, deferred, total, complete, rounds}}.
Result<json::Value> planning_counts(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::tasks
