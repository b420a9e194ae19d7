#include "planning/questions/questions.hpp"

#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::questions {

std::string question_docs_statement() { return "select project_id, doc from rez.records where collection = $1"; }

Result<std::vector<std::pair<std::string, json::Value>>> read_question_docs(const std::string& statement) {
  using Docs = std::vector<std::pair<std::string, json::Value>>;
  return db::guarded<Docs>([&](db::CachedClient& c) -> Result<Docs> {
    auto rows = c.query(statement, {db::Param::text("ask_questions")});
    if (!rows) return fail("read questions: " + db::error_text(rows.error()));
    Docs out;
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->text(i, 0);
      if (!id) return fail("read questions: " + id.error().message);
      auto doc = rows->json(i, 1);
      if (!doc) return fail("read questions: " + doc.error().message);
      out.emplace_back(std::move(*id), std::move(*doc));
    }
    return out;
  });
}

}  // namespace rez::questions
