#pragma once
// The feedback spots of a parsed MDX document: the spot elements, their
// attributes read as written, the spots they make, and the checker's pass
// over badly written ones. The spot records and their rules stand in the
// answers module (artifacts/mdx_answers/spots.hpp); this is the side that
// reads the MDX tree.
#include <optional>
#include <string_view>
#include <vector>

#include "artifacts/mdx_answers/spots.hpp"
#include "base/json/value.hpp"
#include "ui/mdx_check/checker.hpp"
#include "ui/mdx_check/node.hpp"
#include "ui/mdx_check/problem.hpp"

namespace rez::mdx_answers {

// The first attribute of that name as JSON: true for a bare one, the text
// of a quoted one, the literal of an expression; none when absent, when the
// expression is no literal or reads the front matter or a data block.
std::optional<json::Value> attr_value(const mdx_check::MdxNode& element, std::string_view name);
// Whether the first expression attribute of that name reads the front
// matter or a data block anywhere inside it.
bool attr_reads_data(const mdx_check::MdxNode& element, std::string_view name);

// The spot elements below `root` in document order, an element before the
// ones inside it; nothing inside a Mockup.
std::vector<const mdx_check::MdxNode*> spot_elements(const mdx_check::MdxNode& root);

std::vector<Spot> extract_spots(const mdx_check::MdxNode& root, const mdx_check::LineIndex& index);
// The reader the composition installs (set_spot_reader): the parse runs on
// a 64 MiB worker; a reading that stops abnormally gives none.
std::optional<std::vector<Spot>> parse_spots(std::string_view text);

// The checker's pass over badly written spots: rules "feedback-id",
// "feedback-option" and "feedback-literal", each at its element's start.
std::vector<mdx_check::Problem> check_spots(std::string_view text, const mdx_check::MdxNode& root,
                                            const mdx_check::LineIndex& index);
// The pass as the checker calls it (installed by the composition).
std::vector<mdx_check::Problem> mdx_pass(const mdx_check::DocContext& doc);

}  // namespace rez::mdx_answers
