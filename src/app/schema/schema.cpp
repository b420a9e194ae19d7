/*
 * Joins the row lists of the API's areas and the vocabularies of the block, layout and collection
 * modules into one document, and writes it as one JSON text. A call to catalogue_text leads to
 * catalogue_document, which copies what the other modules offer and takes its rows from
 * endpoint_rows, which walks a fixed list of row sources. The two JSON records decide the member
 * names and their order in the text. The shared state is function-local statics made on first use,
 * so callers need no set-up call.
 */
#include "app/schema/schema.hpp"

#include "app/schema/inline_rows.hpp"
#include "base/json/record.hpp"
#include "control/vault/catalogue_rows.hpp"
#include "kg/history/catalogue_rows.hpp"
#include "kg/graphify/catalogue_rows.hpp"
#include "local/system_check_api/catalogue_rows.hpp"
#include "planning/plan_convert/catalogue_rows.hpp"
#include "planning/plan_drift/catalogue_rows.hpp"
#include "planning/plan_io/catalogue_rows.hpp"
#include "planning/plans/catalogue_rows.hpp"
#include "planning/stack_flow/catalogue_rows.hpp"
#include "project/blocks/blocks.hpp"
#include "project/collections/specs.hpp"
#include "v2/layout_records/components.hpp"
#include "panels/spaces_routes/catalogue_rows.hpp"
#include "project/stack_sets/catalogue_rows.hpp"
#include "ui/tool_windows/catalogue_rows.hpp"

namespace rez::schema {

const json::Record<EndpointRow>& EndpointRow::json_record() {
  static const auto r = json::record<EndpointRow>("EndpointRow", json::field("method", &EndpointRow::method),
                                                  json::field("path", &EndpointRow::path),
                                                  json::field("desc", &EndpointRow::desc));
  return r;
}

// The fields are written in the order they are listed here, and the tests compare the key list in
// that order, so moving a line changes the served bytes.
const json::Record<CatalogueDocument>& CatalogueDocument::json_record() {
  static const auto r = json::record<CatalogueDocument>(
      "CatalogueDocument", json::field("collections", &CatalogueDocument::collections),
      json::field("blockTypes", &CatalogueDocument::blockTypes), json::field("widgets", &CatalogueDocument::widgets),
      json::field("blockProps", &CatalogueDocument::blockProps),
      json::field("blockPropsNote", &CatalogueDocument::blockPropsNote),
      json::field("verifyModes", &CatalogueDocument::verifyModes),
      json::field("endpoints", &CatalogueDocument::endpoints));
  return r;
}

namespace {

using Rows = std::span<const routes::CatalogueRow> (*)();

// The catalogue's own stretches, then the modules' lists, in the order the
// document holds them.
constexpr Rows kSchemaRowSources[] = {
    &rows_health_to_components,
    &rows_quality_to_blocks,
    &rows_configuration_to_acceptance,
    &rows_browser_to_files,
    &rows_daemons_to_terminals,
    &rows_tab_ui_to_emulator,
    &rows_pipeline_to_app_map,
    &rows_memory_to_questions,
    &rows_features_to_sessions,
    &rows_git_to_repo_files,
    &rows_files_to_services,
    &spaces::catalogue_rows,
    &spaces_resolve::catalogue_rows,
    &stack_sets::catalogue_rows,
    &stack_flow::catalogue_rows,
    &tool_windows::catalogue_rows,
    &plans::catalogue_rows,
    &plan_convert::catalogue_rows,
    &plan_drift::catalogue_rows,
    &plan_io::catalogue_rows,
    &graphify::catalogue_rows,
    &system_check_api::catalogue_rows,
    &vault::catalogue_rows,
    &history::catalogue_rows,
};

// The schema test holds a second copy of this sentence and compares it whole, so a change of
// wording has to be made in both places.
constexpr std::string_view kSchemaBlockPropsNote =
    "Unconditional requirements only. A few types also have either/or rules — a command needs `label` or `explain` "
    "besides `run` — and those report themselves on POST with the fix in the message.";

std::vector<std::string> schema_texts(std::span<const std::string_view> words) {
  return {words.begin(), words.end()};
}

}  // namespace

std::vector<routes::CatalogueRow> endpoint_rows() {
  std::vector<routes::CatalogueRow> out;
  for (Rows source : kSchemaRowSources) {
    auto rows = source();
    // Each list is appended as it stands, with no sorting and no removal of repeats: two rows with
    // the same method and path both reach the document.
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

CatalogueDocument catalogue_document() {
  CatalogueDocument d;
  d.collections = collections::contract_catalogue();
  d.blockTypes = schema_texts(blocks::known_types());
  d.widgets = layout::component_catalogue(false);
  // A type that requires nothing still gets its key, with an empty list: image gives "image":[]
  // while command gives "command":["run"].
  for (std::string_view type : blocks::known_types()) d.blockProps.set(std::string(type), blocks::required_props(type));
  d.blockPropsNote = kSchemaBlockPropsNote;
  d.verifyModes = schema_texts(blocks::verify_modes());
  const auto rows = endpoint_rows();
  d.endpoints.reserve(rows.size());
  // The three strings are matched to EndpointRow's members by position, so reordering those
  // members would swap the columns without a compile error.
  for (const auto& r : rows) d.endpoints.push_back({std::string(r.method), std::string(r.path), std::string(r.desc)});
  return d;
}

const std::string& catalogue_text() {
  // Initialising a local static is thread-safe: callers that arrive during the first build wait
  // for it, and later ones get the same string. The reference stays valid while the program runs,
  // which the route relies on when it answers without a copy.
  static const std::string text = json::to_json(catalogue_document());
  return text;
}

}  // namespace rez::schema

REZ_JSON_RECORD(rez::schema::EndpointRow);
REZ_JSON_RECORD(rez::schema::CatalogueDocument);
