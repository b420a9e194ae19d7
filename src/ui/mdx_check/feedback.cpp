/*
 * Keeps one process-wide feedback pass in a function-local static, built on first use; the setter
 * replaces it and checks call it.
 */
#include "ui/mdx_check/feedback.hpp"

#include <utility>

namespace rez::mdx_check {

namespace {

FeedbackPass& feedback_slot() {
  static FeedbackPass pass;
  return pass;
}

}  // namespace

void set_feedback_pass(FeedbackPass pass) { feedback_slot() = std::move(pass); }

std::vector<Problem> feedback_pass(const DocContext& doc) {
  const FeedbackPass& pass = feedback_slot();
  if (!pass) return {};
  return pass(doc);
}

}  // namespace rez::mdx_check
