#pragma once
// A whole project as one JSON bundle (version 4) and back under a new id:
// the export reads the project's document, its Files tab with the stored
// bytes, the files of its folder and the blobs their pointers name; the
// import checks every path, id and Base64 text first, builds the project in
// a staging folder under the projects root and moves it into place with one
// rename that never replaces anything.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::project_export {

// A bundle path made project-relative ("a/b"), none for a path that never
// travels, or "bundle file escapes the project root: <path>" / "bundle file
// has no usable path: <path>".
Result<std::optional<std::string>> safe_path(std::string_view path);
// 1 to 128 of ASCII letters, digits, '_', '-', '.', never "..";
// else "invalid <kind> in bundle: <value>".
Status check_id(std::string_view kind, std::string_view value);
// Base64 as bundles carry it: after the last comma, blanks and '=' skipped,
// any other byte outside the alphabet refused ("invalid base64 character: c").
Result<std::string> decode_base64(std::string_view text);

// The bundle of the project `id` of the root.
Result<json::Value> export_bundle(const std::filesystem::path& root, std::string_view id);
// Hands one piece of the bundle's text on; false stops the writing.
using ExportPut = std::function<bool(std::string_view piece)>;
// The bundle, read but for its Files tab's bytes, and the writer of its
// text: each stored file is read, encoded and handed on in turn, so what is
// held at once is one file however large the project. `room` is about the
// text's length. The writer fails when put refuses.
struct BundleWriter {
  std::function<Status(const ExportPut& put)> write;
  std::size_t room = 0;
};
// Fails as export_bundle does, before any text is written.
Result<BundleWriter> prepare_export(const std::filesystem::path& root, std::string_view id);
// The same bundle as one JSON text, written without a JSON tree between.
Result<std::string> export_bundle_text(const std::filesystem::path& root, std::string_view id);

struct Imported {
  std::string id;
  std::vector<std::string> warnings;
};
// The bundle written as the project `as_id` (else the bundle's own id);
// refused when that project exists: "project '<id>' already exists — import
// under a different id". A failure leaves nothing of the project behind.
// The bundle's files are the project's artifacts, kept under docs/text (an
// older bundle's are the folder's own files). While the projects are rows
// of a shared database the same folder is built in the staging folder and
// then written as the project's rows, all or none.
Result<Imported> import_bundle(const std::filesystem::path& root, const json::Value& bundle,
                               const std::optional<std::string>& as_id);

// The check runs' document, whose store stands above this module: the
// file text that store writes for the document a JSON value reads as, or
// its reader's refusal. Set once at start-up; until then a project's
// checks.json travels as a file and a bundle's `checks` is written as the
// JSON text it is.
using ChecksText = Result<std::string> (*)(const json::Value& doc);
void set_checks_text(ChecksText text);

// The round ids the brainstorm question bank (a store above this module)
// declares, asked once an import; set at start-up, until then no round is
// questioned.
using BrainstormRounds = std::vector<std::string> (*)();
void set_brainstorm_rounds(BrainstormRounds rounds);

// With a shared database the projects are its rows, kept by stores above
// this module: `to_folder` writes the project `id` of the rows as the
// project folder <scratch>/<id> and answers what of the rows no folder can
// hold, a sentence each (none when the database has no such project);
// `to_rows` writes the project folder <staging>/<id> as the rows
// of the project `id` in one transaction, refused when that project is
// there ("project '<id>' already exists — import under a different id"),
// leaving no row on any failure; `left_out` names what of <staging>/<id>
// no row keeps (a board, a sketch folder: "boards/", "notes.txt"). Set at
// start-up; until then a bundle neither comes from the database nor goes
// into it.
struct DatabaseProjects {
  Result<std::optional<std::vector<std::string>>> (*to_folder)(const std::filesystem::path& scratch,
                                                                const std::string& id) = nullptr;
  Status (*to_rows)(const std::filesystem::path& staging, const std::string& id) = nullptr;
  std::vector<std::string> (*left_out)(const std::filesystem::path& staging, const std::string& id) = nullptr;
};
void set_database_projects(const DatabaseProjects& hooks);

// The staging folders an import killed half-way left (start-up).
void remove_staging_leftovers(const std::filesystem::path& root);

}  // namespace rez::project_export
