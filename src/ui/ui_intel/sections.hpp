#pragma once
// The style-guide section texts made from a corpus UI style and from a
// UX guideline when a project adopts one.
#include <string>

#include "ui/ui_intel/corpora.hpp"

namespace rez::ui_intel {

// Keywords, best for, not for, effects, the checklist as a list, the design
// tokens fenced, and the source line naming the outside engine and the type.
std::string style_section_body(const Style& style);
// The description, the Do and Don't lines, the good example fenced, and the
// source line with the category and the severity.
std::string guideline_section_body(const Guideline& guideline);

}  // namespace rez::ui_intel
