#pragma once
// Asking the person a question in a project's Inbox: one question per key,
// a second ask under the same key finds the first.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "planning/questions/list.hpp"

namespace rez::questions {

struct Ask {
  std::string title, body;
  std::string kind = "decision";
  std::string priority = "p2";
  std::vector<QOption> options;
  std::string origin_actor, origin_source;  // who asks, and which of its parts
  std::optional<std::string> session, seat, tab;
  std::optional<std::string> key;
};

struct Asked {
  QuestionData question;
  bool reused = false;
};

// Validates (priority high, normal, low or p1 to p3; at least one option,
// ids unique and not empty) and stores the question open in the project's
// ask_questions records, or finds the one asked under the same key.
Result<Asked> ask(const std::filesystem::path& root, std::string_view project, const Ask& a);

}  // namespace rez::questions
