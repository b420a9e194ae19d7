#pragma once
// The context pack of a question: numbered passages within a byte budget,
// then the features, one-hop graph facts and pending work around them, as
// one markdown document with the references behind it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"
#include "zid/traverse/traverse.hpp"

namespace rez::context {

struct ContextRequest {
  std::string q;
  std::uint64_t budget = 24000;
  std::string lens = "all";
  std::vector<std::string> kinds;
  std::optional<std::string> status;
  bool include_pending = true, include_graph = true;
  std::uint64_t limit = 12;
  static const json::Record<ContextRequest>& json_record();
};

struct ContextRef {
  std::uint64_t n = 0;
  std::string node_id;
  std::optional<std::string> chunk_id;  // left out when the passage has no chunk
  std::string kind, title;
  std::optional<std::string> status;
  json::Value origin;
  static const json::Record<ContextRef>& json_record();
};

struct ContextStats {
  std::uint64_t passages = 0, bytes = 0, seeds = 0, took_ms = 0;
  static const json::Record<ContextStats>& json_record();
};

struct ContextPack {
  std::string markdown;
  std::vector<ContextRef> refs;
  std::vector<graph::NodeLite> pending, features;
  ContextStats stats;
  static const json::Record<ContextPack>& json_record();
};

struct Passage {
  graph::NodeLite node;
  std::optional<model::Chunk> chunk;
  float score = 0;
  std::vector<std::string> why;
};

// Whether a question names code (a word with "::", "#" or ".", or of an
// identifier's shape: an underscore, a digit or an inner capital), and
// those words' names.
bool names_symbol(std::string_view q);
std::vector<std::string> identifiers(std::string_view q);
// Up to two node ids whose names are the identifiers exactly, longest
// identifier first.
std::vector<std::string> symbol_matches(graph_store::GraphStore& store, std::vector<std::string> idents);
// The passages of a question, the forced name matches first; the context
// pack's fallback to a node search when `fallback`.
Result<std::vector<Passage>> find_passages(const traverse::GraphHandle& h, const ContextRequest& req, bool fallback);
// One passage put in front of the ask engine's model.
struct AskPassage {
  std::string id, kind, title;
  std::optional<std::string> status;
  std::optional<std::string> location;  // "path[:Lline[-Lend]]"
  std::string text;
};
// The numbered passages of a question within `budget` bytes, at most
// `count` examined, then one "Graph facts" passage (callers of symbols,
// open work on files) within what is left, at most 1200 bytes. With
// `kinds`, only nodes of those kinds are passages (the search looks deeper
// for them, and a forced name match of another kind is passed over); an
// empty list lets nothing through.
Result<std::vector<AskPassage>> ask_passages(traverse::TraverseHost& host, std::string_view project,
                                             const std::string& question, std::size_t count, std::size_t budget,
                                             const std::optional<std::string>& lens,
                                             const std::optional<std::vector<std::string>>& kinds = std::nullopt);
Result<ContextPack> build_pack(traverse::TraverseHost& host, std::string_view project, ContextRequest req);

}  // namespace rez::context
