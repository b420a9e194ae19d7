#pragma once
// A compiled regular expression (PCRE2, UTF mode, Unicode classes) with the
// two uses the stories reading has: a search anywhere, and a left-to-right
// replacement of every match. Bounded: a match that runs out of its budget
// counts as no match.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::component_harness {

class Pattern {
 public:
  // None when the pattern does not compile.
  static std::optional<Pattern> compile(std::string_view pattern);
  bool search(std::string_view text) const;
  // Every non-overlapping match, left to right, replaced by what `with`
  // makes of its groups (group 0 is the whole match; an unset group is empty).
  std::string replace_all(std::string_view text,
                          const std::function<std::string(const std::vector<std::string_view>&)>& with) const;

 private:
  std::shared_ptr<void> code_;
};

}  // namespace rez::component_harness
