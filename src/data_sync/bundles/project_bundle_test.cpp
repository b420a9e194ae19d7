#include "data_sync/bundles/project_bundle.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::project_bundle {
namespace {

std::vector<std::string> bundle_keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

std::string fixture_text() {
  return rez::testing::read_file(rez::testing::source_dir() / "src/data_sync/bundles/testdata/project-bundle.json");
}

// The fixture as a writer gives it back: "recipe" left out, the project's
// document and type in their own written forms, the maps in key order.
json::Value expected_written(const json::Value& file) {
  json::Object out;
  for (const auto& [k, v] : file.as_object()) {
    if (k == "recipe") continue;
    if (k == "project") {
      out.set(k, json::to_value(json::from_value<project::Project>(v).value()));
    } else if (k == "projectType") {
      out.set(k, json::to_value(json::from_value<config::ProjectType>(v).value()));
    } else if (k == "assets" || k == "fileBytes" || k == "blobs") {
      std::map<std::string, json::Value> sorted;
      for (const auto& [mk, mv] : v.as_object()) sorted.emplace(mk, mv);
      json::Object o;
      for (auto& [mk, mv] : sorted) o.set(mk, mv);
      out.set(k, json::Value(std::move(o)));
    } else {
      out.set(k, v);
    }
  }
  return json::Value(std::move(out));
}

TEST(ProjectBundle, AWholeBundleFileRoundTrips) {
  rez::testing::TempDir t;
  const auto text = fixture_text();
  ASSERT_FALSE(text.empty());
  auto read = json::read<Bundle>(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->recipe, json::parse(R"({"steps":["x","y"]})").value()) << "recipe is read";
  EXPECT_EQ(read->project.meta.id, "p1");
  ASSERT_EQ(read->files.size(), 3u);
  EXPECT_EQ(read->files[1].base64, "iVBORw0KGgo=");
  ASSERT_EQ(read->records.count("bugs"), 1u);
  EXPECT_EQ(read->records.at("bugs").tombstones, std::vector<std::string>{"b0"});

  const auto written = json::to_value(*read);
  EXPECT_EQ(bundle_keys(written),
            (std::vector<std::string>{"version", "exportedAt", "project", "projectType", "files", "assets", "tasks",
                                      "scope", "prd", "comments", "attachments", "filesTree", "fileBytes",
                                      "podcasts", "services", "memory", "records", "outlineEdges", "brainstorm",
                                      "handoffs", "checks", "other", "blobs", "warnings"}));
  EXPECT_EQ(written, expected_written(json::parse(text).value()));
  EXPECT_EQ(bundle_keys(*written.find("comments")), (std::vector<std::string>{"z", "a", "threads"}))
      << "a free-form object keeps its key order";

  // Written to a file and read again, the same bundle without the recipe.
  const auto again_path = t / "bundle.json";
  rez::testing::write_file(again_path, json::to_json(*read));
  auto again = json::read<Bundle>(rez::testing::read_file(again_path));
  ASSERT_TRUE(again) << again.error().message;
  auto want = *read;
  want.recipe.reset();
  EXPECT_EQ(*again, want);
}

TEST(ProjectBundle, OptionalPartsAreLeftOutWhenAbsentOrEmpty) {
  const auto project = json::to_json(json::from_value<project::Project>(
                                         json::parse(R"({"meta":{"id":"p1","title":"One"}})").value())
                                         .value());
  const std::string cases[] = {
      R"({"version":1,"exportedAt":"t","project":)" + project + R"(,"files":[]})",
      // Empty maps and lists and a null part read as not there.
      R"({"version":1,"exportedAt":"t","project":)" + project +
          R"(,"files":[],"assets":{},"tasks":null,"podcasts":[],"records":{},"other":[],"blobs":{},"warnings":[],"recipe":1})",
  };
  for (const auto& text : cases) {
    auto b = json::read<Bundle>(text);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(bundle_keys(json::to_value(*b)), (std::vector<std::string>{"version", "exportedAt", "project", "files"}))
        << text;
  }
}

TEST(ProjectBundle, FilesAreWrittenWithWhatTheyCarry) {
  struct Case {
    BundleFile file;
    std::string want;
  };
  const Case cases[] = {
      {{"a.bin", std::nullopt, std::nullopt}, R"({"path":"a.bin"})"},
      {{"a.md", "x", std::nullopt}, R"({"path":"a.md","text":"x"})"},
      {{"a.png", std::nullopt, "AA=="}, R"({"path":"a.png","base64":"AA=="})"},
      {{"a.md", "", "AA=="}, R"({"path":"a.md","text":"","base64":"AA=="})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_json(c.file), c.want);
}

TEST(ProjectBundle, RequiredKeysAreNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":1,"exportedAt":"t","files":[]})", "missing field `project`"},
      {R"({"version":-1,"exportedAt":"t","project":{"meta":{"id":"p","title":"P"}},"files":[]})", "u32"},
      {R"({"version":1,"exportedAt":"t","project":{"meta":{"id":"p","title":"P"}},"files":[{"text":"x"}]})",
       "missing field `path`"},
  };
  for (const auto& [text, want] : cases) {
    auto b = json::read<Bundle>(text);
    ASSERT_FALSE(b) << text;
    EXPECT_NE(b.error().message.find(want), std::string::npos) << b.error().message;
  }
}

}  // namespace
}  // namespace rez::project_bundle
