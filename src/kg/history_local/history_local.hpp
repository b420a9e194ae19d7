#pragma once
// The history routes' two sides and how their answers meet: the local
// history graph of the agent daemon (its RPC) and the hosted builder's
// history API; the caller's scope, who may reach the builder, and the
// merges, stub labels, `sources` and error answers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::history_local {

// The caller as the history graph sees it: none for the owner.
struct CallerScope {
  std::string agent;
  std::optional<std::vector<std::string>> projects;  // none: "*" (every project)
  bool restricted() const { return projects.has_value(); }
};

// What the local graph gave.
struct LocalResult {
  enum class Kind : std::uint8_t { Answer, NotFound, Failed, Unreachable } kind = Kind::Unreachable;
  json::Value answer;
  std::uint16_t status = 0;
  std::string message;
};

// What the builder gave.
struct BuilderResult {
  enum class Kind : std::uint8_t { Answer, Failed, Broken, Late, Skipped } kind = Kind::Skipped;
  json::Value answer;
  std::uint16_t status = 0;
  std::string message;  // Skipped: the reason (not_needed, not_linked, not_allowed)
  static BuilderResult skipped(std::string reason) { return {Kind::Skipped, {}, 0, std::move(reason)}; }
};

// A project of this machine: its local id, its builder id if linked, its title.
struct ProjectEntry {
  std::string id;
  std::optional<std::string> cloud_id;
  std::string title;
};

// The builder's verdict: ask with a cloud id, ask without a project
// (empty optional inside), or skip with a reason.
struct Permission {
  bool ask = false;
  std::optional<std::string> cloud_id;
  std::string reason;
};

json::Value add_caller_scope(json::Value args, const std::optional<CallerScope>& scope);
json::Value drop_null_args(json::Value args);
std::optional<std::vector<std::string>> split_list(const std::optional<std::string>& text);
Permission builder_permission(const std::optional<CallerScope>& scope, const std::optional<ProjectEntry>& project,
                              bool ask_without_project);
std::string to_cloud_ref(std::string_view ref, const std::vector<ProjectEntry>& projects);
std::string hit_ref(const json::Value& element);

// The hits of both answers in turns, each ref once, at most `limit`; the
// answers are taken so that the kept hits move rather than copy.
json::Value merge_hits(json::Value local, json::Value builder, std::size_t limit);
json::Value merge_graph_answers(const json::Value& local, const json::Value& builder);
json::Value merge_file_items(const json::Value& local, const json::Value& builder);
json::Value merge_timeline_items(const json::Value& local, const json::Value& builder, std::size_t limit);
json::Value merge_node_answers(const json::Value& local, const json::Value& builder);
json::Value merge_trace_answers(const json::Value& local, const json::Value& builder);
// A record's "occurredAt" as a signed 64-bit integer; 0 when it is none,
// a fraction or out of range.
std::int64_t occurred_at(const json::Value& record);
void fill_project_stubs(json::Value& answer, const std::vector<ProjectEntry>& projects);
void add_sources(json::Value& answer, const LocalResult& local, const BuilderResult& builder);

// The status and body of an answer neither side gave, or none.
struct ErrorAnswer {
  std::uint16_t status;
  json::Value body;
};
std::optional<std::pair<std::uint16_t, std::string>> answer_error(const LocalResult& local, const BuilderResult& builder);
ErrorAnswer error_answer(std::uint16_t status, std::string message, const LocalResult& local,
                         const BuilderResult& builder);

// A query string of the pairs whose value is present ("?k=v&k2=v2"; each
// value percent-encoded: every byte but A-Z a-z 0-9 - . _ ~ as %XX), or ""
// when none is.
std::string query_string(const std::vector<std::pair<std::string_view, std::optional<std::string>>>& pairs);
// A path segment percent-encoded the same way (a ref in a builder path).
std::string encode_ref(std::string_view ref);
// The builder's project refs of this machine's linked projects, rewritten
// to their local ids, everywhere in the answer: a text
// "mg:project/<builder id>", and a `projectId` member holding a builder id
// (a project whose builder id is its own id is left alone).
void localize_refs(json::Value& answer, const std::vector<ProjectEntry>& projects);

// The answer of a history read from both sides: when either answered, the
// merge of the local answer and the builder's (its refs made local), stub
// projects filled in and `sources` added, status 200; else the error chosen
// from both outcomes; else the route's empty answer with its `sources`.
using Merge = std::function<json::Value(json::Value local, json::Value builder)>;
struct MergedAnswer {
  std::uint16_t status = 200;
  json::Value body;
};
MergedAnswer merged_answer(const std::vector<ProjectEntry>& projects, const LocalResult& local,
                           const BuilderResult& builder, const Merge& merge, json::Value empty);

// What one answer of the builder means: a 2xx status its JSON; another
// status Failed with the body's "error" text (else the body as compact
// JSON) and the body kept.
BuilderResult builder_result_of(long status, json::Value body);
// One GET of a builder path (under /api/zevireru/history) as the signed-in
// person, given at most `limit` of the monotonic clock (none: as long as
// the builder client takes): Late when it passes, Broken (502 and the
// reason) when no answer came at all, skipped "not_linked" when nobody is
// signed in.
BuilderResult ask_builder(const std::string& path,
                          std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(10));

// The same call started now and waited for later, so that the local graph
// is asked meanwhile; the limit counts from the start.
class PendingBuilder {
 public:
  static PendingBuilder start(const std::string& path);
  BuilderResult wait(std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(10));

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
  std::int64_t started_ms_ = 0;
};

// One call of the daemon's RPC: `op` and `args` posted to its /rpc.
LocalResult ask_local_graph(std::string_view op, const json::Value& args);

}  // namespace rez::history_local
