#pragma once
// The document gate of record writes: the prose fields of a record an agent
// writes are checked as MDX before anything is stored. Problems refuse the
// write (422, the first problem named) unless the writer forces it; a write
// that goes ahead carries the gate's report as its `mdx` member. The window
// and projects whose documents are Markdown pass without a check; a text that
// cannot be checked in time, or is too large, passes with the reason.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::mdx_gate {

inline constexpr std::size_t kLargestChecked = 524288;  // bytes
inline constexpr std::chrono::milliseconds kWriteLimit{3000};

// One text of a record and the name of the field it came from.
struct Field {
  std::string name;
  std::string text;
};

// Whether a path names an .mdx file: its last segment (after the last '/'
// or '\\') has at least 5 characters and ends, ASCII lower-cased, in ".mdx".
bool is_mdx_path(std::string_view path);
// The document kinds of the MDX component contract, the values of a front
// matter's `kind` (the composition's test holds them to the contract).
inline constexpr std::string_view kDocumentKinds[] = {"doc", "spec", "decision", "design", "artifact", "note"};
// Whether a file is one of the documents the system itself manages, the
// places a repository write is gated in: under docs/, .rez/ or .claude/
// (after any leading "./", with '\\' read as '/'), or with a front matter
// whose `kind:` line names one of kDocumentKinds.
bool is_system_document(std::string_view path, std::string_view text);

// Checked (problems possibly empty), or not checked with the reason.
struct CheckOutcome {
  bool checked = false;
  json::Array problems;  // {line, col, rule, message}
  std::string reason;
};

// The text checked (mdx_hook::check_text, with the file's path when the
// caller has one) on the blocking pool under one of the process's two check
// slots, the wait for a slot and the check both within `limit`.
CheckOutcome check_text(std::string_view text, std::chrono::milliseconds limit = kWriteLimit,
                        std::optional<std::string_view> path = std::nullopt);

// The refusal's body: {"error": sentence, "mdx": {"ok": false, problems}}.
json::Value refusal(std::string_view name, const json::Array& problems);

struct Gate {
  std::optional<json::Value> report;   // a passing write's `mdx` member
  std::optional<json::Value> refusal;  // the 422 body: nothing is written
};

// The fields in order, the blank ones skipped; each problem gains `field`.
// No report for the window or a Markdown project; `name` is the noun of
// the refusal ("the decision", "the record's body").
Gate run_checks(const std::filesystem::path& root, std::optional<std::string_view> project, std::string_view name,
                const std::vector<Field>& fields, bool force);

// The gate of one file write (an artifact, a file of the repository):
// nothing for a path that is not an .mdx file (is_mdx_path), for the
// window's own writes, and, with `only_gated_places` (the repository
// write), for a file that is not a system document. Otherwise the text is
// checked (the path handed to the check only with `only_gated_places`):
// not checked gives the report with the reason; problems refuse the write,
// named by the path in backticks, unless `force`, which gives the forced
// report; none gives the clean report.
Gate gate_write(std::string_view path, std::string_view text, bool only_gated_places, bool force);

// answer.mdx = report, when there is one and the answer is an object.
void attach_mdx(json::Value& answer, const std::optional<json::Value>& report);

}  // namespace rez::mdx_gate
