#pragma once
// The copy of a projects folder into the connected database: the workspace
// document, the session document, the memory notes and every project folder
// of the root written as rows of the `rez` schema, one statement at a time
// with no transaction around them. Nothing on disk is changed; a failure is a
// sentence of the report and the copy goes on; a second run writes the same
// rows again.
//
// What a folder holds is the business of floors above this one (the project
// document's type, the folder store of the split layout, the workspace and
// the notes): their readers stand behind hooks that app/control_plane fills.
// A plain (first-layout) folder's own files are read here.
//
//   auto report = migrate::copy_files_to_db(root);   // needs a connection
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "storedb/migrate/migrate.hpp"

namespace rez::db {
class CachedClient;
}

namespace rez::migrate {

// The same report serves the bundle import, which fills `tables` with the
// further tables of a bundle; the copy fills it only with the record
// collections of folder stores.
using MigrationReport = ImportReport;

// A project.json as the project model reads it.
struct ProjectDocument {
  std::string id;                      // meta.id: every row's key
  json::Value doc;                     // as the project type writes it back
  std::vector<std::string> artifacts;  // the `path` of each entry of its artifacts list
};

// A file of a project under the name its row takes; a read that failed
// keeps its reason.
struct NamedBytes {
  std::string name;
  Result<std::string> bytes;
};

// One line of a changelog with its sequence number; none when the line is
// not JSON (it keeps its number and leaves a gap).
struct NumberedEntry {
  std::int64_t seq = 0;
  std::optional<json::Value> entry;
};

// One record collection of a project: its name and its stored document.
struct NamedRecords {
  std::string collection;
  Result<json::Value> doc;
};

// Everything one project folder gives the copy, read before anything of it
// is written.
struct ProjectFolder {
  ProjectDocument document;
  std::optional<json::Value> state, recipe;
  std::vector<NamedBytes> artifacts;  // name order, each name once
  std::vector<NamedBytes> assets;
  std::vector<NumberedEntry> changelog;
  // A folder store's record collections, each as the row of rez.records
  // the project store reads with a database connected; counted in the
  // report's `tables` under "records".
  std::vector<NamedRecords> records;
  std::vector<std::string> left;  // sentences of what stays on disk, in order
};

// What the workspace step came to.
struct WorkspaceOutcome {
  enum class Kind : std::uint8_t { Absent, Saved, NotAWorkspace, NotSaved } kind = Kind::Absent;
  std::string error;  // the conversion's or the save's reason
};

struct MemoryNote {
  std::string id;
  json::Value doc;
};

struct CopyReaders {
  // Reads the root's workspace document (a missing or unparsable one is
  // Absent), turns it into the workspace type and saves it through the
  // workspace store, which with a database connected writes rez.workspace.
  WorkspaceOutcome (*workspace)(const std::filesystem::path& root) = nullptr;
  // The notes of the root's memory folder, each as JSON, in their order.
  std::vector<MemoryNote> (*memory_notes)(const std::filesystem::path& root) = nullptr;
  // A parsed project.json as the project type, or the reader's reason.
  Result<ProjectDocument> (*project_document)(const json::Value& value) = nullptr;
  // The folder read through its folder store when it is one (the document as
  // the project model returns it, the state, the monthly changelog, the
  // record collections, what else the folder holds named in `left`); none
  // for a plain folder; the
  // store's reason when it is one that cannot be read.
  std::optional<Result<ProjectFolder>> (*store_folder)(const std::filesystem::path& root,
                                                       const std::string& folder) = nullptr;
};
// One project's rows on the caller's connection, in whatever transaction it
// holds: the document, state, recipe, artifacts, assets, changelog and record
// collections, each failure a sentence of the report's `failed`.
void write_project_rows(db::CachedClient& c, const ProjectFolder& p, MigrationReport& report);

// Replaces every reader (a null one reads as unset).
void set_copy_readers(const CopyReaders& readers);

// "connect a database before migrating into it" with no connection (before
// anything is read); "read {root}: {error}" when the root cannot be listed
// (after the workspace, session and memory steps wrote what they could);
// "the project model is not here to read the projects of {root}" when the
// readers were never filled. Every other trouble is a sentence of the report.
// Tells every listener of the change bus that anything may have changed,
// on every path.
Result<MigrationReport> copy_files_to_db(const std::filesystem::path& root);

// The artifact files of a folder: the listed paths, then every regular file
// directly in `home` whose name ends in ".md", in byte order, each once; a
// name that leaves `home` (or reaches out through a link) cannot be read.
std::vector<NamedBytes> read_artifacts(const std::filesystem::path& home, std::vector<std::string> listed);
// "{id}/{name}/ stays on disk — the toolchain needs real files" for each of
// sketch, podcasts and build the folder holds as a folder.
std::vector<std::string> toolchain_folders(const std::filesystem::path& folder, const std::string& id);
// A whole file's bytes, or "{the system's reason}".
Result<std::string> read_file_bytes(const std::filesystem::path& file);

}  // namespace rez::migrate
