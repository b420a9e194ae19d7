#pragma once
// The pieces of the syntax pass: the expression hook the reader calls, the
// problem a failed reading becomes, and the small text helpers the pass
// places and repairs with. `syntax_pass` itself is in check.hpp,
// `parse_mdx` and `to_node` in passes.hpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/mdast/mdast.hpp"
#include "ui/mdx_check/lines.hpp"
#include "ui/mdx_check/problem.hpp"

namespace rez::mdx_check {

// The expression hook of every MDX reading: an attribute value or spread
// holding only white space and comments is refused (`EmptyExpression`);
// an expression whose strings, comments or brackets are still open is
// "not yet" (the reader reads on), at most 200 times in one reading; any
// other is accepted.
mdast::HookVerdict expression_probe(std::string_view text, mdast::ExpressionKind kind);
// Starts the per-thread count of "not yet" answers again; `parse_mdx` calls
// it before each reading.
void reset_expression_probe();

// The check's reading options: `mdast::Options::mdx()`, with setext
// headings on or off.
mdast::Options mdx_options(bool setext);

// "</>" for "<>"; else "</" + the name after "<" (up to white space, "/" or
// ">") + ">".
std::string closing_tag_for(std::string_view opening);
// The leading "line:col" of a text, both decimal whole numbers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_line_col(std::string_view text);
// The nearest `ch` before `offset` on the line of the byte before it (a
// "{" right after a backslash passed over), as a position.
std::optional<std::pair<std::uint64_t, std::uint64_t>> find_opener(std::string_view text, std::size_t offset, char ch,
                                                                   const LineIndex& index);
// A parser's words without their place, quoted character or code point.
std::string plain_parser_message(std::string_view reason);

// The one problem a failed reading of `text` becomes.
Problem syntax_problem(std::string_view text, const LineIndex& index, const mdast::ParseError& error);

}  // namespace rez::mdx_check
