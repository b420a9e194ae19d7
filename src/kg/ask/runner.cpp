#include "kg/ask/runner.hpp"

#include <algorithm>
#include <mutex>

#include "ai/sidecall/envelope.hpp"
#include "ai/sidecall/sidecall.hpp"
#include "kg/ask/graph_context.hpp"
#include "service/runtime/blocking.hpp"

namespace rez::ask {

namespace {

// An MCP configuration that names no server, given inline.
constexpr std::string_view kRunnerNoMcp = "{\"mcpServers\":{}}";

std::mutex& runner_mu() {
  static std::mutex m;
  return m;
}
Retriever& runner_retriever() {
  static Retriever r;
  return r;
}

// Whether the job has an answer: its next turn continues the session.
bool runner_answered(const AskJob& job) {
  return std::any_of(job.turns.begin(), job.turns.end(), [](const AskTurn& t) { return t.role == "assistant"; });
}

}  // namespace

void set_retriever(Retriever r) {
  std::lock_guard hold(runner_mu());
  runner_retriever() = std::move(r);
}

std::vector<std::string> engine_args(const AskJob& job, const std::string& model) {
  if (!runner_answered(job)) return sidecall::new_session_args(job.sessionId, kRunnerNoMcp, model);
  auto args = sidecall::base_args("--resume", job.sessionId, kRunnerNoMcp);
  args.emplace_back("--model");
  args.emplace_back(model);
  return args;
}

void run_job(AskState& st, const std::filesystem::path& root, const AskJob& job, std::uint32_t k) {
  const std::string question = job.turns.empty() ? std::string() : job.turns.back().text;
  Retriever retrieve;
  {
    std::lock_guard hold(runner_mu());
    retrieve = runner_retriever();
  }
  // Without a retrieval of its own the service asks the project's graph.
  if (!retrieve) retrieve = &graph_context;
  auto pieces = retrieve(root, job, question, std::clamp<std::uint32_t>(k, 1, 12));
  if (!pieces) {
    st.set_failed(job.id, std::move(pieces.error().message));
    return;
  }
  std::vector<json::Value> refs;
  std::vector<std::string> chunks;
  for (auto& p : *pieces) {
    if (!p.ref.is_null()) refs.push_back(std::move(p.ref));
    chunks.push_back(std::move(p.text));
  }
  st.add_refs(job.id, refs);
  EngineRequest req;
  req.args = engine_args(job, sidecall::light_tier_model(root).second);
  // A job that has an answer continues its session, which already holds
  // the first turn's context: only the follow-up's own chunks go along.
  req.prompt = runner_answered(job) ? follow_up_prompt(question, chunks) : build_prompt(question, chunks);
  req.sealed = job.shareId.has_value();
  auto engine = st.current_engine();
  auto answer = (*engine)(req);
  if (!answer) {
    st.set_failed(job.id, std::move(answer.error().message));
    return;
  }
  st.finish(job.id, *answer);
}

void spawn_job(AskState& st, const std::filesystem::path& root, const AskJob& job, std::uint32_t k) {
  runtime::spawn_blocking([&st, root, job, k] {
    try {
      run_job(st, root, job, k);
    } catch (const std::exception& e) {
      st.set_failed(job.id, std::string("the ask job failed: ") + e.what());
    }
  });
}

}  // namespace rez::ask
