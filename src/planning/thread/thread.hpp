#pragma once
// The thread of an item: the questions asked on it or about it, their
// answers, the decisions recorded from them and the tasks those decisions
// spawned, in time order, with the item's links and counts; and two of its
// write operations: a decision recorded from an answered question, and the
// tasks a decision sets in motion.
#include <filesystem>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "planning/questions/list.hpp"

namespace rez::thread {

namespace fs = std::filesystem;

// The thread record; "no such item: <item> in <project> — list items with
// rez_tasks" and the other failures of the read as sentences.
Result<json::Value> item_thread(const fs::path& root, std::string_view project, std::string_view item,
                                std::string_view scope);

// The label of who asked: the role, else the view, else the agent, else
// the actor ("ui" reads "human").
std::string asker_label(const questions::AskedBy& by);

struct DecisionBody {
  std::optional<std::string> title, decision, context, consequences, decided_by;
  static const json::Record<DecisionBody>& json_record();
};
struct DecisionOutcome {
  json::Value decision;
  bool created = false;
};
Result<DecisionOutcome> decision_from_question(const fs::path& root, std::string_view project,
                                               std::string_view question, const DecisionBody& body);

struct SpawnTask {
  std::string title;
  std::optional<std::string> body, kind, priority;
  std::vector<std::string> labels;
  std::optional<double> estimate;
  static const json::Record<SpawnTask>& json_record();
};
struct SpawnInput {
  std::vector<SpawnTask> tasks;
  std::optional<std::string> parent, decision_project;
  static const json::Record<SpawnInput>& json_record();
};
Result<std::vector<json::Value>> tasks_from_decision(const fs::path& root, std::string_view project,
                                                     std::string_view decision, const SpawnInput& in);

struct BrainstormInput {
  std::vector<std::string> ids;
  std::optional<std::string> round;
  std::optional<std::uint64_t> limit;
  static const json::Record<BrainstormInput>& json_record();
};
// Opens a brainstorm on an item: an opening round of bank questions asked
// under it (none twice), and the prompt of an agent that carries it on.
Result<json::Value> brainstorm(const fs::path& root, std::string_view project, std::string_view item,
                               const BrainstormInput& in);
std::string brainstorm_prompt(std::string_view title, std::string_view item, std::string_view project,
                              const std::vector<std::string>& asked);

// The first draft of the item's spec from the accepted decisions of its
// thread: a new PRD section the item then implements, or its draft
// rewritten with `refresh`.
Result<json::Value> draft_spec(const fs::path& root, std::string_view project, std::string_view item, bool refresh,
                               bool force);
struct SpecBody {
  bool refresh = false, force = false;
  static const json::Record<SpecBody>& json_record();
};

// The one lock the thread's writes hold.
std::mutex& write_lock_of_threads();

// A decision record as the thread and the decision routes show it: its
// fields beside its id, title, origin and stamps.
json::Value decision_view(const json::Value& record);

}  // namespace rez::thread
