// The application routes through the real control plane, over projects
// made by POST /api/projects on real git repositories: app (the
// application), c (a project below it) and lone (in no application).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <memory>
#include <cstdlib>
#include <thread>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/json_at.hpp"
#include "base/testing/testing.hpp"
#include "project/config/store.hpp"
#include "project/locks/locks.hpp"
#include "base/text/text.hpp"
#include "project/application/source_change.hpp"
#include "panels/application_routes/routes.hpp"
#include "panels/application_routes/source_view.hpp"
#include "project/projects/projects.hpp"
#include "project/changelog/changelog.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using control_plane::InProcess;

// A control plane with four projects on git repositories of their own. Members are destroyed in
// reverse order, so the plane goes before the folders its projects point at.
struct Apps {
  testing::TempDir code;
  InProcess plane;
  Apps() {
    // Set for the whole process before the first project is made, so the destructor has to clear
    // it for the tests that follow.
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    // e is a second project outside every application; it appears beside lone in the addable list.
    for (const char* id : {"app", "c", "lone", "e"}) {
      const fs::path repo = code / id;
      fs::create_directories(repo / "src");
      // The path is quoted because the command goes through a shell.
      EXPECT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
      auto made = plane.call("POST", "/api/projects",
                             std::string(R"({"id":")") + id + R"(","title":"","projectType":"coding","folder":")" +
                                 repo.string() + R"("})");
      EXPECT_EQ(made.status, 200) << made.body;
    }
    // c is placed below app by its parent alone. No member is added by hand, so its membership
    // appears only once app is marked, and then by nesting.
    EXPECT_EQ(plane.call("PUT", "/api/projects/c/parent", R"({"parentId":"app"})").status, 200);
  }
  ~Apps() { rez::env::unset_process("REZ_STORE_FORMAT"); }
  // Sends the same client header and JSON content type with each request, so tests give only the
  // method, target and body.
  InProcess::Answer call(const std::string& m, const std::string& t, const std::string& b = {}) const {
    return plane.call_with(m, t, b, {{"x-rez-client", "ui"}, {"content-type", "application/json"}});
  }
  // Returns the answer unchecked, so each test asserts the status itself and stops there if the
  // mark failed.
  InProcess::Answer mark(const std::string& id) const {
    return call("PUT", "/api/projects/" + id + "/application", R"({"enabled":true})");
  }
};

TEST(ApplicationRoutes, MarkingAProjectSavesItAndListsTheApplications) {
  Apps a;
  // The answer is kept for the end of the test, where its list is compared with the one GET gives.
  auto put = a.mark("app");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(testing::json_at(put.json(), {"ok"}), json::Value(true));
  ASSERT_TRUE(testing::json_at(put.json(), {"applications"}).is_array());
  // One entry, although c lies below app: a nested project is a member and not an application of
  // its own.
  ASSERT_EQ(testing::json_at(put.json(), {"applications"}).as_array().size(), 1u);
  // A missing id becomes a null value here, so the comparison fails instead of following a null
  // pointer.
  EXPECT_EQ(testing::json_text(testing::json_at(put.json(), {"applications"}).as_array()[0].as_object().find("id") ? *testing::json_at(put.json(), {"applications"}).as_array()[0].as_object().find("id") : json::Value()), "app");
  EXPECT_EQ(testing::json_at(a.call("GET", "/api/projects/app/application").json(), {"application", "enabled"}), json::Value(true));
  // Read from the store and not through a route, so this shows the mark was journalled under app.
  auto log = changelog::read_all(a.plane.root(), "app").value();
  EXPECT_EQ(testing::json_text(testing::json_at(log.back(), {"tool"})), "application_set");

  struct Bad {
    std::string body;
    std::string starts;
  };
  // Four ways to fail: a mode in the wrong case, valid JSON that is not an object, app joining
  // itself, and a target that is not marked as an application. The second is caught while decoding
  // and so carries the shape sentence.
  for (const Bad& b : {Bad{R"({"scan":{"mode":"Light"}})", "application.scan.mode 'Light' must be 'light' or 'deterministic'"},
                       Bad{R"("x")", "the application patch is {enabled?, scan?: {mode?, auto?}, memberOf?: "
                                     "<application id>|null, excluded?}: "},
                       Bad{R"({"memberOf":"app"})", "a project cannot be added to itself"},
                       Bad{R"({"memberOf":"lone"})", "no such application: lone (it must be"}}) {
    auto r = a.call("PUT", "/api/projects/app/application", b.body);
    // Both are accepted because the last sentence starts with "no such" and maps to 404, while the
    // other three are 400.
    EXPECT_TRUE(r.status == 400 || r.status == 404) << b.body << " " << r.body;
    EXPECT_TRUE(testing::json_text(testing::json_at(r.json(), {"error"})).starts_with(b.starts)) << b.body << " " << r.body << " " << r.content_type;
  }
  // Compared as a whole with the first answer, which also shows that none of the four refused
  // patches changed the list.
  EXPECT_EQ(a.call("GET", "/api/applications").json(), json::parse(R"({"applications":)" +
                                                                     json::write(testing::json_at(put.json(), {"applications"})) + "}")
                                                            .value());
}

TEST(ApplicationRoutes, RecordViewAndMembers) {
  Apps a;
  ASSERT_EQ(a.mark("app").status, 200);
  auto c = a.call("GET", "/api/projects/c/application").json();
  // Nobody added c by hand; its parent being marked is enough.
  EXPECT_EQ(testing::json_text(testing::json_at(c, {"membership", "via"})), "nesting");
  EXPECT_EQ(testing::json_text(testing::json_at(c, {"root"})), "app");
  // Null and not an empty list: c is a member, and addable projects are shown for the application
  // itself.
  EXPECT_TRUE(testing::json_at(c, {"addable"}).is_null());
  auto own = a.call("GET", "/api/projects/app/application").json();
  // The application counts as its own first member.
  EXPECT_EQ(json::write(testing::json_at(own, {"members"})), R"(["app","c"])");
  // Just the projects outside; app and c are already in.
  EXPECT_EQ(json::write(testing::json_at(own, {"addable"})), R"(["e","lone"])");
  // The mark sent no scan settings, so this is the mode a newly marked application shows.
  EXPECT_EQ(testing::json_text(testing::json_at(own, {"scan", "mode"})), "light");
  ASSERT_TRUE(testing::json_at(own, {"sources"}).is_array());
  EXPECT_EQ(testing::json_at(own, {"sources"}).as_array().size(), 2u);  // the folders of app and c

  auto lone = a.call("GET", "/api/projects/lone/application");
  ASSERT_EQ(lone.status, 200);
  // The project exists, so the answer is 200 with nulls, whereas the sources route below refuses
  // the same project.
  for (auto k : {"application", "membership", "root", "addable"}) EXPECT_TRUE(testing::json_at(lone.json(), {k}).is_null()) << k;
  auto none = a.call("GET", "/api/projects/lone/application/sources");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(testing::json_text(testing::json_at(none.json(), {"error"})),
            "no such application: 'lone' is not part of an application (mark it, or a project above it, as an "
            "application first: rez_application_set {enabled: true}, or PUT /api/projects/:id/application)");
  // An id that does not exist gets the shorter sentence, without the advice to mark it.
  auto missing = a.call("GET", "/api/projects/zz/application/sources");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no such project: zz"})");

  // c still lies below app, so taking it out has to be recorded as an exclusion on c; otherwise
  // nesting would bring it straight back.
  auto out = a.call("DELETE", "/api/projects/app/application/members/c");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_TRUE(testing::json_at(a.call("GET", "/api/projects/c/application").json(), {"membership"}).is_null());
  EXPECT_EQ(testing::json_at(a.call("GET", "/api/projects/c/application").json(), {"application", "excluded"}), json::Value(true));
  // Adding c again lifts the exclusion. Its membership is "nesting" once more and not "explicit",
  // since its parent already places it there.
  auto back = a.call("POST", "/api/projects/app/application/members", R"({"projectId":"c"})");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(testing::json_text(testing::json_at(a.call("GET", "/api/projects/c/application").json(), {"membership", "via"})), "nesting");
  // Sent through c yet filed under app. lone has no parent in the application, so its membership
  // is "explicit".
  auto hand = a.call("POST", "/api/projects/c/application/members", R"({"projectId":"lone"})");
  ASSERT_EQ(hand.status, 200) << hand.body;
  EXPECT_EQ(testing::json_text(testing::json_at(a.call("GET", "/api/projects/lone/application").json(), {"membership", "via"})), "explicit");
  // An application cannot be taken out of itself.
  EXPECT_EQ(a.call("DELETE", "/api/projects/app/application/members/app").status, 400);
  // The project in the path exists, so this 404 is about the one in the body.
  EXPECT_EQ(a.call("POST", "/api/projects/app/application/members", R"({"projectId":"zz"})").status, 404);
}

TEST(ApplicationRoutes, LinkingFolderSources) {
  Apps a;
  ASSERT_EQ(a.mark("app").status, 200);
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  struct Bad {
    // With suffix set, just the end of the sentence is compared, which lets three different
    // folders share one expected text.
    std::string project, body, error;
    bool suffix = false;
  };
  const std::string tail = " is too wide to scan as one application: choose the folder of the project itself";
  for (const Bad& b : {
           // zz does not exist, yet the answer is about the kind: the body is judged before the
           // project is looked up. The kind is also compared with its case.
           Bad{"zz", R"({"kind":"Folder"})", "source kind 'Folder' must be 'folder' or 'github'"},
           Bad{"app", R"({"kind":"folder","path":"  "})", "a folder path is required"},
           Bad{"app", R"({"kind":"folder"})", "a folder path is required"},
           Bad{"app", R"({"kind":"folder","path":"src"})", "the folder must be an absolute path, not 'src'"},
           Bad{"app", R"({"kind":"folder","path":")" + home + R"("})", tail, true},
           Bad{"app", R"({"kind":"folder","path":"/etc"})", tail, true},
           Bad{"app", R"({"kind":"folder","path":"/"})", tail, true},
           Bad{"app", R"({"kind":"github","fullName":"o/r/x"})", "'o/r/x' does not look like an owner/repo full name"},
       }) {
    // All eight are 400, including the one for the unknown project.
    auto r = a.call("POST", "/api/projects/" + b.project + "/application/sources", b.body);
    EXPECT_EQ(r.status, 400) << b.body << " " << r.body;
    const std::string e = testing::json_text(testing::json_at(r.json(), {"error"}));
    EXPECT_TRUE(b.suffix ? e.ends_with(b.error) : e == b.error) << b.body << " " << e;
  }
  // An unknown key fails while the body is decoded, so the status is 422 and not the handler's
  // 400.
  EXPECT_EQ(a.call("POST", "/api/projects/app/application/sources", R"({"kind":"folder","extra":1})").status, 422);
  // The folder would be accepted; the refusal is about lone, which is in no application and did
  // not ask for makeApplication.
  EXPECT_EQ(a.call("POST", "/api/projects/lone/application/sources",
                   R"({"kind":"folder","path":")" + (a.code / "e").string() + R"("})")
                .status,
            404);

  testing::TempDir linked;
  const std::string body = R"({"kind":"folder","path":")" + linked.path().string() + R"(","label":" x "})";
  // The same folder is linked once through c and once through app. Both requests resolve to app,
  // so the second returns the source already there with the same id.
  auto one = a.call("POST", "/api/projects/c/application/sources", body);
  ASSERT_EQ(one.status, 200) << one.body;
  auto two = a.call("POST", "/api/projects/app/application/sources", body);
  ASSERT_EQ(two.status, 200) << two.body;
  const std::string id = testing::json_text(testing::json_at(one.json(), {"source", "id"}));
  EXPECT_EQ(id, testing::json_text(testing::json_at(two.json(), {"source", "id"})));
  // An "s" followed by eight lowercase hex digits: 1 + 8 = 9.
  EXPECT_EQ(id.size(), 9u);
  EXPECT_TRUE(id.starts_with("s") && id.find_first_not_of("0123456789abcdef", 1) == std::string::npos) << id;
  EXPECT_EQ(testing::json_text(testing::json_at(one.json(), {"applicationId"})), "app");
  // Spaces around a label are kept; a label is dropped only when it is nothing but spaces.
  EXPECT_EQ(testing::json_text(testing::json_at(one.json(), {"source", "label"})), " x ");
  EXPECT_TRUE(testing::json_at(one.json(), {"jobId"}).is_null());
  // Held in a named value because listed is a reference into it; a reference into the temporary
  // from json() would dangle.
  const json::Value one_json = one.json();
  const auto& listed = testing::json_at(one_json, {"sources"}).as_array();
  // The linked folder stands last in the list, after the projects' own folders.
  EXPECT_EQ(testing::json_text(*listed.back().as_object().find("origin")), "linked");

  // The folder already linked to app may be linked to another application too, and makeApplication
  // marks lone in the same request.
  auto made = a.call("POST", "/api/projects/lone/application/sources",
                     R"({"kind":"folder","makeApplication":true,"path":")" + linked.path().string() + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(testing::json_text(testing::json_at(made.json(), {"applicationId"})), "lone");

  // Uses the id returned when linking through c, and reaches the source through app.
  auto gone = a.call("DELETE", "/api/projects/app/application/sources/" + id);
  ASSERT_EQ(gone.status, 200) << gone.body;
  const json::Value gone_json = gone.json();
  for (const auto& s : testing::json_at(gone_json, {"sources"}).as_array()) EXPECT_NE(testing::json_text(*s.as_object().find("origin")), "linked");
  // Unlinking removes the record and leaves the folder on disk.
  EXPECT_TRUE(fs::is_directory(linked.path()));
  // Removing is not idempotent: the second attempt finds no source and says so.
  auto again = a.call("DELETE", "/api/projects/app/application/sources/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(testing::json_text(testing::json_at(again.json(), {"error"})), "no such source: " + id);
  // The journal is app's, although the link was first made through c.
  auto log = changelog::read_all(a.plane.root(), "app").value();
  EXPECT_EQ(testing::json_text(testing::json_at(log.back(), {"tool"})), "application_source_removed");
}

// A label is at most 80 characters and one of spaces only is dropped; an
// application has at most 24 linked sources, and the 25th GitHub link is
// refused before its clone starts.
TEST(ApplicationRoutes, LabelsAndTheRoomForLinkedSources) {
  Apps a;
  ASSERT_EQ(a.mark("app").status, 200);
  testing::TempDir folders;
  // label_field is raw JSON that starts with its own comma, or empty text for no label. Each call
  // needs a new i: linking the same folder again returns the existing source and would not raise
  // the count.
  auto link = [&](int i, const std::string& label_field) {
    const fs::path f = folders.path() / ("f" + std::to_string(i));
    fs::create_directories(f);
    return a.call("POST", "/api/projects/app/application/sources",
                  R"({"kind":"folder","path":")" + f.string() + "\"" + label_field + "}");
  };
  // Counts just the entries whose origin is "linked", since the list also holds the folders of app
  // and c, which do not use up the limit.
  auto linked_count = [&] {
    std::size_t n = 0;
    const json::Value v = a.call("GET", "/api/projects/app/application/sources").json();
    // Accepts the list under "sources" or as the whole body; v stays alive for as long as list
    // refers into it.
    const json::Value& list = testing::json_at(v, {"sources"}).is_array() ? testing::json_at(v, {"sources"}) : v;
    if (list.is_array())
      for (const auto& s : list.as_array())
        if (const json::Value* o = s.as_object().find("origin"); o && o->is_string() && o->as_string() == "linked") ++n;
    return n;
  };
  struct Label {
    std::string field;
    int status;
    std::optional<std::string> stored;  // none: no label kept
  };
  const std::string eighty(80, 'l');
  int i = 0;
  // The first case is 80 letters and one more, 81, and is refused. Exactly 80 is stored whole,
  // three spaces are stored as no label, and so is an absent one.
  for (const Label& l : {Label{R"(,"label":")" + eighty + "l\"", 400, std::nullopt},
                         Label{R"(,"label":")" + eighty + "\"", 200, eighty}, Label{R"(,"label":"   ")", 200, std::nullopt},
                         Label{"", 200, std::nullopt}}) {
    auto r = link(i++, l.field);
    ASSERT_EQ(r.status, l.status) << l.field << " " << r.body;
    if (r.status == 400) {
      EXPECT_TRUE(testing::json_text(testing::json_at(r.json(), {"error"})).ends_with(": a label is at most 80 characters")) << r.body;
      // This is the first case, so nothing else has been linked and zero shows that the refusal
      // left no source behind.
      EXPECT_EQ(linked_count(), 0u) << "a refused label links nothing";
      continue;
    }
    const json::Value answer = r.json();
    const json::Value& label = testing::json_at(answer, {"source", "label"});
    // The answer holds either the label as sent or null, never empty text for a blank one.
    if (l.stored) {
      EXPECT_EQ(testing::json_text(label), *l.stored);
    } else {
      EXPECT_TRUE(label.is_null()) << r.body;
    }
  }
  while (linked_count() < 24) ASSERT_EQ(link(i++, "").status, 200);
  // The label cases linked three folders and the loop 21 more, which makes 24; this is the 25th.
  auto folder = link(i++, "");
  EXPECT_EQ(folder.status, 400) << folder.body;
  // This sentence comes from storing the source. The GitHub link below gets a longer one, ending
  // in "unlink one first", from the check made before its clone.
  EXPECT_EQ(testing::json_text(testing::json_at(folder.json(), {"error"})), "an application has at most 24 linked sources");

  testing::TempDir hub;
  const fs::path work = hub.path() / "work";
  fs::create_directories(work);
  // A repository that could really be cloned, so the refusal below is due to the limit and not to
  // a missing repository. The empty commit gives the bare copy a history.
  ASSERT_EQ(testing::run_shell("git init -q '" + work.string() + "' && git -C '" + work.string() +
                               "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m one && git clone -q --bare '" +
                               work.string() + "' '" + (hub.path() / "o" / "r.git").string() + "'")
                .code,
            0);
  // Points clones at the local folder, so "o/r" is taken from hub/o/r.git and nothing goes over
  // the network.
  rez::env::set_process("REZ_GITHUB_CLONE_BASE", ("file://" + hub.path().string()).c_str());
  auto github = a.call("POST", "/api/projects/app/application/sources", R"({"kind":"github","fullName":"o/r"})");
  rez::env::unset_process("REZ_GITHUB_CLONE_BASE");
  EXPECT_EQ(github.status, 400) << github.body;
  EXPECT_EQ(testing::json_text(testing::json_at(github.json(), {"error"})), "an application has at most 24 linked sources: unlink one first");
  // Where the clone of o/r would land. Its absence shows that room was checked before the job
  // began.
  EXPECT_FALSE(fs::exists(a.plane.root() / "clones" / "r")) << "no clone is started";
  EXPECT_EQ(linked_count(), 24u);
}

TEST(ApplicationRoutes, LinkingAGithubRepositoryClonesIt) {
  Apps a;
  ASSERT_EQ(a.mark("app").status, 200);
  testing::TempDir hub;
  const fs::path work = hub.path() / "work", bare = hub.path() / "o" / "r.git";
  fs::create_directories(work);
  // The bare copy carries a README, whose text later proves that the clone arrived whole.
  ASSERT_EQ(testing::run_shell("git init -q '" + work.string() + "' && echo hi > '" + (work / "README").string() +
                               "' && git -C '" + work.string() + "' add -A && git -C '" + work.string() +
                               "' -c user.name=t -c user.email=t@t commit -qm one && git clone -q --bare '" +
                               work.string() + "' '" + bare.string() + "'")
                .code,
            0);
  // Stays set until the last clone has ended, because the jobs go on after their request was
  // answered.
  rez::env::set_process("REZ_GITHUB_CLONE_BASE", ("file://" + hub.path().string()).c_str());
  // Sent through c and with spaces around the name; the source is still filed under app, as "o/r".
  auto linked = a.call("POST", "/api/projects/c/application/sources", R"({"kind":"github","fullName":" o/r "})");
  ASSERT_EQ(linked.status, 202) << linked.body;
  const json::Value lj = linked.json();
  const std::string job = testing::json_text(testing::json_at(lj, {"jobId"}));
  // The id stands at the top of the answer and is stored with the source, so the job can be found
  // from either.
  EXPECT_EQ(testing::json_text(testing::json_at(lj, {"source", "jobId"})), job);
  EXPECT_EQ(testing::json_text(testing::json_at(lj, {"source", "fullName"})), "o/r");
  const fs::path dest = testing::json_text(testing::json_at(lj, {"source", "path"}));
  std::string state;
  // Asks until the job is done or failed, up to 1000 times with 10 ms between, about ten seconds
  // of sleep. A failure ends the loop early and is then reported with the job's body.
  for (int i = 0; i < 1000 && state != "done" && state != "failed"; ++i) {
    state = testing::json_text(testing::json_at(a.call("GET", "/api/github/import/" + job).json(), {"state"}));
    if (state == "running") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state, "done") << a.call("GET", "/api/github/import/" + job).body;
  // echo adds the newline. The file is read at the path from the link's answer, so that path is
  // where the clone really went.
  EXPECT_EQ(testing::read_file(dest / "README"), "hi\n");
  // Repository names match whatever their case, so "O/R" finds the "o/r" linked through c: status
  // 200, no job and the mark "existing".
  auto again = a.call("POST", "/api/projects/app/application/sources", R"({"kind":"github","fullName":"O/R"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(testing::json_at(again.json(), {"existing"}), json::Value(true));
  EXPECT_TRUE(testing::json_at(again.json(), {"jobId"}).is_null());
  EXPECT_EQ(a.call("GET", "/api/github/import/gh_nope").status, 404);

  // The workspace's clone folder, when it names one, takes the clones (a
  // relative one under the projects root); a blank one is none.
  testing::TempDir elsewhere;
  // setting is the clone folder saved in the workspace. Each place has a repository name of its
  // own, because one already linked would be answered without a clone.
  struct Place {
    std::optional<std::string> setting;
    std::string name;
    fs::path folder;
  };
  // An absolute folder is used as it is, "kept/clones" lands below the projects root, and two
  // spaces fall back to the root's own clones folder.
  const std::vector<Place> places{
      {elsewhere.path().string(), "r2", elsewhere.path()},
      {"kept/clones", "r3", a.plane.root() / "kept/clones"},
      {"  ", "r4", a.plane.root() / "clones"},
  };
  for (const auto& p : places) {
    // Makes a bare copy under each new name, so that "o/r2", "o/r3" and "o/r4" can all be cloned.
    ASSERT_EQ(testing::run_shell("git clone -q --bare '" + work.string() + "' '" +
                                 (hub.path() / "o" / (p.name + ".git")).string() + "'")
                  .code,
              0);
    // Loaded, changed in one field and saved again, so the rest of the workspace settings stay as
    // they were.
    auto ws = config::load_workspace(config::store_for(a.plane.root())).value();
    ws.github.clone_root = p.setting;
    ASSERT_TRUE(links::save_workspace(config::store_for(a.plane.root()), ws));
    auto linked = a.call("POST", "/api/projects/app/application/sources",
                         R"({"kind":"github","fullName":"o/)" + p.name + R"("})");
    ASSERT_EQ(linked.status, 202) << linked.body;
    const json::Value lj = linked.json();
    const fs::path into = testing::json_text(testing::json_at(lj, {"source", "path"}));
    // The last part is the repository's name without its owner: "o/r2" goes to r2.
    EXPECT_EQ(into, p.folder / p.name) << linked.body;
    const std::string id = testing::json_text(testing::json_at(lj, {"jobId"}));
    std::string state;
    // The clone is waited for before the next round changes the clone folder, and before its
    // README is read.
    for (int i = 0; i < 1000 && state != "done" && state != "failed"; ++i) {
      state = testing::json_text(testing::json_at(a.call("GET", "/api/github/import/" + id).json(), {"state"}));
      if (state == "running") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state, "done") << p.name << " " << a.call("GET", "/api/github/import/" + id).body;
    EXPECT_EQ(testing::read_file(into / "README"), "hi\n") << p.name;
  }
  rez::env::unset_process("REZ_GITHUB_CLONE_BASE");
}

TEST(ApplicationRoutes, AHeldGrantReachesAnApplicationThroughItsMembers) {
  Apps a;
  ASSERT_EQ(a.mark("app").status, 200);
  // grant_reaches_application takes plain records, so no agent or request is needed; the metas are
  // read after the mark.
  auto metas = projects::list_meta(a.plane.root()).value();
  agent_grants::AgentGrant held;
  held.projects = {"c"};
  // The grant does not name app. It reaches it because c is one of the members.
  EXPECT_TRUE(application_routes::grant_reaches_application(held, metas, "app"));
  // lone is neither covered by the grant nor a group holding c.
  EXPECT_FALSE(application_routes::grant_reaches_application(held, metas, "lone"));
  // An empty list means no project, not every project.
  held.projects = {};
  EXPECT_FALSE(application_routes::grant_reaches_application(held, metas, "app"));
  // Naming the application's own project is enough without any member.
  held.projects = {"app"};
  EXPECT_TRUE(application_routes::grant_reaches_application(held, metas, "app"));
}

// Even clients link a folder through the application and put c back in it;
// odd clients link through c and take it out. While c is out, a link made
// through it is refused as for any project outside every application (404,
// nothing linked), and taking out a c already out is refused as no member:
// those are the routes' own answers. Whatever the order, every folder that
// was answered 200 is linked once, and journalled once.
TEST(ApplicationRoutes, SixteenClientsLinkingAtOnceLoseNoSource) {
  Apps a;
  ASSERT_EQ(a.mark("app").status, 200);
  // Each client has a folder of its own, so a lost or doubled link can be told apart. The folders
  // live until the end because their paths are compared below.
  std::vector<std::unique_ptr<testing::TempDir>> folders;
  for (int i = 0; i < 16; ++i) folders.push_back(std::make_unique<testing::TempDir>());
  struct Answer {
    int client;
    std::string what;
    int status;
    std::string body;
  };
  // Guards answers alone. The clients take it after both of their requests, so the requests
  // themselves overlap freely.
  std::mutex answers_lock;
  std::vector<Answer> answers;
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&, i] {
      // Clients 1, 3 and so on up to 15 go through c: eight of each kind.
      const bool through_c = i % 2 == 1;
      const std::string body = R"({"kind":"folder","path":")" + folders[i]->path().string() + R"("})";
      // The link comes before the client's own member change, so a refused link is caused by
      // another client having taken c out.
      auto r = a.call("POST", "/api/projects/" + std::string(through_c ? "c" : "app") + "/application/sources", body);
      // Odd clients delete c without a body, even ones post it back; both address app directly, so
      // these requests find the application whether c is in or out.
      auto m = a.call(through_c ? "DELETE" : "POST",
                      through_c ? "/api/projects/app/application/members/c" : "/api/projects/app/application/members",
                      through_c ? "" : R"({"projectId":"c"})");
      std::lock_guard lk(answers_lock);
      answers.push_back({i, through_c ? "link through c" : "link through app", r.status, r.body});
      answers.push_back({i, through_c ? "take c out" : "put c in", m.status, m.body});
    });
  // All clients must have ended before answers is read below without the lock.
  for (auto& t : clients) t.join();

  // The delimiter j is needed because the text itself contains )" after "application", which would
  // end a plain raw string.
  const std::string outside =
      R"j({"error":"no such application: 'c' is not part of an application (mark it, or a project above it, as )j"
      R"j(an application first: rez_application_set {enabled: true}, or PUT /api/projects/:id/application)"})j";
  const std::string not_member = R"({"error":"'c' is not a member of app"})";
  // What each request may answer besides 200, by what it was.
  const std::map<std::string, std::pair<int, std::string>> refusals = {
      {"link through c", {404, outside}}, {"take c out", {400, not_member}}};
  // Folders whose link was answered 200, as canonical paths, because that is the form in which the
  // stored sources are compared.
  std::set<std::string> answered_linked;
  // Two answers from each of 16 clients.
  ASSERT_EQ(answers.size(), 32u);
  for (const Answer& r : answers) {
    const auto refusal = refusals.find(r.what);
    // Linking through app and putting c in have no entry in refusals, so only 200 will do for
    // them. For the other two, status and body must both match exactly.
    const bool refused = refusal != refusals.end() && r.status == refusal->second.first && r.body == refusal->second.second;
    EXPECT_TRUE(r.status == 200 || refused) << "client " << r.client << ", " << r.what << ": " << r.status << " " << r.body;
    if (r.what.starts_with("link") && r.status == 200)
      answered_linked.insert(fs::canonical(folders[r.client]->path()).string());
  }
  // Every link through the application itself answers 200.
  EXPECT_GE(answered_linked.size(), 8u);

  const json::Value view = a.call("GET", "/api/projects/app/application").json();
  // A multiset and not a set, so a folder stored twice shows up as a difference.
  std::multiset<std::string> linked;
  for (const auto& s : testing::json_at(view, {"sources"}).as_array())
    if (testing::json_text(*s.as_object().find("origin")) == "linked") linked.insert(testing::json_text(*s.as_object().find("path")));
  // Compares both ways: a link answered 200 but lost fails, and so does one stored without a 200.
  EXPECT_EQ(linked, std::multiset<std::string>(answered_linked.begin(), answered_linked.end()));
  const auto entries = changelog::read_all(a.plane.root(), "app");
  ASSERT_TRUE(entries);
  // Counts just the entries for added sources, since marks and member changes are journalled too.
  // A lost or doubled entry makes the number differ from the folders linked.
  std::size_t added = 0;
  for (const auto& e : *entries) {
    EXPECT_TRUE(e.is_object());
    if (testing::json_text(testing::json_at(e, {"tool"})) == "application_source_added") ++added;
  }
  EXPECT_EQ(added, answered_linked.size());
}

// A write that cannot take the application project's write lock within
// the wait is refused with the lock's sentence (409) and writes nothing:
// no mark, no source, no changelog entry; sent again once the lock is
// free, it passes.
TEST(ApplicationRoutes, AWriteThatCannotTakeTheLockIsRefusedAndWritesNothing) {
  Apps a;
  ASSERT_EQ(a.mark("app").status, 200);
  testing::TempDir folder;
  struct Write {
    std::string what, method, target, body;
  };
  // The second write goes through c but waits for app's lock, because the source is stored with
  // the application.
  const std::vector<Write> writes{
      {"a mark", "PUT", "/api/projects/app/application", R"({"scan":{"mode":"deterministic"}})"},
      {"a folder", "POST", "/api/projects/c/application/sources",
       R"({"kind":"folder","path":")" + folder.path().string() + R"("})"},
  };
  // Shortened so that a refusal takes about 100 ms. The limit is shared by the process, so the
  // earlier value is kept and put back at the end.
  const auto before_limit = locks::set_wait_limit(std::chrono::milliseconds(100));
  for (const auto& w : writes) {
    // State before the attempt; both the view and the length of the journal must be the same after
    // the refusal.
    const json::Value view_before = a.call("GET", "/api/projects/app/application").json();
    const std::size_t log_before = changelog::read_all(a.plane.root(), "app").value().size();
    {
      // Another writer holds the lock on a thread of its own until told.
      std::promise<bool> taken, release;
      // taken reports that the attempt to lock is over and release lets the thread end; the lock
      // is held until the lambda returns.
      std::thread holder([&] {
        auto lock = locks::write_lock_waiting(a.plane.root(), "app", "project");
        // False if the holder itself was refused, in which case the check below fails instead of
        // waiting forever.
        taken.set_value(!lock.refused());
        release.get_future().wait();
      });
      // The request must not be sent before the lock is held, or it could get in first and pass.
      const bool holding = taken.get_future().get();
      EXPECT_TRUE(holding);
      auto refused = a.call(w.method, w.target, w.body);
      // Released and joined before anything is checked, so the thread has ended and the lock is
      // free by the time the same request is sent again.
      release.set_value(true);
      holder.join();
      EXPECT_EQ(refused.status, 409) << w.what << " " << refused.body;
      // Checked by the same function from_text uses to choose 409, so sentence and status cannot
      // drift apart.
      EXPECT_TRUE(locks::is_refusal(testing::json_text(testing::json_at(refused.json(), {"error"})))) << w.what << " " << refused.body;
      EXPECT_EQ(a.call("GET", "/api/projects/app/application").json(), view_before) << w.what;
      EXPECT_EQ(changelog::read_all(a.plane.root(), "app").value().size(), log_before) << w.what;
    }
    // Sent unchanged: the refusal was about the lock and not about the request.
    auto passed = a.call(w.method, w.target, w.body);
    EXPECT_EQ(passed.status, 200) << w.what << " " << passed.body;
  }
  locks::set_wait_limit(before_limit);
}

TEST(ApplicationFolders, WhatAFolderSourceMayBe) {
  // Several cases are built from the home folder, so the test cannot run without it.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path h(home);
  struct Case {
    fs::path folder;
    std::optional<std::string> why;
  };
  // "/etc" itself is too wide, while "/etc/ssl" below it is a system folder. "/devices" is allowed
  // although its text begins like "/dev", so whole names count and not a text prefix. Home and its
  // parent are too wide, yet home/code/p is fine, and home/.ssh/x is refused for what it may hold.
  for (const Case& c : {Case{"/", "is too wide to scan as one application"},
                        Case{"/usr", "is too wide to scan as one application"},
                        Case{"/tmp", "is too wide to scan as one application"},
                        Case{"/etc/ssl", "is a system folder"},
                        Case{"/devices", std::nullopt},
                        Case{h, "is too wide to scan as one application"},
                        Case{h.parent_path(), "is too wide to scan as one application"},
                        Case{h / ".ssh" / "x", "holds keys or settings"},
                        Case{h / "code" / "p", std::nullopt},
                        Case{"/srv/www/app", std::nullopt}}) {
    // nullopt means the folder is allowed. The reason comes without the path in front, so it can
    // be compared exactly.
    EXPECT_EQ(application::check_folder_allowed(c.folder), c.why) << c.folder;
  }
  // Exactly one slash with a name on both sides, and neither spaces nor "..". Letters, digits,
  // dash, dot and underscore pass.
  for (auto [name, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"o/r", true}, {"O-1/r.x_y", true}, {"o", false}, {"o/r/x", false}, {"../r", false}, {"o/ r", false}, {"/r", false}})
    EXPECT_EQ(application::check_full_name(name), ok) << name;
}

void write_lines(const fs::path& p, int n) {
  fs::create_directories(p.parent_path());
  std::string body;
  for (int i = 1; i <= n; ++i) body += "line " + std::to_string(i) + "\n";
  testing::write_file(p, body);
}

TEST(ApplicationSourceView, WindowsOfLinesAndWhatIsRefused) {
  Apps a;
  ASSERT_EQ(a.mark("app").status, 200);
  const fs::path repo = a.code / "app";
  // One Windows line ending and one plain one. The answer has neither, and the final newline does
  // not count as a third line.
  testing::write_file(repo / "src/a.ts", "export const a = 1;\r\nb\n");
  write_lines(repo / "long.txt", 1000);
  // The same relative path exists in both projects with 3 and 5 lines, so the line count tells
  // which project a file was read from.
  write_lines(repo / "c/shared.txt", 3);
  write_lines(a.code / "c/c/shared.txt", 5);
  // The limit is 512 * 1024 = 524288 bytes: big.txt is one byte over it, edge.txt is exactly at it
  // and is read.
  testing::write_file(repo / "big.txt", std::string(524289, 'x'));
  testing::write_file(repo / "edge.txt", std::string(524288, 'x'));
  testing::write_file(repo / "empty.txt", "");
  testing::write_file(repo / ".gitignore", "build\n");
  // The length is given because a string made from the literal alone would stop at the zero byte.
  testing::write_file(repo / "nul.txt", std::string("a\0b", 3));
  // A link leading out of the repository; it is answered further down as if there were no such
  // file.
  fs::create_symlink("/etc/hostname", repo / "l.txt");
  // Asked through c throughout, though most files lie in app: the search covers the whole
  // application.
  auto get = [&](const std::string& q) { return a.call("GET", "/api/projects/c/application/source?" + q); };

  // Compared as a whole body, which also fixes the order of the keys.
  auto first = get("path=src/a.ts");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"path":"src/a.ts","sourceProject":"app","startLine":1,"endLine":2,"totalLines":2,)"
                        R"("lines":["export const a = 1;","b"],"truncated":false})");

  struct Window {
    std::string query;
    std::uint64_t start, end;
    bool truncated;
  };
  for (const Window& w : {Window{"path=long.txt", 1, 80, true}, Window{"path=long.txt&line=100", 94, 106, true},
                          Window{"path=long.txt&line=100&context=0", 100, 100, true},
                          Window{"path=long.txt&line=100&context=500", 1, 200, true},
                          Window{"path=long.txt&line=10&endLine=900", 4, 403, true},
                          Window{"path=long.txt&line=5000", 994, 1000, true},
                          Window{"path=./long.txt&line=3&endLine=1", 1, 9, true},
                          Window{"path=edge.txt", 1, 1, false}}) {
    auto r = get(w.query);
    ASSERT_EQ(r.status, 200) << w.query << " " << r.body;
    EXPECT_EQ(testing::json_at(r.json(), {"startLine"}), json::Value(w.start)) << w.query;
    EXPECT_EQ(testing::json_at(r.json(), {"endLine"}), json::Value(w.end)) << w.query;
    // True whenever the window leaves out part of the file, at either end; just the one-line
    // edge.txt is shown whole.
    EXPECT_EQ(testing::json_at(r.json(), {"truncated"}), json::Value(w.truncated)) << w.query;
  }
  // The path comes back as it was asked for, with "./" still in front.
  EXPECT_EQ(testing::json_text(testing::json_at(get("path=./long.txt").json(), {"path"})), "./long.txt");
  // An empty file is not an error. Its window starts at 1 and ends at 0, which means no lines.
  auto empty = get("path=empty.txt").json();
  EXPECT_EQ(json::write(empty), R"({"path":"empty.txt","sourceProject":"app","startLine":1,"endLine":0,)"
                                R"("totalLines":0,"lines":[],"truncated":false})");
  // Readable although its name starts with a dot, unlike .env below.
  EXPECT_EQ(get("path=.gitignore").status, 200);
  // The folder rule compares names with their case.
  write_lines(repo / "src/NODE_MODULES/x.js", 2);
  // Unlike node_modules in lower case, which is refused below, this folder is read.
  EXPECT_EQ(testing::json_at(get("path=src/NODE_MODULES/x.js").json(), {"totalLines"}), json::Value(std::uint64_t{2}));
  // Both projects have this path. Without sourceProject app's copy is chosen; naming c gives the
  // one with 5 lines.
  EXPECT_EQ(testing::json_text(testing::json_at(get("path=c/shared.txt").json(), {"sourceProject"})), "app");
  EXPECT_EQ(testing::json_at(get("path=c/shared.txt&sourceProject=c").json(), {"totalLines"}), json::Value(std::uint64_t{5}));

  const std::string refused = "is not something the scan reads, so it is not read here either (keys, credentials, "
                              "hidden and build folders)";
  struct Bad {
    std::string query;
    std::uint16_t status;
    std::string error;
  };
  // A path that leaves the sources, or names nothing once "." is dropped, is 400. So are hidden,
  // key and build names, which are judged by name alone: dist/app.js was not made here and is
  // still refused and not "no such file". The symbolic link is 404 like a missing file, and so is
  // long.txt when the search is held to c.
  for (const Bad& b : {Bad{"path=", 400, "a path inside the application's sources is needed (no '..', not absolute)"},
                       Bad{"path=../x", 400, "a path inside the application's sources is needed (no '..', not absolute)"},
                       Bad{"path=src/../../x.ts", 400, "a path inside the application's sources is needed (no '..', not absolute)"},
                       Bad{"path=/etc/hostname", 400, "a path inside the application's sources is needed (no '..', not absolute)"},
                       Bad{"path=./", 400, "a path inside the application's sources is needed"},
                       Bad{"path=.", 400, "a path inside the application's sources is needed"},
                       Bad{"path=dist/app.js", 400, "'dist/app.js' " + refused},
                       Bad{"path=.github/workflows/ci.yml", 400, "'.github/workflows/ci.yml' " + refused},
                       Bad{"path=config/.env", 400, "'config/.env' " + refused},
                       Bad{"path=node_modules/x/i.js", 400, "'node_modules/x/i.js' " + refused},
                       Bad{"path=.env", 400, "'.env' " + refused},
                       Bad{"path=keys/server.pem", 400, "'keys/server.pem' " + refused},
                       Bad{"path=src/.cache/a.js", 400, "'src/.cache/a.js' " + refused},
                       Bad{"path=big.txt", 400, "'big.txt' is not a plain file under 512 KB"},
                       Bad{"path=src", 400, "'src' is not a plain file under 512 KB"},
                       Bad{"path=nul.txt", 400, "'nul.txt' is not a text file"},
                       Bad{"path=l.txt", 404, "no such file in the application's sources: 'l.txt'"},
                       Bad{"path=nope.txt", 404, "no such file in the application's sources: 'nope.txt'"},
                       Bad{"path=long.txt&sourceProject=c", 404, "no such file in the application's sources: 'long.txt'"}}) {
    auto r = get(b.query);
    EXPECT_EQ(r.status, b.status) << b.query << " " << r.body;
    EXPECT_EQ(testing::json_text(testing::json_at(r.json(), {"error"})), b.error) << b.query;
  }
  // The query is the record's to decode: a number that does not read is
  // refused before the handler, in plain text; absent fields are none.
  const std::string undecoded = "Failed to deserialize query string: ";
  // These fail while the query is decoded. 18446744073709551616 is 2 to the power 64, one more
  // than a 64-bit unsigned number can hold, and a repeated field is refused even when both values
  // agree.
  for (const Bad& b : {Bad{"path=long.txt&line=x", 400, undecoded + "invalid digit found in string"},
                       Bad{"path=long.txt&line=", 400, undecoded + "cannot parse integer from empty string"},
                       Bad{"path=long.txt&endLine=-1", 400, undecoded + "invalid digit found in string"},
                       Bad{"path=long.txt&context=18446744073709551616", 400,
                           undecoded + "number too large to fit in target type"},
                       Bad{"path=long.txt&context=1&context=1", 400, undecoded + "duplicate field `context`"}}) {
    auto r = get(b.query);
    EXPECT_EQ(r.status, b.status) << b.query;
    EXPECT_EQ(r.body, b.error) << b.query;
    // The body is a plain sentence and not a JSON object, so it is compared as text above; a
    // charset may follow the type.
    EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u) << b.query << " " << r.content_type;
  }
  // %2B is an encoded plus sign, and "+100" reads as 100. "Line" is another key than "line", so it
  // is passed over and not counted as a duplicate.
  EXPECT_EQ(testing::json_at(get("path=long.txt&line=%2B100&context=0&Line=x").json(), {"startLine"}),
            json::Value(std::uint64_t{100}));
  // With no query at all the path counts as empty and the handler answers, in contrast to the
  // decoding errors above.
  EXPECT_EQ(testing::json_text(testing::json_at(a.call("GET", "/api/projects/c/application/source").json(), {"error"})),
            "a path inside the application's sources is needed (no '..', not absolute)");
  // The project is resolved before any path is looked at, so lone is refused for being in no
  // application.
  EXPECT_EQ(a.call("GET", "/api/projects/lone/application/source?path=a").status, 404);
}

TEST(ApplicationSourceView, WindowsPathRulesStayPure) {
  using application_routes::relative_names;
  // The windows flag is passed in and not taken from the platform, so both sets of rules are
  // checked wherever the test runs.
  struct Case {
    std::string_view rel;
    bool windows;
    std::optional<std::string> joined;  // none: refused
  };
  // A backslash separates names only under the Windows rules; elsewhere it is part of the name.
  // "C:\x" and a path starting with two backslashes are refused there as not relative, while "C:x"
  // is an ordinary name elsewhere. A "." is dropped, and ".." is refused behind backslashes too.
  for (const Case& c : {Case{"src/a.ts", false, "src|a.ts"}, Case{"src\\a.ts", false, "src\\a.ts"},
                        Case{"src\\a.ts", true, "src|a.ts"}, Case{"C:\\x", true, std::nullopt},
                        Case{"\\\\share\\x", true, std::nullopt}, Case{"a\\..\\b", true, std::nullopt},
                        Case{"a/./b", false, "a|b"}, Case{"C:x", false, "C:x"}, Case{"/x", true, std::nullopt}}) {
    auto r = relative_names(c.rel, c.windows);
    // A refused path has no names to compare, so the loop goes on to the next case.
    if (!c.joined) {
      EXPECT_FALSE(r) << c.rel;
      continue;
    }
    ASSERT_TRUE(r) << c.rel;
    // Joined with a bar, which is in none of the inputs, so the expected text shows exactly where
    // the path was split.
    EXPECT_EQ(text::join(*r, "|"), *c.joined) << c.rel;
  }
}

}  // namespace
}  // namespace rez
