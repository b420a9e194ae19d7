#pragma once
// The stored forms of a project's outline edges: one dependency arrow, a
// node's canvas position, and the document of older project folders
// (`outline_edges.json`) that holds both with the edge counter.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::edges {

// "from waits for to"; to_project names the project of `to` when it is not
// this one. Written without depType while it is "FS" and without lag while
// it is 0.
struct Edge {
  std::string id;
  std::string from;
  std::string to;
  std::string type = "depends_on";
  std::optional<std::string> to_project;
  std::string dep_type = "FS";
  std::int64_t lag = 0;
  std::string created_at;
  std::optional<std::string> updated_at;
  bool operator==(const Edge&) const = default;
  static const json::Record<Edge>& json_record();
};

// A task node's place on the outline canvas (record name NodePosition).
struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
  static const json::Record<Position>& json_record();
};
using Layout = std::map<std::string, Position>;

// The outline edges document: every key always written, the layout's task
// ids in byte order.
struct EdgeDoc {
  std::vector<Edge> edges;
  std::uint64_t next = 0;  // a new edge is edge_<next + 1>
  Layout layout;
  bool operator==(const EdgeDoc&) const = default;
  static const json::Record<EdgeDoc>& json_record();
};

}  // namespace rez::edges
