#pragma once
// The ask runner: for a started or continued job, the context of the newest
// question, the engine's answer, and the outcome recorded on the job.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "kg/ask/ask.hpp"

namespace rez::ask {

// One piece of context: the reference the job records (its members
// "source" and "id" name it; null records none) and the text the prompt
// numbers.
struct ContextPiece {
  json::Value ref;
  std::string text;
};

// Finds at most `k` pieces for a question of the project under the lens,
// or says why the context could not be gathered.
using Retriever = std::function<Result<std::vector<ContextPiece>>(const std::filesystem::path& root, const AskJob& job,
                                                          const std::string& question, std::uint32_t k)>;
// The retrieval the runner uses; none set: the project's knowledge graph.
void set_retriever(Retriever r);

// Runs the job's newest question to its end (blocks for the engine's run):
// references recorded, then the answer or the failure. A retrieval that
// fails ends the job in error with its text; the engine is not asked. A job of a share
// runs sealed. Continues the program's session when the job has answers.
void run_job(AskState& st, const std::filesystem::path& root, const AskJob& job, std::uint32_t k);

// The same handed to the blocking pool; the caller does not wait.
void spawn_job(AskState& st, const std::filesystem::path& root, const AskJob& job, std::uint32_t k);

// The arguments of one engine call for the job: a new session with the
// job's session id, or a resumed one once the job has an answer.
std::vector<std::string> engine_args(const AskJob& job, const std::string& model);

}  // namespace rez::ask
