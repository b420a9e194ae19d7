// Project creation, the list, the project's view, removal and assets as a
// caller meets them: the real kivd on port 0 with its own home, real HTTP,
// real git repositories in the temporary projects root.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using kivd_fixture::Served;

std::string month() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%Y-%m", &tm);
  return buf;
}

std::vector<json::Value> json_lines(const fs::path& file) {
  std::vector<json::Value> out;
  std::string text = testing::read_file(file);
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (nl > at)
      if (auto v = json::parse(std::string_view(text).substr(at, nl - at))) out.push_back(std::move(*v));
    at = nl + 1;
  }
  return out;
}

std::vector<std::string> keys_of_lifecycle_http(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// The member at the path; null when any step is missing.
const json::Value& member_lifecycle_http(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value none;
  const json::Value* at = &v;
  for (auto k : path) {
    at = at->is_object() ? at->find(k) : nullptr;
    if (!at) return none;
  }
  return *at;
}

const json::Array& items(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Array none;
  const json::Value& m = member_lifecycle_http(v, path);
  return m.is_array() ? m.as_array() : none;
}

std::string text_at_lifecycle_http(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value& at = member_lifecycle_http(v, path);
  return at.is_string() ? at.as_string() : json::write(at);
}

std::string error_of_lifecycle_http(const kivd_fixture::Answer& a) { return text_at_lifecycle_http(a.json(), {"error"}); }

std::set<std::string> entries_lifecycle_http(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

int git_lifecycle_http(const fs::path& dir, const std::string& args) {
  return testing::run_shell("git -C '" + dir.string() + "' -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1")
      .code;
}

TEST(ProjectLifecycleHttp, CreatingACodingProjectMakesItsStoreRepositoryAndTwoEntries) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path R = svc.home.root();

  auto made = svc.call("POST", "/api/projects", R"({"id":"demo","title":"Demo"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value doc = made.json();
  const json::Value& meta = member_lifecycle_http(doc, {"project", "meta"});
  EXPECT_EQ(text_at_lifecycle_http(meta, {"id"}), "demo");
  EXPECT_EQ(text_at_lifecycle_http(meta, {"domain"}), "coding");
  EXPECT_EQ(text_at_lifecycle_http(meta, {"projectType"}), "coding");
  EXPECT_EQ(text_at_lifecycle_http(meta, {"difficulty"}), "beginner");
  EXPECT_EQ(member_lifecycle_http(meta, {"version"}), json::Value(1u));
  EXPECT_EQ(text_at_lifecycle_http(meta, {"repo"}), (R / "demo/repo").string());
  const json::Value& ai = member_lifecycle_http(doc, {"project", "ai"});
  const auto& skills = items(ai, {"skills"});
  EXPECT_EQ(skills.size(), 41u);
  EXPECT_TRUE(std::is_sorted(skills.begin(), skills.end(),
                             [](const json::Value& a, const json::Value& b) { return a.as_string() < b.as_string(); }));
  EXPECT_EQ(text_at_lifecycle_http(ai, {"mcp"}), R"(["rez"])");

  // On disk: the folder store, a real repository, the machine's own repo
  // path kept out of project.json.
  auto marker = json::parse(testing::read_file(R / "demo/rez.json"));
  ASSERT_TRUE(marker) << testing::read_file(R / "demo/rez.json");
  EXPECT_EQ(member_lifecycle_http(*marker, {"format"}), json::Value(2u));
  EXPECT_EQ(text_at_lifecycle_http(*marker, {"id"}), "demo");
  EXPECT_TRUE(marker->find("createdAt") && marker->find("createdBy")) << json::write(*marker);
  EXPECT_TRUE(fs::is_directory(R / "demo/repo/.git"));
  EXPECT_EQ(git_lifecycle_http(R / "demo/repo", "rev-parse --git-dir"), 0);
  auto stored = json::parse(testing::read_file(R / "demo/project.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(text_at_lifecycle_http(*stored, {"meta", "code"}), R"({"inside":true})");
  EXPECT_TRUE(member_lifecycle_http(*stored, {"meta", "repo"}).is_null());

  auto lines = json_lines(R / "demo/log" / ("changelog-" + month() + ".jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines)
    EXPECT_EQ(keys_of_lifecycle_http(l), (std::vector<std::string>{"id", "hlc", "ts", "tool", "actor", "args"}));
  EXPECT_EQ(text_at_lifecycle_http(lines[0], {"tool"}), "project_create");
  EXPECT_EQ(text_at_lifecycle_http(lines[0], {"args"}), R"({"id":"demo","title":"Demo","type":"coding"})");
  EXPECT_EQ(text_at_lifecycle_http(lines[1], {"tool"}), "repo_init");
  EXPECT_EQ(text_at_lifecycle_http(lines[1], {"args"}), R"({"onCreate":true})");

  auto view = svc.call("GET", "/api/projects/demo");
  ASSERT_EQ(view.status, 200u) << view.body;
  EXPECT_EQ(text_at_lifecycle_http(view.json(), {"repoStatus"}),
            R"({"state":"ok","path":")" + (R / "demo/repo").string() + "\"}");
  EXPECT_EQ(text_at_lifecycle_http(view.json(), {"project", "meta", "repo"}), (R / "demo/repo").string());

  auto log = svc.call("GET", "/api/projects/demo/changelog");
  ASSERT_EQ(log.status, 200u) << log.body;
  const json::Value journal = log.json();
  EXPECT_EQ(member_lifecycle_http(journal, {"total"}), json::Value(2u));
  std::vector<std::string> seqs;
  for (const auto& e : items(journal, {"entries"})) seqs.push_back(text_at_lifecycle_http(e, {"seq"}));
  EXPECT_EQ(seqs, (std::vector<std::string>{"0", "1"})) << log.body;

  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"b-side","title":"","repo":false})").status, 200u);
  EXPECT_FALSE(fs::exists(R / "b-side/repo")) << "repo false makes no repository";
  EXPECT_EQ(json_lines(R / "b-side/log" / ("changelog-" + month() + ".jsonl")).size(), 1u);
  auto list = svc.call("GET", "/api/projects");
  ASSERT_EQ(list.status, 200u);
  std::vector<std::string> ids;
  const json::Value listed = list.json();
  for (const auto& m : items(listed, {"projects"})) ids.push_back(text_at_lifecycle_http(m, {"id"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"b-side", "demo"}));
}

TEST(ProjectLifecycleHttp, AGivenFolderIsTheProjectsPlaceAndGetsNoRepository) {
  testing::TempDir outside;
  testing::write_file(outside / "mcp-servers.json", R"([{"id":"n8n","url":"http://127.0.0.1:5678/mcp"}])");
  Served svc(std::map<std::string, std::string>{{"REZ_MCP_SERVERS", (outside / "mcp-servers.json").string()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path R = svc.home.root();
  const fs::path checkout = outside / "checkout", plain = outside / "plain";
  fs::create_directories(plain);
  ASSERT_EQ(testing::run_shell("git init -q '" + checkout.string() + "'").code, 0);
  ASSERT_EQ(git_lifecycle_http(checkout, "remote add origin https://someone:s3cret@example.test/team/app.git"), 0);

  auto in_checkout = svc.call("POST", "/api/projects",
                              R"({"id":"co","title":"Co","folder":"  )" + checkout.string() + R"(  "})");
  ASSERT_EQ(in_checkout.status, 200u) << in_checkout.body;
  EXPECT_EQ(text_at_lifecycle_http(in_checkout.json(), {"project", "meta", "repo"}), checkout.string());
  EXPECT_TRUE(member_lifecycle_http(in_checkout.json(), {"project", "meta", "workingDir"}).is_null());
  EXPECT_EQ(text_at_lifecycle_http(in_checkout.json(), {"project", "ai", "mcp"}), R"(["n8n","rez"])");
  EXPECT_FALSE(fs::exists(R / "co/repo"));
  // The document keeps where the code comes from, never the credentials.
  const std::string stored = testing::read_file(R / "co/project.json");
  EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;
  EXPECT_EQ(text_at_lifecycle_http(*json::parse(stored), {"meta", "code", "remote"}), "https://example.test/team/app.git");
  EXPECT_EQ(text_at_lifecycle_http(svc.call("GET", "/api/projects/co").json(), {"repoStatus"}),
            R"({"state":"ok","path":")" + checkout.string() + "\"}");

  auto in_plain = svc.call("POST", "/api/projects", R"({"id":"pl","title":"Pl","folder":")" + plain.string() + R"("})");
  ASSERT_EQ(in_plain.status, 200u) << in_plain.body;
  EXPECT_EQ(text_at_lifecycle_http(in_plain.json(), {"project", "meta", "workingDir"}), plain.string());
  EXPECT_TRUE(member_lifecycle_http(in_plain.json(), {"project", "meta", "repo"}).is_null());
  EXPECT_FALSE(fs::exists(plain / ".git")) << "a given folder is never made a repository";
  EXPECT_EQ(text_at_lifecycle_http(svc.call("GET", "/api/projects/pl").json(), {"repoStatus"}),
            R"({"state":"plain","path":")" + plain.string() + "\"}");
  for (const char* id : {"co", "pl"}) {
    auto log = svc.call("GET", std::string("/api/projects/") + id + "/changelog");
    EXPECT_EQ(member_lifecycle_http(log.json(), {"total"}), json::Value(1u)) << log.body;
  }
}

TEST(ProjectLifecycleHttp, RefusedCreationsMakeNothing) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path R = svc.home.root();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"demo","title":"Demo"})").status, 200u);
  const auto before = entries_lifecycle_http(R);
  const std::string log = R / "demo/log" / ("changelog-" + month() + ".jsonl");
  const std::string demo_doc = testing::read_file(R / "demo/project.json");
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"id":"demo","title":"Again"})", "project 'demo' already exists"},
      {R"({"id":"Bad","title":"x"})", "project id 'Bad' may only contain lowercase letters, digits, '-' and '_'"},
      {R"({"id":")" + std::string(65, 'a') + R"(","title":"x"})", "project id must be 1-64 characters, got 65"},
      {R"({"id":"","title":"x"})", "project id must be 1-64 characters, got 0"},
      {R"({"id":"k","title":"x","kind":"Application"})", "kind 'Application' must be 'feature' or 'application'"},
      {R"({"id":"t","title":"x","typeId":"electronics"})", "no project type 'electronics'. Known: coding, general"},
      {R"({"id":"f","title":"x","folder":"relative/place"})", "the folder must be an absolute path, not 'relative/place'"},
      {R"({"id":"f","title":"x","folder":" /no/such/place "})", "there is no directory at /no/such/place"},
      {R"({"id":"p","title":"x","parent":"nope"})", "parent 'nope': no such project: nope"},
  };
  for (const auto& c : cases) {
    auto a = svc.call("POST", "/api/projects", c.body);
    EXPECT_EQ(a.status, 400u) << c.body << " -> " << a.body;
    EXPECT_EQ(error_of_lifecycle_http(a), c.error) << c.body;
  }
  EXPECT_EQ(entries_lifecycle_http(R), before);
  EXPECT_EQ(json_lines(log).size(), 2u);
  EXPECT_EQ(testing::read_file(R / "demo/project.json"), demo_doc);
  // The body reader's refusals come before any step.
  EXPECT_EQ(svc.call("POST", "/api/projects", R"({"id":"x"})").status, 422u);
  EXPECT_EQ(svc.call("POST", "/api/projects", R"({"id":)").status, 400u);
}

TEST(ProjectLifecycleHttp, OfOneIdCreatedAtOnceExactlyOneIsMade) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path R = svc.home.root();
  std::vector<unsigned> statuses(8);
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto a = svc.call("POST", "/api/projects",
                        R"({"id":"race","title":"T)" + std::to_string(i) + R"(","repo":false})");
      statuses[i] = a.status;
      errors[i] = a.status == 200 ? "" : error_of_lifecycle_http(a);
    });
  for (auto& t : threads) t.join();
  int made = 0;
  for (int i = 0; i < 8; ++i) {
    if (statuses[i] == 200) {
      ++made;
    } else {
      EXPECT_EQ(statuses[i], 400u);
      EXPECT_EQ(errors[i], "project 'race' already exists");
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(json_lines(R / "race/log" / ("changelog-" + month() + ".jsonl")).size(), 1u);
}

TEST(ProjectLifecycleHttp, RemovalMovesTheFolderToTheTrashAndCleansUpWorktrees) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path R = svc.home.root();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"demo","title":"Demo"})").status, 200u);
  const fs::path repo = R / "demo/repo";
  ASSERT_EQ(git_lifecycle_http(repo, "commit -q --allow-empty -m first"), 0);
  // The project's own repository moves with its folder, so its agent
  // worktrees are set aside in the trash with anything else there.
  ASSERT_EQ(git_lifecycle_http(repo, "worktree add -q -b agent-1 '" + (R / ".worktrees/demo/agent-1").string() + "'"), 0);
  testing::write_file(R / ".worktrees/demo/stray/notes.txt", "kept");
  // A repository outside the projects root lets git remove the worktrees it
  // knows; what it does not know is set aside.
  testing::TempDir outside;
  const fs::path code = outside / "code";
  ASSERT_EQ(testing::run_shell("git init -q '" + code.string() + "'").code, 0);
  ASSERT_EQ(git_lifecycle_http(code, "commit -q --allow-empty -m first"), 0);
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"ext","title":"Ext","folder":")" + code.string() + R"("})").status,
            200u);
  ASSERT_EQ(git_lifecycle_http(code, "worktree add -q -b agent-2 '" + (R / ".worktrees/ext/agent-2").string() + "'"), 0);
  testing::write_file(R / ".worktrees/ext/loose/notes.txt", "kept");

  auto ext = svc.call("DELETE", "/api/projects/ext");
  ASSERT_EQ(ext.status, 200u) << ext.body;
  const fs::path ext_trash = text_at_lifecycle_http(ext.json(), {"movedTo"});
  EXPECT_FALSE(fs::exists(R / ".worktrees/ext"));
  EXPECT_FALSE(fs::exists(ext_trash / "worktrees/agent-2")) << "git removed it";
  EXPECT_TRUE(fs::exists(ext_trash / "worktrees/loose/notes.txt"));
  auto listed = testing::run_shell("git -C '" + code.string() + "' worktree list --porcelain");
  EXPECT_EQ(listed.out.find("agent-2"), std::string::npos) << listed.out;
  EXPECT_TRUE(fs::exists(code / ".git")) << "the repository itself is never touched";

  auto gone = svc.call("DELETE", "/api/projects/demo");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  const json::Value a = gone.json();
  EXPECT_EQ(keys_of_lifecycle_http(a), (std::vector<std::string>{"ok", "id", "unpinned", "movedTo", "note"}));
  EXPECT_EQ(member_lifecycle_http(a, {"unpinned"}), json::Value(false));
  const std::string moved = text_at_lifecycle_http(a, {"movedTo"});
  EXPECT_TRUE(rez::testing::matches(moved, rez::testing::quote((R / ".rez/trash/demo-").string()) + "[0-9]{14}"))
      << moved;
  EXPECT_EQ(text_at_lifecycle_http(a, {"note"}), "moved to .rez/trash \u2014 delete that directory yourself to erase it for good");
  EXPECT_FALSE(fs::exists(R / "demo"));
  EXPECT_TRUE(fs::exists(fs::path(moved) / "project.json"));
  EXPECT_TRUE(fs::exists(fs::path(moved) / "repo/.git"));
  EXPECT_TRUE(fs::exists(fs::path(moved) / "worktrees/stray/notes.txt"));
  EXPECT_TRUE(fs::exists(fs::path(moved) / "worktrees/agent-1/.git"));
  EXPECT_FALSE(fs::exists(R / ".worktrees/demo"));

  auto after = svc.call("GET", "/api/projects/demo");
  EXPECT_EQ(after.status, 404u);
  EXPECT_EQ(after.body, R"({"error":"no such project: demo"})");
  EXPECT_EQ(svc.call("DELETE", "/api/projects/demo").body, R"({"error":"no such project: demo"})");
  EXPECT_EQ(svc.call("DELETE", "/api/projects/Nope").status, 400u);
  EXPECT_EQ(items(svc.call("GET", "/api/projects").json(), {"projects"}).size(), 0u);
}

TEST(ProjectLifecycleHttp, SubProjectsArePlacedInTheirParentsFolderAndOutliveItsRemoval) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path R = svc.home.root();
  testing::TempDir outside;
  const fs::path G = outside / "app", P = outside / "site";
  ASSERT_EQ(testing::run_shell("git init -q '" + G.string() + "'").code, 0);
  fs::create_directories(P);
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"app","title":"App","folder":")" + G.string() + R"("})").status,
            200u);
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"site","title":"Site","folder":")" + P.string() + R"("})").status,
            200u);

  // A scope folder of the parent's repository.
  auto web = svc.call("POST", "/api/projects", R"({"id":"web","title":"Web","parent":" app "})");
  ASSERT_EQ(web.status, 200u) << web.body;
  EXPECT_EQ(text_at_lifecycle_http(web.json(), {"project", "meta", "repo"}), G.string());
  EXPECT_EQ(text_at_lifecycle_http(web.json(), {"project", "meta", "scope"}), R"(["web"])");
  EXPECT_EQ(text_at_lifecycle_http(web.json(), {"project", "meta", "parentId"}), "app");
  EXPECT_TRUE(fs::is_directory(G / "web"));
  EXPECT_FALSE(fs::exists(G / "web/.git"));
  // A repository of its own inside the parent's, ignored by the parent.
  auto own = svc.call("POST", "/api/projects", R"({"id":"own","title":"Own","parent":"app","ownRepo":true})");
  ASSERT_EQ(own.status, 200u) << own.body;
  EXPECT_EQ(text_at_lifecycle_http(own.json(), {"project", "meta", "repo"}), (G / "own").string());
  EXPECT_TRUE(fs::is_directory(G / "own/.git"));
  EXPECT_EQ(testing::read_file(G / ".gitignore"), "/own/\n");
  // A plain folder inside a plain parent.
  auto blog = svc.call("POST", "/api/projects", R"({"id":"blog","title":"Blog","parent":"site"})");
  ASSERT_EQ(blog.status, 200u) << blog.body;
  EXPECT_EQ(text_at_lifecycle_http(blog.json(), {"project", "meta", "workingDir"}), (P / "blog").string());
  EXPECT_TRUE(fs::is_directory(P / "blog"));
  // A folder that cannot be made takes the new project away again.
  testing::write_file(P / "stuck", "a file where the folder would go");
  auto stuck = svc.call("POST", "/api/projects", R"({"id":"stuck","title":"Stuck","parent":"site"})");
  EXPECT_EQ(stuck.status, 500u) << stuck.body;
  EXPECT_TRUE(error_of_lifecycle_http(stuck).starts_with("create " + (P / "stuck").string() + ": ")) << stuck.body;
  EXPECT_EQ(svc.call("GET", "/api/projects/stuck").status, 404u);
  // An application is marked at once.
  auto appl = svc.call("POST", "/api/projects", R"({"id":"suite","title":"Suite","repo":false,"kind":"application"})");
  ASSERT_EQ(appl.status, 200u) << appl.body;
  EXPECT_EQ(member_lifecycle_http(appl.json(), {"project", "meta", "application", "enabled"}), json::Value(true)) << appl.body;

  // Removing a parent hands its children to its own parent.
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"a","title":"A","repo":false})").status, 200u);
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"b","title":"B","repo":false,"parent":"a"})").status, 200u);
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"c","title":"C","repo":false,"parent":"b"})").status, 200u);
  auto gone = svc.call("DELETE", "/api/projects/b");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  EXPECT_EQ(svc.call("GET", "/api/projects/b").body, R"({"error":"no such project: b"})");
  EXPECT_EQ(text_at_lifecycle_http(svc.call("GET", "/api/projects/c").json(), {"project", "meta", "parentId"}), "a");
  const json::Value log = svc.call("GET", "/api/projects/c/changelog").json();
  const auto& entries = items(log, {"entries"});
  ASSERT_FALSE(entries.empty()) << json::write(log);
  EXPECT_EQ(text_at_lifecycle_http(entries.back(), {"tool"}), "project_set_parent");
  EXPECT_EQ(text_at_lifecycle_http(entries.back(), {"args"}), R"({"parentId":"a","because":"parent deleted"})");
}

TEST(ProjectLifecycleHttp, PlainProjectsGoToDotTrashAndASecondRemovalCountsOn) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_FORMAT", "1"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path R = svc.home.root();
  std::set<std::string> moved;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p","title":"P","repo":false})").status, 200u);
    EXPECT_FALSE(fs::exists(R / "p/rez.json"));
    EXPECT_EQ(json_lines(R / "p/changelog.jsonl").size(), 1u);
    auto gone = svc.call("DELETE", "/api/projects/p");
    ASSERT_EQ(gone.status, 200u) << gone.body;
    EXPECT_EQ(text_at_lifecycle_http(gone.json(), {"note"}), "moved to .trash \u2014 delete that directory yourself to erase it for good");
    moved.insert(text_at_lifecycle_http(gone.json(), {"movedTo"}));
  }
  ASSERT_EQ(moved.size(), 2u);
  for (const auto& m : moved) {
    EXPECT_EQ(fs::path(m).parent_path(), R / ".trash");
    EXPECT_TRUE(fs::exists(fs::path(m) / "project.json"));
  }
}

TEST(ProjectLifecycleHttp, AssetsAreStoredOnceByContentAndReadBackAsDataUrls) {
  for (const char* format : {"2", "1"}) {
    SCOPED_TRACE(std::string("store format ") + format);
    Served svc(std::map<std::string, std::string>{{"REZ_STORE_FORMAT", format}});
    ASSERT_TRUE(svc.healthy) << svc.k.err();
    const fs::path R = svc.home.root();
    ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"demo","title":"Demo","repo":false})").status, 200u);
    EXPECT_EQ(svc.call("GET", "/api/projects/demo/assets").body, R"({"total":0,"assets":[]})");
    for (const char* body : {R"({"dataBase64":"aGVsbG8=","ext":".png"})",
                             R"({"dataBase64":"data:image/png;base64,aGVs\nbG8=","ext":"png"})"}) {
      auto put = svc.call("POST", "/api/projects/demo/assets", body);
      ASSERT_EQ(put.status, 200u) << put.body;
      EXPECT_EQ(put.body, R"({"assetId":"a430d84680aabd0b.png"})");
    }
    EXPECT_EQ(entries_lifecycle_http(R / "demo/assets"), (std::set<std::string>{"a430d84680aabd0b.png"}));
    EXPECT_EQ(testing::read_file(R / "demo/assets/a430d84680aabd0b.png"), "hello");
    auto got = svc.call("GET", "/api/projects/demo/assets/a430d84680aabd0b.png");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.body, R"({"dataUrl":"data:image/png;base64,aGVsbG8="})");
    EXPECT_EQ(svc.call("GET", "/api/projects/demo/assets").body,
              R"({"total":1,"assets":[{"id":"a430d84680aabd0b.png","url":"/api/projects/demo/assets/a430d84680aabd0b.png"}]})");
    auto log = svc.call("GET", "/api/projects/demo/changelog");
    ASSERT_EQ(log.status, 200u) << log.body;
    int puts = 0;
    const json::Value entries = log.json();
    for (const auto& e : items(entries, {"entries"}))
      if (text_at_lifecycle_http(e, {"tool"}) == "asset_put") {
        ++puts;
        EXPECT_EQ(text_at_lifecycle_http(e, {"args"}), R"({"assetId":"a430d84680aabd0b.png","bytes":5})");
      }
    EXPECT_EQ(puts, 2);

    auto bad = svc.call("POST", "/api/projects/demo/assets", R"({"dataBase64":"aGV*sbG8="})");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(error_of_lifecycle_http(bad), "invalid base64 character: *");
    auto jpg = svc.call("POST", "/api/projects/demo/assets", R"({"dataBase64":""})");
    EXPECT_EQ(jpg.body, R"({"assetId":"cbf29ce484222325.jpg"})");
    EXPECT_EQ(svc.call("GET", "/api/projects/demo/assets/cbf29ce484222325.jpg").body,
              R"({"dataUrl":"data:image/jpeg;base64,"})");
    auto missing = svc.call("GET", "/api/projects/demo/assets/0000000000000000.png");
    EXPECT_EQ(missing.status, 404u) << missing.body;
    EXPECT_TRUE(error_of_lifecycle_http(missing).starts_with("read asset 0000000000000000.png: ")) << missing.body;
    EXPECT_EQ(svc.call("GET", "/api/projects/demo/assets/a..png").body, R"({"error":"invalid asset id"})");
    auto nobody = svc.call("POST", "/api/projects/nope/assets", R"({"dataBase64":"aGVsbG8="})");
    EXPECT_EQ(nobody.status, 404u) << nobody.body;
    EXPECT_FALSE(fs::exists(R / "nope")) << "no folder is made for a project that does not exist";
  }
}

}  // namespace
}  // namespace rez
