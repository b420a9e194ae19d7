#pragma once
// The project bundle's JSON form: one document that carries a whole project
// (its document, its type, its files and assets, its planning documents,
// podcasts, services, memory notes and record collections, further maps of
// file contents, and the warnings gathered while it was made). An export
// writes it and saving a project as a template writes it as the template's
// "bundle.json"; loading reads the same keys back.
//
// Written keys in table order; the optional parts only when present or not
// empty; "recipe" is read when present and never written. The planning
// documents and the other free-form parts are the project's stored JSON
// unchanged (an object keeps the order of its keys).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "project/config/workspace.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project_bundle {

// One file of the project; neither text nor base64 is written as "path"
// alone. Which of the two a file gets is the bundle builder's choice.
struct BundleFile {
  std::string path;
  std::optional<std::string> text;
  std::optional<std::string> base64;
  bool operator==(const BundleFile&) const = default;
  static const json::Record<BundleFile>& json_record();
};

// A record collection as the bundle carries it: the next record number,
// the records and the tombstones, in stored order.
struct BundleRecords {
  std::uint64_t next = 0;
  std::vector<json::Value> records;
  std::vector<std::string> tombstones;
  bool operator==(const BundleRecords&) const = default;
  static const json::Record<BundleRecords>& json_record();
};

struct Bundle {
  std::uint32_t version = 0;
  std::string exported_at;
  project::Project project;
  std::optional<config::ProjectType> project_type;
  std::vector<BundleFile> files;
  std::map<std::string, std::string> assets;
  std::optional<json::Value> recipe;  // read, never written
  std::optional<json::Value> tasks;
  std::optional<json::Value> scope;
  std::optional<json::Value> prd;
  std::optional<json::Value> comments;
  std::optional<json::Value> attachments;
  std::optional<json::Value> files_tree;
  std::map<std::string, std::string> file_bytes;
  std::vector<BundleFile> podcasts;
  std::optional<json::Value> services;
  // The memory engine's notes as it writes them ("id", "title", "kind",
  // ...): their form is that engine's, kept here as read.
  std::optional<std::vector<json::Value>> memory;
  std::map<std::string, BundleRecords> records;
  std::optional<json::Value> outline_edges;
  std::optional<json::Value> brainstorm;
  std::optional<json::Value> handoffs;
  std::optional<json::Value> checks;
  std::vector<BundleFile> other;
  std::map<std::string, std::string> blobs;
  std::vector<std::string> warnings;
  bool operator==(const Bundle&) const = default;
  static const json::Record<Bundle>& json_record();
};

}  // namespace rez::project_bundle
