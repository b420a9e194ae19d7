#include "planning/questions/card_mirror.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/doc_store.hpp"
#include "v2/collections/collections.hpp"

namespace rez::questions {

namespace {

constexpr std::string_view kQuestions = "ask_questions";

// One locked load, change and save of the project's questions.
template <class R, class Change>
collections::RecordResult<R> questions_write(const fs::path& root, std::string_view project, Change&& change) {
  const std::string collection(kQuestions);
  auto load = [&](const fs::path& r, std::string_view pid) { return collections::load_records(r, pid, collection); };
  auto save = [&](const fs::path& r, std::string_view pid, const collections::DeclaredDoc& doc, bool from_store) {
    return records::save_records(r, pid, collection, doc, from_store);
  };
  return collections::doc_store::locked_write<collections::DeclaredDoc, R>(
      root, project, collection, "records/" + collection, load, save, std::forward<Change>(change));
}

const std::string* record_id_of(const json::Value& r) {
  const json::Value* id = r.find("id");
  return id ? id->get_string() : nullptr;
}

// By id, else by the legacyId of a record that reads as a question.
json::Value* find_question(std::vector<json::Value>& records, std::string_view key, bool legacy) {
  for (auto& r : records)
    if (const std::string* id = record_id_of(r); id && *id == key) return &r;
  if (legacy)
    for (auto& r : records)
      if (auto q = from_record(r); q && q->legacy_id == key) return &r;
  return nullptr;
}

std::string now_secs() { return time::now_rfc3339(); }

collections::RecordError sentence(std::string s) { return collections::bad_request(std::move(s)); }

}  // namespace

AskedBy asked_by(std::string actor, const std::function<std::optional<std::string_view>(std::string_view)>& header,
                 const json::Value* body) {
  auto clean = [](std::string_view v) -> std::optional<std::string> {
    const bool printable = std::all_of(v.begin(), v.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return c == '\t' || (u >= 0x20 && u != 0x7F);
    });
    const std::string_view t = text::trim(v);
    if (!printable || t.empty()) return std::nullopt;
    return std::string(text::truncate_chars(t, 128));
  };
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
  return a;
}

void put_record(std::vector<json::Value>& records, const QuestionData& q) {
  json::Value fields = json::to_value(q);
  for (auto& r : records)
    if (const std::string* id = record_id_of(r); id && *id == q.id) {
      // A key the question was asked under stays with it.
      if (const json::Value* f = r.find("fields"))
        if (const json::Value* k = f->find("key")) fields.as_object().push_back("key", *k);
      json::Object& o = r.as_object();
      o.set("title", q.title);
      o.set("fields", std::move(fields));
      o.set("updatedAt", q.updated_at);
      return;
    }
  records.emplace_back(json::Object{{"id", q.id},
                                    {"title", q.title},
                                    {"fields", std::move(fields)},
                                    {"origin", "authored"},
                                    {"createdAt", q.created_at},
                                    {"updatedAt", q.updated_at}});
}

Result<QuestionData> ask_question(const fs::path& root, std::string_view project,
                                               const QuestionInput& in) {
  auto done = questions_write<QuestionData>(
      root, project, [&](collections::DeclaredDoc& doc, bool from_store) -> collections::RecordResult<QuestionData> {
        QuestionData q;
        q.id = collections::doc_store::new_record_id("q", from_store, doc.next, doc.records, [](const json::Value& r) {
          const std::string* id = record_id_of(r);
          return id ? *id : std::string();
        });
        q.title = in.title;
        q.body = in.body;
        q.options = in.options;
        q.multi = in.multi;
        q.allow_free = in.allow_free;
        q.recommended = in.recommended;
        q.blocking = in.blocking;
        q.asked_by = in.asked_by;
        q.source = in.source;
        q.card = in.card;
        q.status = "open";
        q.type = brainstorm_origin(in.source, in.asked_by).value_or("decision");
        q.created_at = now_secs();
        q.updated_at = collections::now_rfc3339_micros();
        put_record(doc.records, q);
        return q;
      });
  if (!done) return std::unexpected(Error{done.error().text});
  return std::move(*done);
}

void dismiss(const fs::path& root, std::string_view project, std::string_view id, std::string_view reason) {
  (void)questions_write<bool>(root, project, [&](collections::DeclaredDoc& doc, bool) -> collections::RecordResult<bool> {
    json::Value* r = find_question(doc.records, id, true);
    if (!r) return false;
    auto q = from_record(*r);
    if (!q || q->status == "answered" || q->status == "dismissed") return false;
    q->status = "dismissed";
    q->delivery = Delivery{"skipped", now_secs(), std::string(reason)};
    q->updated_at = collections::now_rfc3339_micros();
    put_record(doc.records, *q);
    return true;
  });
}

bool update_from_card(const fs::path& root, std::string_view project, std::string_view id, const QuestionInput& in) {
  auto done = questions_write<bool>(root, project, [&](collections::DeclaredDoc& doc, bool) -> collections::RecordResult<bool> {
    json::Value* r = find_question(doc.records, id, false);
    if (!r) return false;
    auto q = from_record(*r);
    if (!q || (q->status != "open" && q->status != "deferred") || !q->card) return false;
    std::string title(text::truncate_chars(text::trim(in.title), 500));
    std::optional<std::string> body;
    if (in.body) {
      std::string b(text::truncate_chars(text::trim(*in.body), 20000));
      if (!b.empty()) body = std::move(b);
    }
    auto same_options = [&] {
      if (q->options.size() != in.options.size()) return false;
      for (std::size_t i = 0; i < in.options.size(); ++i)
        if (json::to_value(q->options[i]) != json::to_value(in.options[i])) return false;
      return true;
    };
    const bool same_card = in.card && json::to_value(*q->card) == json::to_value(*in.card);
    if (q->title == title && q->body == body && same_options() && q->multi == in.multi &&
        q->allow_free == in.allow_free && q->recommended == in.recommended && q->blocking == in.blocking && same_card)
      return false;
    q->title = title;
    q->body = body;
    q->options = in.options;
    q->multi = in.multi;
    q->allow_free = in.allow_free;
    q->recommended = in.recommended;
    q->blocking = in.blocking;
    q->card = in.card;
    q->updated_at = collections::now_rfc3339_micros();
    put_record(doc.records, *q);
    return true;
  });
  return done && *done;
}

void mirror_delivery(const fs::path& root, std::string_view project, std::string_view id, const Delivery& d) {
  (void)questions_write<bool>(root, project, [&](collections::DeclaredDoc& doc, bool) -> collections::RecordResult<bool> {
    json::Value* r = find_question(doc.records, id, false);
    if (!r) return false;
    auto q = from_record(*r);
    if (!q) return false;
    if (d.state == "pending" && q->delivery && q->delivery->state != "pending") return false;
    q->delivery = Delivery{d.state, now_secs(), d.detail};
    put_record(doc.records, *q);
    return true;
  });
}

Result<QuestionData> answer_question(const fs::path& root, std::string_view project,
                                                  std::string_view id, AnswerBody a) {
  const std::string via(text::trim(a.via));
  if (via != "inline" && via != "inbox" && via != "mcp")
    return std::unexpected(Error{"via '" + via + "' must be one of: inline, inbox, mcp"});
  if (a.text) {
    std::string t(text::truncate_chars(text::trim(*a.text), 20000));
    if (t.empty())
      a.text.reset();
    else
      a.text = std::move(t);
  }
  auto done = questions_write<QuestionData>(
      root, project, [&](collections::DeclaredDoc& doc, bool) -> collections::RecordResult<QuestionData> {
        json::Value* r = find_question(doc.records, id, true);
        if (!r) return std::unexpected(sentence("no such question: " + std::string(id)));
        auto q = from_record(*r);
        if (!q) return std::unexpected(sentence("question " + std::string(id) + " is unreadable"));
        if (q->status == "answered")
          return std::unexpected(sentence("question " + q->id + " is already answered — reopen it to ask again"));
        if (q->status == "dismissed")
          return std::unexpected(sentence("question " + q->id + " was dismissed — reopen it first"));
        std::vector<std::string> ids;
        for (const auto& o : q->options) ids.push_back(o.id);
        for (const auto& chosen : a.option_ids)
          if (std::find(ids.begin(), ids.end(), chosen) == ids.end())
            return std::unexpected(
                sentence("'" + chosen + "' is not an option of this question (options: " + text::join(ids) + ")"));
        if (a.option_ids.size() > 1 && !q->multi)
          return std::unexpected(sentence("this question takes one choice, not several"));
        if (a.text && !q->options.empty() && !q->allow_free && !a.through_card)
          return std::unexpected(sentence("this question did not ask for free text — choose one of its options"));
        if (a.option_ids.empty() && !a.text && !a.data)
          return std::unexpected(sentence("an answer needs a choice, some text, or data"));
        q->status = "answered";
        Answer ans;
        ans.option_ids = a.option_ids;
        ans.text = a.text;
        ans.data = a.data;
        ans.answered_by = a.answered_by.empty() ? "human" : a.answered_by;
        ans.answered_at = now_secs();
        ans.via = via;
        q->answer = std::move(ans);
        q->record_decision = a.record_decision;
        q->delivery = Delivery{"pending", now_secs(), std::nullopt};
        q->updated_at = collections::now_rfc3339_micros();
        put_record(doc.records, *q);
        return *q;
      });
  if (!done) return std::unexpected(Error{done.error().text});
  return std::move(*done);
}


}  // namespace rez::questions
