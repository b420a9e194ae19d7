// The routes that read a project's artifact files, on the real kivd over
// HTTP: a linked copy's status, a plan's export and a reindex's artifacts.
// Each refuses a path that leaves the project (two dots, an absolute path, a
// link out of the root) in its own sentence and takes no file past its cap;
// a good document reads.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"

namespace rez::project {
namespace {

namespace fs = std::filesystem;
namespace kf = kivd_fixture;

TEST(ArtifactRoutes, RefusalsAndCapsOnEveryRouteThatReadsArtifacts) {
  kf::Served svc(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  testing::TempDir outside;
  testing::write_file(outside / "victim.md", "# Secret\n\nnot the project's\n");
  ASSERT_EQ(svc.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  auto made = svc.call("POST", "/api/plans", R"({"title":"Shop","id":"pl"})");
  ASSERT_EQ(made.status, 200u) << made.body;

  // Real documents through the artifact store; the rest put beside them by hand.
  auto good = write_artifact(root, "pl", "good.md", "# Good\n\nThe project's own words.\n");
  ASSERT_TRUE(good) << good.error().message;
  const fs::path docs = fs::path(*good).parent_path();
  ASSERT_TRUE(write_artifact(root, "pl", "edge.md", std::string(262144, 'e')));
  ASSERT_TRUE(write_artifact(root, "pl", "over.md", std::string(262145, 'o')));
  ASSERT_TRUE(write_artifact(root, "pl", "huge.md", "x"));
  fs::resize_file(docs / "huge.md", kArtifactReadCap + 1);  // sparse: nothing of it is ever read
  fs::create_symlink(outside / "victim.md", docs / "link.md");
  fs::create_directory_symlink(outside.path(), docs / "out");
  const std::string up = "../" + docs.filename().string() + "/good.md";
  const std::string abs = (outside / "victim.md").string();
  auto listed = edit(root, "pl", "test_list", [&](Project& p) -> Result<json::Value> {
    for (const std::string& path : {std::string("link.md"), std::string("out/victim.md"), up, abs})
      p.artifacts.push_back(Artifact{path, std::nullopt});
    return json::Value(json::Object{});
  });
  ASSERT_TRUE(listed) << listed.error().message;

  struct Case {
    std::string path;
    std::string refusal;  // the read's sentence; empty when the document reads
    bool over_index_cap;  // past the 256 KiB a reindex chunks
  };
  const std::string kInside = "artifact path must stay inside the project";
  const std::string kEscapes = "artifact path escapes the project root";
  const Case cases[] = {
      {"good.md", "", false},
      {"edge.md", "", false},
      {"over.md", "", true},
      {"huge.md", "read huge.md: File too large", true},
      {"link.md", kEscapes, false},
      {"out/victim.md", kEscapes, false},
      {up, kInside, false},
      {abs, kInside, false},
  };

  // A linked copy's status: a document that reads is looked at for its
  // origin; one that does not is not found, with the read's sentence.
  for (const auto& c : cases) {
    auto a = svc.call("GET", "/api/projects/pl/plan/doc?path=" + c.path);
    const std::string error = kf::str(a.json(), "error");
    if (c.refusal.empty()) {
      EXPECT_EQ(a.status, 400u) << c.path << ": " << a.body;
      EXPECT_EQ(error, "'" + c.path + "' in project 'pl' is not a linked copy of a plan document (it has no origin in "
                                      "its front matter)");
    } else {
      EXPECT_EQ(a.status, 404u) << c.path << ": " << a.body;
      EXPECT_EQ(error, "project 'pl' has no document '" + c.path + "' (" + c.refusal +
                           "): GET /api/projects/pl/plan lists its linked copies");
    }
  }

  // The export carries the documents that read, and no byte from outside.
  auto exported = svc.call("GET", "/api/plans/pl/export");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  std::set<std::string> carried;
  const json::Value exported_plan = exported.json();
  const json::Value* exported_docs = exported_plan.find("docs");
  ASSERT_TRUE(exported_docs && exported_docs->is_array()) << exported.body.substr(0, 400);
  for (const auto& d : exported_docs->as_array()) carried.insert(kf::str(d, "path"));
  for (const auto& c : cases) EXPECT_EQ(carried.count(c.path), c.refusal.empty() ? 1u : 0u) << c.path;
  EXPECT_EQ(exported.body.find("not the project's"), std::string::npos);

  // A reindex: a refused read is a warning and a header-only chunk; past the
  // 256 KiB cap the path is indexed without its text.
  auto started = svc.call("POST", "/api/projects/pl/kg/reindex", "{}");
  ASSERT_EQ(started.status, 202u) << started.body;
  json::Value job;
  for (int i = 0; i < 1200; ++i) {
    job = svc.call("GET", "/api/projects/pl/kg/jobs/" + kf::str(started.json(), "id")).json();
    const std::string status = kf::str(job, "status");
    if (status != "queued" && status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(kf::str(job, "status"), "done") << json::write(job);
  std::set<std::string> warnings;
  const json::Array* job_warnings = kf::member(job, "warnings").get_array();
  ASSERT_TRUE(job_warnings) << json::write(job);
  for (const auto& w : *job_warnings)
    if (w.is_string() && w.as_string().starts_with("artifacts: ")) warnings.insert(w.as_string());
  const std::string kCapNote = " body over the 256KB cap \xE2\x80\x94 path indexed, text not";
  std::set<std::string> expected;
  for (const auto& c : cases) {
    if (c.over_index_cap)
      expected.insert("artifacts: " + c.path + kCapNote);
    else if (!c.refusal.empty())
      expected.insert("artifacts: " + c.path + " unreadable (" + c.refusal + ")");
  }
  EXPECT_EQ(warnings, expected);

  std::map<std::string, std::string> texts;  // node id: its chunks' texts
  std::istringstream chunks(testing::read_file(root / "pl/kg/chunks.jsonl"));
  for (std::string line; std::getline(chunks, line);) {
    if (line.empty()) continue;
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    texts[kf::str(*v, "nodeId")] += kf::str(*v, "text");
  }
  for (const auto& c : cases) {
    const std::string header = "[artifact \xC2\xB7 " + c.path + "]\n";
    const std::string& got = texts["artifact:" + c.path];
    if (c.refusal.empty() && !c.over_index_cap)
      EXPECT_TRUE(got.starts_with(header) && got.size() > header.size()) << c.path << ": " << got.substr(0, 80);
    else
      EXPECT_EQ(got, header) << c.path;
  }
  EXPECT_TRUE(texts["artifact:good.md"].ends_with("The project's own words.")) << texts["artifact:good.md"];
  for (const auto& [id, text] : texts) EXPECT_EQ(text.find("not the project's"), std::string::npos) << id;
}

}  // namespace
}  // namespace rez::project
