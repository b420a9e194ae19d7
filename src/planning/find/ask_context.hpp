#pragma once
// What a scoped ask hands the model before its question: the routes the
// question took, numbered passages (live numbers, recorded decisions and
// notes, the best hits across the scope) and the instructions for them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/result/result.hpp"
#include "planning/find/find.hpp"

namespace rez::find {

struct Passage {
  std::uint32_t n = 0;
  std::string source;  // "live numbers — <title>", or the project's title and the hit's kind
  std::string project_id;
  std::string project_title;
  std::string kind;
  std::string id;
  std::string title;
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  std::string text;
  static const json::Record<Passage>& json_record();
};

struct AskContext {
  std::vector<std::string> routed_to;
  std::vector<Passage> passages;
  std::string instructions;
  static const json::Record<AskContext>& json_record();
};

// The hits numbered after the passages gathered so far, while their texts
// together stay within `budget` bytes.
std::vector<Passage> render_passages(const std::vector<FindHit>& hits, const std::vector<Passage>& so_far,
                                     std::size_t budget);
std::size_t passage_bytes(const std::vector<Passage>& passages);

Result<AskContext> scoped_ask_context(const std::filesystem::path& root, std::string_view project, FindScope scope,
                                      std::string_view question, std::size_t k,
                                      std::chrono::milliseconds budget = std::chrono::seconds(8));

}  // namespace rez::find
