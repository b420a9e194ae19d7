#pragma once
// The query records of the answers to an MDX document's feedback spots. A
// document is named by its repository-relative path or by an MDX artifact's
// id; the routes want exactly one of them.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::mdx_answers {

// GET /api/projects/:id/mdx/answers: the answers of one document.
struct MdxAnswersQuery {
  std::optional<std::string> path;
  std::optional<std::string> artifact;
  static constexpr bool kQuery = true;
  static const json::Record<MdxAnswersQuery>& json_record();
};

// GET /api/projects/:id/mdx/answers/wait, the long poll: the most seconds to
// hold the request, and the document revision the caller has seen (the poll
// answers once the revision is above it).
struct AnswerWaitQuery {
  std::optional<std::string> path;
  std::optional<std::string> artifact;
  std::optional<std::uint64_t> s;
  std::optional<std::uint64_t> after;
  static constexpr bool kQuery = true;
  static const json::Record<AnswerWaitQuery>& json_record();
};

}  // namespace rez::mdx_answers
