/*
 * Fits a request and a card's words to the question store: the headers and body become an AskedBy,
 * which the caller puts in a QuestionInput, and the input's fields are copied into the store's own
 * request types. Nothing is kept here between calls; stored questions are read and changed by the
 * store functions these call.
 */
#include "planning/questions/card_mirror.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "planning/questions/store.hpp"

namespace rez::questions {

AskedBy asked_by(std::string actor, const std::function<std::optional<std::string_view>(std::string_view)>& header,
                 const json::Value* body) {
  // The whole value is tested before it is trimmed, so "a1\n" is refused while " a1 " gives "a1".
  // The unsigned cast lets UTF-8 bytes pass: as signed chars they would be negative and fail the
  // 0x20 test.
  auto clean = [](std::string_view v) -> std::optional<std::string> {
    const bool printable = std::all_of(v.begin(), v.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return c == '\t' || (u >= 0x20 && u != 0x7F);
    });
    const std::string_view t = text::trim(v);
    if (!printable || t.empty()) return std::nullopt;
    return std::string(text::truncate_chars(t, 128));
  };
  // A header that is present but refused by `clean` still falls back to the body; a refused body
  // member ends as none.
  auto from = [&](std::string_view name, std::string_view member) -> std::optional<std::string> {
    if (auto h = header(name))
      if (auto v = clean(*h)) return v;
    if (body)
      if (const json::Value* m = body->find(member); m && m->is_string()) return clean(m->as_string());
    return std::nullopt;
  };
  AskedBy a;
  a.actor = std::move(actor);
  a.agent = from("x-rez-agent", "agent");
  a.view = from("x-rez-view", "view");
  a.tab_id = from("x-rez-tab", "tabId");
  a.tab_project = from("x-rez-tab-project", "tabProject");
  a.pane_id = from("x-rez-pane", "paneId");
  a.session_id = from("x-rez-session", "sessionId");
  if (body)
    if (const json::Value* r = body->find("role"); r && r->is_string()) a.role = clean(r->as_string());
  a.grant_id = actor::current_task_grant_id();
  return a;
}

Result<QuestionData> ask_question(const fs::path& root, std::string_view project, const QuestionInput& in) {
  AskRequest r;
  r.question = in.title;
  r.body = in.body;
  r.options = in.options;
  r.multi = in.multi;
  r.allow_free = in.allow_free;
  r.recommended = in.recommended;
  r.blocking = in.blocking;
  r.asked_by = in.asked_by;
  r.source = in.source;
  r.card = in.card;
  auto asked = ask(root, project, r);
  if (!asked) return std::unexpected(asked.error());
  return std::move(asked->question);
}

void dismiss(const fs::path& root, std::string_view project, std::string_view id, std::string_view reason) {
  (void)retire(root, project, id, reason);
}

bool update_from_card(const fs::path& root, std::string_view project, std::string_view id, const QuestionInput& in) {
  if (!in.card) return false;
  CardForm form;
  form.title = in.title;
  form.body = in.body;
  form.options = in.options;
  form.multi = in.multi;
  form.allow_free = in.allow_free;
  form.recommended = in.recommended;
  form.blocking = in.blocking;
  form.card = *in.card;
  auto changed = refresh_from_card(root, project, id, form);
  // A failed refresh and one that changed nothing both give false, so a caller cannot tell them
  // apart.
  return changed && *changed;
}

Result<QuestionData> answer_question(const fs::path& root, std::string_view project, std::string_view id,
                                     const AnswerBody& a) {
  return answer(root, project, id, a);
}

}  // namespace rez::questions
