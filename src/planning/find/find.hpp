#pragma once
// One free find across a project and, by choice, its sub-projects or every
// project: every project in scope asked at once (six at a time) under one
// budget, each from its keyword index until the knowledge graph indexes
// projects, the lists fused into one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "planning/find/hits.hpp"

namespace rez::find {

enum class FindScope : std::uint8_t { Self, Tree, All };
std::string_view scope_name(FindScope s);
// "self", "tree" or "all" exactly; none for any other text.
std::optional<FindScope> parse_scope(std::string_view text);

// The body as sent: every member is read leniently by parse_request.
struct FindBody {
  std::optional<json::Value> q, scope, kinds, limit;
  static const json::Record<FindBody>& json_record();
};

struct FindRequest {
  std::string q;
  FindScope scope = FindScope::Tree;
  std::vector<std::string> kinds;
  std::size_t limit = 20;
};
// The request, or "q is empty — type something to find" or the scope's sentence.
Result<FindRequest> parse_request(const FindBody& body);

// The scope's project ids in tree order (the project first) with their titles.
struct ScopeProjects {
  std::vector<std::string> ids;
  std::map<std::string, std::string> titles;
};
// "no such project: <id>" when the id names none; a listing failure as its sentence.
Result<ScopeProjects> scope_projects(const std::filesystem::path& root, std::string_view id, FindScope scope);

// One project's keyword hits, best first, with each hit's whole text by
// (source, id): what the project search's own index answers, lent by the
// composition so the find, the ask and the search read one index. None
// lent: this module's own index answers.
struct KeywordRun {
  std::vector<KeywordHit> hits;
  std::map<std::pair<std::string, std::string>, std::string> texts;
};
using KeywordSource = std::function<Result<KeywordRun>(const std::filesystem::path& root, const std::string& project,
                                                       const std::string& q, std::size_t limit)>;
void set_keyword_source(KeywordSource source);

// One project's hits, or its failure sentence.
using ProjectSearch = std::function<Result<ProjectHits>(const std::string& project, std::size_t order)>;
// The keyword search of one project: candidates the per-project limit times
// two (four with a kinds filter), at most 200.
ProjectSearch keyword_search(std::filesystem::path root, std::string q, std::vector<std::string> kinds,
                             std::size_t per_project);

struct FanOut {
  std::vector<FindHit> hits;
  std::vector<std::string> projects, unindexed, timed_out;
  std::vector<std::pair<std::string, std::string>> errors;  // {projectId, error}, in arrival order
};
// Every project searched on the blocking pool, at most six at once, until
// all have answered or the budget runs out; never fails as a whole.
FanOut find_across(const std::vector<std::string>& ids, const ProjectSearch& search, std::size_t limit,
                   std::chrono::milliseconds budget);

struct FindAnswer {
  std::string q;
  std::string scope;
  std::vector<FindHit> hits;
  std::vector<std::string> projects, unindexed, timed_out;
  json::Value errors;
  std::uint64_t ms = 0;
  static const json::Record<FindAnswer>& json_record();
};

// The whole find of POST /api/projects/:id/find; a failure is {status, sentence}.
struct FindFailure {
  std::uint16_t status;
  std::string message;
};
std::expected<FindAnswer, FindFailure> run_find(const std::filesystem::path& root, std::string_view id,
                                                const FindBody& body,
                                                std::chrono::milliseconds budget = std::chrono::seconds(8));

}  // namespace rez::find
