/*
 * Answers the HTTP requests under /api/memory. Each handler turns its query, body or path id into
 * a call on the note store and shapes the result as JSON. No notes are held between requests: a
 * store is just the folder path from the control state, built anew for each use. Changes to an
 * existing note by its id first pass a check of the caller against the note's author. Store
 * failures go back as an error body holding the store's own sentence.
 */
#include "memory/memory/routes.hpp"

#include <cstddef>

#include "memory/memory/queries.hpp"
#include "memory/memory/store.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"

namespace rez::memory {

namespace {

using Answer = Result<json::Value, api::Failure>;

// Tags and sources may be left out and are then empty lists; title and body are neither optional
// nor defaulted. There is no author field: the author comes from the request headers.
struct PutMemoryBody {
  std::optional<std::string> id;
  std::string title;
  std::string body;
  std::optional<std::string> kind, scope, confidence;
  std::vector<std::string> tags, sources;
  static const json::Record<PutMemoryBody>& json_record() {
    static const auto r = json::record<PutMemoryBody>(
        "PutMemoryBody", json::field("id", &PutMemoryBody::id), json::field("title", &PutMemoryBody::title),
        json::field("body", &PutMemoryBody::body), json::field("kind", &PutMemoryBody::kind),
        json::field("scope", &PutMemoryBody::scope), json::field("tags", &PutMemoryBody::tags).defaulted(),
        json::field("confidence", &PutMemoryBody::confidence),
        json::field("sources", &PutMemoryBody::sources).defaulted());
    return r;
  }
};

struct SupersedeBody {
  std::optional<std::string> by;
  static const json::Record<SupersedeBody>& json_record() {
    static const auto r = json::record<SupersedeBody>("SupersedeBody", json::field("by", &SupersedeBody::by));
    return r;
  }
};

MemoryStore store_of_routes(api::Context& cx) { return MemoryStore{cx.state().memory_dir}; }

// Passes no status, only the sentence; the 403 for a stranger is the one refusal here that sets
// its own.
api::Failure refused_routes(std::string sentence) { return api::error_body(std::move(sentence)); }

// The caller as a note's author: none for the person.
std::optional<std::string> author_routes(api::Context& cx) {
  std::string author = actor::request_author(cx.request().headers);
  // A note by the person carries no author, which puts it first in a briefing and outside the
  // share that limits each author.
  if (actor::person_author(author)) return std::nullopt;
  return author;
}

// 403 when the caller is neither the note's author nor the person; a note
// that does not read is left to the change itself to report.
std::optional<api::Failure> stranger_routes(api::Context& cx, std::string_view id) {
  auto n = get_note(store_of_routes(cx), id);
  if (!n) return std::nullopt;
  auto refused = refuse_stranger(*n, author_routes(cx));
  if (!refused) return std::nullopt;
  return api::error_body(403, std::move(*refused));
}

// A text of the query; empty or only white space counts as absent.
std::optional<std::string> query_text_routes(const std::optional<std::string>& v) {
  // Trimming is only for the test; a text with content is passed on as it was sent.
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

json::Value notes_answer_routes(std::vector<Note> notes) {
  json::Array rows;
  for (const auto& n : notes) rows.push_back(json::to_value(n));
  json::Object o;
  // The count must be read before the rows are moved into the object below.
  o.push_back("count", rows.size());
  o.push_back("memories", std::move(rows));
  return json::Value(std::move(o));
}

// The scope must match exactly, so global notes are left out when another scope is asked for,
// unlike in the briefing. Superseded notes are listed too.
Answer list_memory(api::Context& cx, const MemoryQuery& query) {
  auto notes = list_notes(store_of_routes(cx));
  if (auto scope = query_text_routes(query.scope))
    std::erase_if(notes, [&](const Note& n) { return n.scope != *scope; });
  return notes_answer_routes(std::move(notes));
}

// Title and kind are checked before the store is touched, so a refusal at either leaves no file.
Answer put_memory(api::Context& cx, const PutMemoryBody& b) {
  const std::string title(text::trim(b.title));
  if (title.empty()) return std::unexpected(refused_routes("a memory needs a title — it is what recall matches on first"));
  // A missing kind means fact, but a kind that does not parse is refused rather than replaced.
  auto kind = parse_kind(b.kind ? *b.kind : "fact");
  if (!kind) return std::unexpected(refused_routes(kind.error().message));
  RememberInput in;
  in.id = b.id;
  in.title = title;
  in.body = b.body;
  in.kind = *kind;
  in.scope = b.scope.value_or("global");
  in.tags = b.tags;
  in.sources = b.sources;
  in.author = author_routes(cx);
  // A missing confidence equals neither word and so ends as Certain.
  in.confidence = b.confidence == "likely"      ? Confidence::Likely
                  : b.confidence == "uncertain" ? Confidence::Uncertain
                                                : Confidence::Certain;
  const auto store = store_of_routes(cx);
  auto id = remember(store, in);
  if (!id) return std::unexpected(refused_routes(id.error().message));
  // Read back from the store so the answer shows the note as kept, under the id remember returned,
  // which may have been made from the title.
  auto back = get_note(store, *id);
  if (!back) return std::unexpected(refused_routes(back.error().message));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("id", *id);
  o.push_back("memory", json::to_value(*back));
  return json::Value(std::move(o));
}

Answer get_memory(api::Context& cx, const api::Param<"id">& id) {
  auto n = get_note(store_of_routes(cx), id.value);
  if (!n) return std::unexpected(refused_routes(n.error().message));
  return json::Value(json::Object{{"memory", json::to_value(*n)}});
}

Answer forget_memory(api::Context& cx, const api::Param<"id">& id) {
  // Must come before forget, since afterwards there is no note left to name its author.
  if (auto refused = stranger_routes(cx, id.value)) return std::unexpected(std::move(*refused));
  if (auto ok = forget(store_of_routes(cx), id.value); !ok) return std::unexpected(refused_routes(ok.error().message));
  return json::Value(json::Object{{"ok", true}, {"id", id.value}});
}

Answer supersede_memory(api::Context& cx, const SupersedeBody& b, const api::Param<"id">& id) {
  std::optional<std::string> by;
  // A blank `by` counts as none, so the note is superseded without naming a successor.
  if (b.by && !text::trim(*b.by).empty()) by = std::string(text::trim(*b.by));
  if (auto refused = stranger_routes(cx, id.value)) return std::unexpected(std::move(*refused));
  if (auto ok = supersede(store_of_routes(cx), id.value, by); !ok)
    return std::unexpected(refused_routes(ok.error().message));
  return json::Value(json::Object{{"ok", true}, {"id", id.value}});
}

// An id that no note has is not refused here; with no links to it the answer is a count of 0.
Answer related_memory(api::Context& cx, const api::Param<"id">& id) {
  return notes_answer_routes(related(store_of_routes(cx), id.value));
}

// Blank scope, tag and kind count as absent, so an empty form field does not filter everything
// out. A kind that does not parse is refused before any note is read.
Answer recall_memory(api::Context& cx, const MemoryQuery& query) {
  RecallQuery q;
  // A blank text needs no special care: it yields no words, and recall then ranks all live notes
  // by their weights.
  q.q = query.q.value_or("");
  q.scope = query_text_routes(query.scope);
  q.tag = query_text_routes(query.tag);
  if (auto k = query_text_routes(query.kind)) {
    auto kind = parse_kind(*k);
    if (!kind) return std::unexpected(refused_routes(kind.error().message));
    q.kind = *kind;
  }
  // Eight notes when no limit is given.
  q.limit = static_cast<std::size_t>(query.limit.value_or(8));
  json::Array rows;
  for (auto& [note, score] : recall(store_of_routes(cx), q)) {
    json::Value v = json::to_value(note);
    // The score is not part of the note, so it is added to the JSON object after conversion, as
    // its last key.
    if (auto* o = v.get_object()) o->push_back("score", static_cast<double>(score));
    rows.push_back(std::move(v));
  }
  json::Object o;
  o.push_back("count", rows.size());
  o.push_back("memories", std::move(rows));
  return json::Value(std::move(o));
}

// The default of 12 lets each author fill at most three places.
Answer briefing_memory(api::Context& cx, const MemoryQuery& query) {
  return notes_answer_routes(briefing(store_of_routes(cx), query_text_routes(query.scope),
                                      static_cast<std::size_t>(query.limit.value_or(12))));
}

Answer stats_memory(api::Context& cx) { return stats(store_of_routes(cx)); }

Answer seed_memory(api::Context& cx) {
  auto out = write_seeds(store_of_routes(cx));
  if (!out) return std::unexpected(refused_routes(out.error().message));
  // Both lists are sent even when empty, so a repeated seeding answers with an empty `written`.
  json::Array written, skipped;
  for (auto& id : out->written) written.emplace_back(std::move(id));
  for (auto& id : out->skipped) skipped.emplace_back(std::move(id));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("written", std::move(written));
  o.push_back("skipped", std::move(skipped));
  return json::Value(std::move(o));
}

}  // namespace

// Paths such as /api/memory/stats also fit the pattern /api/memory/:id; the fixed ones are
// registered ahead of it. A note whose id is `stats` would share its address with the statistics.
void router(api::Routes& routes) {
  routes.get("/api/memory", &list_memory);
  routes.post("/api/memory", &put_memory);
  routes.get("/api/memory/recall", &recall_memory);
  routes.get("/api/memory/briefing", &briefing_memory);
  routes.get("/api/memory/stats", &stats_memory);
  routes.post("/api/memory/seed", &seed_memory);
  routes.get("/api/memory/:id", &get_memory);
  routes.del("/api/memory/:id", &forget_memory);
  routes.post("/api/memory/:id/supersede", &supersede_memory);
  routes.get("/api/memory/:id/related", &related_memory);
}

}  // namespace rez::memory
