#pragma once
// Answering a question of a project's Inbox from elsewhere in the service
// (a task loop's gate answered in the window, a stale gate dismissed).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "planning/questions/list.hpp"

namespace rez::questions {

// The project's question of that id, or none.
Result<std::optional<QuestionData>> find(const std::filesystem::path& root, std::string_view project,
                                         std::string_view id);
// The first question whose `source` is that text, or none.
Result<std::optional<QuestionData>> find_by_source(const std::filesystem::path& root, std::string_view project,
                                                   std::string_view source);

struct Answering {
  std::vector<std::string> option_ids;
  std::optional<std::string> text;
  std::string by, via;
  bool dismiss = false;  // the question no longer waits: "dismissed"
};
// Records the answer on an open question; a question already answered or
// dismissed is left as it is (false). "no such question: {id}".
Result<bool> record_answer(const std::filesystem::path& root, std::string_view project, std::string_view id,
                           const Answering& a);

}  // namespace rez::questions
