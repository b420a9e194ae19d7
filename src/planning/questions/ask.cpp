/*
 * Stores a new open question in a project's ask_questions records, or returns the one already
 * stored under the same key. The request is checked first, so a bad one is refused before the
 * records are read. The search for the key and the adding of the record then share one
 * locked_write and see the same document. The key is written into the record's fields beside the
 * question's own data, and that is where the next ask looks for it.
 */
#include "planning/questions/ask.hpp"

#include <set>

#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/doc_store.hpp"
#include "v2/collections/collections.hpp"

namespace rez::questions {

namespace {

// Null when the record has no fields, no key, or a key that is not text. The result points into
// the record, so it must not be used after the record changes.
const std::string* ask_key_of(const json::Value& record) {
  const json::Value* f = record.find("fields");
  const json::Value* k = f ? f->find("key") : nullptr;
  return k && k->is_string() ? &k->as_string() : nullptr;
}

}  // namespace

Result<Asked> ask(const std::filesystem::path& root, std::string_view project, const Ask& a) {
  static const std::set<std::string> kPriorities{"high", "normal", "low", "p1", "p2", "p3"};
  if (!kPriorities.contains(a.priority))
    return std::unexpected(to_error("priority is high, normal, low or p1 to p3, not '" + a.priority + "'"));
  if (a.title.empty()) return std::unexpected(to_error(std::string("a question needs a title")));
  if (a.options.empty()) return std::unexpected(to_error(std::string("a question needs at least one option")));
  // insert reports false for an id seen before, so a second option "seen" is refused with that id
  // in the message. An empty id is refused before it is inserted.
  std::set<std::string> ids;
  for (const auto& o : a.options)
    if (o.id.empty() || !ids.insert(o.id).second)
      return std::unexpected(to_error("option ids are unique and not empty ('" + o.id + "')"));
  const std::string collection = "ask_questions";
  auto load = [&](const std::filesystem::path& r, std::string_view id) {
    return collections::load_records(r, id, collection);
  };
  auto save = [&](const std::filesystem::path& r, std::string_view id, const collections::DeclaredDoc& doc,
                  bool from_store) { return records::save_records(r, id, collection, doc, from_store); };
  auto done = collections::doc_store::locked_write<collections::DeclaredDoc, Asked>(
      root, project, collection, "records/" + collection, load, save,
      [&](collections::DeclaredDoc& doc, bool from_store) -> collections::RecordResult<Asked> {
        // Without a key there is no search, and each ask adds a question. With one, the stored
        // question is returned whatever its status, even when answered, and the title, body and
        // options of the new request are ignored. A record with the right key that cannot be read
        // as a question is skipped, and the search goes on.
        if (a.key)
          for (const auto& r : doc.records)
            if (const std::string* k = ask_key_of(r); k && *k == *a.key)
              if (auto q = from_record(r)) return Asked{std::move(*q), true};
        QuestionData q;
        // The lambda tells the id maker which ids the stored records hold; a record without a text
        // id yields an empty string.
        q.id = collections::doc_store::new_record_id("q", from_store, doc.next, doc.records, [](const json::Value& r) {
          const json::Value* id = r.find("id");
          return id && id->is_string() ? id->as_string() : std::string();
        });
        q.title = a.title;
        q.body = a.body;
        q.options = a.options;
        q.priority = a.priority;
        q.asked_by.actor = a.origin_actor;
        q.asked_by.session_id = a.session;
        q.asked_by.agent = a.seat;
        q.asked_by.tab_id = a.tab;
        q.source = a.origin_source;
        q.status = "open";
        q.type = a.kind;
        // The two times come from separate calls to different functions, so they need not be equal
        // even on a new question.
        q.created_at = time::now_rfc3339();
        q.updated_at = collections::now_rfc3339_micros();
        json::Value fields = json::to_value(q);
        // Added after the conversion because QuestionData is filled without it. If this were
        // dropped, ask_key_of would find nothing and the key would no longer prevent a second
        // question.
        if (a.key) fields.as_object().push_back("key", *a.key);
        // The id, title and times stand both on the record and inside its fields. A change to one
        // copy has to be made to the other too, as record_answer does for the update time.
        doc.records.push_back(json::Value(json::Object{{"id", q.id},
                                                       {"title", q.title},
                                                       {"fields", std::move(fields)},
                                                       {"origin", "authored"},
                                                       {"createdAt", q.created_at},
                                                       {"updatedAt", q.updated_at}}));
        // The record was built from copies, so q can be moved out only now.
        return Asked{std::move(q), false};
      });
  if (!done) return std::unexpected(to_error(done.error().text));
  return std::move(*done);
}

}  // namespace rez::questions
