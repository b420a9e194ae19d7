#pragma once
// The question routes: the Inbox of every project, a project's questions,
// the ask, one question, the answer, defer, dismiss, reopen and the wait.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"

namespace rez::api {
class Routes;
class Context;
struct Project;
}  // namespace rez::api

namespace rez::questions {

void router(api::Routes& routes);

// The older prompt form of questions, for the prompt routes the seats
// serve: POST /api/projects/:id/prompts asks one (the asker from the
// request's headers alone) and POST …/prompts/:prompt_id/answer answers
// one, an answer equal to option labels choosing those options. Both
// answer {"prompt": {id, question, options, stepId, answer, createdAt,
// answeredAt, questionId}}.
struct PromptBody {
  std::string question;
  std::vector<std::string> options;
  std::optional<std::string> step_id;
  static const json::Record<PromptBody>& json_record();
};
struct PromptAnswerBody {
  std::string answer;
  static const json::Record<PromptAnswerBody>& json_record();
};
Result<json::Value, api::Failure> create_prompt(api::Context& cx, const PromptBody& body, const api::Project& p);
Result<json::Value, api::Failure> answer_prompt(api::Context& cx, const PromptAnswerBody& body, const api::Project& p,
                                                const api::Param<"prompt_id">& prompt_id);

}  // namespace rez::questions
