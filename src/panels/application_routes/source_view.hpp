#pragma once
// A window of lines of one file of an application's sources, refused for
// what the scan never reads: hidden, build and dependency folders, and
// files that look like keys or credentials.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/application/sources.hpp"

namespace rez::application_routes {

// The query of GET /api/projects/:id/application/source: the file (relative
// to the source it was scanned from; absent reads as empty), the member
// project whose folder holds it, and the line, the range's last line and
// how many lines around to show.
struct SourceQuery {
  std::string path;
  std::optional<std::string> source_project;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> end_line;
  std::optional<std::uint64_t> context;
  static constexpr bool kQuery = true;
  static const json::Record<SourceQuery>& json_record();
};

// The plain names of a relative path, "." parts dropped, or the sentence
// that refuses it. With `windows` both separators part it and a drive or
// share prefix makes it absolute.
Result<std::vector<std::string>> relative_names(std::string_view rel, bool windows);

// {path, sourceProject, startLine, endLine, totalLines, lines, truncated},
// or the sentence that refuses the file.
Result<json::Value> source_lines(std::span<const application::EffectiveSource> sources, const SourceQuery& q);

}  // namespace rez::application_routes
