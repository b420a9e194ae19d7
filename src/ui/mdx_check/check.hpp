#pragma once
// The MDX check of one text: every caller (routes, the design file, the
// converter, the record gate) goes through check_source.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/mdx_check/checker.hpp"

namespace rez::mdx_check {

// Runs the whole check on a thread of its own with a 64 MiB stack.
CheckReport check_source(std::string_view text, const MdxContract& contract,
                         std::optional<std::string_view> path, const std::vector<StoryRow>& stories);
// check_source with the shared contract, no path and no stories.
CheckReport check_text(std::string_view text);
// The pass order, on the caller's thread.
CheckReport run_checks(std::string_view text, const MdxContract& contract,
                       std::optional<std::string_view> path, const std::vector<StoryRow>& stories);

// A paragraph that holds only JSX elements and expressions (and white
// space between them) is replaced by them, the elements and expressions
// made flow ones: a line such as <Callout type="tip">ok</Callout> is a
// block, as MDX compiles it, not a block inside a line.
void unravel_jsx_paragraphs(MdxNode& root);

// The tree walk: each node to its rule, then its children one level deeper.
// The root is at depth 1; `parent` is none for it; `inside_tags` says an
// enclosing component's body holds plain tags only.
void walk(Checker& checker, const MdxNode& node, std::uint64_t depth, const MdxNode* parent, bool inside_tags);
// The pre-pass that reads the data blocks, down to the `depth` limit.
void walk_data_blocks(Checker& checker, const MdxNode& node, std::uint64_t depth);

// The report of a check that could not run: the one "syntax" problem at 1:1.
CheckReport stopped_report();

// The syntax pass: the root of the last reading that succeeded, or an
// empty root. Problems are appended to `problems`.
MdxNode syntax_pass(std::string_view text, std::uint64_t angles, std::vector<Problem>& problems);

}  // namespace rez::mdx_check
