// The knowledge base's routes through the real kivd: the built-in list and
// its filters, a built-in entry overridden in place and brought back, a new
// entry after the built-in ones, and the refusals.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Gives the ids in the order the answer lists them, so callers can check an entry's place as well
// as its presence. The parsed document is held in `v` for the whole loop because the loop walks an
// array inside it.
std::vector<std::string> ids_of(const Answer& a) {
  std::vector<std::string> out;
  const json::Value v = a.json();
  for (const auto& e : member(v, "entries").as_array()) out.push_back(str(e, "id"));
  return out;
}

// One service and one user file serve the whole test, so the steps build on each other: the
// override is saved, then removed, before the refusals run, and the file is broken last because no
// save succeeds after that.
TEST(TechKbOverHttp, ListsOverridesRemovesAndRefuses) {
  rez::testing::TempDir t;
  // None of these folders exist yet, so the first save has to create them; the later check that
  // the file exists depends on this.
  const auto file = t / "no/folder/yet/kb.json";
  Served svc({{"REZ_TECH_KB", file.string()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  Answer all = svc.call("GET", "/api/tech-kb");
  ASSERT_EQ(all.status, 200u) << all.body;
  const json::Value listed = all.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : listed.as_object()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names. `warning` is present even
  // when there is nothing to say, as a null, so a client can read it without testing for the key.
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "userPath", "warning"}));
  EXPECT_EQ(member(listed, "warning"), json::Value(nullptr));
  EXPECT_EQ(str(listed, "userPath"), file.string());
  const auto builtin = ids_of(all);
  ASSERT_FALSE(builtin.empty());
  for (const auto& e : member(listed, "entries").as_array()) EXPECT_EQ(member(e, "builtin"), json::Value(true));

  // Filters: the label, summary and tags are searched, never the id.
  const auto by_layer = ids_of(svc.call("GET", "/api/tech-kb?layer=AUTH"));
  // The capitals in `AUTH` show that the filter ignores case. The list must be non-empty here, or
  // the loop below would pass without checking an entry.
  ASSERT_FALSE(by_layer.empty());
  for (const auto& id : by_layer) EXPECT_NE(std::find(builtin.begin(), builtin.end(), id), builtin.end());
  EXPECT_TRUE(ids_of(svc.call("GET", "/api/tech-kb?q=" + builtin.front() + "-never-a-label")).empty());
  // An empty `q` keeps the whole list, in the same order as a request with no filter.
  EXPECT_EQ(ids_of(svc.call("GET", "/api/tech-kb?q=")), builtin);

  // The first built-in entry overridden keeps its place; removed, it is back.
  const std::string id = builtin.front();
  // The body claims `builtin` true, but the saved entry answers false: the flag is set by the
  // program and a caller cannot pass an entry off as built in.
  Answer saved = svc.call("POST", "/api/tech-kb",
                          R"({"id":")" + id + R"(","label":"Mine","layer":"framework","summary":"My own.","builtin":true})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(member(saved.json(), "builtin"), json::Value(false));
  const json::Value over = svc.call("GET", "/api/tech-kb").json();
  // The override is found at the front, where the built-in entry stood, and not at the end where a
  // new id such as `my-new` goes.
  EXPECT_EQ(str(member(over, "entries").as_array().front(), "label"), "Mine");
  EXPECT_TRUE(std::filesystem::exists(file));
  Answer added = svc.call("POST", "/api/tech-kb", R"({"id":"my-new","label":"New","layer":"data","summary":"S."})");
  ASSERT_EQ(added.status, 200u) << added.body;
  EXPECT_EQ(ids_of(svc.call("GET", "/api/tech-kb")).back(), "my-new");
  EXPECT_EQ(svc.call("DELETE", "/api/tech-kb/" + id).status, 200u);
  EXPECT_EQ(ids_of(svc.call("GET", "/api/tech-kb")).front(), id);

  struct Refusal {
    std::string method, path, body, error;
  };
  // The first case needs the delete above: with its override gone, the id is known but has nothing
  // in the user file to remove. An id found in neither list gets a different text. The two bad ids
  // fail for different reasons, a leading '-' and a capital letter, yet share one sentence.
  const Refusal refusals[] = {
      {"DELETE", "/api/tech-kb/" + id, "",
       "'" + id + "' comes from the bundled catalogue with no user override — nothing to remove (edit or add an entry "
                  "with this id to override it first)"},
      {"DELETE", "/api/tech-kb/nobody-has-this", "", "no such knowledge-base entry: nobody-has-this"},
      {"POST", "/api/tech-kb", R"({"id":"-x","label":"L","layer":"l","summary":"s"})",
       "'-x' is not a usable knowledge-base id — lowercase letters, digits, '-' only"},
      {"POST", "/api/tech-kb", R"({"id":"Up","label":"L","layer":"l","summary":"s"})",
       "'Up' is not a usable knowledge-base id — lowercase letters, digits, '-' only"},
      {"POST", "/api/tech-kb", R"({"id":"ok","label":" ","layer":"l","summary":"s"})", "'ok' has no label"},
  };
  for (const auto& r : refusals) {
    Answer a = svc.call(r.method, r.path, r.body);
    EXPECT_EQ(a.status, 400u) << r.path << " " << a.body;
    EXPECT_EQ(str(a.json(), "error"), r.error);
  }

  // A broken user file: the list warns and keeps the built-in entries; a
  // save is refused and leaves the file alone.
  rez::testing::write_file(file, "[not json");
  // A broken file is no failure for a reader: the answer still carries entries, with the file's
  // path opening the warning. The save below is refused instead, since rewriting a file that could
  // not be parsed would lose what the person had typed in it.
  const json::Value warned = svc.call("GET", "/api/tech-kb").json();
  EXPECT_TRUE(str(warned, "warning").starts_with(file.string() + ": ")) << json::write(warned);
  EXPECT_FALSE(member(warned, "entries").as_array().empty());
  Answer refused = svc.call("POST", "/api/tech-kb", R"({"id":"x","label":"L","layer":"l","summary":"s"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(rez::testing::read_file(file), "[not json");
}

// Each refusal here is compared word for word, apart from the configuration folder's, where the
// status alone is checked. The last step is the one scan that succeeds, which shows that the
// folder route works and the refusals come from the folders named.
TEST(TechKbOverHttp, ScansRefuseThisMachineFlagsAndTheProgramsOwnFolders) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  Answer made = svc.call("POST", "/api/projects", R"({"id":"p","title":"P","repo":false})");
  ASSERT_LT(made.status, 300u) << made.body;
  const std::string id = "p";
  const std::string base = "/api/projects/" + id + "/scan/";
  const std::string stranger = "the scanner reads a stranger's repo, not this machine: ";
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"url":"https://127.0.0.1/x.git"})",
       stranger + "'127.0.0.1' resolves to 127.0.0.1, which is loopback, private, link-local or otherwise off the "
                  "public internet — refused"},
      {R"({"url":"https://0.1.2.3/x.git"})",
       stranger + "'0.1.2.3' resolves to 0.1.2.3, which is loopback, private, link-local or otherwise off the public "
                  "internet — refused"},
      {R"({"url":"https://[::ffff:10.0.0.1]/x.git"})",
       stranger + "'::ffff:10.0.0.1' resolves to ::ffff:10.0.0.1, which is loopback, private, link-local or otherwise "
                  "off the public internet — refused"},
      {R"({"url":"--upload-pack=x"})", "the url must be https://… or git@host:path — nothing that could read as a flag"},
      {R"({"url":"http://example.com/x.git"})",
       "the url must be https://… or git@host:path — nothing that could read as a flag"},
      {R"({"url":"git@:org/repo.git"})", "'git@:org/repo.git' has no host"},
  };
  for (const auto& [body, error] : refusals) {
    Answer a = svc.call("POST", base + "repo-url", body);
    EXPECT_EQ(a.status, 400u) << body << " " << a.body;
    EXPECT_EQ(str(a.json(), "error"), error) << body;
  }
  Answer relative = svc.call("POST", base + "folder", R"({"path":"src"})");
  EXPECT_EQ(str(relative.json(), "error"),
            "'src' is not an absolute path: type it from / (or ~/), or press Browse… to pick the folder");
  const std::string data = svc.home.data().string();
  Answer own = svc.call("POST", base + "folder", R"({"path":")" + data + R"("})");
  EXPECT_EQ(own.status, 400u) << own.body;
  EXPECT_EQ(str(own.json(), "error"),
            "'" + data + "' is inside this program's own data or configuration folder: it is not scanned");
  // The configuration folder is refused as the data folder is, here through the program's own
  // subfolder of it.
  Answer config = svc.call("POST", base + "folder", R"({"path":")" + svc.home.config().string() + R"(/rez-zevireru"})");
  EXPECT_EQ(config.status, 400u) << config.body;

  // A folder of the person's own is read in place.
  rez::testing::write_file(svc.home.dir / "code/package.json", R"({"dependencies":{"next":"15"}})");
  Answer read = svc.call("POST", base + "folder", R"({"path":")" + (svc.home.dir / "code").string() + R"("})");
  ASSERT_EQ(read.status, 200u) << read.body;
  const json::Value v = read.json();
  std::vector<std::string> keys;
  for (const auto& [k, x] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "proposals", "commands", "summary", "recorded"}));
  EXPECT_FALSE(member(v, "proposals").as_array().empty()) << read.body;
}

// The wizard over the built-in knowledge base: proposals landed once as the
// project's choices, a second run landing nothing, every run in the
// changelog, and the refusals of words it does not know.
TEST(TechKbOverHttp, TheWizardProposesRecordsOnceAndRefusesUnknownWords) {
  // A fresh service gives an empty project, so the first run finds its layers free. The order of
  // the runs matters after that: the second depends on the choices the first one recorded, and the
  // changelog is counted before any refused request is sent.
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_LT(svc.call("POST", "/api/projects", R"({"id":"p","title":"P","repo":false})").status, 300u);
  const std::string A = "/api/projects/p/tech-wizard";
  const std::string asked =
      R"({"stage":"production","accounts":true,"zevireru":"web","deployment":"rez-cloudflare","record":true})";
  Answer first = svc.call("POST", A, asked);
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value got = first.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"proposals", "recorded"}));
  const auto& proposals = member(got, "proposals").as_array();
  ASSERT_FALSE(proposals.empty());
  EXPECT_EQ(str(proposals.front(), "layer"), "framework");
  // The reason opens with the answers that led to it: the stage, then the kind of project.
  EXPECT_TRUE(str(proposals.front(), "why").starts_with("wizard: production web project — ")) << first.body;
  bool hosting = false;
  for (const auto& p : proposals) {
    std::vector<std::string> pk;
    for (const auto& [k, v] : p.as_object()) pk.push_back(k);
    EXPECT_EQ(pk, (std::vector<std::string>{"layer", "choice", "why"}));
    hosting = hosting || str(p, "layer") == "hosting";
  }
  EXPECT_TRUE(hosting) << first.body;
  EXPECT_GE(member(got, "recorded").as_uint(), 1u);

  // The same answers again give the same proposals, because what is already recorded does not
  // change the advice. Just the count differs: at least 1 the first time, 0 now.
  Answer again = svc.call("POST", A, asked);
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(member(again.json(), "recorded").as_uint(), 0u) << "every layer is taken now";
  EXPECT_EQ(member(again.json(), "proposals"), member(got, "proposals"));

  // External deployment: no hosting proposal; the record flag left off lands nothing.
  Answer external = svc.call("POST", A, R"({"stage":"prototype","zevireru":"web","deployment":"external"})");
  ASSERT_EQ(external.status, 200u) << external.body;
  for (const auto& p : member(external.json(), "proposals").as_array()) EXPECT_NE(str(p, "layer"), "hosting");
  EXPECT_EQ(member(external.json(), "recorded").as_uint(), 0u);

  // The log is searched as raw text, so the count is of the name's occurrences. The three runs so
  // far were `first`, `again` and `external`; the last two recorded nothing and are still logged.
  const std::string log = svc.call("GET", "/api/projects/p/changelog?limit=50").body;
  std::size_t runs = 0;
  for (std::size_t at = log.find("tech_wizard_resolve"); at != std::string::npos;
       at = log.find("tech_wizard_resolve", at + 1))
    ++runs;
  EXPECT_EQ(runs, 3u) << log;

  // The second case carries a valid `crossZevireruStack`, and the unknown `zevireru` word is still
  // what gets reported. The third has a known word but lacks the stack that word requires.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"stage":"prod","zevireru":"web","deployment":"external"})",
       R"(stage must be "prototype" or "production", got "prod")"},
      {R"({"stage":"production","zevireru":"cross-zevireru","crossZevireruStack":"tauri","deployment":"external"})",
       R"(zevireru must be "web" or "cross-platform", got "cross-zevireru")"},
      {R"({"stage":"production","zevireru":"cross-platform","deployment":"external"})",
       R"(zevireru "cross-platform" needs crossZevireruStack: "electron" or "tauri")"},
  };
  for (const auto& [body, error] : refusals) {
    Answer a = svc.call("POST", A, body);
    EXPECT_EQ(a.status, 400u) << body << " " << a.body;
    EXPECT_EQ(str(a.json(), "error"), error) << body;
  }
  // A missing `stage` is a 422, while a `stage` with an unknown word is a 400 with a sentence
  // about it.
  EXPECT_EQ(svc.call("POST", A, R"({"zevireru":"web","deployment":"external"})").status, 422u) << "no stage";

  // A project that does not exist refuses the request; the answers are
  // checked first, so a bad answer there still names the answer.
  Answer nope = svc.call("POST", "/api/projects/nope/tech-wizard", asked);
  EXPECT_EQ(nope.status, 400u) << nope.body;
  EXPECT_EQ(nope.body, R"({"error":"no such project: nope"})");
  Answer nope_bad = svc.call("POST", "/api/projects/nope/tech-wizard", refusals[0].first);
  EXPECT_EQ(nope_bad.status, 400u) << nope_bad.body;
  EXPECT_EQ(str(nope_bad.json(), "error"), refusals[0].second);
}

}  // namespace
}  // namespace rez
