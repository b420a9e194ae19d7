#pragma once
// The query records of the answers to an MDX document's feedback spots. A
// document is named by its repository-relative path or by an MDX artifact's
// id; the routes want exactly one of them.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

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

// PUT /api/projects/:id/mdx/answers: the person's answer to one spot. Every
// member may be missing; the handler answers that with its own sentence (a
// null value counts as missing).
struct PutBody {
  std::optional<std::string> path;
  std::optional<std::string> artifact;
  std::optional<std::string> spot_id;  // "spotId"
  std::optional<std::string> kind;
  std::optional<json::Value> value;
  std::optional<std::uint64_t> base_rev;  // "baseRev"
  static const json::Record<PutBody>& json_record();
};

}  // namespace rez::mdx_answers
