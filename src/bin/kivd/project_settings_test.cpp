// A project's settings and switches through the real kivd over HTTP: the
// settings patch, the type, the agents' skills and MCP servers, the
// branding and hiding, each journalled once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// A plain project folder: project.json, two-space pretty, no changelog yet.
void plain_project(const fs::path& root, const std::string& id, const std::string& extra_meta = "",
                   const std::string& extra = "") {
  // The two extra strings are spliced in as raw JSON, so a non-empty one must start with its own
  // comma: `extra_meta` lands inside `meta` after the title, `extra` after the closing brace of
  // `meta`. The branding test passes a leading comma and an `ai` object this way.
  testing::write_file(root / id / "project.json", "{\n  \"meta\": {\"id\": \"" + id + "\", \"title\": \"" + id + "\"" +
                                                      extra_meta + "}" + extra + "\n}\n");
}

// Reads the journal straight from the project folder instead of asking the service, so it sees
// what reached the disk. It knows the plain layout's `changelog.jsonl`; the folder store tests go
// through `entries_of` instead. A project with no journal yet is expected to give an empty list.
std::vector<json::Value> changelog(const fs::path& root, const std::string& id) {
  std::vector<json::Value> out;
  std::string text = testing::read_file(root / id / "changelog.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts: `end` becomes the text size, the line is parsed,
    // and `start` then passes the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    // A line that does not parse is dropped without a failure, so the entry counts checked by the
    // tests are what would reveal a damaged line.
    if (auto v = json::parse(text.substr(start, end - start))) out.push_back(std::move(*v));
    start = end + 1;
  }
  return out;
}

// Reads the saved document from disk, so a check against it proves the change was stored and not
// merely echoed in the answer. Text that does not parse comes back as a null value.
json::Value stored(const fs::path& root, const std::string& id) {
  auto v = json::parse(testing::read_file(root / id / "project.json"));
  return v ? std::move(*v) : json::Value();
}

// The sentence of a refusal, which comes as {"error": sentence}.
std::string error_of(const Answer& a) {
  // The parsed value must stay in a local because `e` points into it until the return.
  const json::Value v = a.json();
  const json::Value* e = v.find("error");
  // The body must hold `error` and no other key. EXPECT is used because gtest's ASSERT macros
  // return without a value and so cannot stand in a function that returns a string.
  EXPECT_TRUE(e && e->is_string() && v.as_object().size() == 1) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  // With no usable sentence the whole body is returned, so the caller's comparison also fails and
  // prints what was really answered.
  return e && e->is_string() ? e->as_string() : a.body;
}

// Walks one plain project through refused patches, accepted patches and a type change in a fixed
// order. The journal counts and sequence numbers further down depend on that order, so a new
// successful request in between shifts them.
TEST(ProjectSettingsOverHttp, MetaPatchAndTypeChange) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  plain_project(root, "demo");
  // The raw text is kept, not the parsed document, so a refusal that merely rewrote the file with
  // other spacing would fail too.
  const std::string before = testing::read_file(root / "demo/project.json");

  // 19 is one below the lowest width allowed, so this pins the lower bound of 20.
  auto narrow = svc.call("POST", "/api/projects/demo/meta", R"({"centerWidth":19})");
  EXPECT_EQ(narrow.status, 400u);
  EXPECT_EQ(error_of(narrow), "centerWidth '19' must be a percentage between 20 and 90");
  auto parent = svc.call("POST", "/api/projects/demo/meta", R"({"parentId":null})");
  EXPECT_EQ(parent.status, 400u);
  EXPECT_EQ(error_of(parent),
            "meta.parentId is not editable here — set it with PUT /api/projects/:id/parent (rez_project_set_parent), "
            "which checks the parent exists and that the move makes no cycle.");
  // The text after the prefix is left unchecked: `rfind(prefix, 0)` can match just at position 0,
  // which makes it a starts-with test.
  auto invalid = svc.call("POST", "/api/projects/demo/meta", R"({"version":-1})");
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_EQ(error_of(invalid).rfind("patch produced invalid meta: version: ", 0), 0u) << invalid.body;
  // An array is valid JSON but the wrong shape for a patch, and answers 422, where a well-shaped
  // patch with a bad value answers 400.
  EXPECT_EQ(svc.call("POST", "/api/projects/demo/meta", "[1]").status, 422u);
  // Refusals store and journal nothing.
  EXPECT_EQ(testing::read_file(root / "demo/project.json"), before);
  EXPECT_TRUE(changelog(root, "demo").empty());

  // The value has spaces and a capital on purpose. The answer and the stored document must hold
  // the normalized `md`, while the journal entry keeps the arguments exactly as sent.
  auto ok = svc.call("POST", "/api/projects/demo/meta", R"({"docFormat":" Markdown ","title":"Demo 2"})");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const json::Value answer = ok.json();
  EXPECT_EQ(*answer.find("ok"), json::Value(true));
  EXPECT_EQ(*answer.find("meta")->find("docFormat"), json::Value("md"));
  EXPECT_EQ(*answer.find("meta")->find("title"), json::Value("Demo 2"));
  EXPECT_EQ(*stored(root, "demo").find("meta")->find("docFormat"), json::Value("md"));
  auto entries = changelog(root, "demo");
  ASSERT_EQ(entries.size(), 1u);
  // Sequence numbers in the plain layout start at 0, so the first entry also shows that the three
  // 400 refusals and the 422 used up no number.
  EXPECT_EQ(*entries[0].find("seq"), json::Value(0u));
  EXPECT_EQ(*entries[0].find("tool"), json::Value("meta_update"));
  EXPECT_EQ(json::write(*entries[0].find("args")), R"({"docFormat":" Markdown ","title":"Demo 2"})");

  // A null removes the key.
  ASSERT_EQ(svc.call("POST", "/api/projects/demo/meta", R"({"docFormat":null})").status, 200u);
  EXPECT_FALSE(stored(root, "demo").find("meta")->find("docFormat"));

  // Type ids are case-sensitive: `Coding` is refused although `coding` is in the known list.
  auto unknown_type = svc.call("POST", "/api/projects/demo/type", R"({"typeId":"Coding"})");
  EXPECT_EQ(unknown_type.status, 400u);
  EXPECT_EQ(error_of(unknown_type), "no such project type 'Coding'. Known: coding, general");
  // The type is checked before the project is looked at.
  EXPECT_EQ(svc.call("POST", "/api/projects/nope/type", R"({"typeId":"Coding"})").status, 400u);
  // With a known type the same missing project now answers 404, which shows that the 400 just
  // before came from the type check.
  const auto ghost = svc.call("POST", "/api/projects/nope/type", R"({"typeId":"general"})");
  EXPECT_EQ(ghost.status, 404u);
  EXPECT_EQ(ghost.body, R"({"error":"no such project: nope"})");
  const auto ghost_meta = svc.call("POST", "/api/projects/nope/meta", R"({"title":"x"})");
  EXPECT_EQ(ghost_meta.status, 404u);
  EXPECT_EQ(ghost_meta.body, R"({"error":"no such project: nope"})");
  // An owned key is refused before the project is looked for.
  EXPECT_EQ(svc.call("POST", "/api/projects/nope/meta", R"({"plan":null})").status, 400u);
  EXPECT_EQ(svc.call("POST", "/api/projects/demo/type", R"({})").status, 422u);
  auto typed = svc.call("POST", "/api/projects/demo/type", R"({"typeId":"general"})");
  ASSERT_EQ(typed.status, 200u) << typed.body;
  EXPECT_EQ(typed.body, R"({"ok":true})");
  EXPECT_EQ(*stored(root, "demo").find("meta")->find("projectType"), json::Value("general"));
  entries = changelog(root, "demo");
  // Three changes went through: the two-key patch, the null patch and the type change, numbered 0,
  // 1 and 2. The refusals between them, including those for the missing project, left no entry
  // here.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(*entries[2].find("tool"), json::Value("project_type_set"));
  // The journal names the meta key that was written, `projectType`, not the request's `typeId`.
  EXPECT_EQ(json::write(*entries[2].find("args")), R"({"projectType":"general"})");
  EXPECT_EQ(*entries[2].find("seq"), json::Value(2u));
}

// An agent may set the default terminal only to a variant whose mode the
// person allows; the window sets what it sends.
TEST(ProjectSettingsOverHttp, AgentsGetTheDefaultTerminalThePersonAllows) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  plain_project(svc.home.root(), "t");
  json::Value got = svc.call("GET", "/api/config").json();
  ASSERT_TRUE(got.find("config") && got.find("config")->is_object());
  // The whole config is copied and sent back with one change, so the PUT carries the other
  // settings along as they were read.
  json::Object config = got.find("config")->as_object();
  json::Value& terminal = config["terminal"];
  // `terminal` may not be an object yet, and `as_object` below needs one.
  if (!terminal.is_object()) terminal.make_object();
  terminal.as_object().set("agents", json::Object{{"permission", "ask"}});
  // Only the window may change what agents are allowed.
  auto saved = request(svc.port, "PUT", "/api/config", "127.0.0.1", {{"x-rez-token", kToken}, {"x-rez-client", "ui"}},
                       json::write(json::Value(config)));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200u) << saved->body;

  // Sends the identical request each time and varies just the `x-rez-client` header, so a
  // difference in the outcome can come from nothing but who is asking.
  auto as = [&](const char* client) {
    return request(svc.port, "POST", "/api/projects/t/meta", "127.0.0.1",
                   {{"x-rez-token", kToken}, {"x-rez-client", client}}, R"({"defaultTerminal":"claude-yolo"})");
  };
  auto agent = as("mcp");
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->status, 200u) << agent->body;
  // The agent's request is not refused. It succeeds with `claude-yolo` lowered to `claude`, so a
  // client has to read the returned meta to learn what was set.
  EXPECT_EQ(*agent->json().find("meta")->find("defaultTerminal"), json::Value("claude"));
  auto window = as("ui");
  ASSERT_TRUE(window);
  EXPECT_EQ(*window->json().find("meta")->find("defaultTerminal"), json::Value("claude-yolo"));
  const auto entries = changelog(svc.home.root(), "t");
  ASSERT_EQ(entries.size(), 2u);
  // Here the journal holds the lowered value, not the one the agent sent, so the entry agrees with
  // the stored setting.
  EXPECT_EQ(json::write(*entries[0].find("args")), R"({"defaultTerminal":"claude"})");
}

TEST(ProjectSettingsOverHttp, ArchiveAiListsAndBranding) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  // The data plane's list adds an n8n server reached over HTTP.
  testing::write_file(root / "mcp-servers.json", R"([{"id":"n8n","transport":"http","url":"http://127.0.0.1:5678/mcp"}])");
  // The slugs are collected in the order the service lists them. That order matters later, when
  // the list after switching a skill off and on is compared with this one as text.
  auto listed = svc.call("GET", "/api/skills").json();
  json::Array slugs;
  for (const auto& s : listed.find("skills")->as_array()) slugs.push_back(*s.find("slug"));
  // The size of the skill list is pinned here, and the 41 and 40 further down follow from it; a
  // change in the number of listed skills must be carried through all of them.
  ASSERT_EQ(slugs.size(), 41u);
  // The project names every listed skill explicitly, so switching one off must leave the other 40.
  plain_project(root, "p", "", ",\n  \"ai\": {\"skills\": " + json::write(json::Value(slugs)) + "}");

  auto hidden = svc.call("POST", "/api/projects/p/archive", R"({"archived":true})");
  ASSERT_EQ(hidden.status, 200u) << hidden.body;
  EXPECT_EQ(hidden.body, R"({"ok":true,"id":"p","archived":true,"unpinned":false})");
  EXPECT_EQ(*stored(root, "p").find("meta")->find("archived"), json::Value(true));
  // A null is not the same as a missing key: null answers 422, while the empty object in the next
  // request reads as false.
  EXPECT_EQ(svc.call("POST", "/api/projects/p/archive", R"({"archived":null})").status, 422u);
  auto shown = svc.call("POST", "/api/projects/p/archive", "{}");
  EXPECT_EQ(shown.body, R"({"ok":true,"id":"p","archived":false,"unpinned":false})");
  // Showing a project again removes the `archived` key instead of storing false.
  EXPECT_FALSE(stored(root, "p").find("meta")->find("archived"));
  EXPECT_EQ(svc.call("POST", "/api/projects/ghost/archive", R"({"archived":true})").body,
            R"({"error":"no such project: ghost"})");
  for (const char* path : {"/api/projects/ghost/ai", "/api/projects/ghost/branding"})
    EXPECT_EQ(svc.call("GET", path).status, 404u) << path;

  auto ai = svc.call("GET", "/api/projects/p/ai").json();
  EXPECT_EQ(ai.find("skills")->as_array().size(), 41u);
  EXPECT_EQ(json::write(*ai.find("mcp")), R"(["rez"])");

  // An id that is well formed but unknown answers 404; the malformed `Bad` below answers 400, even
  // when the request is to disable it.
  auto nope = svc.call("POST", "/api/projects/p/ai/mcp", R"({"id":"nope","enabled":true})");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(error_of(nope), "no such MCP server: nope. Known: rez, dart, convex, graphify, supabase-local, n8n");
  auto bad_id = svc.call("POST", "/api/projects/p/ai/mcp", R"({"id":"Bad","enabled":false})");
  EXPECT_EQ(bad_id.status, 400u);
  EXPECT_EQ(error_of(bad_id),
            "'Bad' is not a usable MCP server id. Lowercase letters, digits, '-' and '_', starting with a letter or "
            "digit, up to 64 characters.");
  auto n8n = svc.call("POST", "/api/projects/p/ai/mcp", R"({"id":"n8n","enabled":true})");
  ASSERT_EQ(n8n.status, 200u) << n8n.body;
  EXPECT_EQ(n8n.body, R"({"ok":true,"mcp":["n8n","rez"],"materialized":null})");
  // Repeating the request gives the same answer and adds no second `n8n`, but it is still
  // journalled, which is why `ai_mcp_enable` appears twice in the list of tools below.
  EXPECT_EQ(svc.call("POST", "/api/projects/p/ai/mcp", R"({"id":"n8n","enabled":true})").body, n8n.body);

  auto off = svc.call("POST", "/api/projects/p/ai/skills", R"({"slug":"rez-api","enabled":false})");
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(off.json().find("skills")->as_array().size(), 40u);
  auto missing = svc.call("POST", "/api/projects/p/ai/skills", R"({"slug":"no-such-skill","enabled":true})");
  EXPECT_EQ(missing.status, 404u) << missing.body;
  // The underscore makes this slug unusable, although the same character is allowed in an MCP
  // server id.
  auto bad_slug = svc.call("POST", "/api/projects/p/ai/skills", R"({"slug":"a_b","enabled":false})");
  EXPECT_EQ(bad_slug.status, 400u);
  EXPECT_EQ(error_of(bad_slug).rfind("'a_b' is not a usable skill slug.", 0), 0u);
  // The skill must return to its old place in the list, not to the end, since the whole list is
  // compared in order.
  auto on = svc.call("POST", "/api/projects/p/ai/skills", R"({"slug":"rez-api","enabled":true})");
  EXPECT_EQ(json::write(*on.json().find("skills")), json::write(json::Value(slugs)));

  auto empty = svc.call("GET", "/api/projects/p/branding").json();
  EXPECT_EQ(json::write(*empty.find("branding")), "{}");
  ASSERT_EQ(empty.find("icons")->as_array().size(), 6u);
  for (const auto& slot : empty.find("icons")->as_array()) EXPECT_EQ(*slot.find("have"), json::Value(false));

  // The two swatches differ in colour, so the shared name alone causes the refusal. The check
  // after it makes sure no part of the refused branding was saved.
  auto twice = svc.call("PUT", "/api/projects/p/branding",
                        R"({"palette":[{"name":"Text","hex":"#000"},{"name":"Text","hex":"#111"}]})");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(error_of(twice), "two swatches are both called 'Text'");
  EXPECT_FALSE(stored(root, "p").find("branding"));
  // Each asset tests one matching rule. `App.ICO` fills the `ico` slot despite its capital
  // extension, `32.png` fills its slot through `size`, and `a.icns` fills nothing because its kind
  // is written `Icon`, not `icon`.
  auto put = svc.call("PUT", "/api/projects/p/branding",
                      R"({"name":"Pea","palette":[{"name":"Text","hex":"#241A12"},{"name":"Bg","hex":"#fff"}],
                          "fonts":[{"role":"body","family":"Inter"}],
                          "assets":[{"kind":"icon","path":"icons/App.ICO"},{"kind":"Icon","path":"icons/a.icns"},
                                    {"kind":"icon","path":"icons/32.png","size":"32x32"}]})");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(put.body, R"({"ok":true})");
  auto branding = svc.call("GET", "/api/projects/p/branding").json();
  EXPECT_EQ(*branding.find("branding")->find("name"), json::Value("Pea"));
  std::string have;
  for (const auto& slot : branding.find("icons")->as_array())
    have += slot.find("size")->as_string() + "=" + (slot.find("have")->as_bool() ? "1 " : "0 ");
  // Slots come back in a fixed order, so one string checks order and state together.
  EXPECT_EQ(have, "32x32=1 128x128=0 256x256=0 512x512=0 icns=0 ico=1 ");

  const auto entries = changelog(root, "p");
  std::vector<std::string> tools;
  for (const auto& e : entries) tools.push_back(e.find("tool")->as_string());
  // The seven entries match the seven requests that answered 200 and changed or confirmed
  // something. The refusals and the reads add none.
  EXPECT_EQ(tools, (std::vector<std::string>{"archive", "archive", "ai_mcp_enable", "ai_mcp_enable", "ai_skill_enable",
                                             "ai_skill_enable", "branding_set"}));
  EXPECT_EQ(json::write(*entries[2].find("args")), R"({"id":"n8n","enabled":true})");
  EXPECT_EQ(json::write(*entries[4].find("args")), R"({"slug":"rez-api","enabled":false})");
  // The branding entry records counts, not contents. All three assets are counted, including the
  // one whose kind filled no icon slot.
  EXPECT_EQ(json::write(*entries[6].find("args")), R"({"swatches":2,"fonts":1,"assets":3})");
}

// Eight clients patch eight different keys of one project at once: every
// key ends with its client's last value and every request is one entry.
TEST(ProjectSettingsOverHttp, ConcurrentPatchesOfDifferentKeysLoseNothing) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  plain_project(root, "busy");
  // Each client owns one key, so a key's final value depends on that client's own last request and
  // not on how the threads interleave.
  const std::vector<std::string> keys{"summary", "badgeColor", "groupId", "memoryBank",
                                      "appDir",  "forkedFrom", "creating", "prdTemplateId"};
  constexpr int kRounds = 6;
  std::vector<std::thread> clients;
  // Each thread touches just its own element, so no lock is needed; the counts are read after the
  // threads have joined.
  std::vector<int> failures(keys.size(), 0);
  for (std::size_t c = 0; c < keys.size(); ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        // `prdTemplateId` alternates between two template names instead of taking numbered text.
        // With six rounds the last `i` is 5, which is odd, so it ends as `lean`, while `summary`
        // ends as `summary5`.
        const std::string value = keys[c] == "prdTemplateId" ? (i % 2 ? "lean" : "technical") : keys[c] + std::to_string(i);
        if (svc.call("POST", "/api/projects/busy/meta", "{\"" + keys[c] + "\":\"" + value + "\"}").status != 200)
          ++failures[c];
      }
    });
  for (auto& t : clients) t.join();
  for (std::size_t c = 0; c < keys.size(); ++c) EXPECT_EQ(failures[c], 0) << keys[c];
  const json::Value meta = *stored(root, "busy").find("meta");
  for (const auto& key : keys) {
    const std::string want = key == "prdTemplateId" ? "lean" : key + std::to_string(kRounds - 1);
    EXPECT_EQ(*meta.find(key), json::Value(want)) << key;
  }
  const auto entries = changelog(root, "busy");
  // Eight keys times six rounds gives 48 entries.
  ASSERT_EQ(entries.size(), keys.size() * kRounds);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The number must equal the position in the file, 0 to 47, so a gap, a duplicate or an entry
    // written out of order fails.
    EXPECT_EQ(*entries[i].find("seq"), json::Value(static_cast<std::uint64_t>(i)));
    EXPECT_EQ(*entries[i].find("tool"), json::Value("meta_update"));
  }
}

// The request bodies read as records: positional forms, missing and
// mistyped keys, each answered before the project is touched.
TEST(ProjectSettingsOverHttp, BodiesReadAsTheirRecords) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  plain_project(svc.home.root(), "b");
  // One row is one request to project `b` and the answer it must get. The rows show that an array
  // fills the fields by position, that an unknown key such as `scope` is ignored, and that an
  // empty array fails where a field is required (`type`) but passes where it may be left out
  // (`archive`).
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    unsigned status;
    const char* holds;  // a part of the answer
  } cases[] = {
      {"POST", "type", R"(["general"])", 200, R"({"ok":true})"},
      {"POST", "type", "[]", 422, "invalid length 0, expected struct ProjectTypeBody with 1 element"},
      {"POST", "type", R"({"typeId":"coding","scope":"x"})", 200, R"({"ok":true})"},
      {"POST", "ai/skills", R"({"slug":"code-review"})", 422, "missing field `enabled`"},
      {"POST", "ai/skills", R"(["code-review"])", 422, "invalid length 1, expected struct SkillEnableBody with 2 elements"},
      {"POST", "ai/mcp", R"({"id":"x","enabled":"yes"})", 422, "invalid type"},
      {"POST", "ai/mcp", R"({"enabled":true})", 422, "missing field `id`"},
      {"POST", "archive", "[true]", 200, R"("archived":true)"},
      {"POST", "archive", "[]", 200, R"("archived":false)"},
      {"POST", "meta", "{not json", 400, ""},
      {"PUT", "branding", R"({"palette":[{"name":"Text"}]})", 422, "missing field `hex`"},
  };
  // The rows run in order against the same project and the accepted ones change it, so a row
  // should not count on the project's starting state.
  for (const auto& c : cases) {
    const auto a = svc.call(c.method, std::string("/api/projects/b/") + c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << ": " << a.body;
    EXPECT_NE(a.body.find(c.holds), std::string::npos) << c.path << " " << c.body << ": " << a.body;
  }
}

// The changelog of any layout through its route: every entry, oldest first.
std::vector<json::Value> entries_of(const Served& svc, const std::string& id) {
  // The limit has to stay above the number of entries a test makes, because the concurrent test
  // below counts all of them. An answer without an `entries` array gives an empty list.
  const json::Value v = svc.call("GET", "/api/projects/" + id + "/changelog?limit=1000").json();
  const json::Value* e = v.find("entries");
  return e && e->is_array() ? e->as_array() : std::vector<json::Value>{};
}

// Projects made through POST /api/projects, in the folder store new projects
// get by default.
TEST(ProjectSettingsOverHttp, CreatedProjectsInTheFolderStore) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  auto made = svc.call("POST", "/api/projects", R"({"id":"demo","title":"Demo"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  // `rez.json` is present in the folder store and absent in the plain layout, so this confirms
  // which one the rest of the test runs on.
  ASSERT_TRUE(fs::exists(root / "demo/rez.json"));

  EXPECT_EQ(error_of(svc.call("POST", "/api/projects/demo/meta", R"({"centerWidth":19})")),
            "centerWidth '19' must be a percentage between 20 and 90");
  EXPECT_EQ(svc.call("POST", "/api/projects/demo/meta", R"({"parentId":null})").status, 400u);
  auto ok = svc.call("POST", "/api/projects/demo/meta", R"({"docFormat":" Markdown ","title":"Demo 2"})");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(*ok.json().find("meta")->find("docFormat"), json::Value("md"));
  auto entries = entries_of(svc, "demo");
  // Creating a project journals entries of its own, so the checks here look at the last entry and
  // not at a total.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(*entries.back().find("tool"), json::Value("meta_update"));
  EXPECT_EQ(json::write(*entries.back().find("args")), R"({"docFormat":" Markdown ","title":"Demo 2"})");
  EXPECT_EQ(error_of(svc.call("POST", "/api/projects/demo/type", R"({"typeId":"Coding"})")),
            "no such project type 'Coding'. Known: coding, general");

  const json::Value ai = svc.call("GET", "/api/projects/demo/ai").json();
  // This project was created without an `ai` list, yet it gets all 41 skills and the `rez` server,
  // so these are the defaults.
  EXPECT_EQ(ai.find("skills")->as_array().size(), 41u);
  EXPECT_EQ(json::write(*ai.find("mcp")), R"(["rez"])");
  // `n8n` is missing from the known servers because this test writes no `mcp-servers.json`.
  EXPECT_EQ(error_of(svc.call("POST", "/api/projects/demo/ai/mcp", R"({"id":"nope","enabled":true})")),
            "no such MCP server: nope. Known: rez, dart, convex, graphify, supabase-local");
  auto off = svc.call("POST", "/api/projects/demo/ai/skills", R"({"slug":"rez-api","enabled":false})");
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(off.json().find("skills")->as_array().size(), 40u);
  EXPECT_EQ(svc.call("POST", "/api/projects/demo/archive", R"({"archived":true})").body,
            R"({"ok":true,"id":"demo","archived":true,"unpinned":false})");
  entries = entries_of(svc, "demo");
  EXPECT_EQ(*entries.back().find("tool"), json::Value("archive"));

  // Eight clients patching eight keys at once lose nothing.
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"busy","title":"Busy","repo":false})").status, 200u);
  // The entries from creating the project are counted first, so the total below can be checked as
  // an increase.
  const std::size_t before = entries_of(svc, "busy").size();
  const std::vector<std::string> keys{"summary", "badgeColor", "groupId", "memoryBank",
                                      "appDir",  "forkedFrom", "creating", "look"};
  constexpr int kRounds = 5;
  std::vector<std::thread> clients;
  std::vector<int> failures(keys.size(), 0);
  for (std::size_t c = 0; c < keys.size(); ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i)
        if (svc.call("POST", "/api/projects/busy/meta",
                     "{\"" + keys[c] + "\":\"" + (keys[c] == "look" ? "look-" : keys[c]) + std::to_string(i) + "\"}")
                .status != 200)
          ++failures[c];
    });
  for (auto& t : clients) t.join();
  // Meta is read through the route because `stored` looks for a `project.json`, which belongs to
  // the plain layout.
  const json::Value meta = *svc.call("GET", "/api/projects/busy").json().find("project")->find("meta");
  for (std::size_t c = 0; c < keys.size(); ++c) {
    EXPECT_EQ(failures[c], 0) << keys[c];
    EXPECT_EQ(*meta.find(keys[c]), json::Value((keys[c] == "look" ? "look-" : keys[c]) + std::to_string(kRounds - 1)))
        << keys[c];
  }
  entries = entries_of(svc, "busy");
  // Eight keys times five rounds must add exactly 40 entries: fewer means one was lost, more means
  // one was written twice.
  ASSERT_EQ(entries.size(), before + keys.size() * kRounds);
  std::set<std::string> ids;
  for (std::size_t i = before; i < entries.size(); ++i) {
    EXPECT_EQ(*entries[i].find("tool"), json::Value("meta_update"));
    const json::Value* id = entries[i].find("id");
    // An entry is identified by its `id`, or by `seq` if it has none. Collecting these in a set
    // makes a duplicate show up as a size below 40.
    ids.insert(json::write(id ? *id : *entries[i].find("seq")));
  }
  EXPECT_EQ(ids.size(), keys.size() * kRounds);
}

}  // namespace
}  // namespace rez
