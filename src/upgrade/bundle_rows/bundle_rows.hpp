#pragma once
// A project bundle's way in and out while the projects are rows of a shared
// database: the project of the rows written as a project folder for the
// bundle to be read from (as the move to files writes it), and a staged
// project folder written as the rows the project stores read (as the copy
// into the database reads it), in one transaction.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::project_export {
struct DatabaseProjects;
}

namespace rez::bundle_rows {

// <scratch>/<id> made from the project's rows, and what of them no folder
// can hold, a sentence each; none when the database has no project of that
// id (nothing written).
Result<std::optional<std::vector<std::string>>> rows_to_folder(const std::filesystem::path& scratch,
                                                                const std::string& id);
// The project folder <staging>/<id> as the rows of the project `id`, all or
// none; refused when the database has that project: "project '<id>' already
// exists — import under a different id".
Status folder_to_rows(const std::filesystem::path& staging, const std::string& id);

// The entries of the project folder <staging>/<id> no row keeps, by their
// path in the project ("boards/", "sketch/", "notes.txt"), in name order.
std::vector<std::string> left_out(const std::filesystem::path& staging, const std::string& id);

project_export::DatabaseProjects hooks();

}  // namespace rez::bundle_rows
