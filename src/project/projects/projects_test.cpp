// Listing projects from a projects root written by the test, in both layouts.
#include "base/env/env.hpp"
#include "project/projects/projects.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing/testing.hpp"
#include "project/project_store/project.hpp"

using namespace rez;
using rez::testing::write_file;

namespace {

// Keeps the listing's own order, so comparing the result checks the sort as well as which projects
// were found.
std::vector<std::string> ids_of_projects(const std::vector<project::Meta>& metas) {
  std::vector<std::string> ids;
  for (const auto& m : metas) ids.push_back(m.id);
  return ids;
}

// No folder here is named after the id in its document. Sorted by folder, the readable ones would
// come out ab, a, d, c, b; the expected a, ab, b, c, d can only come from the ids.
TEST(ProjectsList, ReadableDocumentsSortedByTheirOwnIds) {
  rez::testing::TempDir d;
  write_file(d / "zeta/project.json", R"({"meta":{"id":"b","title":"B","domain":"coding","repo":"/src/b"}})");
  write_file(d / "other/project.json", R"({"meta":{"id":"a","title":"A","domain":" electronics /pcb"},"parts":[]})");
  write_file(d / "wood/project.json", R"({"meta":{"id":"c","title":"C","domain":"x","projectType":"woodworking"}})");
  write_file(d / "keep/project.json", R"({"meta":{"id":"ab","title":"","domain":"electronics","projectType":"web"}})");
  write_file(d / "web/project.json", R"({"meta":{"id":"d","title":"D","domain":"web/app"}})");
  // Truncated JSON, a numeric id and a missing meta each drop only their own folder; the listing
  // as a whole still succeeds.
  write_file(d / "broken/project.json", R"({"meta":{"id":"x",)");
  write_file(d / "noid/project.json", R"({"meta":{"id":7}})");
  write_file(d / "nometa/project.json", R"({"parts":[]})");
  write_file(d / "empty/notes.txt", "no document here");
  write_file(d / "loose-file.json", "{}");
  // Damaged steps: only the meta-only listing still sees the project.
  write_file(d / "steps/project.json", R"({"meta":{"id":"e","title":"E"},"steps":[{"id":1}]})");
  auto r = projects::list(d.path());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ids_of_projects(*r), (std::vector<std::string>{"a", "ab", "b", "c", "d"}));
  // Indexes follow the sorted ids: 0 is a, 1 is ab, 2 is b, 3 is c, 4 is d. The padded domain "
  // electronics /pcb" and the projectType "woodworking" both read as coding, while the domains
  // "coding" and "web/app" leave the type unset.
  EXPECT_EQ((*r)[0].project_type, "coding") << "the domain's retired type reads as coding";
  EXPECT_EQ((*r)[1].project_type, "web") << "projectType wins over the domain";
  EXPECT_EQ((*r)[2].project_type, std::nullopt);
  EXPECT_EQ((*r)[2].repo, "/src/b");
  EXPECT_EQ((*r)[3].project_type, "coding");
  EXPECT_EQ((*r)[4].project_type, std::nullopt);
  // The type coding was filled in on the meta in memory only, so the word must not turn up in the
  // file.
  EXPECT_EQ(rez::testing::read_file(d / "other/project.json").find("coding"), std::string::npos)
      << "reading never changes the stored document";
  auto metas = projects::list_meta(d.path());
  ASSERT_TRUE(metas) << metas.error().message;
  EXPECT_EQ(ids_of_projects(*metas), (std::vector<std::string>{"a", "ab", "b", "c", "d", "e"}));

  // A missing root is a success with no entries, whereas a regular file given as root is an error;
  // callers can tell the two apart.
  auto none = projects::list(d / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto not_folder = projects::list(d / "loose-file.json");
  EXPECT_FALSE(not_folder) << "a root that cannot be listed is an error, not an empty list";
}

TEST(ProjectsList, FolderStoresBesidePlainFolders) {
  rez::testing::TempDir d;
  rez::env::set_process("REZ_STORE_FORMAT", "2");
  project::Project p;
  p.meta.id = "store";
  p.meta.title = "Store";
  ASSERT_TRUE(project::save(d.path(), p));
  // The rest of the test means something only if the save made a folder store, so it stops here
  // when the marker is absent.
  ASSERT_TRUE(std::filesystem::exists(d / "store/rez.json"));
  write_file(d / "plain/project.json", R"({"meta":{"id":"plain","title":"P"}})");
  // "workspace" holding both files is a plain folder: the store refuses the name.
  write_file(d / "workspace/rez.json", "{}");
  write_file(d / "workspace/project.json", R"({"meta":{"id":"workspace","title":"W"}})");
  // A folder named rez.json marks no store either.
  std::filesystem::create_directories(d / "odd/rez.json");
  write_file(d / "odd/project.json", R"({"meta":{"id":"odd","title":"O"}})");
  for (auto listed : {projects::list(d.path()), projects::list_meta(d.path())}) {
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(ids_of_projects(*listed), (std::vector<std::string>{"odd", "plain", "store", "workspace"}));
  }
  // The variable belongs to the whole process and would otherwise carry over into later tests of
  // the same binary.
  rez::env::unset_process("REZ_STORE_FORMAT");
}

// A kept listing is taken again only while nothing it read has changed:
// each change below, made by hand as a person or another program would,
// shows in the very next listing; a file no listing reads changes nothing.
TEST(ProjectsList, AKeptListingSeesEveryChangeAtOnce) {
  rez::testing::TempDir d;
  rez::env::set_process("REZ_STORE_FORMAT", "2");
  write_file(d / "p1/project.json", R"({"meta":{"id":"p1","title":"One"}})");
  // The folder exists before the first listing, so the later case that gives it a document adds no
  // entry to the root itself.
  std::filesystem::create_directories(d / "empty");
  // Each call opens and closes its own scope, so a listing reused between two calls must come from
  // the kept one. The result is one string of id=title, with @repo when there is one, such as
  // "store=Store@/src/store ".
  auto listed = [&] {
    projects::ListingScope kept(projects::ListingScope::Reuse::Kept);
    auto r = projects::list_meta(d.path());
    std::string out;
    if (!r) return "error: " + r.error().message;
    for (const auto& m : *r) out += m.id + "=" + m.title + (m.repo ? "@" + *m.repo : "") + " ";
    return out;
  };
  // The count covers the process, so the checks compare it before and after instead of expecting a
  // fixed number.
  auto made = [] { return projects::kept_counts().made; };
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* then;
    bool listed_again;
  };
  // The cases run in this order on one root and build on each other: each expected string is the
  // whole listing after every change so far. Moving or removing one means correcting those after
  // it.
  const Case cases[] = {
      {"nothing", [] {}, "p1=One ", false},
      {"a file no listing reads", [&] { write_file(d / "p1/notes.txt", "x"); }, "p1=One ", false},
      {"a document written in place",
       [&] { write_file(d / "p1/project.json", R"({"meta":{"id":"p1","title":"Uno"}})"); }, "p1=Uno ", true},
      {"a folder that becomes a project",
       [&] { write_file(d / "empty/project.json", R"({"meta":{"id":"e","title":"E"}})"); }, "e=E p1=Uno ", true},
      {"a new project folder",
       [&] { write_file(d / "p2/project.json", R"({"meta":{"id":"p2","title":"Two"}})"); }, "e=E p1=Uno p2=Two ", true},
      {"a document replaced by a rename",
       [&] {
         // The new text is written under another name and then takes the document's place, so
         // project.json itself is never opened for writing.
         write_file(d / "p2/.next", R"({"meta":{"id":"p2","title":"Deux"}})");
         std::filesystem::rename(d / "p2/.next", d / "p2/project.json");
       },
       "e=E p1=Uno p2=Deux ", true},
      {"a project folder removed", [&] { std::filesystem::remove_all(d / "p2"); }, "e=E p1=Uno ", true},
      {"a project saved in this process",
       [&] {
         project::Project p;
         p.meta.id = "store";
         p.meta.title = "Store";
         p.meta.repo = "/src/store";
         // A failed ASSERT returns from this lambda only, not from the test; the loop then goes on
         // to compare the listing.
         ASSERT_TRUE(project::save(d.path(), p));
       },
       "e=E p1=Uno store=Store@/src/store ", true},
      {"a store project's machine fields changed in this process",
       [&] {
         auto p = project::get(d.path(), "store");
         ASSERT_TRUE(p);
         // Only the repo changes while id and title stay, so just the part after @ can show that
         // the listing was made anew.
         p->meta.repo = "/src/other";
         ASSERT_TRUE(project::save(d.path(), *p));
       },
       "e=E p1=Uno store=Store@/src/other ", true},
      {"nothing again", [] {}, "e=E p1=Uno store=Store@/src/other ", false},
  };
  // Makes the first listing, so that the opening case, which changes nothing, can expect it to be
  // reused.
  listed();
  for (const auto& c : cases) {
    c.change();
    // Read after the change has run, so a listing made by the change itself is not counted.
    const auto before = made();
    EXPECT_EQ(listed(), c.then) << c.what;
    EXPECT_EQ(made() > before, c.listed_again) << c.what;
    // Listed once after a change, then kept.
    const auto after = made();
    EXPECT_EQ(listed(), c.then) << c.what;
    EXPECT_EQ(made(), after) << c.what;
  }
  rez::env::unset_process("REZ_STORE_FORMAT");
}

// The fresh-only look gives the kept listing while nothing it read has
// changed, and none after a change or for another root, without listing
// anything; the next kept scope lists anew and the look finds that.
TEST(ProjectsList, TheFreshOnlyLookNeverLists) {
  rez::testing::TempDir d, other;
  rez::env::set_process("REZ_STORE_FORMAT", "2");
  write_file(d / "p1/project.json", R"({"meta":{"id":"p1","title":"One"}})");
  // The scope has ended when this returns, so the looks below happen outside any scope.
  auto kept_scope = [&] {
    projects::ListingScope kept(projects::ListingScope::Reuse::Kept);
    (void)projects::list_meta(d.path());
  };
  // Gives an empty string both for no listing and for one that holds an error, which is why the
  // checks for none compare the pointer itself.
  auto ids = [](const auto& listing) {
    std::string out;
    if (listing && *listing)
      for (const auto& m : **listing) out += m.id + " ";
    return out;
  };
  kept_scope();
  EXPECT_EQ(ids(projects::kept_if_fresh(d.path())), "p1 ");
  EXPECT_EQ(projects::kept_if_fresh(other.path()), nullptr);
  write_file(d / "p2/project.json", R"({"meta":{"id":"p2","title":"Two"}})");
  const auto made = projects::kept_counts().made;
  // Asked twice because the first look at a stale listing must not renew it; if it did, the second
  // would return one.
  EXPECT_EQ(projects::kept_if_fresh(d.path()), nullptr);
  EXPECT_EQ(projects::kept_if_fresh(d.path()), nullptr);
  EXPECT_EQ(projects::kept_counts().made, made);
  kept_scope();
  EXPECT_EQ(ids(projects::kept_if_fresh(d.path())), "p1 p2 ");
  rez::env::unset_process("REZ_STORE_FORMAT");
}

}  // namespace
