/*
 * Builds the one line that tells a person why a finished move did not switch. The report is read
 * in a fixed order: failed projects, skipped ones, the open-files hint, root problems, then the
 * verification. Each trouble found adds one finished sentence to a list, and the list is joined at
 * the end, so absent troubles leave no stray separators.
 */
#include "upgrade/move_to_files/reasons.hpp"

#include <string_view>
#include <vector>

#include "upgrade/from_pg/move.hpp"

namespace rez::move_to_files {

namespace {

// Takes at most n items and leaves no sign of a cut; the sentences state the full number
// themselves.
std::string first_joined(const std::vector<std::string>& items, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < n; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A project without a reason still gets its brackets, as in "s ()".
std::vector<std::string> with_outcome(const from_pg::MoveReport& r, std::string_view outcome) {
  std::vector<std::string> out;
  for (const auto& p : r.projects)
    if (p.outcome == outcome) out.push_back(p.project + " (" + p.reason.value_or("") + ")");
  return out;
}

}  // namespace

std::string refusal_reasons(const from_pg::MoveReport& r) {
  std::vector<std::string> said;
  // The number comes from the report's counter, the examples from its project list; the two are
  // not reconciled here.
  if (r.failed != 0)
    said.push_back(std::to_string(r.failed) + " project(s) could not be copied: " +
                   first_joined(with_outcome(r, "failed"), 3, "; "));
  if (r.skipped != 0)
    said.push_back(std::to_string(r.skipped) + " project(s) were skipped: " +
                   first_joined(with_outcome(r, "skipped"), 3, "; "));
  for (const auto& p : r.projects)
    if (p.outcome == "failed" && p.reason &&
        (p.reason->find("unable to open database file") != std::string::npos ||
         p.reason->find("Too many open files") != std::string::npos)) {
      // Said once, however many projects failed this way, hence the break.
      said.push_back(
          "this looks like the process running out of open files (the same words come from a folder that cannot be "
          "written): if the folder is fine, quit REZ, start it again and run the move again; what was copied is kept");
      break;
    }
  if (!r.root_problems.empty())
    said.push_back(std::to_string(r.root_problems.size()) + " part(s) of the root could not be copied: " +
                   first_joined(r.root_problems, 3, "; "));
  if (!r.verification) {
    said.push_back("the verification did not run");
  } else if (!r.verification->ok) {
    std::vector<std::string> unequal;
    for (const auto& p : r.verification->projects)
      if (!p.ok) unequal.push_back(p.project);
    if (!unequal.empty())
      said.push_back("the verification found " + std::to_string(r.verification->differences) + " difference(s) in " +
                     first_joined(unequal, 5, ", "));
    if (!r.verification->root_problems.empty())
      said.push_back("held against the database, the root does not read back the same: " +
                     first_joined(r.verification->root_problems, 3, "; "));
  }
  // Reached when the verification passed and nothing else was wrong, or when it failed without
  // naming a project or root problem.
  if (said.empty()) return "the move did not finish";
  return first_joined(said, said.size(), "; ");
}

}  // namespace rez::move_to_files
