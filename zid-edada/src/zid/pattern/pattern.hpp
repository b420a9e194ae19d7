#pragma once
// Path questions in a small language: node terms (a star, kinds joined by
// '|', an id kind:name, a quoted id) joined by edge steps -[rels]-> (out),
// <-[rels]- (in), -[rels]- (either way), each step with a length after a
// star (*, *3, *2.., *..4, *2..4). One recursive statement answers a
// pattern, bounded by a row valve and a time budget.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"
#include "zid/queries/queries.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::pattern {

struct AnyNode {};
struct KindsNode {
  std::vector<std::string> kinds;
};
struct IdNode {
  std::string id;
};
using NodeTerm = std::variant<AnyNode, KindsNode, IdNode>;

struct Step {
  std::vector<std::string> rels;  // empty: any relation
  bool o = true, i = false;
  std::uint32_t minh = 1;
  std::optional<std::uint32_t> maxh = 1;
};

struct Pattern {
  std::vector<NodeTerm> nodes;
  std::vector<Step> steps;
};

struct PatternError {
  std::string expected, found;
  std::size_t column = 0;
};

Result<Pattern, PatternError> parse(std::string_view text);
// "pattern: expected ... at column C, found F", the window of the pattern
// (control characters shown as spaces) and a caret under the column.
std::string render_error(const PatternError& e, std::string_view text);

struct PatternRow {
  std::vector<model::NodeRow> nodes;
  std::vector<queries::EdgeStep> edges;
  std::uint64_t depth = 0;
  static const json::Record<PatternRow>& json_record();
};

struct PatternAnswer {
  std::string query = "pattern";
  std::string pattern;
  std::vector<PatternRow> rows;
  std::uint64_t total = 0;
  bool truncated = false;
  queries::QueryLimits limits;
  static const json::Record<PatternAnswer>& json_record();
};

// The statement texts: the spec part for n steps, and the walk's statement
// of a parsed pattern.
std::string spec_rows(std::size_t steps);
std::string select_sql(const Pattern& p);

// Runs the request's pattern: `valve` bounds the rows the steps add,
// `budget` the statement's running time.
Result<PatternAnswer, queries::QueryError> run(sqlite_store::GraphStore& s, const queries::QueryReq& req,
                                              std::uint64_t valve, std::chrono::nanoseconds budget);

}  // namespace rez::pattern
