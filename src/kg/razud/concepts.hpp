#pragma once
// The concept part of a razud build: each Markdown file of <repo>/razud
// (INDEX.md aside) with its small header becomes a "system" node with one
// chunk, linked to the systems it names, the symbols it covers and the
// files it was written from.
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kg/razud/records.hpp"
#include "zid/model/model.hpp"

namespace rez::razud {

struct ConceptSource {
  std::string path, hash;
};
struct ConceptCover {
  std::string symbol, kind, at;
};
struct ConceptLink {
  std::string to, relation, description;
};
struct Concept {
  std::string name, slug, type, sources_digest;
  std::vector<ConceptSource> sources;
  std::vector<ConceptCover> covers;
  std::vector<ConceptLink> links;
  std::string summary, notes;
};

// A concept file's text (it starts with "---\n"); an empty slug when the
// header names none.
Concept parse_concept(std::string_view text);

// (path, name) of each wiring node to its graph id, a later one winning.
std::map<std::pair<std::string, std::string>, std::string> path_name_map(const Wiring& w);

void concept_part(const std::filesystem::path& repo,
                  const std::map<std::pair<std::string, std::string>, std::string>& path_names, model::Batch& batch,
                  std::vector<std::string>& warnings);

}  // namespace rez::razud
