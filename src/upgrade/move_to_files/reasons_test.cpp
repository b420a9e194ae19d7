// Why a finished move does not switch, from reports made here.
#include "upgrade/move_to_files/reasons.hpp"

#include <gtest/gtest.h>

#include "upgrade/from_pg/move.hpp"
#include "upgrade/from_pg/verify.hpp"

namespace mf = rez::move_to_files;
namespace pg = rez::from_pg;

namespace {

// Leaving the reason out keeps it absent rather than empty, which is how a report without an
// explanation looks.
pg::ProjectMove moved(std::string id, std::string outcome, std::optional<std::string> reason = {}) {
  pg::ProjectMove m;
  m.project = std::move(id);
  m.outcome = std::move(outcome);
  m.reason = std::move(reason);
  return m;
}

pg::Verification passed() {
  pg::Verification v;
  v.ok = true;
  return v;
}

TEST(MoveReasons, OneSentencePerTroubleWithAFewExamples) {
  // No counters, no root problems and a passed verification leave no sentence, so the fallback
  // text must appear.
  pg::MoveReport clean;
  clean.verification = passed();
  EXPECT_EQ(mf::refusal_reasons(clean), "the move did not finish");

  // A report left at its defaults has no verification, and that alone is a reason.
  pg::MoveReport unverified;
  EXPECT_EQ(mf::refusal_reasons(unverified), "the verification did not run");

  pg::MoveReport failing;
  failing.verification = passed();
  // Five ordinary failures come first so that the cut after three examples hides the two below.
  for (int i = 1; i <= 5; ++i) failing.projects.push_back(moved("p" + std::to_string(i), "failed", "bad " + std::to_string(i)));
  // Either of these two texts brings the open-files hint; with both present, the expected line
  // still holds it once.
  failing.projects.push_back(moved("q", "failed", "unable to open database file"));
  failing.projects.push_back(moved("r", "failed", "Too many open files"));
  failing.projects.push_back(moved("s", "skipped"));
  // The counters are set by hand because the sentences print them as given: 5 + 2 failed, 1
  // skipped.
  failing.failed = 7;
  failing.skipped = 1;
  failing.root_problems = {"a", "b", "c", "d"};
  EXPECT_EQ(mf::refusal_reasons(failing),
            "7 project(s) could not be copied: p1 (bad 1); p2 (bad 2); p3 (bad 3); 1 project(s) were skipped: s (); "
            "this looks like the process running out of open files (the same words come from a folder that cannot be "
            "written): if the folder is fine, quit REZ, start it again and run the move again; what was copied is "
            "kept; 4 part(s) of the root could not be copied: a; b; c");

  pg::MoveReport differing;
  // Left at its defaults the verification counts as not passed, and so do the projects added
  // below.
  differing.verification = pg::Verification{};
  differing.verification->differences = 9;
  // Six unequal projects against a limit of five: d6 must be missing, while the 9 is printed from
  // its own field.
  for (int i = 1; i <= 6; ++i) {
    pg::ProjectVerification p;
    p.project = "d" + std::to_string(i);
    differing.verification->projects.push_back(p);
  }
  differing.verification->root_problems = {"x", "y"};
  EXPECT_EQ(mf::refusal_reasons(differing),
            "the verification found 9 difference(s) in d1, d2, d3, d4, d5; held against the database, the root does "
            "not read back the same: x; y");
}

}  // namespace
