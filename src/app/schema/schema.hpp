#pragma once
// The control plane's description of itself, served as GET /api/schema: the
// built-in record collections, the block types of a step document with the
// properties each always needs, the widgets a layout may place, the
// verification modes of a check block, and one row (method, path, one-line
// contract) for every route. Everything in it is fixed program data, so the
// document is the same for every caller and every request.
#include <span>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "control/routes/catalogue_row.hpp"

namespace rez::schema {

struct EndpointRow {
  std::string method;
  std::string path;
  std::string desc;
  static const json::Record<EndpointRow>& json_record();
};

struct CatalogueDocument {
  json::Value collections;
  std::vector<std::string> blockTypes;
  json::Value widgets;
  json::OrderedMap<std::vector<std::string>> blockProps;
  std::string blockPropsNote;
  std::vector<std::string> verifyModes;
  std::vector<EndpointRow> endpoints;
  static const json::Record<CatalogueDocument>& json_record();
};

// The catalogue's own rows first, then the rows of the modules that keep
// theirs (workspaces, the resolve route, stack sets, the stack flow, tool
// windows, plans, plan conversion, plan drift, plan files, Graphify), each
// module's list whole.
std::vector<routes::CatalogueRow> endpoint_rows();

// The document, built anew.
CatalogueDocument catalogue_document();

// The document as compact JSON text, built on first use and kept: it never
// changes while the program runs.
const std::string& catalogue_text();

}  // namespace rez::schema
