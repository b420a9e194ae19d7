#pragma once
// A project's document format resolved from its records: the workspace
// document of the projects root, the project document and the caller's own
// choice. Nothing here fails: an unreadable record counts as absent.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/doc_format/doc_format.hpp"

namespace rez::doc_format {

// The explicit value stands in for the role level (Unset passes it on).
// Without a project id neither the project nor the space level is asked.
Resolution resolve_for_root(const std::filesystem::path& root, std::optional<std::string_view> project_id,
                            DocFormat explicit_value);
// True for Markdown: what a writer of a new document on this thread uses
// (the current actor's choice, else the records; Markdown while a
// ForceMarkdown is alive on the thread).
bool format_flag_for(const std::filesystem::path& root, std::optional<std::string_view> project_id);
// The extension of a new document file a writer on this thread makes for
// the project: "md" when format_flag_for says Markdown, else "mdx".
std::string_view new_document_ext(const std::filesystem::path& root, std::optional<std::string_view> project_id);

// A role's own setting by its id: the exact word "mdx" or "md", none when
// the role sets none, or the lookup's sentence ("no such role: <id>").
using RoleFormat = std::function<Result<std::optional<DocFormat>>(std::string_view role_id)>;
// The format that applies for an optional project and role, the level that
// decided and what each level says on its own (GET /api/doc-format's
// answer): the project is looked up before the role; "no such project:
// <id>" or the role lookup's sentence otherwise. The space level is the
// selected space's docFormat, else its type's, for a project shown in it;
// `space` null when neither applies.
Result<json::Value> explain(const std::filesystem::path& root, std::optional<std::string_view> project_id,
                                         std::optional<std::string_view> role_id, const RoleFormat& role_format);

// The paragraph a seat working in `folder` gets with its instructions on
// which files stay Markdown in an MDX project (the programs that read them
// expect `.md`), naming the folder's own docs tooling when it has one; none
// when the format is Markdown, where nothing is written otherwise.
std::optional<std::string> agent_note(const std::filesystem::path& folder, DocFormat format);

// The text unchanged when it checks as MDX, else wrapped in a Markdown code
// block whose fence is longer than any backtick run in it.
std::string quote_markdown(std::string_view text);

}  // namespace rez::doc_format
