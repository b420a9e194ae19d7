#pragma once
// What agents did, as the agent-work scanner (zuzaro) sends it: small
// incremental batches written under the source scan:zuzaro, a node another
// source owns reported as a conflict and left alone.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::agent_history {

struct IngestNode {
  std::string id, kind, title, summary;
  std::optional<std::string> status;
  json::Object props;
  std::string text;
  std::optional<std::string> updated_at;
  static const json::Record<IngestNode>& json_record();
};

struct IngestEdge {
  std::string from, rel, to;
  json::Object props;
  static const json::Record<IngestEdge>& json_record();
};

struct Ingest {
  std::string source;
  std::vector<IngestNode> nodes;
  std::vector<IngestEdge> edges;
  std::vector<std::string> delete_nodes;
  std::vector<std::vector<std::string>> delete_edges;  // [from, rel, to]
  static const json::Record<Ingest>& json_record();
};

struct IngestReport {
  std::uint64_t nodes = 0, edges = 0, deleted_nodes = 0, deleted_edges = 0;
  std::vector<std::string> dropped, conflicts;
  static const json::Record<IngestReport>& json_record();
};

struct IngestError {
  std::string message;
  bool callers_fault = false;
};

bool is_source_id(std::string_view s);
// Writes the batch, its edge withdrawals included, in one transaction: a
// failed ingest changes nothing.
Result<IngestReport, IngestError> ingest(sqlite_store::GraphStore& s, const Ingest& req);
// The three partial indexes the history questions read through.
Result<void> ensure_indexes(sqlite::Conn& c);
// The history questions by name ("count" here; the others are answered as
// unknown until they are built).
Result<json::Value> ask(sqlite_store::GraphStore& s, std::string_view question, const json::Value& params);
Result<json::Value> count(sqlite::Conn& c);

// The ids of the nodes whose source, made canonical, is (or is not) the actor.
std::set<std::string> ids_written_by(const std::vector<model::Node>& nodes, std::string_view actor);
std::set<std::string> ids_written_by_others(const std::vector<model::Node>& nodes, std::string_view actor);

}  // namespace rez::agent_history
