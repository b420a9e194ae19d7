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
// Whether a file is one of the documents the system itself manages: under
// docs/, .rez/ or .claude/ (after any leading "./", with '\\' read as '/'),
// or with a front matter whose `kind:` line names a document kind (doc,
// spec, decision, design, artifact, note).
bool is_system_document(std::string_view path, std::string_view text);

// Checked (problems possibly empty), or not checked with the reason.
struct CheckOutcome {
  bool checked = false;
  json::Array problems;  // {line, col, rule, message}
  std::string reason;
};

// The text checked on the blocking pool under one of the process's two
// check slots, the wait for a slot and the check both within `limit`.
CheckOutcome check_text(std::string_view text, std::chrono::milliseconds limit = kWriteLimit);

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

// answer.mdx = report, when there is one and the answer is an object.
void attach_mdx(json::Value& answer, const std::optional<json::Value>& report);

}  // namespace rez::mdx_gate
