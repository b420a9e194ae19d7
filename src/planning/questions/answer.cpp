/*
 * Looks up questions in a project and records answers to them. Both lookups read the whole list
 * through list_raw and pick one entry from it. Answering instead works on the stored records of
 * ask_questions inside one locked_write, changing the matching record in place. Its result has
 * three outcomes: true when the answer was recorded, false when the question was no longer
 * waiting, and an error when it was not found or the write failed.
 */
#include "planning/questions/answer.hpp"

#include "base/json/record.hpp"
#include "planning/questions/lookups.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/doc_store.hpp"
#include "v2/collections/collections.hpp"

namespace rez::questions {

Result<std::optional<QuestionData>> find(const std::filesystem::path& root, std::string_view project,
                                         std::string_view id) {
  auto all = list_raw(root, project);
  if (!all) return fail(all.error());
  return list_lookups::task_by_id(std::move(*all), id);
}

Result<std::optional<QuestionData>> find_by_source(const std::filesystem::path& root, std::string_view project,
                                                   std::string_view source) {
  auto all = list_raw(root, project);
  if (!all) return fail(all.error());
  return list_lookups::task_by_reference(std::move(*all), source);
}

Result<bool> record_answer(const std::filesystem::path& root, std::string_view project, std::string_view id,
                           const Answering& a) {
  const std::string collection = "ask_questions";
  auto load = [&](const std::filesystem::path& r, std::string_view pid) {
    return collections::load_records(r, pid, collection);
  };
  auto save = [&](const std::filesystem::path& r, std::string_view pid, const collections::DeclaredDoc& doc,
                  bool from_store) { return records::save_records(r, pid, collection, doc, from_store); };
  auto done = collections::doc_store::locked_write<collections::DeclaredDoc, bool>(
      root, project, collection, "records/" + collection, load, save,
      [&](collections::DeclaredDoc& doc, bool) -> collections::RecordResult<bool> {
        for (auto& r : doc.records) {
          const json::Value* rid = r.find("id");
          // A record whose id is missing or is not text cannot match and is passed over.
          if (!rid || !rid->is_string() || rid->as_string() != id) continue;
          auto q = from_record(r);
          // A matching record that cannot be read as a question ends the search, so the caller
          // gets the same "no such question" as for an unknown id.
          if (!q) break;
          // A deferred question can still be answered. For any other status the function returns
          // before changing the record, so the first answer stands.
          if (q->status != "open" && q->status != "deferred") return false;
          // Taken once, so that the answer, the question and the record all carry the same time.
          const std::string now = collections::now_rfc3339_micros();
          q->status = a.dismiss ? "dismissed" : "answered";
          // A dismissal stores an Answer as well, which keeps who dismissed the question and when.
          Answer ans;
          ans.option_ids = a.option_ids;
          ans.text = a.text;
          ans.answered_by = a.by;
          ans.answered_at = now;
          ans.via = a.via;
          q->answer = std::move(ans);
          q->updated_at = now;
          json::Value fields = json::to_value(*q);
          // The key is kept in the record's fields, outside QuestionData, so rebuilding the fields
          // would lose it, and a later ask under that key would then create a second question. It
          // has to be copied before the old fields are overwritten, because k points into them.
          if (const json::Value* f = r.find("fields"))
            if (const json::Value* k = f->find("key")) fields.as_object().push_back("key", *k);
          *r.as_object().find("fields") = std::move(fields);
          if (json::Value* u = r.as_object().find("updatedAt")) *u = now;
          return true;
        }
        return std::unexpected(api::RecordError{api::RecordError::Kind::NotFound, "no such question: " + std::string(id), {}});
      });
  if (!done) return fail(done.error().text);
  return *done;
}

}  // namespace rez::questions
