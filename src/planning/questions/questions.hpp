#pragma once
// The question documents of every project in the database store: the
// question inbox's one read of `rez.records`.
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::questions {

// The inbox's statement over the records table.
std::string question_docs_statement();

// Runs `statement` (which takes the collection as $1) with "ask_questions"
// on a pooled connection; (project id, doc) pairs in row order. A failed
// statement or row is "read questions: " and the client's text; without a
// connection, the pool's own sentence.
Result<std::vector<std::pair<std::string, json::Value>>> read_question_docs(const std::string& statement);

}  // namespace rez::questions
