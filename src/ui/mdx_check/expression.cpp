// The value of an expression: a prop's braces or an expression in the body.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text/text.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

namespace {

// The source arrives without its braces, so they are put back for the message: `...rest` is shown
// as `{...rest}`.
std::string braced_shown(std::string_view source) { return "`{" + squash_text(source, 40) + "}`"; }

// The dotted form serves both as the key for comparing references and as the name shown to the
// person.
std::string joined_path(const std::vector<std::string>& parts) { return text::join(parts, "."); }

// The problems of references that did not resolve, in source order: a
// reference written twice is reported twice.
void report_unresolved(Checker& checker, const MdxNode& node, const Literal& literal,
                       const std::vector<std::vector<std::string>>& unresolved) {
  // The unresolved paths are used only as a set of names. Walking the literal's own references
  // against it is what keeps source order and repeats.
  std::unordered_set<std::string> missing;
  for (const auto& path : unresolved) missing.insert(joined_path(path));
  for (const auto& ref : literal_references(literal)) {
    std::string joined = joined_path(ref);
    if (!missing.contains(joined)) continue;
    if (ref[0] == "data") {
      const std::string& id = ref[1];  // a data reference has exactly two parts
      push_node_problem(checker, node, "expression", "there is no data block with the id `" + id + "`",
                        "add a fenced block with data=" + id + " in its meta");
    } else {
      push_node_problem(checker, node, "expression", "`" + joined + "` is not set in this file's frontmatter",
                        "add the key to the frontmatter");
    }
  }
}

}  // namespace

// The outcome starts as Reported, so an early return needs no further marking. It changes to
// Nothing only for a body expression that holds just a comment, and to Value only at the very end,
// once the literal has been parsed and its references resolved. `as_prop` tells a prop's braces
// from an expression in the body.
ExprOutcome read_expression(Checker& checker, const MdxNode& node, std::string_view source, bool as_prop) {
  ExprOutcome out;
  out.kind = ExprOutcome::Kind::Reported;
  std::string_view trimmed = text::trim(source);

  // Checked before the parse so that a spread gets its own message. In the body the same text goes
  // on to parse_literal.
  if (as_prop && trimmed.size() > 2 && trimmed.starts_with("...")) {
    push_node_problem(checker, node, "expression",
                      "spread attributes like " + braced_shown(trimmed) + " are not allowed",
                      "write each prop as name={value}");
    return out;
  }

  // The same number limits the parse and appears in the message, so the two cannot drift apart.
  const std::uint64_t depth = checker.contract.limits.literal_depth;
  LiteralOutcome lit = parse_literal(trimmed, depth);
  switch (lit.kind) {
    case LiteralOutcome::Kind::Empty:
      // A prop needs a value, so braces holding only a comment are a problem here, while in the
      // body they stand for nothing and pass.
      if (as_prop) {
        push_node_problem(checker, node, "expression", "an empty {} is not a value", "give a value, or remove the prop");
      } else if (lit.comment_seen) {
        out.kind = ExprOutcome::Kind::Nothing;
      } else {
        push_node_problem(checker, node, "expression", "an empty {} expression",
                          "write \\{\\} for literal braces, or remove it");
      }
      return out;
    case LiteralOutcome::Kind::NotLiteral:
      // Too deep a nesting also comes back as NotLiteral. It has to be told apart first, because
      // the text may be a proper literal and the advice below would mislead.
      if (lit.limit_hit) {
        push_node_problem(checker, node, "cap", "an expression nests deeper than " + std::to_string(depth) + " levels");
      } else {
        push_node_problem(checker, node, "expression",
                          braced_shown(source) +
                              " is not allowed: only a string, number, true, false, null, a list, an object, "
                              "`frontmatter.key` or `data.id`",
                          "write the value itself, or \\{ for a literal brace");
      }
      return out;
    case LiteralOutcome::Kind::Value:
      break;
  }

  std::vector<std::vector<std::string>> unresolved;
  bool budget_spent = false;
  json::Value value = resolve_references(checker, lit.literal, unresolved, budget_spent);
  // Tested before the unresolved references, so a spent budget gives no messages about missing
  // keys or blocks.
  if (budget_spent) {
    // The flag lives in the checker, so the cap is reported once for the file. Later expressions
    // that hit it still return Reported, without a new problem.
    if (!checker.reference_budget_reported) {
      checker.reference_budget_reported = true;
      push_node_problem(checker, node, "cap",
                        "the references in this file read more than " +
                            std::to_string(checker.contract.limits.literal_nodes) + " values",
                        "name less of the frontmatter or a data block");
    }
    return out;
  }
  if (!unresolved.empty()) {
    report_unresolved(checker, node, lit.literal, unresolved);
    return out;
  }
  out.kind = ExprOutcome::Kind::Value;
  out.value = std::move(value);
  return out;
}

}  // namespace rez::mdx_check
