#pragma once
// A project's charter: the approved records of its `charter` collection
// (purpose, audience, non-goals, standards, definition of done, floors,
// notes) composed into one Markdown text with counts. Every agent started
// for the project is handed that text under its "## Charter" heading.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::charter {

struct Counts {
  std::uint64_t total = 0;                 // records of every status
  std::uint64_t approved = 0;              // records whose status is exactly "approved"
  json::OrderedMap<std::uint64_t> byKind;  // approved records per known kind, in section order
  static const json::Record<Counts>& json_record();
};

struct ComposedCharter {
  std::string markdown;  // no trailing white space; empty when nothing is approved
  Counts counts;
  bool approved = false;  // at least one record, and every record approved
  static const json::Record<ComposedCharter>& json_record();
};

// The line of one record: trimmed title, and " — " and the trimmed body
// (its continuation lines indented by two spaces) when the body has text.
std::string entry_line(std::string_view title, std::string_view body);

// Composes the records (their JSON views, in collection order: title and
// fields.kind, fields.body, fields.status are read). Cannot fail.
ComposedCharter compose(const json::Array& records);

// The sentence of a project that neither declares nor inherits the
// collection.
inline constexpr std::string_view kNoCollection =
    "this project declares no `charter` collection — apply the coding preset (POST "
    "/api/projects/:id/layout/preset) or declare one with PATCH /api/projects/:id/collections";

// The project's charter; a project without the collection is NotFound with
// kNoCollection, any other store failure passes unchanged.
Result<ComposedCharter, api::RecordError> load(const std::filesystem::path& root, std::string_view project_id);

// The composed Markdown for an agent's instructions; empty when the project
// has no charter collection or its store cannot be read.
std::string agent_markdown(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::charter
