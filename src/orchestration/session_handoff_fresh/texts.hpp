#pragma once
// The hand-off document's sections and every text typed into an old or a
// fresh session: the requests to write the document, the first prompts,
// the fallback Ledger and a retired lead's label.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::session_handoff_fresh {

// Goal, Original request, Done, Left, Current step, Files, Open questions.
const std::vector<std::string>& handoff_sections();
// The seven, then Ledger.
const std::vector<std::string>& lead_sections();

// A heading line's text: the line trimmed begins with "##" (deeper levels
// too, a top-level "#" not); its text without the leading "#"s, trimmed and
// ASCII-lowercased. None for any other line.
std::optional<std::string> heading_of(std::string_view line);
// Whether no heading text begins with the section name, ASCII-lowercased.
bool is_missing(std::string_view name, const std::vector<std::string>& headings);

// The hand-off sections the document lacks, in list order. A heading is a
// trimmed line starting "##" (deeper levels count); a section is present
// when a heading's text, ASCII-lowercased, starts with its name.
std::vector<std::string> missing_sections(std::string_view doc);
// Among Goal, Original request, Done, Ledger.
std::vector<std::string> missing_lead_sections(std::string_view doc);
// Goal, Original request and Done are all there.
bool handoff_is_written(std::string_view doc);

std::string handoff_request(std::string_view path, std::optional<double> percent);
std::string branch_request(std::string_view path);
std::string lead_drain_request(std::string_view path, std::string_view project, std::optional<double> percent,
                               std::optional<double> threshold, std::uint64_t wait_secs);

std::string continue_prompt(const std::optional<std::string>& request, std::string_view path, std::string_view name);
std::string branch_prompt(const std::optional<std::string>& request, std::string_view path, std::string_view name);
std::string new_lead_prompt(const std::optional<std::string>& request, std::string_view path, std::string_view name,
                            std::string_view project);

// What the fallback Ledger is built from; a list that could not be read is
// passed empty.
struct LedgerSeat {
  std::string name;
  std::optional<std::string> worktree, branch;
  std::string folder, state;
};
struct OpenQuestion {
  std::string id, title, status;
};
std::string fallback_ledger(std::string_view project, const std::vector<LedgerSeat>& held,
                            const std::vector<json::Value>& recent_newest_first,
                            const std::vector<OpenQuestion>& questions);

// The one-time notice about a lead that starts at or over its threshold
// (percents rounded): baseline, threshold, relay point.
std::string start_notice_text(std::string_view project, double baseline, double threshold, double relay);

// "{name up to its first ' (retired', at most 30 characters} (retired → {successor})".
std::string retired_label(std::string_view name, std::string_view successor);

}  // namespace rez::session_handoff_fresh
