// A scan's feature set written into the feature tree of the application's
// project: a real git repository, the project on disk, the fake model.
#include <gtest/gtest.h>

#include <map>

#include "app_scan/driver/driver.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "planning/feature_scan/scan_tree.hpp"
#include "planning/features/readers.hpp"
#include "planning/features/tree.hpp"

namespace rez::driver {
namespace {

using testing::TempDir;
using testing::write_file;

// Lays out p1 with a small committed repository and a project.json that points to it and enables
// the application. The files are spread over routes, ui and db so that the fake model's layers
// pass finds both interface and core files.
void make_project(const fs::path& root) {
  const fs::path repo = root / "p1/repo";
  write_file(repo / "src/routes/home.tsx", "import { Card } from '../ui/card';\nexport function Home() { return Card(); }\n");
  write_file(repo / "src/ui/card.tsx", "export function Card() { return null; }\n");
  write_file(repo / "src/db/store.ts", "export function render() { return 1; }\n");
  write_file(repo / "package.json", R"({"name":"app","description":"A small app."})");
  // The commit carries its own name and email, so it works on a machine where git has no identity
  // set. A failed assertion here leaves this helper only, not the test that called it.
  ASSERT_EQ(testing::run_shell("cd '" + repo.string() +
                               "' && git init -q && git add -A && git -c user.email=t@t -c user.name=t commit -qm init")
                .code,
            0);
  write_file(root / "p1/project.json",
             json::write(json::Value(json::Object{{"meta", json::Object{{"id", "p1"},
                                                                       {"title", "p1"},
                                                                       {"repo", repo.string()},
                                                                       {"application", json::Object{{"enabled", true}}}}}})));
}

// A missing field and one that isn't a string both read as empty text, so the comparisons below
// fail cleanly instead of following a null pointer.
std::string text_of_write_tree(const json::Value& record, std::string_view name) {
  const auto* v = features::field(record, name);
  return v && v->is_string() ? v->as_string() : std::string();
}

// key -> record id of the project's feature records.
std::map<std::string, std::string> ids_by_key(const std::vector<json::Value>& records) {
  // Two records with the same key would collapse into one entry, the later id winning.
  std::map<std::string, std::string> out;
  for (const auto& r : records) out[text_of_write_tree(r, "key")] = std::string(features::record_id(r));
  return out;
}

// Covers the empty prefix, a second prefix that matches, a name that merely begins with the
// prefix, the bare folder name, no prefixes at all, and an empty prefix that comes after one that
// doesn't match.
TEST(ScanFeatureTree, MemberPath) {
  struct Case {
    std::vector<std::string> prefixes;
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {{""}, "src/a.ts", "src/a.ts"},
      {{"web", "api"}, "api/x/y.ts", "x/y.ts"},
      {{"web"}, "webx/y.ts", std::nullopt},
      {{"web"}, "web", std::nullopt},
      {{}, "src/a.ts", std::nullopt},
      {{"api", ""}, "web/z.ts", "web/z.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(member_path(c.prefixes, c.path), c.want) << c.path;
}

// Runs one job three times: a deterministic scan that writes no features, a light scan that
// creates them, and a second light scan that must leave them as they are. The later checks depend
// on the records the earlier runs left on disk.
TEST(ScanFeatureTree, ModelScanWritesAndKeepsScanRecords) {
  // The composition installs planning's writer; here the test does.
  passes::install_feature_tree_writer();
  TempDir t;
  // Source roots are compared as plain paths, so links in the temporary folder's path are resolved
  // up front.
  const fs::path root = fs::canonical(t.path());
  testing::ScopedEnv db("REZ_SPEND_DB", (root / "spend.sqlite").string());
  // With this value client_for_tier returns the fake model whatever the id, and no real client is
  // made.
  testing::ScopedEnv fake("REZ_APP_SCAN_MODEL", "fake");
  make_project(root);
  auto sources = application_sources(root, "p1");
  ASSERT_TRUE(sources) << sources.error().message;
  // Collects the generations handed to the save callback, which holds this vector by reference; it
  // therefore has to live as long as the job runs.
  std::vector<json::Value> saved;
  ScanJob job;
  job.project_id = "p1";
  job.application_name = "p1";
  job.sources = *sources;
  job.dir = root / "xdg/p1";
  job.save = [&](const json::Value& g) -> Result<json::Value> {
    saved.push_back(g);
    // The size is read after the push, so the first save answers with id 1 and the next with 2.
    return json::Value(json::Object{{"generation", json::Object{{"id", saved.size()}, {"current", true}}}});
  };
  attach_feature_tree(job, root);
  // A single source has no name, so its prefix is empty and file paths reach the feature tree
  // unchanged.
  ASSERT_EQ(job.member_prefixes, std::vector<std::string>{""});

  // A deterministic first scan has no feature set: nothing is written.
  Opts det;
  det.mode = "deterministic";
  // Each run gets a fresh scan id while the job and its folder stay the same.
  job.scan_id = scan_files::new_scan_id();
  auto r = run_job(job, det);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  const json::Value* report = r.outcome.report.find("features");
  ASSERT_TRUE(report && report->is_object()) << json::write(r.outcome.report);
  // The value is compared in its written JSON form, which is why the expected text has quotes
  // inside it.
  EXPECT_EQ(json::write(*report->find("skipped")),
            "\"no feature set yet (a model scan writes one): nothing written\"");
  auto none = features::load_records(root, "p1");
  // Either outcome will do: no records that can be loaded, or an empty list of them.
  EXPECT_TRUE(!none || none->empty());

  Opts light;
  light.mode = "light";
  // Set directly on the job, since run_job is called here without attach_scan_models. The delay of
  // 0 makes the fake answer at once.
  job.model = model::fake_model("claude-haiku-4-5", 0);
  job.scan_id = scan_files::new_scan_id();
  r = run_job(job, light);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  report = r.outcome.report.find("features");
  ASSERT_TRUE(report && report->is_object());
  EXPECT_TRUE(report->find("errors")->as_array().empty()) << json::write(*report);
  EXPECT_TRUE(report->find("skipped")->is_null()) << json::write(*report);
  auto records = features::load_records(root, "p1");
  ASSERT_TRUE(records) << records.error().message;
  // Kept as the reference for the checks on the map's nodes and for the comparison after the
  // repeated scan.
  const auto first = ids_by_key(*records);
  // The project had no records before, so each one found now must be listed as created.
  EXPECT_EQ(report->find("created")->as_array().size(), records->size());
  ASSERT_TRUE(first.contains("ua:product"));
  ASSERT_TRUE(first.contains("ua:area:area-1")) << json::write(json::Value(json::Array(records->begin(), records->end())));
  // Gathers the parts of all records into one text, so a single search shows that at least one
  // reference starts with src/.
  std::string refs;
  for (const auto& rec : *records) {
    EXPECT_TRUE(text_of_write_tree(rec, "key").starts_with("ua:")) << json::write(rec);
    EXPECT_EQ(text_of_write_tree(rec, "source"), "scan");
    EXPECT_EQ(text_of_write_tree(rec, "status"), "done");
    if (const auto* parts = features::field(rec, "parts")) refs += json::write(*parts);
  }
  // Files reach the records as project paths, by layer.
  EXPECT_NE(refs.find("{\"ref\":\"src/"), std::string::npos) << refs;

  // Each feature node of the saved map names its record.
  ASSERT_FALSE(saved.empty());
  std::size_t stamped = 0;
  // Looks at the last generation saved, which belongs to the light scan, because a run before it
  // may have saved one too.
  for (const auto& n : saved.back().find("graph")->find("nodes")->as_array()) {
    const auto* meta = n.find("meta");
    // Nodes without a feature id are passed over; the count after the loop makes sure that not too
    // many were.
    if (!meta || !meta->is_object() || !meta->find("featureId")) continue;
    const auto* key = meta->find("key");
    ASSERT_TRUE(key && key->is_string());
    // An unknown key makes at() throw, so a node that names a key without a record fails the test
    // as well.
    EXPECT_EQ(meta->find("featureId")->as_string(), first.at(key->as_string())) << json::write(n);
    ++stamped;
  }
  EXPECT_EQ(stamped + 1, first.size());  // every record but the product's has its node

  // A second scan with the same answer keeps the same records and writes
  // none of them.
  const fs::path records_file = root / "p1/records/features.json";
  // Both the content and the write time are noted: equal bytes alone would also pass if the file
  // had been written again with the same text.
  const std::string bytes = testing::read_file(records_file);
  const auto written = fs::last_write_time(records_file);
  job.scan_id = scan_files::new_scan_id();
  // The fake model builds its answers from the request alone, so an unchanged repository should
  // lead to the same feature set.
  r = run_job(job, light);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  report = r.outcome.report.find("features");
  ASSERT_TRUE(report && report->is_object());
  EXPECT_TRUE(report->find("created")->as_array().empty()) << json::write(*report);
  EXPECT_TRUE(report->find("updated")->as_array().empty()) << json::write(*report);
  EXPECT_TRUE(report->find("retired")->as_array().empty()) << json::write(*report);
  EXPECT_TRUE(report->find("errors")->as_array().empty()) << json::write(*report);
  EXPECT_EQ(testing::read_file(records_file), bytes);
  EXPECT_EQ(fs::last_write_time(records_file), written);
  records = features::load_records(root, "p1");
  ASSERT_TRUE(records);
  // The same keys must still lead to the same record ids, so nothing was deleted and created anew.
  EXPECT_EQ(ids_by_key(*records), first);
  for (const auto& rec : *records) EXPECT_EQ(text_of_write_tree(rec, "status"), "done");
}

// The feature tree's writer is planning's, installed by the composition:
// without one a scan attached to a tree writes nothing there and reports no
// "features".
TEST(ScanFeatureTree, WithoutAWriterTheScanLeavesTheTreeAlone) {
  // Same set-up as the scan test above, but with a single deterministic run and no writer
  // installed.
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  testing::ScopedEnv db("REZ_SPEND_DB", (root / "spend.sqlite").string());
  make_project(root);
  auto sources = application_sources(root, "p1");
  ASSERT_TRUE(sources) << sources.error().message;
  ScanJob job;
  job.project_id = "p1";
  job.application_name = "p1";
  job.sources = *sources;
  job.dir = root / "xdg/p1";
  job.save = [](const json::Value&) -> Result<json::Value> {
    return json::Value(json::Object{{"generation", json::Object{{"id", 1}, {"current", true}}}});
  };
  attach_feature_tree(job, root);
  // The writer is global to the process, and the other test installs one, so it is cleared here to
  // make the result independent of the order of the tests.
  set_feature_tree_writer({});
  Opts det;
  det.mode = "deterministic";
  job.scan_id = scan_files::new_scan_id();
  auto r = run_job(job, det);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  const json::Value* report = r.outcome.report.find("features");
  // The report must have the "features" entry, and its value must be null; a missing entry would
  // fail here.
  ASSERT_TRUE(report) << json::write(r.outcome.report);
  EXPECT_TRUE(report->is_null()) << json::write(*report);
  auto none = features::load_records(root, "p1");
  EXPECT_TRUE(!none || none->empty());
}

}  // namespace
}  // namespace rez::driver
