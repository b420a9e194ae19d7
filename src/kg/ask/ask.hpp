#pragma once
// Ask jobs: a question about one project answered by an agent program with
// context from the project's knowledge. The registry keeps at most 16 jobs
// in memory (least recently used finished job dropped first), one running
// job per project; routes start and continue jobs here and hand the copy to
// the runner (runner.hpp), which records references, the answer or the
// failure through the update operations below. A restart loses every job.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::ask {

enum class AskStatus : std::uint8_t { Retrieving, Asking, Done, Error };
const json::Words<AskStatus>& json_words(AskStatus);
std::string_view status_name(AskStatus s);
inline bool is_running(AskStatus s) { return s == AskStatus::Retrieving || s == AskStatus::Asking; }

struct AskTurn {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::string at;
  static const json::Record<AskTurn>& json_record();
};

struct AskJob {
  std::string id;
  std::string projectId;
  std::string sessionId;
  AskStatus status = AskStatus::Retrieving;
  std::vector<AskTurn> turns;
  std::vector<json::Value> refs;
  std::optional<std::string> error;
  std::optional<double> costUsd;
  std::string startedAt;
  std::string engine;  // "kg", "legacy" or "scoped"
  std::optional<std::string> lens;
  std::optional<std::string> shareId;
  std::optional<std::string> scope;
  std::vector<std::string> routedTo;
  std::optional<json::Value> result;
  // Routing records, kept for the result and never written out.
  std::vector<json::Value> routing;
  // The search source names the retrieval is narrowed to, for the first
  // turn and every follow-up; none: no narrowing. Never written out.
  std::optional<std::set<std::string>> sources;
  static const json::Record<AskJob>& json_record();
};

// What an answer of the engine brings back.
struct AskAnswer {
  std::string text;
  std::optional<std::string> session_id;
  std::optional<double> cost_usd;
};

// One call of the agent program: its arguments, the prompt on its standard
// input, and whether it runs sealed (a share's question: an empty temporary
// folder, only PATH, HOME and LANG in its environment).
struct EngineRequest {
  std::vector<std::string> args;
  std::string prompt;
  bool sealed = false;
};

// Runs one request to its end (it blocks: call it off the request path).
using AskEngine = std::function<Result<AskAnswer>(const EngineRequest&)>;

inline constexpr std::size_t kMaxJobs = 16;

class AskState {
 public:
  AskState();
  AskState(const AskState&) = delete;
  AskState& operator=(const AskState&) = delete;

  // The engine in the slot (a fresh default one when the slot is poisoned).
  std::shared_ptr<const AskEngine> current_engine();
  // Puts another engine in the slot (tests; a configured program).
  void set_engine(AskEngine e);

  Result<AskJob> start(const std::string& project_id, std::string_view question, std::string engine,
                       std::optional<std::string> lens, std::optional<std::string> share_id,
                       std::optional<std::set<std::string>> sources = std::nullopt);
  Result<AskJob> start_scoped(const std::string& project_id, std::string_view question,
                                           std::string scope);
  Result<AskJob> follow_up(const std::string& id, std::string_view text);
  std::optional<AskJob> session_snapshot(const std::string& id);

  // The runner's updates; each does nothing when the id is not held.
  void set_scope(const std::string& id, std::string scope);
  void add_refs(const std::string& id, const std::vector<json::Value>& refs);
  void set_routing(const std::string& id, std::vector<std::string> targets, std::vector<json::Value> records);
  void finish(const std::string& id, const AskAnswer& answer);
  void finish_with_result(const std::string& id, const AskAnswer& answer);
  void set_failed(const std::string& id, std::string message);

  // Ids held, least recently used first (tests).
  std::vector<std::string> order();

 private:
  void touch(const std::string& id);
  std::shared_mutex engine_mu_;
  std::shared_ptr<const AskEngine> engine_;
  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, AskJob> jobs_;
  std::uint64_t counter_ = 0;
};

// "ask_" and the counter, at least six digits.
std::string job_id(std::uint64_t n);
// The sentence for an id the registry does not hold.
std::string no_such_job(std::string_view id);

// The engine that runs `program` in print mode with a time limit.
AskEngine default_engine(std::string program, std::uint64_t limit_secs);

// Sets `result`: {answer, citations, routedTo} of the job's last turn.
void build_result(AskJob& job);

// The instruction, the numbered chunks (or the note that none were found),
// then "Question: " and the question.
std::string build_prompt(std::string_view question, const std::vector<std::string>& chunks);
// A continued job's prompt: the note that these chunks were retrieved for
// the follow-up (same rules as the first turn), the numbered chunks, then
// the follow-up's text; without chunks the text alone. The session already
// holds the first turn's instruction and context.
std::string follow_up_prompt(std::string_view text, const std::vector<std::string>& chunks);

// The process's registry, made when first needed.
AskState& state();

}  // namespace rez::ask
