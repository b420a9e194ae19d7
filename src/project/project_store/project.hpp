#pragma once
// A project's document: loading, listing, saving, and the one road every
// change of a project takes.
//
// Where a document lives is decided on every call: a folder store when
// <root>/<id>/rez.json exists and the id passes the store's rule (its
// project.json written through the store, with this machine's fields kept
// in the machine database), else the plain folder's <root>/<id>/project.json
// (two-space indent). New projects get a folder store unless
// REZ_STORE_FORMAT or <root>/.rez/format says 1. Every accessor checks the
// id first (the id rule's sentence is its error).
//
// A change of a project goes through project::edit: it takes the project's
// "project" write lock (refused, changing nothing, when the lock cannot be
// had in time), loads the project, runs the caller's change on it in
// memory, saves it and appends exactly one changelog entry (the tool, the
// args the change returns, the acting actor). A change that fails saves and
// journals nothing. The save announces the change on the change bus
// ("project" for the project, "projects" for the list).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/ids.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

// The whole document, its meta normalised (normalize_meta). "read {path}:
// {error}" or "parse {path}: {error}" for a plain folder; the store's
// sentence for a folder store.
Result<Project> get(const std::filesystem::path& root, std::string_view id);
// The meta as stored; the document's other keys are not decoded.
Result<Meta> get_meta(const std::filesystem::path& root, std::string_view id);
// Whether <root>/<id>/project.json is there (a file or a folder) or the
// folder holds rez.json. An invalid id is an error, not false; so is a path
// that cannot be looked at for any reason but not being there (a projects
// root or project folder that is a file, no permission): the system's text,
// as "Not a directory".
Result<bool> exists(const std::filesystem::path& root, std::string_view id);
// Writes the document under its meta's id, making the folder store (or,
// set to the plain format, the plain file) when the project has none.
// "write project.json: {error}" or "replace project.json: {error}" on the
// plain road, the old file whole. Announced whatever the outcome.
Status save(const std::filesystem::path& root, const Project& project);
// A project's enabled services and service bindings, copied from its
// document (project::get), for the seats and the agent configuration that
// need them without the rest; two empty lists when the project cannot be
// loaded, whatever the reason.
struct ServicesAndBindings {
  std::vector<std::string> enabled_services;
  std::vector<ProjectBinding> bindings;
};
ServicesAndBindings services_and_bindings(const std::filesystem::path& root, std::string_view id);
// {"meta": the normalised meta, "partsCount", "steps": [{"id", "title",
// "blocks": [{"id", "type"}]}]}.
Result<json::Value> summary(const std::filesystem::path& root, std::string_view id);

// Changes the loaded project in memory and gives the changelog entry's
// args; an error leaves the project as it was.
using Change = std::function<Result<json::Value>(Project& project)>;
// The lock, load, change, save and journal of one change; the saved
// project. A journal that fails after the save is the outcome (the change
// stays saved).
Result<Project> edit(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                     const Change& change);

// What a change that may find nothing to do gives: the entry's args, and
// whether there is anything to save (an unchanged project is not written)
// and to journal.
struct Edit {
  json::Value args;
  bool save = true;
  bool journal = true;
};
using MaybeChange = std::function<Result<Edit>(Project& project)>;
// The same road for such a change: the save and the entry happen only
// where the change asks for them; the project as it now stands.
Result<Project> edit_maybe(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                           const MaybeChange& change);

}  // namespace rez::project
