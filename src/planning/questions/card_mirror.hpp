#pragma once
// The question side of an interactive card's Inbox copy: each operation is
// one locked load, change and save of the project's `ask_questions`
// collection. A question is found by its id, else by its legacyId.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "planning/questions/list.hpp"
#include "planning/questions/store.hpp"

namespace rez::questions {

namespace fs = std::filesystem;

// What a new question, or a card's refresh of it, says.
struct QuestionInput {
  std::string title;
  std::optional<std::string> body;
  std::vector<QOption> options;
  bool multi = false, allow_free = false;
  std::vector<std::string> recommended;
  bool blocking = false;
  AskedBy asked_by;
  std::optional<std::string> source;
  std::optional<CardLink> card;
};

// The answer handed to a question; `any_text` is set when it comes through
// the card, which takes free text.
using AnswerBody = AnswerInput;

// Who asks, from a request: `actor` the request's actor name; agent, view,
// tabId, tabProject, paneId and sessionId from the x-rez-agent, x-rez-view,
// x-rez-tab, x-rez-tab-project, x-rez-pane and x-rez-session headers, each
// only when printable (tab allowed) and not blank, trimmed and cut to 128
// characters, else from the body's text member of the same name; `role`
// from the body alone; `grantId` the request's agent grant, if any.
AskedBy asked_by(std::string actor, const std::function<std::optional<std::string_view>(std::string_view)>& header,
                 const json::Value* body);

// An open question made from the input through the store's ask: one per
// card, never an equal question handed back.
Result<QuestionData> ask_question(const fs::path& root, std::string_view project, const QuestionInput& in);
// Dismissed, its delivery {"skipped", now, reason}. Failures are dropped.
void dismiss(const fs::path& root, std::string_view project, std::string_view id, std::string_view reason);
// An open or deferred question with a card link takes the input's words,
// options and link; true when that changed it.
bool update_from_card(const fs::path& root, std::string_view project, std::string_view id, const QuestionInput& in);
// The store's answer with the question's rules; the answered question, or
// the sentence.
Result<QuestionData> answer_question(const fs::path& root, std::string_view project, std::string_view id,
                                     const AnswerBody& answer);

}  // namespace rez::questions
