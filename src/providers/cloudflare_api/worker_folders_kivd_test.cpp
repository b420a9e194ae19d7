// The Worker folder routes on the real kivd against the Cloudflare
// stand-in: a new Worker from a template and its refusals, a folder source
// taken from the window but refused to an agent outside the projects
// folder, the probe, removal through a link to the outside (and undeploying
// the script), marking a template that the catalogue then lists, and
// converting a folder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/write.hpp"
#include "fixture.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace rez;

// A recognisable value handed to the service as its credential, so that a test can search the
// service's error output for it and prove it was not printed.
constexpr const char* kFolderToken = "cf-secret-token-91";

// One service with one project, built anew for each test. Members are destroyed in reverse order,
// so the service in s goes before the temporary folder and the stub it works against; keep s
// declared last.
struct WorkerProject {
  cloudflare_stub::Stub stub;
  rez::testing::TempDir t;
  fs::path repo;
  std::unique_ptr<kf::Served> s;
  WorkerProject() {
    // The account's script list is written before the service starts. It makes shop-api a name in
    // use on the account while no folder in the repo has it, which the name refusals rely on.
    rez::testing::write_file(stub.dir() / "scripts.json", R"J([{"id": "shop-api"}, {"id": "__x__"}])J");
    s = std::make_unique<kf::Served>(std::map<std::string, std::string>{
        {"CLOUDFLARE_API_TOKEN", kFolderToken}, {"CLOUDFLARE_ACCOUNT_ID", "acct1"}, {"REZ_CLOUDFLARE_API_BASE", stub.base()}});
    // The path is canonical because tests compare whole error sentences that contain it; if the
    // temporary folder were reached through a link, the service's resolved path would differ from
    // the one built here.
    repo = kf::new_repo(fs::canonical(t.path()) / "shop");
    // The project is created without a repo by the window client and gets its code folder in a
    // second request. Both use EXPECT, since a constructor cannot hold the ASSERT macros, so a
    // failure here shows up again in the test that follows.
    EXPECT_EQ(kf::call(s->port, "POST", "/api/projects", R"J({"id":"p1","title":"My Shop","repo":false})J", "ui")->status, 200u);
    EXPECT_EQ(s->call("POST", "/api/projects/p1/meta", R"J({"repo":")J" + repo.string() + R"J("})J").status, 200u);
  }
  // Sends as an agent unless told otherwise: "cli" is the client that the folder rules restrict,
  // and "ui" stands for the person's window. A call with no answer becomes a default Answer, so
  // the test goes on to its own checks rather than dereferencing an empty optional.
  kf::Answer post(const std::string& target, const std::string& body, const std::string& client = "cli") const {
    auto a = kf::call(s->port, "POST", target, body, client);
    return a ? *a : kf::Answer{};
  }
};

TEST(WorkerFoldersKivd, NewWorkerFromATemplateAndItsRefusals) {
  WorkerProject w;
  ASSERT_TRUE(w.s->healthy) << w.s->k.err();
  const std::string at = "/api/cloud/projects/p1/workers/new";
  // No dir is sent, so the folder is chosen by the service: the name "api" in a project gives
  // workers/api.
  auto made = w.post(at, R"J({"name":"api","source":{"kind":"template","template":"hono"}})J");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(kf::str(made.json(), "path"), "workers/api");
  EXPECT_EQ(kf::str(made.json(), "main"), "src/index.ts");
  EXPECT_EQ(json::write(*made.json().find("source")), R"J({"kind":"template","template":"hono"})J");
  // The name must reach the config file as well as the answer, because the folder's Worker is
  // known by the name in its config.
  EXPECT_NE(rez::testing::read_file(w.repo / "workers/api/wrangler.jsonc").find("\"name\": \"api\""), std::string::npos);

  auto listed = w.s->call("GET", "/api/cloud/projects/p1/workers");
  EXPECT_NE(listed.body.find("\"path\":\"workers/api\""), std::string::npos) << "the caches were emptied: " << listed.body;

  // Each row breaks one rule and keeps the rest valid, since the first refusal ends the request.
  // "shop-api" is taken only by the account's script, while "other" is a free name whose dir is
  // occupied by the Worker made above. The last row shows that a null source counts as absent: the
  // template key is used instead, and the request gets as far as the dir check.
  struct Case {
    std::string body;
    unsigned status;
    std::string error;  // "~" first: the end of the sentence
  } cases[] = {
      {R"J({"name":"api","template":"hono"})J", 400, "a worker named 'api' already exists"},
      {R"J({"name":"shop-api","template":"hono"})J", 400, "a worker named 'shop-api' already exists"},
      {R"J({"name":"other","template":"hono","dir":"workers/api"})J", 400, "~ already exists"},
      {R"J({"name":"Api","template":"hono"})J", 400, "worker name 'Api' must start with a lowercase letter"},
      {R"J({"name":"x","template":"hono","dir":"../x"})J", 400, "dir may not contain '.', '..' or an empty segment"},
      {R"J({"name":"x","source":{"kind":"git","url":"file:///x"}})J", 400, "git url 'file:///x' must be https://, git@…:, or ssh://"},
      {R"J({"name":"x","source":{"kind":"template","template":"builtin:vue"}})J", 400,
       "unknown template 'vue' — expected 'fetch' or 'hono'"},
      {R"J({"name":"x"})J", 400, "source is required: {kind:\"template\",template} | {kind:\"folder\",path} | {kind:\"git\",url}"},
      {R"J({"name":"x","source":null,"template":"hono","dir":"../x"})J", 400, "dir may not contain '.', '..' or an empty segment"},
  };
  // These requests share one service and follow the successful one, so the rows about "api" depend
  // on the Worker made at the start of the test.
  for (const auto& c : cases) {
    auto a = w.post(at, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    const std::string error = kf::str(a.json(), "error");
    // The full sentence holds a path, so only its end is compared: "~ already exists" loses its
    // first character and the error must end with " already exists".
    if (c.error.starts_with("~"))
      EXPECT_TRUE(error.ends_with(c.error.substr(1))) << error;
    else
      EXPECT_EQ(error, c.error) << c.body;
  }
  // The source is read with the body: a kind that is not one, or a kind's
  // key missing, is the body reader's refusal and nothing is made.
  for (const auto& [body, part] : {std::pair<std::string, std::string>{R"J({"name":"x","source":{"kind":"zip"}})J",
                                                                      "unknown variant `zip`, expected one of `template`, `folder`, `git`"},
                                  {R"J({"name":"x","source":{"kind":"git"}})J", "missing field `url`"},
                                  {R"J({"name":"x","source":"hono"})J", "internally tagged enum WorkerSource"}}) {
    // These answer 422 and not 400 because the route function is not entered. The text is searched
    // in the raw body, as the reader's message is only part of it.
    auto a = w.post(at, body);
    EXPECT_EQ(a.status, 422u) << body << " " << a.body;
    EXPECT_NE(a.body.find(part), std::string::npos) << a.body;
  }
  // The reserved id __settings__ goes through the same route as a project id, but its Worker lands
  // directly in the functions folder, without the workers/ level a project gets.
  auto generic = w.post("/api/cloud/projects/__settings__/workers/new", R"J({"name":"gen","template":"fetch"})J");
  ASSERT_EQ(generic.status, 200u) << generic.body;
  EXPECT_EQ(kf::str(generic.json(), "path"), "gen") << "the settings folder's Workers sit at its top";
  EXPECT_TRUE(fs::exists(w.s->home.dir / "home/.local/share/rez-zevireru/functions/gen/wrangler.jsonc"));

  // The name is free and the template valid, so the request passes every check made before the
  // project is looked up, and the 404 can only come from the unknown id.
  auto nope = w.post("/api/cloud/projects/nope/workers/new", R"J({"name":"y","template":"fetch"})J");
  EXPECT_EQ(nope.status, 404u) << nope.body;
  EXPECT_EQ(w.s->k.err().find(kFolderToken), std::string::npos);
}

TEST(WorkerFoldersKivd, FolderSourcesTheProbeAndWhoMayNameAFolder) {
  WorkerProject w;
  ASSERT_TRUE(w.s->healthy) << w.s->k.err();
  // This folder lies beside the repo in the test's own temporary folder, outside the service's
  // projects folder, which is what makes it forbidden to an agent.
  const fs::path outside = fs::canonical(w.t.path()) / "outside/app";
  rez::testing::write_file(outside / "src/index.ts", "export default {}");
  // A dependency folder is planted so that the copy can be shown to leave it behind.
  rez::testing::write_file(outside / "node_modules/dep/index.js", "");
  const std::string body = R"J({"name":"app","source":{"kind":"folder","path":")J" + outside.string() + R"J("}})J";

  // The same body is sent twice, first as an agent and later as the window. Only the client
  // differs, so the change from 403 to 200 is due to the caller and not to the folder.
  auto agent = w.post("/api/cloud/projects/p1/workers/new", body);
  EXPECT_EQ(agent.status, 403u) << agent.body;
  EXPECT_EQ(kf::str(agent.json(), "error"), "a folder source from an agent must be inside the projects folder");
  // The probe is held to the same rule; without it an agent could learn about folders that it may
  // not copy.
  auto probe_agent = w.s->call("GET", "/api/cloud/workers/new/probe?path=" + outside.string());
  EXPECT_EQ(probe_agent.status, 403u) << probe_agent.body;

  auto window = w.post("/api/cloud/projects/p1/workers/new", body, "ui");
  ASSERT_EQ(window.status, 200u) << window.body;
  // The source has no config, so wrangler.jsonc is added to the copy, and the answer lists what
  // the new folder holds: node_modules is missing from it.
  EXPECT_EQ(json::write(*window.json().find("files")), R"J(["src/index.ts","wrangler.jsonc"])J");
  EXPECT_FALSE(fs::exists(w.repo / "workers/app/node_modules"));

  const fs::path inside = w.s->home.root() / "lib";
  // Only the config is written, not the src/worker.ts it names. The probe and the copy below still
  // report that path, so main comes from the config and not from a search of the disk.
  rez::testing::write_file(inside / "wrangler.json", R"J({"name":"lib","main":"src/worker.ts"})J");
  auto probed = w.s->call("GET", "/api/cloud/workers/new/probe?path=" + inside.string());
  ASSERT_EQ(probed.status, 200u) << probed.body;
  EXPECT_EQ(probed.body,
            R"J({"exists":true,"isDir":true,"hasWrangler":true,"detectedName":"lib","detectedMain":"src/worker.ts","sizeOk":true})J");
  // The new name lib2 differs from the lib in the source's config; the name in the request is the
  // one the new Worker takes.
  auto from_inside = w.post("/api/cloud/projects/p1/workers/new",
                            R"J({"name":"lib2","source":{"kind":"folder","path":")J" + inside.string() + R"J("}})J");
  ASSERT_EQ(from_inside.status, 200u) << from_inside.body << " (an agent may name a folder of the projects folder)";
  EXPECT_EQ(kf::str(from_inside.json(), "main"), "src/worker.ts");
  // A real Worker is put in the home folder so that the refusal cannot be mistaken for a missing
  // template. The route decides on the id's __global__ part alone, before any folder is opened.
  rez::testing::write_file(w.s->home.dir / "home/notes/wrangler.json", R"J({"name":"notes"})J");
  auto from_home = w.post("/api/cloud/projects/p1/workers/new", R"J({"name":"notes","template":"function:__global__:notes"})J");
  EXPECT_EQ(from_home.status, 403u) << from_home.body << " (an agent copies no Worker from the home folder)";
  EXPECT_EQ(kf::str(from_home.json(), "error"), "a function template from an agent must be a project's or the settings folder's Worker");
  // The settings folder lies in the service's data folder, which is otherwise closed to agents, so
  // this case guards the exception made for it.
  rez::testing::write_file(w.s->home.dir / "home/.local/share/rez-zevireru/functions/gen/wrangler.json", R"J({"name":"gen"})J");
  auto from_settings =
      w.post("/api/cloud/projects/p1/workers/new", R"J({"name":"gen2","template":"function:__settings__:gen"})J");
  EXPECT_EQ(from_settings.status, 200u) << from_settings.body << " (the settings folder's Workers are for everyone)";
  // The window asks here, since an agent would get the 403 for a path outside. A folder that does
  // not exist is an ordinary answer with false and null members, not an error.
  auto missing = kf::call(w.s->port, "GET", "/api/cloud/workers/new/probe?path=" + outside.string() + "/none", "", "ui");
  EXPECT_EQ(missing->body,
            R"J({"exists":false,"isDir":false,"hasWrangler":false,"detectedName":null,"detectedMain":null,"sizeOk":true})J");
}

TEST(WorkerFoldersKivd, RemovalNeverFollowsALinkAndUndeploysWhenAsked) {
  WorkerProject w;
  ASSERT_TRUE(w.s->healthy) << w.s->k.err();
  const fs::path keep = fs::canonical(w.t.path()) / "keep";
  // The precious file sits outside the repo and is reachable only through the link placed inside
  // the Worker's folder. A removal that descended through links would delete it.
  rez::testing::write_file(keep / "precious", "p");
  rez::testing::write_file(w.repo / "workers/shop-api/wrangler.jsonc", R"J({"name":"shop-api"})J");
  fs::create_directory_symlink(keep, w.repo / "workers/shop-api/keep");
  rez::testing::write_file(w.repo / "workers/local/wrangler.toml", "name = \"local\"\n");

  const std::string at = "/api/cloud/projects/p1/workers/remove";
  // The spaces around the dot matter: the path must be recognised as the code folder itself even
  // when it is padded.
  auto root = w.post(at, R"J({"path":" . "})J");
  EXPECT_EQ(root.status, 400u);
  EXPECT_EQ(kf::str(root.json(), "error"), "refusing to remove the project/functions root");
  // The workers folder holds two Workers but has no config of its own, so it is not a Worker and
  // must not be removed along with them.
  auto plain = w.post(at, R"J({"path":"workers"})J");
  EXPECT_EQ(kf::str(plain.json(), "error"), "no wrangler config found in " + (w.repo / "workers").string());

  // The answer repeats the path exactly as it was sent, trailing slash included. Leaving undeploy
  // out means false.
  auto local = w.post(at, R"J({"path":"workers/local/"})J");
  ASSERT_EQ(local.status, 200u) << local.body;
  EXPECT_EQ(local.body, R"J({"removed":"workers/local/","undeployed":false})J");
  // The size of the stub's log is taken now so that the search below looks only at requests made
  // from here on, by the removal that asks to undeploy.
  const auto seen = w.stub.log().size();
  EXPECT_FALSE(fs::exists(w.repo / "workers/local"));

  auto undeployed = w.post(at, R"J({"path":"workers/shop-api","undeploy":true})J");
  ASSERT_EQ(undeployed.status, 200u) << undeployed.body;
  EXPECT_EQ(undeployed.body, R"J({"removed":"workers/shop-api","undeployed":true})J");
  EXPECT_FALSE(fs::exists(w.repo / "workers/shop-api"));
  EXPECT_EQ(rez::testing::read_file(keep / "precious"), "p") << "the link's target is untouched";
  bool deleted = false;
  const auto log = w.stub.log();
  // The request log is the proof that the script was deleted: the "undeployed" member is the
  // service's own word, while this looks for the DELETE call the stub received for the account and
  // script name.
  for (std::size_t i = seen; i < log.size(); ++i) {
    const json::Value& e = log[i];
    deleted = deleted || (e.find("method")->as_string() == "DELETE" &&
                          e.find("path")->as_string() == "/accounts/acct1/workers/scripts/shop-api");
  }
  EXPECT_TRUE(deleted);
  // The folder is gone, so the removal step refuses and the route returns before it reaches the
  // undeploy step.
  auto again = w.post(at, R"J({"path":"workers/shop-api","undeploy":true})J");
  EXPECT_EQ(again.status, 400u) << again.body;
}

TEST(WorkerFoldersKivd, TemplateMarksTheCatalogueAndConversion) {
  WorkerProject w;
  ASSERT_TRUE(w.s->healthy) << w.s->k.err();
  rez::testing::write_file(w.repo / "workers/base/wrangler.jsonc", R"J({"name":"base","main":"src/index.ts"})J");
  // The record already has a setup list. Marking, clearing and copying below must each keep it,
  // because the template mark is only one key of this file.
  rez::testing::write_file(w.repo / "workers/base/.rez/function.json", R"J({"setup":["npm i"]})J");
  const std::string at = "/api/cloud/projects/p1/workers/template";
  // The capital O breaks the tag rule. Neither refusal writes anything, so the mark made
  // afterwards starts from the untouched record.
  auto bad_tag = w.post(at, R"J({"path":"workers/base","template":{"label":"Base","tags":["Ok"]}})J");
  EXPECT_EQ(kf::str(bad_tag.json(), "error"), "tag 'Ok' must match ^[a-z0-9-]{1,32}$");
  // Two spaces are trimmed to nothing, which leaves 0 characters where at least 1 is needed.
  auto no_label = w.post(at, R"J({"path":"workers/base","template":{"label":"  "}})J");
  EXPECT_EQ(kf::str(no_label.json(), "error"), "template.label must be 1-80 characters");
  // The label is stored trimmed, and the blank summary is left out of the marker instead of being
  // kept as an empty string.
  auto marked = w.post(at, R"J({"path":"workers/base","template":{"label":" Base ","summary":" ","tags":["edge"]}})J");
  ASSERT_EQ(marked.status, 200u) << marked.body;
  EXPECT_EQ(marked.body,
            R"J({"path":"workers/base","marker":{"setup":["npm i"],"template":{"label":"Base","tags":["edge"]}}})J");

  // Two project templates are set up: edge has a config at the root of its repo/, web has only a
  // page. The name in edge's config is a placeholder that is replaced when a Worker is made from
  // it.
  const fs::path tpl = w.s->home.root() / "templates";
  rez::testing::write_file(tpl / "edge/template.json",
                           R"J({"id":"edge","label":"Edge","summary":"An edge Worker","tags":["edge"],"setup":["npm install"]})J");
  rez::testing::write_file(tpl / "edge/repo/wrangler.toml", "name = \"__rez_name__\"\nmain = \"src/worker.ts\"\n");
  rez::testing::write_file(tpl / "edge/repo/src/worker.ts", "export default {}\n");
  rez::testing::write_file(tpl / "web/template.json", R"J({"id":"web","label":"Web","summary":"A site"})J");
  rez::testing::write_file(tpl / "web/repo/index.html", "<p>");
  auto catalogue = w.s->call("GET", "/api/cloud/functions/templates");
  ASSERT_EQ(catalogue.status, 200u) << catalogue.body;
  const json::Value answer = catalogue.json();
  const auto& templates = answer.find("templates")->as_array();
  // Two built-in entries, the project template edge and the marked Worker workers/base make 4. The
  // positions below rely on that order: built-in first, then project templates, then marked
  // Workers.
  ASSERT_EQ(templates.size(), 4u) << catalogue.body;
  EXPECT_EQ(kf::str(templates[0], "id"), "builtin:fetch");
  EXPECT_EQ(json::write(templates[2]),
            R"J({"id":"project:edge","kind":"project","label":"Edge","summary":"An edge Worker","tags":["edge"],)J"
            R"J("main":"src/worker.ts","projectTemplateId":"edge","updatedAt":null})J")
      << "a template whose repo/ is no Worker is not offered";
  // The mark has no summary, so the entry gives null for it. The id can be sent back as it is to
  // make a Worker, which the next request does.
  EXPECT_EQ(json::write(templates[3]),
            R"J({"id":"function:p1:workers/base","kind":"function","label":"Base","summary":null,"tags":["edge"],)J"
            R"J("main":"src/index.ts","source":{"projectId":"p1","title":"My Shop","path":"workers/base","name":"base"}})J");

  auto copied = w.post("/api/cloud/projects/p1/workers/new", R"J({"name":"copy","template":"function:p1:workers/base"})J");
  ASSERT_EQ(copied.status, 200u) << copied.body;
  EXPECT_EQ(rez::testing::read_file(w.repo / "workers/copy/.rez/function.json"), "{\n  \"setup\": [\n    \"npm i\"\n  ]\n}\n")
      << "the copy keeps its setup and loses the mark";

  // The template's own setup list becomes the new Worker's .rez/function.json, and __rez_name__ in
  // its config becomes edgy.
  auto edge = w.post("/api/cloud/projects/p1/workers/new", R"J({"name":"edgy","template":"project:edge"})J");
  ASSERT_EQ(edge.status, 200u) << edge.body;
  EXPECT_EQ(kf::str(edge.json(), "main"), "src/worker.ts");
  EXPECT_EQ(json::write(*edge.json().find("files")), R"J([".rez/function.json","src/worker.ts","wrangler.toml"])J");
  EXPECT_EQ(rez::testing::read_file(w.repo / "workers/edgy/wrangler.toml"), "name = \"edgy\"\nmain = \"src/worker.ts\"\n");
  EXPECT_EQ(rez::testing::read_file(w.repo / "workers/edgy/.rez/function.json"), "{\n  \"setup\": [\n    \"npm install\"\n  ]\n}\n");
  // A template that the catalogue leaves out can still be named by its id, so making a Worker must
  // check it again, and must leave no folder behind when it refuses.
  auto web = w.post("/api/cloud/projects/p1/workers/new", R"J({"name":"webby","template":"project:web"})J");
  EXPECT_EQ(kf::str(web.json(), "error"), "template 'web' is not a function template (its repo/ has no wrangler config at the root)");
  EXPECT_FALSE(fs::exists(w.repo / "workers/webby"));

  // An explicit null takes the mark off; the setup list stays, so the marker is an object and not
  // null.
  auto cleared = w.post(at, R"J({"path":"workers/base","template":null})J");
  EXPECT_EQ(cleared.body, R"J({"path":"workers/base","marker":{"setup":["npm i"]}})J");

  rez::testing::write_file(w.repo / "tools/hook/index.js", "");
  const std::string convert = "/api/cloud/projects/p1/workers/convert";
  // The flavour is compared exactly, so "Hono" is refused. This happens before the folder is
  // changed, and the same folder and name can be converted right after.
  EXPECT_EQ(kf::str(w.post(convert, R"J({"path":"tools/hook","name":"hook","flavour":"Hono"})J").json(), "error"),
            "flavour must be 'detect', 'fetch' or 'hono', got 'Hono'");
  // Without a flavour the service works from what it finds: index.js becomes main. The two lists
  // differ on purpose: files is the whole folder afterwards, written only what the conversion
  // added, so index.js is in the first alone.
  auto conv = w.post(convert, R"J({"path":"tools/hook","name":"hook"})J");
  ASSERT_EQ(conv.status, 200u) << conv.body;
  EXPECT_EQ(conv.body,
            R"J({"path":"tools/hook","name":"hook","main":"index.js","files":[".gitignore","index.js","package.json",)J"
            R"J("tsconfig.json","wrangler.jsonc"],"source":{"kind":"convert"},)J"
            R"J("written":["wrangler.jsonc","package.json","tsconfig.json",".gitignore"]})J");
  // Another name is used so that the check for a taken name does not answer first and hide the
  // refusal about the folder.
  EXPECT_EQ(kf::str(w.post(convert, R"J({"path":"tools/hook","name":"hook2"})J").json(), "error"),
            (w.repo / "tools/hook").string() + " already has a wrangler config");
}

// Six clients make and remove the same three Workers for eight seconds:
// every answer is a success or one of the refusals a race may meet, and
// every Worker folder left is whole (a clean-up never took another
// request's Worker).
TEST(WorkerFoldersKivd, ClientsMakingAndRemovingTheSameWorkersAtOnce) {
  WorkerProject w;
  ASSERT_TRUE(w.s->healthy) << w.s->k.err();
  std::atomic<int> made{0}, removed{0};
  // The client threads add to odd only under odd_mutex; the counters are atomic and need no lock.
  // No expectation runs in the threads, the unexpected answers are gathered and judged after the
  // join.
  std::vector<std::string> odd;
  std::mutex odd_mutex;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c)
    clients.emplace_back([&, c] {
      for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        // Clients c and c + 3 are on the same name whenever their rounds are equal, and each moves
        // to the next name every round. For c = 4 and round = 1 the name is w2, as 5 % 3 is 2.
        const std::string name = "w" + std::to_string((c + round) % 3);
        auto a = w.post("/api/cloud/projects/p1/workers/new", R"J({"name":")J" + name + R"J(","template":"fetch"})J");
        const std::string error = kf::str(a.json(), "error");
        // Losing the race for a folder or name is normal here, so a 400 that ends in " already
        // exists" is accepted; anything else is kept with its body.
        if (a.status == 200)
          ++made;
        else if (!(a.status == 400 && error.ends_with(" already exists"))) {
          std::lock_guard lock(odd_mutex);
          odd.push_back("new " + std::to_string(a.status) + " " + a.body);
        }
        // The removal is sent whether or not this client made the Worker, so that it often meets a
        // folder another client is making or removing.
        auto r = w.post("/api/cloud/projects/p1/workers/remove", R"J({"path":"workers/)J" + name + R"J("})J");
        const std::string why = kf::str(r.json(), "error");
        // The three accepted refusals are a folder that is already gone, a folder without a config
        // at that moment, and one that another request is holding.
        if (r.status == 200)
          ++removed;
        else if (!(r.status == 400 && (why.starts_with("could not resolve ") || why.starts_with("no wrangler config found in ") ||
                                        why.ends_with(" is being made or removed by another request \u2014 try again")))) {
          std::lock_guard lock(odd_mutex);
          odd.push_back("remove " + std::to_string(r.status) + " " + r.body);
        }
      }
    });
  // After the joins no other thread touches odd, so it is read without the mutex.
  for (auto& t : clients) t.join();
  // The message is built only when the expectation fails, so odd.front() is not reached while odd
  // is empty.
  EXPECT_TRUE(odd.empty()) << odd.size() << " unexpected answers, the first: " << odd.front();
  // Without these two checks the test would pass even if every request had been refused.
  EXPECT_GT(made.load(), 0);
  EXPECT_GT(removed.load(), 0);
  for (int i = 0; i < 3; ++i) {
    const fs::path folder = w.repo / ("workers/w" + std::to_string(i));
    if (!fs::exists(folder)) continue;
    // Clients may stop with a Worker still standing or removed, so an absent folder is fine. Where
    // the config exists, the entry file and the readme of the fetch template must be there too.
    if (fs::exists(folder / "wrangler.jsonc")) {
      EXPECT_TRUE(fs::exists(folder / "src/index.ts")) << folder;
      EXPECT_TRUE(fs::exists(folder / "README.md")) << folder;
    }
  }
}

}  // namespace
