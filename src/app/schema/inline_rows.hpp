#pragma once
// The catalogue's own rows (every route but those whose modules keep their
// rows themselves), in catalogue order, one table per stretch of the API.
#include <span>

#include "control/routes/catalogue_row.hpp"

namespace rez::schema {

std::span<const routes::CatalogueRow> rows_health_to_components();
std::span<const routes::CatalogueRow> rows_quality_to_blocks();
std::span<const routes::CatalogueRow> rows_configuration_to_acceptance();
std::span<const routes::CatalogueRow> rows_browser_to_files();
std::span<const routes::CatalogueRow> rows_daemons_to_terminals();
std::span<const routes::CatalogueRow> rows_tab_ui_to_emulator();
std::span<const routes::CatalogueRow> rows_pipeline_to_app_map();
std::span<const routes::CatalogueRow> rows_memory_to_questions();
std::span<const routes::CatalogueRow> rows_features_to_sessions();
std::span<const routes::CatalogueRow> rows_git_to_repo_files();
std::span<const routes::CatalogueRow> rows_files_to_services();

}  // namespace rez::schema
