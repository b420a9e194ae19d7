/*
 * Words the integrate step's errors as sentences for the person, from the held failure or from the
 * project's git state.
 */
#include "sync/errors/errors.hpp"

namespace rez::sync {

std::string IntegrateError::text() const {
  if (const auto* f = failure()) return f->text;
  return git()->text();
}

std::string half_done_text(std::string_view state_name) {
  return "a git operation is half done in this project (" + std::string(state_name) + "); finish or abort it first";
}

std::string detached_text() { return "the project's repo is on a detached HEAD; check `main` out to sync"; }

std::string other_branch_text(std::string_view branch) {
  // refs/heads/dev is shown as dev; a name without the prefix stays whole.
  if (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
  return "the project's repo is on " + std::string(branch) + ", not main; check `main` out to sync";
}

}  // namespace rez::sync
