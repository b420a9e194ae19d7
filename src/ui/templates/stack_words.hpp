#pragma once
// The stack words table: ordered, case-insensitive patterns that recognise
// the technologies a project's stack description names, slot by slot, and
// the negation pattern whose matches ("without X", "no Y") are cut from a
// slot's text before it is looked up.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace re2 {
class RE2;
}

namespace rez::templates {

// The nine slots, in the table's order.
enum class StackSlot { Framework, Router, Api, Db, Auth, Ui, State, Forms, Orm };
inline constexpr StackSlot kStackSlots[] = {StackSlot::Framework, StackSlot::Router, StackSlot::Api,
                                            StackSlot::Db,        StackSlot::Auth,   StackSlot::Ui,
                                            StackSlot::State,     StackSlot::Forms,  StackSlot::Orm};
std::string_view slot_name(StackSlot slot);

// One rule as the table writes it: a pattern and the id it gives (a rule
// without one matches and names nothing).
struct StackRule {
  std::string_view pattern;
  std::optional<std::string_view> id;
};

// A rule with its pattern compiled behind "(?i)", so it matches without
// regard to case.
struct CompiledRule {
  std::shared_ptr<const re2::RE2> pattern;
  std::optional<std::string> id;
  bool matches(std::string_view text) const;
};

// The sentence of a pattern that does not compile: "a stack rule is a
// regex: <why>".
Result<CompiledRule> compile_rule(const StackRule& rule);

// The fixed rules of one slot, in order.
std::span<const StackRule> stack_rules(StackSlot slot);

struct StackWords {
  std::vector<std::vector<CompiledRule>> slots;  // by StackSlot
  std::shared_ptr<const re2::RE2> negation;
  // The slot's text with every negated phrase cut out.
  std::string without_negations(std::string_view text) const;
  // The id of the first rule that matches what is left; none when no rule
  // matches or the first that does names nothing.
  std::optional<std::string> first(StackSlot slot, std::string_view text) const;
  // The ids of every rule that matches what is left, in table order, each
  // once.
  std::vector<std::string> all(StackSlot slot, std::string_view text) const;
};

// Built once per process.
const StackWords& stack_words();

}  // namespace rez::templates
