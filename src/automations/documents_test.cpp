/*
 * Exercises the automation document store end to end on real files: every test that touches disk
 * builds a store inside its own temporary directory, creates or plants JSON files there, then
 * lists, edits, approves or removes them and compares the outcome. Control mostly goes through
 * write_new to get a stored entry, whose id, path and document feed the later calls. Tests play an
 * outside editor by writing over the stored file or the approvals file directly, then listing
 * again to see whether the entry is held or broken. A project folder has to exist before write_new
 * is asked to put an automation in it.
 */
#include "automations/documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "store/digest/digest.hpp"
#include "base/testing/pattern.hpp"

namespace rez::automations {
namespace {

// A text that does not parse records a failure without stopping the test, and the caller carries
// on with a default value. The text is printed so the bad case can be found in a table.
json::Value doc_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// approved_store supplies the project lookups over dir/root. The two machine-wide paths are then
// pointed into the temporary directory, so a test neither reads nor changes the automations and
// approvals of the user who runs it.
Store store_in(const testing::TempDir& dir) {
  Store s = approved_store(dir / "root");
  s.machine_folder = dir / "config/automations";
  s.approvals = dir / "config/automations-approved.json";
  return s;
}

// Holds what creation has to drop or replace: an id and a proposal of the caller's own and a
// top-level null `note`. The null inside action.body is there because that one has to survive.
constexpr std::string_view kDoc =
    R"({"name":"N","scope":{"project":"p"},"enabled":false,"trigger":{"kind":"event","source":"bus","entity":"plan.changed"},)"
    R"("action":{"kind":"n8n","workflowId":"go","body":{"keep":null}},"proposal":{"x":1},"id":"mine","note":null})";

// Follows one automation from creation through a hand edit to being switched on, checking the held
// flag at each stage.
TEST(AutomationDocuments, NewDocumentsAreNormalisedMintedAndApproved) {
  testing::TempDir dir;
  // The folder stands for the project: without it write_new answers "no such project: p", as
  // ChecksAndRefusals shows.
  std::filesystem::create_directories(dir / "root/p");
  const Store store = store_in(dir);
  auto made = write_new(store, doc_of(kDoc), CreateOptions{});
  ASSERT_TRUE(made) << error_text(made.error());
  EXPECT_TRUE(rez::testing::matches(made->id, "auto_[a-z0-9]{8}"));
  EXPECT_TRUE(is_valid_id(made->id));
  EXPECT_FALSE(made->held);
  ASSERT_TRUE(made->document);
  const json::Value& d = *made->document;
  EXPECT_EQ(d.find("note"), nullptr);
  EXPECT_EQ(d.find("proposal"), nullptr);
  // Null members are dropped elsewhere, but the body belongs to the action's receiver, so its
  // nulls are kept as given.
  EXPECT_EQ(json::write(*d.find("action")->find("body")), R"({"keep":null})");
  EXPECT_EQ(d.find("id")->as_string(), made->id);
  EXPECT_EQ(json::write(*d.find("enabled")), "false");
  // Neither root/p nor root/p/repo holds a `.git`, so the base folder falls back to the project's
  // own folder.
  EXPECT_EQ(made->path, dir / ("root/p/.rez/automations/" + made->id + ".json"));
  // A hand edit makes it held; switching it on approves the new document.
  auto text = testing::read_file(made->path);
  // The quotes are part of the search text, so just the whole string value "go" is replaced. The
  // recorded approval still carries the digest of the old text, which no longer matches.
  testing::write_file(made->path, rez::testing::replace_all(text, "\"go\"", "\"went\""));
  auto listed = list_all(store);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].held);
  // The document was created with enabled false, so this is a real change: the file is written and
  // its new content approved in the same call.
  auto on = edit_document(store, made->id, true);
  ASSERT_TRUE(on) << error_text(on.error());
  EXPECT_FALSE(on->held);
  EXPECT_EQ(json::write(*on->document->find("enabled")), "true");
  EXPECT_EQ(edit_document(store, "auto_nothere", true).error().sentence, "no such automation: auto_nothere");
}

// Shows that an approval depends on what the document says, not on member order or its two times.
TEST(AutomationDocuments, ApprovalOutlivesARewriteInAnotherOrderAndStampsGrow) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/p");
  const Store store = store_in(dir);
  auto made = write_new(store, doc_of(kDoc), CreateOptions{});
  ASSERT_TRUE(made) << error_text(made.error());
  // The same document with its members reversed and new stamps, as another
  // writer may put it back: still approved.
  json::Object reversed;
  const json::Object& members = made->document->as_object();
  // Walks backwards by stepping the iterator before reading it, since end() cannot be read. The
  // loop stops once the first member has been copied, and an empty object would give no steps at
  // all.
  for (auto it = members.end(); it != members.begin();) {
    --it;
    reversed.push_back(it->first, it->second);
  }
  // The stamp lies ahead of the clock on purpose, which sets up the check on the next edit.
  reversed.set("updatedAt", "2030-01-01T00:00:00.000Z");
  testing::write_file(made->path, json::write_pretty(json::Value(std::move(reversed))));
  auto listed = list_all(store);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].held);
  // A change of a stamp in the future still moves the stamp on.
  auto on = edit_document(store, made->id, true);
  ASSERT_TRUE(on) << error_text(on.error());
  // The clock is behind the stored stamp, so the new one is the stored stamp plus one millisecond:
  // 00.000Z becomes 00.001Z. Using the clock here would move updatedAt backwards. The exact value
  // expected holds while the clock is before 2030.
  EXPECT_EQ(on->document->find("updatedAt")->as_string(), "2030-01-01T00:00:00.001Z");
  EXPECT_FALSE(on->held);
}

// An entry carries two digests, one of the canonical form and one of the stored order. This test
// covers approval through the second.
TEST(AutomationDocuments, AnApprovalRecordedInTheStoredOrderStillHolds) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/p");
  const Store store = store_in(dir);
  auto made = write_new(store, doc_of(kDoc), CreateOptions{});
  ASSERT_TRUE(made) << error_text(made.error());
  // The approvals file as an earlier version wrote it: the SHA-256 of the
  // compact document in its stored order, without its two times.
  json::Value copy = *made->document;
  // Both times have to go before hashing, or the digest would change with every write and could
  // not match the one worked out for the listing.
  copy.as_object().erase("createdAt");
  copy.as_object().erase("updatedAt");
  const std::string old_digest = store::digest::sha256_hex(json::write(copy));
  // Guards the test itself: if the stored order were already the canonical one, both digests would
  // be equal and the check below would pass without trying the stored-order digest.
  ASSERT_NE(old_digest, approval_digest(*made->document)) << "the document's members are not in byte order";
  // Overwrites the whole approvals file, so the canonical digest that write_new recorded is gone
  // and the stored-order one alone can release the automation. The key is the project and the id
  // joined by a slash.
  testing::write_file(store.approvals,
                      R"({"approved":{"p/)" + made->id + R"(":")" + old_digest + R"("}})");
  auto listed = list_all(store);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].held);
  // Any change of the document holds it.
  testing::write_file(made->path, rez::testing::replace_all(testing::read_file(made->path), "\"go\"", "\"gone\""));
  // Changing the workflow id changes both digests, so accepting two forms does not let an edited
  // document through.
  EXPECT_TRUE(list_all(store)[0].held);
}

// Runs documents through validate_document and compares the full list of problems, so an extra
// message fails a case just as a missing one does.
TEST(AutomationDocuments, ChecksAndRefusals) {
  struct Case {
    const char* doc;
    const char* problems;
  } cases[] = {
      {R"([])", "must be an object (an automation document)"},
      {R"({"scope":{"project":null},"trigger":{"kind":"event","source":"bus","entity":"x"},"action":{"kind":"agent","prompt":"p"}})",
       "name: required: what a person calls it, at most 80 characters"},
      {R"({"name":"n","scope":{"project":null},"trigger":{"kind":"telepathy"},"action":{"kind":"script","script":"s"}})",
       "trigger.kind: must be one of manual, schedule, git, event, log, webhook, got \"telepathy\""},
      {R"({"name":"n","scope":{"project":null},"trigger":{"kind":"schedule","cron":"* * * * *","timezone":"UTC"},"action":{"kind":"mail"}})",
       "action.kind: must be one of workflow, loop, n8n, script, agent, got \"mail\""},
      // Every kind a document may name is judged, built in this version or not.
      {R"({"name":"n","scope":{"project":null},"trigger":{"kind":"webhook"},"action":{"kind":"n8n","workflowId":"w1"}})", ""},
      {R"({"name":"n","scope":{"project":null},"trigger":{"kind":"manual"},"action":{"kind":"loop","template":"task","fromPayload":true}})", ""},
      {R"({"name":"n","scope":{"project":null},"trigger":{"kind":"schedule","cron":"0 2 * * *","every":"6h","timezone":"UTC"},"action":{"kind":"workflow"}})",
       "trigger: a schedule takes one of cron, every or at, not cron and every; "
       "action: a workflow action needs template and goal, or workflowId"},
      {R"({"name":"n","scope":{"project":null},"trigger":{"kind":"manual"},"action":{"kind":"script","script":"a","check":"b"}})",
       "action: a script action takes script or check, not both"},
      {R"({"name":"n","scope":{"project":null},"trigger":{"kind":"git","events":["push"]},"action":{"kind":"script","script":"check"}})", ""},
      // A stored document carries what the store writes.
      {R"({"version":1,"id":"auto_abcdefgh","name":"n","scope":{"project":"p"},"trigger":{"kind":"manual"},)"
       R"("action":{"kind":"script","script":"s"},"createdBy":"owner","createdAt":"2026-01-01T00:00:00Z","updatedAt":"x"})",
       "updatedAt: must be a UTC time such as 2026-10-27T09:00:00Z, got \"x\""},
  };
  for (const auto& c : cases) {
    std::string joined;
    const json::Value d = doc_of(c.doc);
    // A document without an id is checked as a new one, which needs no version, author or times;
    // one with an id is checked as stored. is_object comes first so that find is not called on the
    // array case. Problems are joined with "; ", and a valid document gives an empty string.
    for (const auto& p : validate_document(d, d.is_object() && !d.find("id"))) joined += (joined.empty() ? "" : "; ") + p;
    EXPECT_EQ(joined, c.problems) << c.doc;
  }
  testing::TempDir dir;
  // Nothing was created under root, so the document itself is fine but its project cannot be
  // found.
  auto missing = write_new(store_in(dir), doc_of(kDoc), CreateOptions{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "no such project: p");
  // Three characters after "auto_" are below the minimum of 6. "convexnight" has 11, within the
  // limit of 12 although new_id draws 8, and capitals are refused at any length.
  EXPECT_FALSE(is_valid_id("auto_abc"));
  EXPECT_TRUE(is_valid_id("auto_convexnight"));
  EXPECT_FALSE(is_valid_id("auto_ABCDEFGH"));
}

}  // namespace
}  // namespace rez::automations

namespace rez::automations {
namespace {

// A folder listed again gives what is there now: every kind of change to
// its files is seen at once, however quickly it follows the last listing.
TEST(AutomationDocuments, TheFileNamesThatHoldAnAutomation) {
  // The pairs sit on the edges of the rule: a stem of 64 characters is taken and one of 65 is not,
  // a further dot in the stem is refused, and the extension has to match in lower case and come
  // last.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"nightly-backup_2.json", "nightly-backup_2"},
      {"auto_abc123.json", "auto_abc123"},
      {"A.json", "A"},
      {std::string(64, 'x') + ".json", std::string(64, 'x')},
      {std::string(65, 'x') + ".json", std::nullopt},
      {".json", std::nullopt},
      {"my.rule.json", std::nullopt},
      {"a b.json", std::nullopt},
      {"\u00e9t\u00e9.json", std::nullopt},
      {"x.JSON", std::nullopt},
      {"x.json.bak", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(file_id(name), want) << name;
}

// list_folder may answer from its last listing when nothing seems changed, so each step here
// changes the folder and lists it straight away to catch a stale answer.
TEST(AutomationDocuments, FolderListingsFollowEveryChange) {
  testing::TempDir dir;
  const auto folder = dir / "automations";
  std::filesystem::create_directories(folder);
  // Each document names its file's id and the folder's project.
  auto doc = [](const char* name, std::string id = "auto_aaaaaaaa") {
    return std::string(R"({"version":1,"createdBy":"owner","id":")") + id + R"(","scope":{"project":"p"},"name":")" + name +
           R"(","trigger":{"kind":"event","source":"bus","entity":"x"},"action":{"kind":"agent","prompt":"go"},)"
           R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})";
  };
  // Puts a whole listing into one string, in listing order, so a single comparison covers which
  // files are there, their order and whether each one reads.
  auto names = [&] {
    std::string out;
    for (const auto& e : list_folder(folder, "p"))
      out += e.id + "=" + (e.document ? e.document->find("name")->as_string() : "<problems>") + " ";
    return out;
  };
  testing::write_file(folder / "auto_aaaaaaaa.json", doc("A1"));
  EXPECT_EQ(names(), "auto_aaaaaaaa=A1 ");
  // Lists the untouched folder a second time: an answer given without reading the files has to
  // equal the first.
  EXPECT_EQ(names(), "auto_aaaaaaaa=A1 ");
  // The steps build on each other: each expected listing includes the effects of all earlier
  // steps, so they cannot be reordered or run alone.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* want;
  } steps[] = {
      {"a file added", [&] { testing::write_file(folder / "auto_bbbbbbbb.json", doc("B1", "auto_bbbbbbbb")); },
       "auto_aaaaaaaa=A1 auto_bbbbbbbb=B1 "},
      {"replaced whole, same size",
       [&] {
         // "A2" is as long as "A1" and the rename keeps the name, so neither name nor size gives
         // the change away. The temporary name has no ".json" and could not be listed itself.
         testing::write_file(folder / "tmp", doc("A2"));
         std::filesystem::rename(folder / "tmp", folder / "auto_aaaaaaaa.json");
       },
       "auto_aaaaaaaa=A2 auto_bbbbbbbb=B1 "},
      {"edited in place, longer", [&] { testing::write_file(folder / "auto_bbbbbbbb.json", doc("B22", "auto_bbbbbbbb")); },
       "auto_aaaaaaaa=A2 auto_bbbbbbbb=B22 "},
      {"broken", [&] { testing::write_file(folder / "auto_bbbbbbbb.json", "{"); },
       "auto_aaaaaaaa=A2 auto_bbbbbbbb=<problems> "},
      {"removed", [&] { std::filesystem::remove(folder / "auto_aaaaaaaa.json"); }, "auto_bbbbbbbb=<problems> "},
  };
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(names(), s.want) << s.what;
  }
  // Only names that can be an automation's are listed.
  for (const char* other : {".json", "my.rule.json", "notes.txt", "auto_bbbbbbbb.json.tmp"})
    testing::write_file(folder / other, doc("X"));
  // One character over the longest stem allowed, so this file is left out like the ones above.
  testing::write_file(folder / (std::string(65, 'a') + ".json"), doc("X"));
  // A name that may be a file's but not an automation's id is read, and
  // broken by its id.
  testing::write_file(folder / "nightly-backup_2.json", doc("N", "nightly-backup_2"));
  // The hyphenated name passes file_id but not is_valid_id, so it appears with problems instead of
  // being skipped. "auto_" sorts before "nightly".
  EXPECT_EQ(names(), "auto_bbbbbbbb=<problems> nightly-backup_2=<problems> ");
  // The same folder listed for another project names that project.
  for (const auto& e : list_folder(folder, "q")) EXPECT_EQ(e.project, "q");
}

}  // namespace
}  // namespace rez::automations

namespace rez::automations {
namespace {

// A fresh document for project `p` (or machine-wide with a null project).
json::Value fresh_doc(std::string_view project, std::string_view more = "") {
  // An empty project becomes the bare word null, any other is put in quotes. `more` is pasted in
  // after the action, so it has to start with a comma when it is not empty.
  const std::string scope = project.empty() ? "null" : "\"" + std::string(project) + "\"";
  return doc_of(R"({"name":"N","scope":{"project":)" + scope +
                R"(},"trigger":{"kind":"event","source":"bus","entity":"plan.changed"},)"
                R"("action":{"kind":"agent","prompt":"go"})" +
                std::string(more) + "}");
}

// What a new document keeps of its caller's: never the bookkeeping, and
// `enabled` only as the options allow.
TEST(AutomationDocuments, WhatANewDocumentKeeps) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/p");
  const Store store = store_in(dir);
  // The cases cover how `enabled` is settled: a given false is kept, a missing one becomes true,
  // and the disabled option forces false even over a given true. The last case supplies
  // bookkeeping of its own, which must be replaced or dropped.
  struct Case {
    const char* more;
    bool disabled;
    const char* enabled;
  } cases[] = {
      {R"(,"enabled":false)", false, "false"},
      {"", false, "true"},
      {R"(,"enabled":true)", true, "false"},
      {R"(,"enabled":false)", true, "false"},
      {R"(,"version":7,"id":"auto_mineeeee","createdAt":"1999-01-01T00:00:00Z","proposal":{"by":"x"})", false,
       "true"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    CreateOptions o;
    o.disabled = c.disabled;
    auto made = write_new(store, fresh_doc("p", c.more), o);
    ASSERT_TRUE(made) << error_text(made.error());
    const json::Value& d = *made->document;
    EXPECT_EQ(json::write(*d.find("enabled")), c.enabled) << c.more;
    // The caller's version 7 is replaced as well, so the stored version does not depend on the
    // input.
    EXPECT_EQ(json::write(*d.find("version")), "1") << c.more;
    EXPECT_NE(d.find("id")->as_string(), "auto_mineeeee");
    EXPECT_NE(d.find("createdAt")->as_string(), "1999-01-01T00:00:00Z");
    EXPECT_EQ(d.find("proposal"), nullptr);
    ids.insert(made->id);
  }
  // A machine-wide document keeps its null project and lands in the
  // machine's folder; its id is new beside the project's.
  auto wide = write_new(store, fresh_doc(""), CreateOptions{});
  ASSERT_TRUE(wide) << error_text(wide.error());
  EXPECT_EQ(wide->path.parent_path(), store.machine_folder);
  EXPECT_EQ(json::write(*wide->document->find("scope")), R"({"project":null})");
  ids.insert(wide->id);
  // Five cases and the machine-wide document make six; a repeated id would leave the set smaller.
  EXPECT_EQ(ids.size(), 6u);
}

// Project automations are held until approved; machine-wide ones never;
// a file that does not read is listed with its problems, not held.
TEST(AutomationDocuments, HeldStatesAndOneListingPerFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/p");
  // q is p under another name: its automations are listed once, under p.
  std::filesystem::create_directory_symlink(dir / "root/p", dir / "root/q");
  // If the linked folder were listed again under q, the rows compared below would hold the two
  // project entries twice.
  const Store store = store_in(dir);
  // With approve off no digest is recorded, which leaves a project's automation held. The same
  // options on the machine-wide document change nothing, since that kind needs no approval.
  CreateOptions unapproved;
  unapproved.approve = false;
  auto held = write_new(store, fresh_doc("p"), unapproved);
  ASSERT_TRUE(held) << error_text(held.error());
  EXPECT_TRUE(held->held);
  auto wide = write_new(store, fresh_doc(""), unapproved);
  ASSERT_TRUE(wide) << error_text(wide.error());
  EXPECT_FALSE(wide->held);
  testing::write_file(dir / "root/p/.rez/automations/auto_brokenxx.json", "{");
  auto listed = list_all(store);
  std::vector<std::string> rows;
  for (const auto& e : listed)
    rows.push_back(e.id + " " + e.project.value_or("-") + (e.held ? " held" : "") +
                   (e.problems.empty() ? "" : " problems"));
  // The machine's folder first, then each project's in file-name order (the
  // new ids are random, so the broken file may come either side of the held one).
  std::vector<std::string> in_p{"auto_brokenxx p problems", held->id + " p held"};
  // Both ids are 13 characters long, so sorting the whole rows gives the same order as sorting the
  // file names.
  std::sort(in_p.begin(), in_p.end());
  EXPECT_EQ(rows, (std::vector<std::string>{wide->id + " -", in_p[0], in_p[1]}));
  // Approves the very document that creation returned. Its digest has to match the one worked out
  // from the file when the folder is listed again.
  ASSERT_TRUE(approve(store, "p", held->id, *held->document));
  for (const auto& e : list_all(store))
    if (e.id == held->id) EXPECT_FALSE(e.held);
}

// The 50th automation of a project is made; the 51st is refused, counting 50.
TEST(AutomationDocuments, AProjectHoldsAtMost50) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/p");
  const Store store = store_in(dir);
  // Creation goes through the normal path each time, so this also shows that the count is taken
  // before the new file is added: with 49 present the 50th still fits.
  for (int i = 0; i < 50; ++i) {
    auto made = write_new(store, fresh_doc("p"), CreateOptions{});
    ASSERT_TRUE(made) << i << " " << error_text(made.error());
  }
  auto refused = write_new(store, fresh_doc("p"), CreateOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "a project has at most 50 automations, and this one has 50");
  // The refusal came before anything was written, so the folder still holds 50 files.
  EXPECT_EQ(list_folder(dir / "root/p/.rez/automations", "p").size(), 50u);
}

}  // namespace
}  // namespace rez::automations

namespace rez::automations {
namespace {

constexpr std::string_view kManual =
    R"({"name":"Hello","scope":{"project":"p1"},"trigger":{"kind":"manual"},"action":{"kind":"script","script":"hello"}})";

// A coding project's automations are in its repository's .rez/automations,
// where a clone or a pull brings them; a project without a repository keeps
// them in its own folder.
TEST(AutomationFolders, AProjectsAutomationsAreInItsRepositoryElseItsFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/p1/repo");
  // A real repository is needed because the lookup takes root/p1/repo when it holds `.git`.
  // Without a working git command the test stops here.
  ASSERT_EQ(std::system(("git init -q " + (dir / "root/p1/repo").string()).c_str()), 0);
  std::filesystem::create_directories(dir / "root/p2");
  const Store store = store_in(dir);
  EXPECT_EQ(automations_base(dir / "root", "p1"), dir / "root/p1/repo");
  EXPECT_EQ(automations_base(dir / "root", "p2"), dir / "root/p2");
  auto made = write_new(store, doc_of(kManual), CreateOptions{});
  ASSERT_TRUE(made) << error_text(made.error());
  EXPECT_EQ(made->path, dir / ("root/p1/repo/.rez/automations/" + made->id + ".json"));
  // A document a pull brought is listed, held until the owner enables it.
  const std::string pulled = rez::testing::replace_all(testing::read_file(made->path), made->id, "auto_pulled01");
  testing::write_file(dir / "root/p1/repo/.rez/automations/auto_pulled01.json", pulled);
  auto listed = list_all(store);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& e : listed) {
    EXPECT_TRUE(e.problems.empty()) << e.id;
    EXPECT_EQ(e.project, "p1");
    // Approvals are stored by project and id, so the copy gains nothing from the approval of the
    // automation it was made from, though the rest of its content is the same.
    EXPECT_EQ(e.held, e.id == "auto_pulled01") << e.id;
  }
}

// A file is judged where it lies: its size, its id against its name, its
// scope against its folder.
TEST(AutomationFolders, FilesThatDoNotFitWhereTheyLieAreBroken) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/p2");
  const Store store = store_in(dir);
  // Left without a scope and a closing brace on purpose: each case adds its own ending, which
  // decides the project the document claims.
  const std::string valid =
      R"({"version":1,"id":"auto_hand01","name":"n","createdBy":"owner","createdAt":"2026-01-01T00:00:00.000Z",)"
      R"("updatedAt":"2026-01-01T00:00:00.000Z","trigger":{"kind":"manual"},"action":{"kind":"script","script":"s"})";
  const std::string kWide = R"(,"scope":{"project":null}})";
  // Each case breaks one rule and expects one message. The oversized file also lacks a scope, yet
  // its size is the sole problem reported, so an oversized file is not judged by its content.
  // Daily_Backup-1 is a name that gets listed but whose id has the wrong form.
  struct Case {
    std::string folder, file, text, problem;
  } cases[] = {
      {"config/automations", "auto_hand01.json", valid + kWide, ""},
      {"config/automations", "auto_big001.json", valid + "," + R"("pad":")" + std::string(307200 - valid.size() - 10, 'x') + "\"}",
       "the file is 300 KB; an automation is a few hundred bytes (at most 256 KB)"},
      {"config/automations", "Daily_Backup-1.json",
       rez::testing::replace_all(valid, "auto_hand01", "Daily_Backup-1") + kWide,
       "id: must look like auto_7k2m9x (auto_ and 6 to 12 lowercase letters or digits), got \"Daily_Backup-1\""},
      {"config/automations", "auto_other01.json", valid + kWide,
       "id: the file is named auto_other01.json but the document says auto_hand01"},
      {"config/automations", "auto_hand01.json", valid + R"(,"scope":{"project":"p2"}})",
       "scope.project: the file is in the machine-wide folder but says project 'p2'"},
      {"root/p2/.rez/automations", "auto_hand01.json", valid + kWide,
       "scope.project: the file is in the folder of project 'p2' but says it is machine-wide"},
      {"root/p2/.rez/automations", "auto_hand01.json", valid + R"(,"scope":{"project":"p9"}})",
       "scope.project: the file is in the folder of project 'p2' but says project 'p9'"},
  };
  // Both folders are emptied before each case, so the single entry listed is the file just
  // written.
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "config/automations");
    std::filesystem::remove_all(dir / "root/p2/.rez");
    testing::write_file(dir / c.folder / c.file, c.text);
    // Confirms the padding sum: the 10 subtracted are the comma, the 7 characters that open the
    // pad member and the 2 that close it, giving exactly 300 times 1024 bytes.
    if (c.file == "auto_big001.json") ASSERT_EQ(std::filesystem::file_size(dir / c.folder / c.file), 307200u);
    auto listed = list_all(store);
    ASSERT_EQ(listed.size(), 1u) << c.file;
    std::string joined;
    for (const auto& p : listed[0].problems) joined += (joined.empty() ? "" : "; ") + p;
    EXPECT_EQ(joined, c.problem) << c.file << " in " << c.folder;
    // An entry has a document exactly when it has no problems, so callers can test either one.
    EXPECT_EQ(listed[0].document.has_value(), c.problem.empty());
  }
}

// The entry must have a document, as nothing is checked here. The stamps share one fixed-width UTC
// form, so comparing them as text also orders them in time.
std::string stamp_of(const AutomationEntry& e) { return e.document->find("updatedAt")->as_string(); }

// Replacing keeps what the store owns, refuses a stale base and a move to
// another project, and approves an approved automation's edit; removing
// drops the approval, so the id comes back held.
TEST(AutomationEdits, ReplaceAndRemove) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/p1");
  const Store store = store_in(dir);
  // Created by an agent but approved, as the approve option stays at true. The edit below
  // therefore starts from an approved automation.
  auto made = write_new(store, doc_of(kManual), CreateOptions{.created_by = "agent:bob", .proposed_by = "agent:bob"});
  ASSERT_TRUE(made) << error_text(made.error());
  const std::string first = stamp_of(*made);
  // Claims another author and version and leaves out id and times, to show that these come from
  // the stored file and not from the caller.
  json::Value next = doc_of(R"({"name":"Renamed","scope":{"project":"p1"},"version":7,"createdBy":"owner",)"
                            R"("trigger":{"kind":"manual"},"action":{"kind":"script","script":"hello"}})");
  auto replaced = replace_document(store, made->id, next, first);
  ASSERT_TRUE(replaced) << error_text(replaced.error());
  const json::Value& d = *replaced->document;
  EXPECT_EQ(d.find("name")->as_string(), "Renamed");
  EXPECT_EQ(json::write(*d.find("version")), "1");
  EXPECT_EQ(d.find("createdBy")->as_string(), "agent:bob");
  EXPECT_EQ(d.find("proposedBy")->as_string(), "agent:bob");
  EXPECT_EQ(d.find("createdAt")->as_string(), made->document->find("createdAt")->as_string());
  // The stamp has to grow even if both writes fall in the same millisecond, because it serves as
  // the base that tells one state from the next.
  EXPECT_GT(stamp_of(*replaced), first);
  EXPECT_FALSE(replaced->held);

  // Sends the same base again. The replacement above moved the stored stamp on, so `first` is now
  // out of date.
  auto stale = replace_document(store, made->id, next, first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(error_code(stale.error()), "conflict");
  ASSERT_TRUE(stale.error().current);
  // The conflict hands back the stored entry, so the caller can see the newer state without
  // another read.
  EXPECT_EQ(stamp_of(*stale.error().current), stamp_of(*replaced));
  // With no base there is no staleness check, so the refusal can come from nothing but the changed
  // project.
  auto moved = replace_document(store, made->id,
                                doc_of(R"({"name":"n","scope":{"project":null},"trigger":{"kind":"manual"},)"
                                       R"("action":{"kind":"script","script":"hello"}})"),
                                std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(error_text(moved.error()),
            "scope.project: an automation cannot move to another project; make a new one there (and remove this one)");
  EXPECT_EQ(error_code(replace_document(store, "auto_nothere", next, std::nullopt).error()), "not_found");

  // Taken before the removal, so that exactly the same bytes can be put back afterwards.
  const std::string kept = testing::read_file(replaced->path);
  auto removed = remove_document(store, made->id);
  ASSERT_TRUE(removed) << error_text(removed.error());
  EXPECT_FALSE(std::filesystem::exists(replaced->path));
  // The id appears in the approval's key, so its absence from the whole text shows that the entry
  // is gone.
  EXPECT_EQ(testing::read_file(store.approvals).find(made->id), std::string::npos);
  testing::write_file(replaced->path, kept);
  auto back = find_by_id(store, made->id);
  ASSERT_TRUE(back);
  // The content is what was approved before. It is held because removal dropped the approval, so a
  // file that returns later needs approving again.
  EXPECT_TRUE(back->held);
}

}  // namespace
}  // namespace rez::automations
