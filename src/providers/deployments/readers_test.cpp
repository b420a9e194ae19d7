// The readers of what runs on a target and of the latest CI run, and the
// text picks they share.
#include "providers/deployments/readers.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::deployments {
namespace {

// A parse failure is recorded with its text and the test goes on with a default value, so one bad
// literal does not stop the other cases.
json::Value reader_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Comparing the written JSON also pins the order of members and which of them are left out.
std::string shown(const std::optional<RunningVersion>& v) { return v ? json::write(v->to_json()) : "none"; }

// The less obvious rows: a numeric `short_id` gives none although `id` is a string; two versions
// at 50 percent give the later one, "b"; a blank message gives way to "triggered by upload"; and a
// trigger of "deployment" leaves no message at all.
TEST(DeploymentReaders, RunningVersionsOfPagesBuilderAndWorkers) {
  const struct {
    const char* what;
    std::string got;
    const char* want;
  } cases[] = {
      {"pages", shown(pages_version(reader_json(
                    R"({"latest_deployment":{"short_id":"ab12","id":"x","created_on":"t","deployment_trigger":{"type":"github:push","metadata":{"commit_message":"\n  Fix cart  \nbody","commit_hash":"ABCDEF1"}}}})"))),
       R"({"id":"ab12","deployed":"t","source":"github:push","message":"Fix cart","commit":"abcdef1"})"},
      {"pages null", shown(pages_version(reader_json(R"({"latest_deployment":null})"))), "none"},
      {"pages numeric short id", shown(pages_version(reader_json(R"({"latest_deployment":{"short_id":42,"id":"x"}})"))), "none"},
      {"builder", shown(builder_version(reader_json(R"({"script":{"modified_on":"m","etag":"0123456789abcdef"}})"))),
       R"({"id":"01234567","deployed":"m","source":"builder"})"},
      {"builder no etag", shown(builder_version(reader_json(R"({"modified_on":"m"})"))),
       R"({"id":"current","deployed":"m","source":"builder"})"},
      {"builder no time", shown(builder_version(reader_json(R"({"etag":"e"})"))), "none"},
      {"worker", shown(worker_version(reader_json(
                     R"({"id":"d1","created_on":"c","source":"wrangler","versions":[{"version_id":"a","percentage":50},{"version_id":"b","percentage":50}],"annotations":{"workers/message":"   ","workers/triggered_by":"upload","workers/tag":"release 9f3e2a1c"}})"),
                                 7)),
       R"({"number":7,"id":"b","deployed":"c","source":"wrangler","message":"triggered by upload","commit":"9f3e2a1c"})"},
      {"worker by deployment", shown(worker_version(reader_json(
                                   R"({"id":"d1","versions":[{"version_id":"a","percentage":100},{"version_id":"b","percentage":0}],"annotations":{"workers/triggered_by":"deployment"}})"),
                               std::nullopt)),
       R"({"id":"a"})"},
      {"worker no id", shown(worker_version(reader_json(R"({"versions":[]})"), 1)), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Covers the text limits from both sides, then the CI run reader, the workflow file names and the
// folder matching.
TEST(DeploymentReaders, HeadlinesCommitsRunsAndWorkflowFiles) {
  const std::string long_line(150, 'x');
  // 150 characters are cut to 140 plus the ellipsis, while exactly 140 further down stay
  // untouched.
  EXPECT_EQ(message_headline(long_line + "\nmore"), std::string(140, 'x') + "\u2026");
  EXPECT_EQ(message_headline(" \n\t\n"), "");
  EXPECT_EQ(message_headline(std::string(140, 'y')), std::string(140, 'y'));

  // "1234567" is refused for having no letter. In the last row the bytes of "é" are not ASCII
  // letters, so they end the run on both sides and the id between them is found.
  const struct {
    const char* text;
    std::optional<std::string> commit;
  } commits[] = {
      {"merged 3fa9c1e into main", "3fa9c1e"},
      {"build 1234567 of the day", std::nullopt},
      {"Release ABCDEF0123", "abcdef0123"},
      {"é3fa9c1eé", "3fa9c1e"},
  };
  for (const auto& c : commits) EXPECT_EQ(commit_in_text(c.text), c.commit) << c.text;
  // 40 digits pass without a letter because of their length alone; 41 hex letters are over the
  // limit, and no shorter part of them is taken.
  EXPECT_EQ(commit_in_text("at " + std::string(40, '7')), std::string(40, '7'));
  EXPECT_FALSE(commit_in_text("x " + std::string(41, 'a') + " y"));

  // There is no `updated_at` here, so `at` has to fall back to "c" from `created_at`.
  auto run = workflow_run(reader_json(
      R"({"id":12,"name":"CI","status":"completed","conclusion":"success","html_url":"h","created_at":"c","head_branch":"main","head_sha":"s"})"));
  ASSERT_TRUE(run);
  EXPECT_EQ(json::write(run->to_json()),
            R"({"run":12,"name":"CI","status":"completed","conclusion":"success","url":"h","at":"c","branch":"main","sha":"s"})");
  // An id of the wrong type or sign must refuse the whole run, not turn into 0.
  EXPECT_FALSE(workflow_run(reader_json(R"({"id":"12"})")));
  EXPECT_FALSE(workflow_run(reader_json(R"({"id":-1})")));

  // ".yml" is the shortest accepted name; "a.y" is too short, "my deploy.yml" fails on its space,
  // and a good file name under another target kind is still refused.
  const struct {
    const char* kind;
    const char* name;
    std::optional<std::string> file;
  } files[] = {{"github-actions", "deploy.yaml", "deploy.yaml"},
               {"github-actions", "deploy", std::nullopt},
               {"github-actions", "my deploy.yml", std::nullopt},
               {"worker", "deploy.yml", std::nullopt},
               {"github-actions", ".yml", ".yml"}, {"github-actions", "a.y", std::nullopt}};
  for (const auto& f : files)
    EXPECT_EQ(workflow_file(project::DeployTarget{"t", f.kind, f.name}), f.file) << f.kind << " " << f.name;

  // Repeated "./" and "/" are stripped in full, not just once.
  EXPECT_EQ(folder_entries("  ././apps/web//  "), "apps/web");
  EXPECT_FALSE(folder_entries(" ./ "));
  EXPECT_FALSE(folder_entries("."));
  // The " . " entry is dropped and does not open the list to every path, as the "apps/website"
  // check shows.
  const std::vector<std::string> web{"./apps/web/", " . "};
  EXPECT_TRUE(in_folders("apps/web/api", web));
  EXPECT_TRUE(in_folders("./apps/web", web));
  EXPECT_FALSE(in_folders("apps/website", web));
  // Here each entry normalises to nothing, which counts as having no entries, so the path is
  // taken.
  EXPECT_TRUE(in_folders("anything", {".", ""}));
}

}  // namespace
}  // namespace rez::deployments
