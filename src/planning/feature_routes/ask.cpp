// The feature ask on the ask jobs.
#include "planning/feature_routes/ask.hpp"

#include "ai/sidecall/sidecall.hpp"
#include "base/text/text.hpp"
#include "kg/ask/ask.hpp"
#include "kg/ask/runner.hpp"
#include "planning/feature_routes/link.hpp"
#include "service/runtime/blocking.hpp"

namespace rez::feature_routes {

namespace {

// The feature's pack is the whole context: the model reads its numbered
// passages and cites them by number.
std::string prompt_ask(std::string_view question, const std::string& markdown) {
  std::string p =
      "Answer the question about one feature of this project from the numbered passages of its pack below, and "
      "from nothing else. Cite passage numbers like [2] for anything you take from them. If the passages do not "
      "contain the answer, say so plainly instead of guessing.\n\n";
  // The pack's text goes in unchanged, so it has to bring its own closing newline.
  p += markdown;
  p += "Question: ";
  p += question;
  p += "\n";
  return p;
}

// Runs on the blocking worker and reports only through the shared ask state, under the job's id.
void run_ask(const std::filesystem::path& root, const ask::AskJob& job, const json::Value& pack) {
  auto& st = ask::state();
  const json::Value* citations = pack.find("citations");
  const json::Value* markdown = pack.find("markdown");
  // Both lists carry the same citations, the second wrapped as {"citation": c}. A pack without a
  // citations array leaves them empty and the ask still runs.
  std::vector<json::Value> refs, routing;
  if (citations && citations->is_array())
    for (const json::Value& c : citations->as_array()) {
      refs.push_back(c);
      routing.push_back(json::Value(json::Object{{"citation", c}}));
    }
  // Stored before the engine call, so the job has its references even if the engine fails.
  st.add_refs(job.id, refs);
  st.set_routing(job.id, {}, std::move(routing));
  ask::EngineRequest req;
  req.args = ask::engine_args(job, sidecall::light_tier_model(root).second);
  // The newest turn holds the question; the check avoids calling back() on an empty list.
  req.prompt = prompt_ask(job.turns.empty() ? std::string() : job.turns.back().text,
                          markdown && markdown->is_string() ? markdown->as_string() : std::string());
  auto answer = (*st.current_engine())(req);
  if (!answer) {
    st.set_failed(job.id, std::move(answer.error().message));
    return;
  }
  st.finish_with_result(job.id, *answer);
}

}  // namespace

Result<json::Value> start_ask(const std::filesystem::path& root, std::string_view project_id, std::string_view feature_id,
                              std::string_view question) {
  const std::string q(text::trim(question));
  if (q.empty()) return fail("the question is empty — nothing to ask");
  auto& st = ask::state();
  // From here on the job exists, so every failing path must end it. A job left running would make
  // the project's next ask be refused.
  auto job = st.start_scoped(std::string(project_id), q, "self");
  if (!job) return std::unexpected(std::move(job.error()));
  auto pack_answer = pack(root, project_id, feature_id);
  if (!pack_answer) {
    // Copied out first, because the error itself is moved into the return value below.
    const std::string why = pack_answer.error().message.empty() ? "could not gather the feature's context"
                                                                : pack_answer.error().message;
    st.set_failed(job->id, why);
    return std::unexpected(std::move(pack_answer.error()));
  }
  // Everything is captured by value: the task can outlive this call and the arguments it was
  // given.
  runtime::spawn_blocking([root, started = *job, packed = std::move(*pack_answer)] {
    // An exception must end as a failed job, since the caller has already been answered and only
    // polls.
    try {
      run_ask(root, started, packed);
    } catch (const std::exception& e) {
      ask::state().set_failed(started.id, std::string("the ask job failed: ") + e.what());
    }
  });
  return json::Value(json::Object{{"jobId", job->id}, {"sessionId", job->sessionId}});
}

}  // namespace rez::feature_routes
