// The rules that keep a bundle's paths, ids and Base64 texts inside the
// project, case by case.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "data_sync/project_export/project_export.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "files/file_storage/storage.hpp"
#include "memory/memory/store.hpp"
#include "planning/verify/check_runs.hpp"
#include "base/json/record.hpp"
#include "project/config/store.hpp"
#include "store/handle/handle.hpp"
#include "v2/collections/collections.hpp"
#include "v2/edges/edges.hpp"
#include "v2/edges/records.hpp"
#include "v2/item_files/item_files.hpp"
#include "v2/tasks/task.hpp"
#include "v2/tasks/task_file.hpp"

namespace pe = rez::project_export;
namespace json = rez::json;
namespace fs = std::filesystem;

TEST(ProjectExport, BundlePathsAreMadeSafeOrRefused) {
  struct Case {
    std::string path;
    std::string want;  // the safe path, "-" for one that never travels, else the refusal
  } cases[] = {
      {"docs/a.md", "docs/a.md"},
      {"/docs//./a.md/", "docs/a.md"},
      {"../../x", "bundle file escapes the project root: ../../x"},
      {"docs/../../x", "bundle file escapes the project root: docs/../../x"},
      {"C:/Windows/x", "bundle file escapes the project root: C:/Windows/x"},
      {"a\\..\\b", "bundle file escapes the project root: a\\..\\b"},
      {"//server/share/x", "bundle file escapes the project root: //server/share/x"},
      {std::string("a\0b", 3), std::string("bundle file escapes the project root: a\0b", 41)},
      {"/", "bundle file has no usable path: /"},
      {"./.", "bundle file has no usable path: ./."},
      {".git/config", "-"},
  };
  for (const auto& c : cases) {
    auto r = pe::safe_path(c.path);
    const std::string got = !r ? r.error().message : *r ? **r : "-";
    EXPECT_EQ(got, c.want) << c.path;
  }
}

TEST(ProjectExport, IdsAndBase64) {
  struct Id {
    std::string value;
    bool ok;
  } ids[] = {{"file_001", true}, {"a.b-c", true}, {"", false}, {"a..b", false}, {"a/b", false},
             {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"é", false}};
  for (const auto& i : ids) {
    auto r = pe::check_id("file id", i.value);
    EXPECT_EQ(r.has_value(), i.ok) << i.value;
    if (!r) EXPECT_EQ(r.error().message, "invalid file id in bundle: " + i.value);
  }
  struct B64 {
    std::string text;
    std::string bytes;  // or the refusal
  } texts[] = {
      {"QUJD", "ABC"},
      {"QUJD\n", "ABC"},
      {"QU JD", "ABC"},
      {"data:text/plain;base64,QUJD", "ABC"},
      {"QUJ", "AB"},
      {"QUI=", "AB"},
      {"", ""},
      {"QU!D", "invalid base64 character: !"},
      {"QUJD-", "invalid base64 character: -"},
  };
  for (const auto& t : texts) {
    auto r = pe::decode_base64(t.text);
    EXPECT_EQ(r ? *r : r.error().message, t.bytes) << t.text;
  }
}

namespace {

json::Value bundle_of(std::uint32_t version, const std::string& extra = "") {
  return json::parse(R"({"version":)" + std::to_string(version) +
                     R"(,"exportedAt":"2026-12-01T00:00:00Z","project":{"meta":{"id":"src","title":"Source",)"
                     R"("projectType":"woodworking","enabledServices":["kept"]}},)"
                     R"("files":[{"path":"notes/a.md","text":"a"}],"other":[{"path":"boards/plan.json","text":"{}"}],)"
                     R"("warnings":["from the exporter"])" +
                     extra + "}")
      .value();
}

json::Value with(json::Value bundle, const std::string& key, const std::string& value);

std::vector<std::string> texts(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& t : v.as_array()) out.push_back(t.as_string());
  return out;
}

}  // namespace

// What an import makes of a bundle by its version: the warnings each older
// version earns, the parts it reads, the project document's changes, and
// the changelog entry that records it all.
TEST(ProjectImport, ByVersionWithItsWarningsAndItsChangelogEntry) {
  rez::testing::TempDir root;
  const std::string predates_other =
      " predates the project's other files (boards, HTML artifacts, work records, undeclared collections) — none "
      "imported";
  const struct {
    std::uint32_t version;
    std::size_t own_warnings;  // besides the exporter's
    bool other_written;
  } cases[] = {{0, 6, false}, {1, 6, false}, {2, 7, true}, {3, 1, true}, {4, 0, true}};
  for (const auto& c : cases) {
    const std::string id = "v" + std::to_string(c.version);
    auto got = pe::import_bundle(root.path(), bundle_of(c.version), id);
    ASSERT_TRUE(got) << c.version << ": " << got.error().message;
    ASSERT_EQ(got->warnings.size(), 1 + c.own_warnings) << c.version;
    EXPECT_EQ(got->warnings.front(), "from the exporter");
    if (c.version <= 2)
      EXPECT_EQ(got->warnings[1], "bundle version " + std::to_string(c.version) + " predates memory notes — none imported");
    if (c.version == 2 || c.version == 3)
      EXPECT_EQ(got->warnings.back(), "bundle version " + std::to_string(c.version) + predates_other);
    // A newer bundle's files are the project's artifacts, kept with its
    // texts; an older one's are the folder's own files.
    EXPECT_EQ(rez::testing::read_file(root.path() / id / (c.version >= 2 ? "docs/text/notes/a.md" : "notes/a.md")), "a")
        << c.version;
    EXPECT_EQ(fs::exists(root.path() / id / "boards/plan.json"), c.other_written) << c.version;
    // The removed type reads as coding; the bundle's own services stay without a services part.
    const json::Value doc = json::parse(rez::testing::read_file(root.path() / id / "project.json")).value();
    const json::Value& meta = *doc.find("meta");
    EXPECT_EQ(meta.find("id")->as_string(), id);
    EXPECT_EQ(meta.find("projectType")->as_string(), "coding");
    EXPECT_EQ(texts(*meta.find("enabledServices")), std::vector<std::string>{"kept"});
    // One changelog entry: the version, what was written, the warnings.
    std::string log;
    for (const auto& e : fs::directory_iterator(root.path() / id / "log")) log += rez::testing::read_file(e.path());
    EXPECT_NE(log.find("\"project_import\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"written\":" + std::to_string(c.other_written ? 2 : 1)), std::string::npos) << log;
    EXPECT_NE(log.find("from the exporter"), std::string::npos) << log;
  }

  // services switch the project's services: strings only, in order; a recipe is told of.
  auto svc = pe::import_bundle(root.path(), bundle_of(4, R"(,"services":{"enabled":["n8n",3,"penpot"]},"recipe":{})"),
                               std::string("svc"));
  ASSERT_TRUE(svc) << svc.error().message;
  const json::Value doc = json::parse(rez::testing::read_file(root.path() / "svc/project.json")).value();
  EXPECT_EQ(texts(*doc.find("meta")->find("enabledServices")), (std::vector<std::string>{"n8n", "penpot"}));
  EXPECT_EQ(svc->warnings.back(), "the bundle carries a recipe, which Rez no longer has (0.5.2); it was not imported");

  // A project type the workspace lacks joins it; a removed hardware type never does.
  ASSERT_TRUE(pe::import_bundle(root.path(), bundle_of(4, R"(,"projectType":{"id":"gardening","label":"Gardening"})"),
                                std::string("typed")));
  ASSERT_TRUE(pe::import_bundle(root.path(), bundle_of(4, R"(,"projectType":{"id":"woodworking","label":"Wood"})"),
                                std::string("wood")));
  auto ws = rez::config::load_workspace(rez::config::store_for(root.path()));
  ASSERT_TRUE(ws) << ws.error().message;
  std::vector<std::string> types;
  for (const auto& t : ws->project_types) types.push_back(t.id);
  EXPECT_NE(std::find(types.begin(), types.end(), "gardening"), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), "woodworking"), types.end());

  // Refusals before anything is written.
  EXPECT_EQ(pe::import_bundle(root.path(), bundle_of(5), std::string("v5")).error().message,
            "bundle version 5 is newer than this app understands (4)");
  for (const std::string bad : {"", "a/b", "..x"})
    EXPECT_EQ(pe::import_bundle(root.path(), bundle_of(4), bad).error().message, "invalid project id: " + bad);
  EXPECT_EQ(pe::import_bundle(root.path(), bundle_of(4), std::string("v4")).error().message,
            "project 'v4' already exists — import under a different id");
  EXPECT_FALSE(fs::exists(root.path() / "v5"));
}

// A bundle's files are the project's artifacts: each is a text kept under
// docs/text and listed in the project document, and the export carries it
// back in `files` (never among the other files).
TEST(ProjectImport, ArtifactsAreKeptAsTheProjectsTextsAndTravelBack) {
  rez::testing::TempDir root;
  auto got = pe::import_bundle(
      root.path(),
      with(with(bundle_of(4), "project", R"({"meta":{"id":"src","title":"S"},"artifacts":[{"path":"guide.md"}]})"),
           "files", R"([{"path":"guide.md","text":"G"},{"path":"plans/b.md","base64":"Qg=="}])"),
      std::string("art"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(rez::testing::read_file(root.path() / "art/docs/text/guide.md"), "G");
  EXPECT_EQ(rez::testing::read_file(root.path() / "art/docs/text/plans/b.md"), "B");
  EXPECT_FALSE(fs::exists(root.path() / "art/guide.md"));
  const json::Value doc = json::parse(rez::testing::read_file(root.path() / "art/project.json")).value();
  std::vector<std::string> listed;
  for (const auto& a : doc.find("artifacts")->as_array()) listed.push_back(a.find("path")->as_string());
  EXPECT_EQ(listed, (std::vector<std::string>{"guide.md", "plans/b.md"}));
  auto out = pe::export_bundle(root.path(), "art");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(json::write(*out->find("files")),
            R"([{"path":"guide.md","text":"G"},{"path":"plans/b.md","text":"B"}])");
  if (const json::Value* other = out->find("other"))
    for (const auto& f : other->as_array()) EXPECT_FALSE(f.find("path")->as_string().starts_with("docs/text")) << json::write(f);

  // One gone from its place is a warning naming it; the rest travel.
  fs::remove(root.path() / "art/docs/text/plans/b.md");
  auto short_one = pe::export_bundle(root.path(), "art");
  ASSERT_TRUE(short_one) << short_one.error().message;
  EXPECT_EQ(json::write(*short_one->find("files")), R"([{"path":"guide.md","text":"G"}])");
  EXPECT_EQ(json::write(*short_one->find("warnings")),
            R"(["artifact plans/b.md: read plans/b.md: No such file or directory"])");

  // Bytes that are not text refuse the import before anything is written.
  auto bad = pe::import_bundle(root.path(), with(bundle_of(4), "files", R"([{"path":"x.bin","base64":"/w=="}])"),
                               std::string("artbad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "artifact x.bin is not text");
  EXPECT_FALSE(fs::exists(root.path() / "artbad"));
}

// An older bundle's files land in the project folder: one named like an
// artifact of its project document under docs/text, the rest where their
// path says, each at most five folders below the project's rez.json.
TEST(ProjectImport, AnOlderBundlesFilesArePlacedWithinReachOfTheProjectMarker) {
  rez::testing::TempDir root;
  const std::string with_artifact = R"({"meta":{"id":"src","title":"S"},"artifacts":[{"path":"guide.md"}]})";
  const std::string files = R"([{"path":"guide.md","text":"G"},{"path":"a/b/c/d/e/g.txt","text":"deep"}])";
  auto got = pe::import_bundle(root.path(), with(with(bundle_of(1), "project", with_artifact), "files", files),
                               std::string("old"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(rez::testing::read_file(root.path() / "old/docs/text/guide.md"), "G");
  EXPECT_FALSE(fs::exists(root.path() / "old/guide.md"));
  EXPECT_EQ(rez::testing::read_file(root.path() / "old/a/b/c/d/e/g.txt"), "deep");
  // Without such an artifact the file is the folder's own.
  auto plain = pe::import_bundle(root.path(), with(bundle_of(1), "files", files), std::string("plain"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(rez::testing::read_file(root.path() / "plain/guide.md"), "G");
  EXPECT_FALSE(fs::exists(root.path() / "plain/docs/text/guide.md"));
  // Six folders down is out of the marker's reach: nothing is written.
  auto far = pe::import_bundle(root.path(), with(bundle_of(1), "files", R"([{"path":"a/b/c/d/e/f/g.txt","text":"x"}])"),
                               std::string("far"));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message, "cannot place a/b/c/d/e/f/g.txt: the project is not in layout v2");
  EXPECT_FALSE(fs::exists(root.path() / "far"));
  EXPECT_TRUE(fs::is_empty(root.path() / ".rez/staging") || !fs::exists(root.path() / ".rez/staging"));
}

// The bundle's text, written with the Files tab's bytes read one file at a
// time, is the bundle itself: the same keys in the same places, a stored
// file that is gone a warning in its place among the others, and the
// files that are there byte for byte.
TEST(ProjectExport, TheTextIsTheBundleWithEachStoredFileInItsPlace) {
  rez::testing::TempDir root;
  auto local = rez::file_storage::open_local(root.path());
  ASSERT_TRUE(local) << local.error().message;
  rez::file_storage::install(std::move(*local));
  const std::string row = R"({"id":"ID","name":"ID.bin","key":"","mime":"application/octet-stream","bytes":3,)"
                          R"("createdAt":"2026-12-01T00:00:00Z"})";
  auto row_of = [&](const std::string& id) {
    std::string r = row;
    for (std::size_t at; (at = r.find("ID")) != std::string::npos;) r.replace(at, 2, id);
    return r;
  };
  const json::Value seed =
      json::parse(R"({"version":4,"exportedAt":"2026-12-01T00:00:00Z","project":{"meta":{"id":"p","title":"P"}},)"
                  R"("files":[],"filesTree":{"folders":[],"files":[)" +
                  row_of("file_b") + "," + row_of("file_a") + "," + row_of("file_gone") +
                  R"(]},"fileBytes":{"file_a":"AAEC","file_b":"/w==","file_gone":"QUJD"},)"
                  R"("other":[{"path":"boards/plan.json","text":"{\"a\":\"\\\"fileBytes\\\":{\"}"}]})")
          .value();
  auto made = pe::import_bundle(root.path(), seed, std::string("p"));
  ASSERT_TRUE(made) << made.error().message;
  fs::remove(root.path() / ".files/projects/p/file_gone");

  auto text = pe::export_bundle_text(root.path(), "p");
  ASSERT_TRUE(text) << text.error().message;
  auto value = pe::export_bundle(root.path(), "p");
  ASSERT_TRUE(value) << value.error().message;
  auto parsed = json::parse(*text);
  ASSERT_TRUE(parsed) << *text;
  // The two exports differ in their moment alone.
  auto without_time = [](json::Value v) {
    v.as_object().erase("exportedAt");
    return json::write(v);
  };
  EXPECT_EQ(without_time(*parsed), without_time(*value));
  const json::Value& bytes = *parsed->find("fileBytes");
  EXPECT_EQ(json::write(bytes), R"({"file_a":"AAEC","file_b":"/w=="})");
  std::vector<std::string> keys;
  for (const auto& m : parsed->as_object().members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "exportedAt", "project", "files", "filesTree", "fileBytes",
                                            "other", "warnings"}));
  const json::Value& warnings = *parsed->find("warnings");
  ASSERT_EQ(warnings.as_array().size(), 1u) << *text;
  EXPECT_NE(warnings.as_array()[0].as_string().find("file_gone"), std::string::npos);
}

namespace {

json::Value with(json::Value bundle, const std::string& key, const std::string& value) {
  bundle.as_object().set(key, json::parse(value).value());
  return bundle;
}

std::vector<std::string> record_ids(const fs::path& root, const std::string& project, const std::string& collection) {
  auto h = rez::store::projects::open_project_at(root, project);
  if (!h || !*h) return {"no project"};
  auto sorted = rez::collections::read_sorted(***h, collection);
  if (!sorted) return {"error: " + sorted.error()};
  std::vector<std::string> out;
  for (const auto& [id, r] : *sorted) out.push_back(id);
  return out;
}

}  // namespace

// A project's record collections travel as typed documents, each record in
// its whole form (the front matter's other keys too), and come back as the
// same files byte for byte: one the store would not write as it stands
// (a hand-written comment, CR-LF lines) carries its own text. A bundle of
// the older form, its record files among the other files, still imports.
TEST(ProjectBundleRecords, CollectionsTravelTypedAndComeBackFileForFile) {
  rez::testing::TempDir root;
  const std::map<std::string, std::string> files = {
      {"records/features/f1.md",
       "---\nid: f1\nkind: features\ntitle: Login\nfields:\n  status: open\nrank: a0\nowner: sam\n"
       "createdAt: 2026-12-01T00:00:00Z\nhlc: 1767225600000-0000-abcdef01\n---\nThe login page.\n"},
      {"records/features/f2.md",
       "---\nid: f2\nkind: features\n# kept for the audit\ntitle: Signup\nfields: {}\nrank: a1\n"
       "createdAt: 2026-12-01T00:00:00Z\n---\n"},
      {"records/notes/n1.md", "---\r\nid: n1\r\ntitle: N\r\n---\r\nA note.\r\n"},
  };
  json::Array other{json::Value(json::Object{{"path", json::Value("boards/plan.json")}, {"text", json::Value("{}")}})};
  for (const auto& [path, text] : files)
    other.push_back(json::Value(json::Object{{"path", json::Value(path)}, {"text", json::Value(text)}}));
  json::Value seed = bundle_of(4);
  seed.as_object().set("other", json::Value(std::move(other)));
  auto made = pe::import_bundle(root.path(), seed, std::string("src"));
  ASSERT_TRUE(made) << made.error().message;
  for (const auto& [path, text] : files) ASSERT_EQ(rez::testing::read_file(root.path() / "src" / path), text) << path;

  auto bundle = pe::export_bundle(root.path(), "src");
  ASSERT_TRUE(bundle) << bundle.error().message;
  for (const auto& f : bundle->find("other")->as_array())
    EXPECT_FALSE(f.find("path")->as_string().starts_with("records/")) << json::write(f);
  const json::Value& records = *bundle->find("records");
  ASSERT_EQ(records.as_object().size(), 2u) << json::write(records);
  const auto& features = records.find("features")->find("records")->as_array();
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].find("id")->as_string(), "f1");
  EXPECT_EQ(features[0].find("owner")->as_string(), "sam");
  EXPECT_EQ(features[0].find("body")->as_string(), "The login page.");
  EXPECT_EQ(features[0].find("file"), nullptr) << json::write(features[0]);
  EXPECT_EQ(json::write(*features[1].find("file")),
            json::write(json::Value(json::Object{{"text", json::Value(files.at("records/features/f2.md"))}})));
  EXPECT_EQ(records.find("features")->find("tombstones"), nullptr);

  auto copy = pe::import_bundle(root.path(), *bundle, std::string("copy"));
  ASSERT_TRUE(copy) << copy.error().message;
  for (const auto& [path, text] : files) EXPECT_EQ(rez::testing::read_file(root.path() / "copy" / path), text) << path;
  EXPECT_EQ(rez::testing::read_file(root.path() / "copy/boards/plan.json"), "{}");
  EXPECT_EQ(record_ids(root.path(), "copy", "features"), (std::vector<std::string>{"f1", "f2"}));

  // Records of another store's form (no ranks, no stamps, a list order of
  // their own, tombstones): written as the store writes them, in that order.
  auto foreign = pe::import_bundle(
      root.path(),
      with(bundle_of(4), "records",
           R"({"notes":{"next":3,"records":[{"id":"n_b","title":"B","fields":{"a":1}},{"id":"n_a","title":"A"}],)"
           R"("tombstones":["n_x"]}})"),
      std::string("foreign"));
  ASSERT_TRUE(foreign) << foreign.error().message;
  EXPECT_EQ(foreign->warnings.back(), "records notes: 1 deleted record(s) not kept (a project folder keeps no tombstones)");
  EXPECT_EQ(record_ids(root.path(), "foreign", "notes"), (std::vector<std::string>{"n_b", "n_a"}));
  EXPECT_NE(rez::testing::read_file(root.path() / "foreign/records/notes/n_b.md").find("\nfields:\n  a: 1\n"),
            std::string::npos);
}

// A typed collection that does not read refuses the import with its
// sentence before anything is written.
TEST(ProjectBundleRecords, ABadCollectionRefusesTheImportAndWritesNothing) {
  rez::testing::TempDir root;
  const struct {
    std::string records;
    std::string error;
  } cases[] = {
      {R"({"features":{"records":[{"title":"no id"}]}})", "records features: missing field `id`"},
      {R"({"features":{"records":[7]}})", "records features: invalid type: integer `7`, expected struct CollectionRecord"},
      {R"({"Bad Name":{"records":[]}})", "records: 'Bad Name' is not a collection id"},
      {R"({"features":{"records":[{"id":"../x"}]}})", "records features: '../x' is not a record id"},
      {R"({"features":{"records":[{"id":"a"},{"id":"a"}]}})", "records features: the record a is given twice"},
      {R"({"features":{"records":[{"id":"a","title":"A","file":{"text":"---\nid: a\ntitle: B\n---\n"}}]}})",
       "records features: the file of the record a says other than the record's values"},
      {R"({"features":{"records":[{"id":"a","file":3}]}})",
       "records features: a record's file is not an object of texts \"ext\" and \"text\""},
      {R"({"features":{"records":[{"id":"a","file":{"ext":"sh"}}]}})", "records features: a record's file is not .md or .mdx: .sh"},
  };
  for (const auto& c : cases) {
    auto got = pe::import_bundle(root.path(), with(bundle_of(4), "records", c.records), std::string("bad"));
    ASSERT_FALSE(got) << c.records;
    EXPECT_EQ(got.error().message, c.error) << c.records;
    EXPECT_FALSE(fs::exists(root.path() / "bad")) << c.records;
    EXPECT_TRUE(!fs::exists(root.path() / ".rez/staging") || fs::is_empty(root.path() / ".rez/staging"));
  }
}

// A version 1 bundle carries a collection as the file records/<name>.json:
// it becomes the collection's record files; a deeper path stays a file,
// and one that does not parse refuses the import naming its line.
TEST(ProjectBundleRecords, AVersionOneBundlesCollectionFilesBecomeItsCollections) {
  rez::testing::TempDir root;
  auto got = pe::import_bundle(
      root.path(),
      with(bundle_of(1), "files",
           R"([{"path":"records/notes.json","text":"{\"next\":1,\"records\":[{\"id\":\"old\",\"title\":\"Old\"}]}"},)"
           R"({"path":"records/notes.json","text":"{\"next\":2,\"records\":[{\"id\":\"n1\",\"title\":\"N\"}]}"},)"
           R"({"path":"records/a/b.json","text":"{}"}])"),
      std::string("v1"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(record_ids(root.path(), "v1", "notes"), std::vector<std::string>{"n1"});
  EXPECT_EQ(rez::testing::read_file(root.path() / "v1/records/a/b.json"), "{}");
  EXPECT_FALSE(fs::exists(root.path() / "v1/records/notes.json"));

  auto bad = pe::import_bundle(root.path(),
                               with(bundle_of(1), "files", R"([{"path":"records/notes.json","text":"{\n\"next\": \"x\"}"}])"),
                               std::string("v1bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "records/notes.json in the bundle does not parse (line 2: invalid type: string \"x\", expected u64)");
  EXPECT_FALSE(fs::exists(root.path() / "v1bad"));
}

namespace {

json::Value other_files(const std::map<std::string, std::string>& files) {
  json::Array other;
  for (const auto& [path, text] : files)
    other.push_back(json::Value(json::Object{{"path", json::Value(path)}, {"text", json::Value(text)}}));
  return json::Value(std::move(other));
}

}  // namespace

// The item folders (tasks, scope, PRD, comments, attachments, brainstorm,
// hand-offs) travel as typed documents, each item in the whole form its
// store's reader gives, and come back as the same files byte for byte: a
// file the store's writer writes as it stands carries nothing else, one it
// would not (a hand-written comment, CR-LF lines, an .mdx file) its own
// text or extension. A folder's `_doc.json` and a folder holding a file
// that is no item travel as files.
TEST(ProjectBundleRecords, ItemFoldersTravelTypedAndComeBackFileForFile) {
  rez::testing::TempDir root;
  rez::v2_tasks::Task task;
  task.id = "t_1";
  task.title = "Write it";
  task.status = "todo";
  task.created_at = "2026-12-01T00:00:00Z";
  rez::item_file::ScopeCard card;
  card.id = "sc_1";
  card.title = "Login";
  card.facet = "must";
  card.status = "open";
  card.created_at = "2026-12-01T00:00:00Z";
  rez::item_file::Attachment att;
  att.id = "a_1";
  att.ref = "https://example.org";
  att.kind = rez::item_file::Kind::Link;
  att.target = "t_1";
  att.at = "2026-12-01T00:00:00Z";
  rez::item_file::Handoff off;
  off.id = "h_1";
  off.from = "ana";
  off.to = "ben";
  off.summary = "Over to you";
  off.status = "sent";
  off.at = "2026-12-01T00:00:00Z";
  rez::item_file::PrdSection sec;
  sec.id = "s_1";
  sec.title = "Goals";
  sec.body = "Ship.";
  sec.level = 2;
  sec.status = "draft";
  sec.created_at = "2026-12-01T00:00:00Z";
  const json::Object ranked{{"rank", json::Value("a0")}};
  const std::map<std::string, std::string> canonical = {
      {"tasks/t_1.md", rez::task_file::render(task, ranked)},
      {"docs/scope/sc_1.md", rez::item_file::render_scope_card(card, {})},
      {"attachments/a_1.json", rez::item_file::render_attachment(att, {})},
      {"handoffs/h_1.json", rez::item_file::render_handoff(off, json::Object{{"hlc", json::Value("1-0-x")}})},
  };
  std::map<std::string, std::string> files = canonical;
  files["tasks/t_2.md"] = "---\nid: t_2\n# asked by the client\ntitle: Test it\nstatus: todo\nrank: a1\n"
                          "createdAt: 2026-12-01T00:00:00Z\nowner: sam\n---\nBody text.\n";
  files["docs/prd/s_1.mdx"] = rez::item_file::render_prd_section(sec, {});
  files["comments/c_1.md"] = "---\r\nid: c_1\r\ntarget: t_1\r\nauthor: ana\r\nat: 2026-12-01T00:00:00Z\r\n---\r\nLooks good.\r\n";
  files["docs/brainstorm/q_1.md"] = "---\nid: q_1\ntitle: Who?\nround: r1\nstatus: open\ncreatedAt: 2026-12-01T00:00:00Z\n---\n";
  files["docs/scope/_doc.json"] = "{\n  \"seeded\": true\n}\n";
  auto made = pe::import_bundle(root.path(), with(bundle_of(4), "other", json::write(other_files(files))), std::string("src"));
  ASSERT_TRUE(made) << made.error().message;
  for (const auto& [path, text] : files) ASSERT_EQ(rez::testing::read_file(root.path() / "src" / path), text) << path;
  // An editor's backup never travels and leaves the folder typed.
  rez::testing::write_file(root.path() / "src/tasks/t_1.md~", "old");

  auto bundle = pe::export_bundle(root.path(), "src");
  ASSERT_TRUE(bundle) << bundle.error().message;
  std::vector<std::string> other;
  for (const auto& f : bundle->find("other")->as_array())
    if (const std::string& p = f.find("path")->as_string(); !p.starts_with("notes/") && !p.starts_with("log/"))
      other.push_back(p);
  EXPECT_EQ(other, std::vector<std::string>{"docs/scope/_doc.json"});
  const struct {
    std::string key, list, id;
    std::string file;  // the item's "file" member written, "" for none
  } typed[] = {
      {"tasks", "tasks", "t_1", ""},
      {"tasks", "tasks", "t_2", json::write(json::Value(json::Object{{"text", json::Value(files["tasks/t_2.md"])}}))},
      {"scope", "cards", "sc_1", ""},
      {"prd", "sections", "s_1", R"({"ext":"mdx"})"},
      {"comments", "comments", "c_1", json::write(json::Value(json::Object{{"text", json::Value(files["comments/c_1.md"])}}))},
      {"attachments", "attachments", "a_1", ""},
      {"brainstorm", "questions", "q_1", ""},
      {"handoffs", "items", "h_1", ""},
  };
  for (const auto& t : typed) {
    const json::Value* doc = bundle->find(t.key);
    ASSERT_NE(doc, nullptr) << t.key;
    const json::Value* item = nullptr;
    for (const auto& i : doc->find(t.list)->as_array())
      if (i.find("id")->as_string() == t.id) item = &i;
    ASSERT_NE(item, nullptr) << t.id << " " << json::write(*doc);
    const json::Value* file = item->find("file");
    EXPECT_EQ(file ? json::write(*file) : "", t.file) << t.id;
  }
  EXPECT_EQ(bundle->find("tasks")->find("tasks")->as_array()[1].find("owner")->as_string(), "sam");
  EXPECT_EQ(bundle->find("scope")->find("seeded")->as_bool(), true);

  auto copy = pe::import_bundle(root.path(), *bundle, std::string("copy"));
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_TRUE(copy->warnings.empty()) << copy->warnings.front();
  for (const auto& [path, text] : files) EXPECT_EQ(rez::testing::read_file(root.path() / "copy" / path), text) << path;
  // Without the mark's own file the document's mark is written.
  json::Value no_doc = *bundle;
  no_doc.as_object().erase("other");
  ASSERT_TRUE(pe::import_bundle(root.path(), no_doc, std::string("copy2")));
  EXPECT_EQ(rez::testing::read_file(root.path() / "copy2/docs/scope/_doc.json"), files["docs/scope/_doc.json"]);

  // A folder with a file that is no item travels as its files.
  const std::map<std::string, std::string> loose = {{"tasks/t_1.md", canonical.at("tasks/t_1.md")},
                                                    {"tasks/README.txt", "notes"}};
  ASSERT_TRUE(pe::import_bundle(root.path(), with(bundle_of(4), "other", json::write(other_files(loose))), std::string("loose")));
  auto loose_bundle = pe::export_bundle(root.path(), "loose");
  ASSERT_TRUE(loose_bundle) << loose_bundle.error().message;
  EXPECT_EQ(loose_bundle->find("tasks"), nullptr);
  std::vector<std::string> loose_other;
  for (const auto& f : loose_bundle->find("other")->as_array())
    if (const std::string& p = f.find("path")->as_string(); p.starts_with("tasks/")) loose_other.push_back(p);
  EXPECT_EQ(loose_other, (std::vector<std::string>{"tasks/README.txt", "tasks/t_1.md"}));
}

// Items of another store's form (the older documents: no ranks, a list
// order of their own) are written as the store writes them in that order;
// a brainstorm question of another status comes in open, one in a round
// the question bank does not declare keeps it, each with a warning.
// A version 1 bundle's scope.json, tasks.json, ... become the same files.
TEST(ProjectBundleRecords, OlderDocumentsBecomeTheStoresFiles) {
  pe::set_brainstorm_rounds([] { return std::vector<std::string>{"r1", "r2"}; });
  rez::testing::TempDir root;
  json::Value b = with(bundle_of(4), "tasks",
                       R"({"tasks":[{"id":"t_b","title":"B","status":"todo","origin":"authored","kind":"task","labels":[],)"
                       R"("createdAt":"2026-12-01T00:00:00Z"},{"id":"t_a","title":"A","status":"done",)"
                       R"("createdAt":"2026-12-01T00:00:00Z"}],"next":3,"migrated":true})");
  b = with(std::move(b), "brainstorm",
           R"({"questions":[{"id":"q_1","title":"Who?","round":"r1","status":"Open","createdAt":"2026-12-01T00:00:00Z"},)"
           R"({"id":"q_2","title":"When?","round":"","status":"resolved","createdAt":"2026-12-01T00:00:00Z"}]})");
  auto got = pe::import_bundle(root.path(), b, std::string("old"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->warnings,
            (std::vector<std::string>{"from the exporter", "brainstorm question 'Who?' had status 'Open' — imported as open",
                                      "brainstorm question 'When?' is in round '', which the question bank does not "
                                      "declare — it will show as an unfiled round"}));
  EXPECT_NE(rez::testing::read_file(root.path() / "old/docs/brainstorm/q_2.md").find("status: resolved\n"), std::string::npos);
  const std::string tb = rez::testing::read_file(root.path() / "old/tasks/t_b.md");
  const std::string ta = rez::testing::read_file(root.path() / "old/tasks/t_a.md");
  auto rank_of = [](const std::string& text) {
    const auto at = text.find("\nrank: ");
    return at == std::string::npos ? std::string("none") : text.substr(at + 7, text.find('\n', at + 1) - at - 7);
  };
  EXPECT_LT(rank_of(tb), rank_of(ta)) << tb << ta;
  EXPECT_NE(tb.find("title: B\n"), std::string::npos) << tb;
  EXPECT_NE(rez::testing::read_file(root.path() / "old/docs/brainstorm/q_1.md").find("status: open\n"), std::string::npos);

  auto v1 = pe::import_bundle(
      root.path(),
      with(bundle_of(1), "files",
           R"([{"path":"tasks.json","text":"{\"tasks\":[{\"id\":\"t_1\",\"title\":\"One\",\"status\":\"todo\",\"createdAt\":\"2026-12-01T00:00:00Z\"}]}"},)"
           R"({"path":"scope.json","text":"{\"cards\":[{\"id\":\"sc_1\",\"title\":\"S\",\"facet\":\"must\",\"status\":\"open\",\"createdAt\":\"2026-12-01T00:00:00Z\"}],\"seeded\":true}"},)"
           R"({"path":"outline_edges.json","text":"{\"edges\":[],\"layout\":{\"t_1\":{\"x\":3,\"y\":4}}}"},)"
           R"({"path":"checks.json","text":"{\"next\":0,\"runs\":[]}"},)"
           R"({"path":".rez/handoffs.json","text":"{\"next\":1,\"items\":[{\"id\":\"h_1\",\"from\":\"a\",\"to\":\"b\",)"
           R"(\"summary\":\"S\",\"status\":\"sent\",\"at\":\"x\"}]}"},)"
           R"({"path":"notes.md","text":"n"}])"),
      std::string("v1"));
  ASSERT_TRUE(v1) << v1.error().message;
  EXPECT_TRUE(fs::exists(root.path() / "v1/tasks/t_1.md"));
  EXPECT_TRUE(fs::exists(root.path() / "v1/docs/scope/sc_1.md"));
  EXPECT_EQ(rez::testing::read_file(root.path() / "v1/docs/scope/_doc.json"), "{\n  \"seeded\": true\n}\n");
  EXPECT_FALSE(fs::exists(root.path() / "v1/tasks.json"));
  EXPECT_FALSE(fs::exists(root.path() / "v1/scope.json"));
  EXPECT_NE(rez::testing::read_file(root.path() / "v1/handoffs/h_1.json").find("\"summary\": \"S\""), std::string::npos);
  EXPECT_FALSE(fs::exists(root.path() / "v1/.rez/handoffs.json"));
  EXPECT_EQ(rez::testing::read_file(root.path() / "v1/notes.md"), "n");
  EXPECT_FALSE(fs::exists(root.path() / "v1/outline_edges.json"));
  EXPECT_EQ(rez::testing::read_file(root.path() / "v1/checks.json"), "{\n  \"next\": 0,\n  \"runs\": []\n}\n");
  EXPECT_NE(rez::testing::read_file(root.path() / "v1/outline.json").find("\"t_1\""), std::string::npos);

  // Its Files tab's rows come without bytes, under the new project's keys;
  // its recipe is not kept.
  auto tab = pe::import_bundle(
      root.path(),
      with(bundle_of(1), "files",
           R"([{"path":"files.json","text":"{\"folders\":[],\"files\":[{\"id\":\"file_1\",\"name\":\"a.bin\",)"
           R"(\"key\":\"projects/elsewhere/file_9\",\"mime\":\"\",\"bytes\":3,\"createdAt\":\"x\"}]}"},)"
           R"({"path":"recipe.json","text":"{}"}])"),
      std::string("v1tab"));
  ASSERT_TRUE(tab) << tab.error().message;
  EXPECT_NE(std::find(tab->warnings.begin(), tab->warnings.end(),
                      "the Files tab came without its bytes (a version 1 bundle never carried them); the rows are there"),
            tab->warnings.end());
  EXPECT_NE(std::find(tab->warnings.begin(), tab->warnings.end(),
                      "the bundle carries a recipe, which Rez no longer has (0.5.2); it was not imported"),
            tab->warnings.end());
  const std::string row = rez::testing::read_file(root.path() / "v1tab/files/file_1.json");
  EXPECT_NE(row.find("projects/v1tab/file_1"), std::string::npos) << row;
  EXPECT_FALSE(fs::exists(root.path() / "v1tab/files.json"));
  EXPECT_FALSE(fs::exists(root.path() / "v1tab/recipe.json"));
  // Version 1 reads no typed part of its own.
  auto v1_typed = pe::import_bundle(root.path(), with(bundle_of(1), "tasks", R"({"tasks":[{"id":"x"}]})"), std::string("v1t"));
  ASSERT_TRUE(v1_typed) << v1_typed.error().message;
  EXPECT_FALSE(fs::exists(root.path() / "v1t/tasks"));

  auto bad = pe::import_bundle(root.path(), with(bundle_of(1), "files", R"([{"path":"scope.json","text":"{\n\"cards\": ]"}])"),
                               std::string("v1bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("scope.json in the bundle does not parse (line 2: ")) << bad.error().message;
  EXPECT_FALSE(fs::exists(root.path() / "v1bad"));
}

// A typed item document that does not read refuses the import with its
// sentence before anything is written.
TEST(ProjectBundleRecords, ABadItemDocumentRefusesTheImportAndWritesNothing) {
  rez::testing::TempDir root;
  const struct {
    std::string key, doc, error;
  } cases[] = {
      {"tasks", "3", "tasks: not an object"},
      {"tasks", R"({"tasks":5})", "tasks: \"tasks\" is not a list"},
      {"tasks", R"({"tasks":[7]})", "tasks: an entry of \"tasks\" is not an object"},
      {"scope", R"({"cards":[{"title":"x"}]})", "scope: an entry has no text \"id\""},
      {"prd", R"({"sections":[{"id":"../x"}]})", "prd: '../x' is not an id"},
      {"comments", R"({"comments":[{"id":"a"},{"id":"a"}]})", "comments: the entry a is given twice"},
      {"tasks", R"({"tasks":[{"id":"a","title":"A","file":{"text":"---\nid: a\ntitle: B\n---\n"}}]})",
       "tasks: the file of the entry a says other than the entry's values"},
      {"attachments", R"({"attachments":[{"id":"a","file":{"ext":"md"}}]})", "attachments: an entry's file is not .json: .md"},
      {"handoffs", R"({"items":[{"id":"a","file":3}]})",
       "handoffs: an entry's file is not an object of texts \"ext\" and \"text\""},
      {"handoffs", R"({"items":[{"id":"h","from":3}]})", "handoffs: the entry h: "},
      {"tasks", R"({"tasks":[{"id":"a","title":"A","file":{"text":"---\nid: [\n---\n"}}]})", "tasks: tasks/a.md does not parse"},
  };
  for (const auto& c : cases) {
    // A good document beside the bad one: nothing of it is written either.
    json::Value b = with(bundle_of(4), "scope", R"({"cards":[{"id":"sc_1","title":"S","facet":"must","status":"open",)"
                                                R"("createdAt":"2026-12-01T00:00:00Z"}]})");
    auto got = pe::import_bundle(root.path(), with(std::move(b), c.key, c.doc), std::string("bad"));
    ASSERT_FALSE(got) << c.doc;
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.doc << "\n" << got.error().message;
    EXPECT_FALSE(fs::exists(root.path() / "bad")) << c.doc;
    EXPECT_TRUE(!fs::exists(root.path() / ".rez/staging") || fs::is_empty(root.path() / ".rez/staging"));
  }
}

// The project's memory notes travel with it; an import writes a note under
// the new project's scope unless a note of that id is kept already, and a
// note that does not read, or whose id is no file name, refuses the import
// before anything is written.
TEST(ProjectBundleRecords, MemoryNotesTravelAndNeverReplaceANoteKept) {
  rez::testing::TempDir root;
  const rez::memory::MemoryStore store{root.path() / "memory"};
  ASSERT_TRUE(pe::import_bundle(root.path(), bundle_of(4), std::string("src")));
  rez::memory::Note note;
  note.id = "use-sqlite";
  note.title = "Use SQLite";
  note.scope = "src";
  note.created = note.updated = "2026-12-01T00:00:00Z";
  note.body = "Chosen for the first release.";
  ASSERT_TRUE(rez::memory::save_note(store, note));
  note.id = "elsewhere";
  note.scope = "other-project";
  ASSERT_TRUE(rez::memory::save_note(store, note));

  auto bundle = pe::export_bundle(root.path(), "src");
  ASSERT_TRUE(bundle) << bundle.error().message;
  const json::Value* memory = bundle->find("memory");
  ASSERT_TRUE(memory && memory->is_array()) << json::write(*bundle);
  ASSERT_EQ(memory->as_array().size(), 1u);
  EXPECT_EQ(memory->as_array()[0].find("id")->as_string(), "use-sqlite");

  auto copy = pe::import_bundle(root.path(), *bundle, std::string("copy"));
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(copy->warnings.back(), "memory note use-sqlite already exists — skipped");
  EXPECT_EQ(rez::memory::get_note(store, "use-sqlite")->scope, "src");

  json::Value fresh = *bundle;
  fresh.as_object().find("memory")->as_array()[0].as_object().set("id", json::Value("new-note"));
  ASSERT_TRUE(pe::import_bundle(root.path(), fresh, std::string("copy2")));
  auto written = rez::memory::get_note(store, "new-note");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->scope, "copy2");
  // The same note as the store reads it, a second journey changing nothing.
  EXPECT_EQ(written->body, rez::memory::get_note(store, "use-sqlite")->body);
  EXPECT_EQ(rez::testing::read_file(store.dir / "new-note.md"),
            rez::memory::render_note(*rez::memory::get_note(store, "new-note")));

  for (const auto& [id, error] : std::vector<std::pair<std::string, std::string>>{
           {"../x", "memory: invalid memory id in bundle: ../x"}, {"a\nb", "memory: invalid memory id in bundle: a\nb"}}) {
    json::Value bad = fresh;
    bad.as_object().find("memory")->as_array()[0].as_object().set("id", json::Value(id));
    auto got = pe::import_bundle(root.path(), bad, std::string("bad"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, error);
    EXPECT_FALSE(fs::exists(root.path() / "bad"));
  }
  auto shapeless = pe::import_bundle(root.path(), with(bundle_of(4), "memory", R"([{"id":"n"}])"), std::string("bad"));
  ASSERT_FALSE(shapeless);
  EXPECT_TRUE(shapeless.error().message.starts_with("memory: ")) << shapeless.error().message;
  EXPECT_FALSE(fs::exists(root.path() / "bad"));
  EXPECT_FALSE(fs::exists(store.dir / "n.md"));
}

// The check runs travel as their document when their store writes the file
// as it stands (else as the file), and arrive as the same file; a document
// the store does not read refuses the import before anything is written.
TEST(ProjectBundleRecords, CheckRunsTravelAsTheirDocument) {
  pe::set_checks_text([](const json::Value& doc) -> rez::Result<std::string> {
    auto read = json::from_value<rez::checks::ChecksDoc>(doc);
    if (!read) return rez::fail(read.error().message);
    return rez::checks::runs_text(*read);
  });
  rez::testing::TempDir root;
  ASSERT_TRUE(pe::import_bundle(root.path(), bundle_of(4), std::string("src")));
  rez::checks::ChecksDoc doc;
  doc.next = 1;
  rez::checks::CheckRun run;
  run.id = "chk_001";
  run.check_id = "unit";
  run.kind = "test";
  run.script_id = "s1";
  run.started_at = "2026-12-01T00:00:00Z";
  run.finished_at = "2026-12-01T00:00:09Z";
  run.exit_code = 0;
  run.tail = {"ok"};
  run.display = "Unit tests";
  doc.runs.push_back(run);
  ASSERT_TRUE(rez::checks::save_runs(root.path(), "src", doc));
  const std::string text = rez::testing::read_file(root.path() / "src/checks.json");

  auto bundle = pe::export_bundle(root.path(), "src");
  ASSERT_TRUE(bundle) << bundle.error().message;
  ASSERT_NE(bundle->find("checks"), nullptr) << json::write(*bundle);
  for (const auto& f : bundle->find("other")->as_array()) EXPECT_NE(f.find("path")->as_string(), "checks.json");
  ASSERT_TRUE(pe::import_bundle(root.path(), *bundle, std::string("copy")));
  EXPECT_EQ(rez::testing::read_file(root.path() / "copy/checks.json"), text);

  // Written by another hand: the file itself travels.
  rez::testing::write_file(root.path() / "src/checks.json", "{\"next\":0,\"runs\":[]}");
  auto loose = pe::export_bundle(root.path(), "src");
  ASSERT_TRUE(loose) << loose.error().message;
  EXPECT_EQ(loose->find("checks"), nullptr);
  ASSERT_TRUE(pe::import_bundle(root.path(), *loose, std::string("copy2")));
  EXPECT_EQ(rez::testing::read_file(root.path() / "copy2/checks.json"), "{\"next\":0,\"runs\":[]}");

  for (const std::string& bad : {std::string("[1]"), std::string(R"({"runs":[{"id":"x"}]})")}) {
    auto got = pe::import_bundle(root.path(), with(bundle_of(4), "checks", bad), std::string("bad"));
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message.starts_with("checks: ")) << got.error().message;
    EXPECT_FALSE(fs::exists(root.path() / "bad"));
  }
}

// The outline travels as its edges document beside the tasks whose `needs`
// hold its edges, and arrives as the same task files and outline.json; a
// document of another layout's form puts its edges into the waiting tasks'
// `needs` and its canvas places into outline.json.
TEST(ProjectBundleRecords, OutlineEdgesBecomeTheWaitingTasksNeeds) {
  rez::testing::TempDir root;
  rez::v2_tasks::Task a, b;
  a.id = "t_a";
  a.title = "A";
  a.status = "todo";
  a.created_at = "2026-12-01T00:00:00Z";
  b = a;
  b.id = "t_b";
  b.title = "B";
  rez::edges::Layout layout{{"t_a", {1, 2}}};
  const std::map<std::string, std::string> files = {
      {"tasks/t_a.md", rez::task_file::render(a, json::Object{{"rank", json::Value("a0")}})},
      {"tasks/t_b.md", rez::task_file::render(b, json::Object{{"rank", json::Value("a1")},
                                                              {"needs", json::Value(json::Array{json::Value("t_a (SS+2d)")})}})},
      {"outline.json", rez::edges::outline_path_bytes(layout)},
  };
  ASSERT_TRUE(pe::import_bundle(root.path(), with(bundle_of(4), "other", json::write(other_files(files))), std::string("src")));
  auto bundle = pe::export_bundle(root.path(), "src");
  ASSERT_TRUE(bundle) << bundle.error().message;
  const json::Value* outline = bundle->find("outlineEdges");
  ASSERT_NE(outline, nullptr) << json::write(*bundle);
  auto doc = json::from_value<rez::edges::EdgeDoc>(*outline);
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_EQ(doc->edges.size(), 1u);
  EXPECT_EQ(doc->edges[0].from, "t_b");
  EXPECT_EQ(doc->edges[0].to, "t_a");
  EXPECT_EQ(doc->edges[0].dep_type, "SS");
  EXPECT_EQ(doc->edges[0].lag, 2);
  EXPECT_FALSE(doc->edges[0].to_project);
  EXPECT_EQ(doc->layout, layout);
  auto copy = pe::import_bundle(root.path(), *bundle, std::string("copy"));
  ASSERT_TRUE(copy) << copy.error().message;
  for (const auto& [path, text] : files) EXPECT_EQ(rez::testing::read_file(root.path() / "copy" / path), text) << path;

  // Another layout's document: the edges arrive as entries of `needs`.
  json::Value foreign = with(bundle_of(4), "tasks",
                             R"({"tasks":[{"id":"t_a","title":"A","status":"todo","createdAt":"2026-12-01T00:00:00Z"},)"
                             R"({"id":"t_b","title":"B","status":"todo","createdAt":"2026-12-01T00:00:00Z"}]})");
  foreign = with(std::move(foreign), "outlineEdges",
                 R"({"next":2,"edges":[{"id":"edge_1","from":"t_b","to":"t_a","type":"depends_on","createdAt":"x"},)"
                 R"({"id":"edge_2","from":"t_x","to":"t_a","type":"depends_on","createdAt":"x"}],)"
                 R"("layout":{"t_a":{"x":1,"y":2}}})");
  auto got = pe::import_bundle(root.path(), foreign, std::string("foreign"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->warnings.back(), "outline edge t_x → t_a: the bundle has no task t_x — not kept");
  EXPECT_NE(rez::testing::read_file(root.path() / "foreign/tasks/t_b.md").find("\nneeds: [t_a]\n"), std::string::npos)
      << rez::testing::read_file(root.path() / "foreign/tasks/t_b.md");
  EXPECT_EQ(rez::testing::read_file(root.path() / "foreign/tasks/t_a.md").find("needs"), std::string::npos);
  EXPECT_EQ(rez::testing::read_file(root.path() / "foreign/outline.json"), files.at("outline.json"));

  auto bad = pe::import_bundle(root.path(), with(bundle_of(4), "outlineEdges", R"({"edges":3})"), std::string("bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("outline edges: ")) << bad.error().message;
  EXPECT_FALSE(fs::exists(root.path() / "bad"));
}
