/*
 * Fetches the stored question documents of all projects with one statement, which the caller
 * passes in and which gets the collection name as a bound parameter. A row that cannot be read
 * fails the whole read, so a caller gets either the full list or an error.
 */
#include "planning/questions/questions.hpp"

#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::questions {

// The reader takes columns by position, so the project id must stay first and the document second.
std::string question_docs_statement() { return "select project_id, doc from rez.records where collection = $1"; }

Result<std::vector<std::pair<std::string, json::Value>>> read_question_docs(const std::string& statement) {
  using Doc = std::pair<std::string, json::Value>;
  using Docs = std::vector<Doc>;
  auto read = [](std::string why) { return std::unexpected(db::TableFailure{Error{"read questions: " + why}, {}}); };
  // Before the schema is made there are no questions to read.
  return db::vec_or_absent_table<Doc>("rez.records", db::guarded_table<Docs>([&](db::CachedClient& c) -> db::TableResult<Docs> {
    auto rows = c.query(statement, {db::Param::text("ask_questions")});
    if (!rows) return std::unexpected(db::table_failure("read questions: ", rows.error()));
    Docs out;
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->text(i, 0);
      if (!id) return read(id.error().message);
      auto doc = rows->json(i, 1);
      if (!doc) return read(doc.error().message);
      out.emplace_back(std::move(*id), std::move(*doc));
    }
    return out;
  }));
}

}  // namespace rez::questions
