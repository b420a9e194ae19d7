#pragma once
// A card's Inbox question answered or dismissed from the Inbox: the card is
// answered (or closed) first, then the question, so both end with one
// answer. Installed into the question store as its card answerer and
// closer; only the person answers a card this way.
#include <filesystem>
#include <string_view>

#include "base/result/result.hpp"
#include "planning/questions/list.hpp"
#include "planning/questions/store.hpp"

namespace rez::interactive_cards {

// The answer of a question that mirrors an open card: the card's response
// built from it by the card's kind, the card answered, then the question.
Result<questions::QuestionData> answer_inbox_question(const std::filesystem::path& root, std::string_view project,
                                                      const questions::QuestionData& q,
                                                      questions::AnswerInput answer);
// The card of a dismissed question closed by `closer`; true when the card
// had been answered meanwhile (the question is then not dismissed).
Result<bool> close_for_question(const std::filesystem::path& root, std::string_view project,
                                const questions::QuestionData& q, std::string_view closer);

// Hands both to the question store.
void install_question_hooks();

}  // namespace rez::interactive_cards
