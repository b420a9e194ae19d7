#pragma once
// The feedback pass of a check (the questions a document asks the person:
// Ask, Choice, Confirm, Rating, Approve, Checklist, Comment). Its rules
// belong to the MDX answers, which stand beside the ui area and are not
// included from it: the composition hands the pass in. Until it does, the
// pass finds nothing.
#include <functional>
#include <vector>

#include "ui/mdx_check/checker.hpp"

namespace rez::mdx_check {

using FeedbackPass = std::function<std::vector<Problem>(const DocContext&)>;
// Set once at start-up, before the first check.
void set_feedback_pass(FeedbackPass pass);
// The pass as set; no problems when none is.
std::vector<Problem> feedback_pass(const DocContext& doc);

}  // namespace rez::mdx_check
