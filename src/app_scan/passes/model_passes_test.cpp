/*
 * Checks the passes that turn a model's answers into layers, a tour, features and business
 * domains, along with the helpers that clean those answers and frame the prompts. Two kinds of
 * model stand behind the passes: ScriptedModel replays given texts and records what it was asked,
 * so refusals and second tries can be seen, while model::fake_model answers without a script.
 * Tests that ask a model first set up Spend, which points REZ_SPEND_DB into a temporary folder.
 * Results are compared down to exact ids, warnings and failure sentences, so a change of wording
 * in a pass shows up here.
 */
#include "app_scan/passes/business.hpp"
#include "app_scan/passes/model_passes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace rez::passes {
namespace {

// A model that answers from a script, one text a call.
class ScriptedModel final : public model::ScanModel {
 public:
  explicit ScriptedModel(std::deque<std::string> answers) : answers_(std::move(answers)) {}
  // The prompt and the request's leave are recorded before the script is checked, so a call beyond
  // the last answer fails but still shows in prompts. Each answer reports 10 input tokens, which
  // lets a test read the number of calls from the sum. The method is const, hence the mutable
  // members.
  Result<model::ScanModelAnswer> complete(const model::ScanModelRequest& r) const override {
    prompts.push_back(r.prompt);
    may_call_seen.push_back(r.may_call ? std::optional<bool>(r.may_call()) : std::nullopt);
    if (answers_.empty()) return fail("no more answers");
    auto t = answers_.front();
    answers_.pop_front();
    return model::ScanModelAnswer{t, 10, 5};
  }
  std::string model_id() const override { return "claude-sonnet-4-5"; }
  std::string provider() const override { return "anthropic"; }
  std::string gateway() const override { return "fake"; }
  mutable std::vector<std::string> prompts;
  // What the request's own may-call said when asked, per call (none: not given).
  mutable std::vector<std::optional<bool>> may_call_seen;

 private:
  mutable std::deque<std::string> answers_;
};

// The id is "file:" plus the path, the form the scripted answers must use to name a node. For a
// path without "/", rfind gives npos and npos + 1 wraps to 0, so the whole path becomes the name.
assemble::MapNode file_node(const std::string& path) {
  assemble::MapNode n;
  n.type = "file";
  n.id = "file:" + path;
  n.file_path = path;
  n.name = path.substr(path.rfind('/') + 1);
  n.summary = "about " + n.name;
  n.meta = json::Value(json::Object{{"category", "code"}});
  return n;
}

// The order of the members matters: db builds its path from t, so t must be declared first, and as
// members are destroyed in reverse, the variable's guard goes before the folder does.
struct Spend {
  testing::TempDir t;
  testing::ScopedEnv db{"REZ_SPEND_DB", (t / "spend.sqlite").string()};
};

TEST(AskAnswer, RefusedOnceThenTaken) {
  Spend spend;
  ScriptedModel m({"no json here", "```json\n{\"ok\":true}\n```"});
  // A check returns nothing to take the answer or a reason to refuse it; the reason is quoted in
  // the failure sentences below.
  auto check = [](const json::Value& v) -> std::optional<std::string> {
    if (!v.find("ok")) return std::string("no ok");
    return std::nullopt;
  };
  auto a = ask_answer(m, {"scan_x", "app"}, {"s", "p", "tour", 10}, "tour", "", check, [] { return true; });
  ASSERT_TRUE(a.answer) << a.failure;
  // The refused call is counted too: two calls of 10 input tokens make 20.
  EXPECT_EQ(a.usage.calls, 2u);
  EXPECT_EQ(a.usage.input_tokens, 20u);
  ASSERT_EQ(m.prompts.size(), 2u);
  EXPECT_TRUE(m.prompts[1].ends_with(
      "\n\nYour previous answer was refused: the answer held no JSON object. Answer again with the JSON object only, "
      "following the schema exactly."));

  // Both answers are JSON objects this time, so it is the check and not the reader that refuses
  // them.
  ScriptedModel twice({"{}", "{}"});
  a = ask_answer(twice, {"scan_x", "app"}, {"s", "p", "tour", 10}, "tour", "", check, [] { return true; });
  EXPECT_EQ(a.failure, "the model's answer was refused twice: no ok");
  // With no leave for a second call, the first refusal ends the matter: one call is counted, and
  // the failure gives both the reason and the missing leave.
  ScriptedModel once({"{}"});
  a = ask_answer(once, {"scan_x", "app"}, {"s", "p", "tour", 10}, "tour", "", check, [] { return false; });
  EXPECT_EQ(a.failure, "the answer was refused (no ok) and the scan may not make another call");
  EXPECT_EQ(a.usage.calls, 1u);
}

// The scan's leave to call goes with the request, so the client's one more
// try of a busy answer asks it too; a request's own is kept.
TEST(AskAnswer, TheScansLeaveToCallGoesWithTheRequest) {
  Spend spend;
  for (const bool leave : {true, false}) {
    ScriptedModel m({"```json\n{\"ok\":true}\n```"});
    auto a = ask_answer(m, {"scan_x", "app"}, {"s", "p", "tour", 10}, "tour", "", {}, [&] { return leave; });
    // The answer is taken even when leave is false, since the first call goes ahead without it and
    // a good answer needs no second.
    ASSERT_TRUE(a.answer) << a.failure;
    ASSERT_EQ(m.may_call_seen.size(), 1u);
    EXPECT_EQ(m.may_call_seen[0], std::optional<bool>(leave));
  }
  ScriptedModel own({"```json\n{\"ok\":true}\n```"});
  model::ScanModelRequest req{"s", "p", "tour", 10};
  // The request says no and the argument of ask_answer says yes, so the false recorded below can
  // only come from the request.
  req.may_call = [] { return false; };
  ASSERT_TRUE(ask_answer(own, {"scan_x", "app"}, req, "tour", "", {}, [] { return true; }).answer);
  EXPECT_EQ(own.may_call_seen, std::vector<std::optional<bool>>{false});
  // With leave given on neither side the request must reach the model without one, which the
  // script records as nullopt and not as false.
  ScriptedModel none({"```json\n{\"ok\":true}\n```"});
  ASSERT_TRUE(ask_answer(none, {"scan_x", "app"}, {"s", "p", "tour", 10}, "tour", "", {}, {}).answer);
  EXPECT_EQ(none.may_call_seen, std::vector<std::optional<bool>>{std::nullopt});
}

TEST(ModelPasses, LayersAndTourWithTheFakeModel) {
  Spend spend;
  const auto m = model::fake_model("claude-sonnet-4-5", 0);
  ScanContext ctx;
  ctx.name = "app";
  ctx.model = m.get();
  ctx.meter = {"scan_y", "app"};
  ctx.may_call_again = [] { return true; };
  std::vector<assemble::MapNode> nodes{file_node("src/routes/home.tsx"), file_node("src/db/store.ts"),
                                       file_node("src/ui/card.tsx")};
  auto l = layers_pass(ctx, nodes, {});
  ASSERT_TRUE(l.failure.empty()) << l.failure;
  ASSERT_EQ(l.layers.size(), 2u);
  EXPECT_EQ(l.layers[0].name, "Interface");
  // The id is made from the layer's name by layer_id, so "Interface" becomes "layer:interface".
  EXPECT_EQ(l.layers[0].id, "layer:interface");
  EXPECT_EQ(l.layers[0].node_ids.size(), 2u);
  EXPECT_EQ(l.layers[1].name, "Core");
  EXPECT_EQ(l.usage.calls, 1u);

  // The tour is given the layers just made and no edges.
  auto t = tour_pass(ctx, nodes, {}, l.layers);
  ASSERT_TRUE(t.failure.empty()) << t.failure;
  ASSERT_EQ(t.steps.size(), 3u);
  EXPECT_EQ(t.steps[0].title, "Stop 1");
  // Steps are numbered from 1, so index 2 has order 3.
  EXPECT_EQ(t.steps[2].order, 3u);
  EXPECT_EQ(t.overview.purpose, "An application the fake model read.");

  // A model whose layers name nothing given fails the pass after two tries.
  ScriptedModel wrong({R"({"layers":[{"name":"X","nodeIds":["file:nope"]}]})", R"({"layers":[]})"});
  // The context holds a plain pointer and does not own the model, so a model put here must outlive
  // the passes that use it.
  ctx.model = &wrong;
  l = layers_pass(ctx, nodes, {});
  // The first answer does have a layer, but its only id is unknown, so it ends up refused just as
  // the empty list is.
  EXPECT_EQ(l.failure, "the model's answer was refused twice: no layers");

  // An answer that does not read as the layers record is asked for again
  // with the reader's sentence, and nothing of it is used.
  ScriptedModel odd({R"({"layers":[{"name":"UI","nodeIds":"file:src/ui/card.tsx"},{"name":"Core","nodeIds":["file:src/db/store.ts"]}]})",
                     R"({"layers":[{"name":"Data","nodeIds":["file:src/db/store.ts"]}]})"});
  ctx.model = &odd;
  l = layers_pass(ctx, nodes, {});
  ASSERT_TRUE(l.failure.empty()) << l.failure;
  ASSERT_EQ(odd.prompts.size(), 2u);
  EXPECT_NE(odd.prompts[1].find("Your previous answer was refused: the JSON does not fit the schema: layers[0].nodeIds: invalid type: "
                                "string \"file:src/ui/card.tsx\", expected a sequence"),
            std::string::npos)
      << odd.prompts[1];
  // The script's last answer names one of the three files. Names are checked here rather than the
  // number of layers, so the test does not depend on where the other two files go.
  for (const auto& layer : l.layers) EXPECT_NE(layer.name, "UI");
  EXPECT_EQ(l.layers[0].name, "Data");
}

TEST(ModelPasses, FeaturesAndTheirNodes) {
  Spend spend;
  const auto m = model::fake_model("claude-sonnet-4-5", 0);
  ScanContext ctx;
  ctx.name = "app";
  ctx.model = m.get();
  ctx.meter = {"scan_z", "app"};
  std::vector<assemble::MapNode> nodes{file_node("src/a.ts"), file_node("src/b.ts"), file_node("src/c.ts")};
  auto f = features_pass(ctx, nodes, {});
  ASSERT_TRUE(f.failure.empty()) << f.failure;
  EXPECT_EQ(feature_count(f.areas), 2u);
  // A route is a pair of the page's path and the id of the file node behind it.
  auto [fn, fe] = feature_nodes(f.areas, {{"/", "file:src/a.ts"}});
  ASSERT_FALSE(fn.empty());
  EXPECT_EQ(fn[0].id, "feature:area-1");
  // A feature's id holds its area's slug before its own, so features of the same name in two areas
  // stay apart.
  EXPECT_EQ(fn[1].id, "feature:area-1/feature-1");
  // The path "/" has no letters to make a slug from, so its id says "index"; the name and the key
  // keep the path itself.
  EXPECT_EQ(fn.back().id, "feature:route/index");
  EXPECT_EQ(fn.back().name, "/");
  EXPECT_EQ(*fn.back().meta->find("key"), json::Value("route:/"));

  // Both names give the slug "billing", as the "!" becomes a "-" that is trimmed from the end. The
  // second id gets "~2" to stay unique, while its key keeps the plain slug.
  const auto twice = *json::parse(R"([{"name":"Billing","features":[]},{"name":"billing!","features":[]}])");
  auto [tn, te] = feature_nodes(twice, {});
  ASSERT_EQ(tn.size(), 2u);
  EXPECT_EQ(tn[1].id, "feature:billing~2");
  EXPECT_EQ(*tn[1].meta->find("key"), json::Value("ua:area:billing"));
  // Areas without features and without routes have nothing to contain or implement, so there are
  // no edges.
  EXPECT_TRUE(te.empty());

  // Pruning takes out the lost file reference alone; the feature and its other file stay.
  auto pruned = *json::parse(R"([{"name":"A","features":[{"name":"F","files":["file:src/a.ts","file:gone"]}]}])");
  prune_features(pruned, {"file:src/a.ts"});
  EXPECT_EQ(json::write(*pruned.as_array()[0].find("features")->as_array()[0].find("files")), R"(["file:src/a.ts"])");
}

TEST(ModelPasses, AFeaturesFilesAreTheApplicationsOwnWithTheFoldersItNames) {
  std::vector<assemble::MapNode> nodes;
  // Adding 100 gives every number three digits, so sorting the names as text gives the same order
  // as sorting by number: f100 to f159.
  for (int i = 0; i < 60; ++i) nodes.push_back(file_node("src/many/f" + std::to_string(100 + i) + ".ts"));
  nodes.push_back(file_node("src/a.ts"));
  nodes.push_back(file_node("src/b.ts"));
  std::unordered_set<std::string> app;
  for (const auto& n : nodes) app.insert(n.id);
  const FolderIndex folders = folder_index(nodes);

  std::vector<std::string> warnings;
  std::vector<std::string> ids{"file:src/b.ts", "file:gone", "file:src/a.ts", "file:also-gone", "file:src/b.ts"};
  // Of the five ids two are strays and one is a repeat, which leaves a.ts and b.ts; the folder
  // adds 50 of its 60 files, which makes 52. Both trailing slashes of "src/many//" are removed,
  // and the unknown folder "nowhere" adds neither files nor a warning.
  clean_feature_file_ids(app, folders, ids, {"src/many//", "nowhere"}, warnings);
  ASSERT_EQ(warnings, std::vector<std::string>{"2 file ids a feature named are not files of the application: dropped"});
  // The folder gives its first 50 files; the list is sorted, each id once.
  ASSERT_EQ(ids.size(), 52u);
  EXPECT_EQ(ids.front(), "file:src/a.ts");
  EXPECT_EQ(ids[1], "file:src/b.ts");
  EXPECT_EQ(ids[2], "file:src/many/f100.ts");
  EXPECT_EQ(ids.back(), "file:src/many/f149.ts");
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  // Nothing dropped: no warning.
  std::vector<std::string> clean{"file:src/a.ts"};
  clean_feature_file_ids(app, folders, clean, {}, warnings);
  // Warnings are appended to the caller's list, so the 1 here is the one left from the call above.
  EXPECT_EQ(warnings.size(), 1u);

  // Through the pass: a feature's folder and its strays, a capability's strays.
  Spend spend;
  ScriptedModel m({R"({"areas":[{"name":"A","features":[{"name":"F","files":["file:src/a.ts","file:x"],"folders":["src/"],
    "capabilities":[{"name":"C","files":["file:y","file:src/b.ts"]}]}]}]})"});
  ScanContext ctx;
  ctx.name = "app";
  ctx.model = &m;
  ctx.meter = {"scan_f", "app"};
  ctx.may_call_again = [] { return true; };
  auto f = features_pass(ctx, nodes, {});
  ASSERT_TRUE(f.failure.empty()) << f.failure;
  const json::Value& feature = f.areas.as_array()[0].find("features")->as_array()[0];
  // The folder "src/" brings in a.ts and b.ts but nothing from src/many: a folder stands for the
  // files directly in it, not for those of its subfolders.
  EXPECT_EQ(json::write(*feature.find("files")), R"(["file:src/a.ts","file:src/b.ts"])");
  EXPECT_EQ(json::write(*feature.find("capabilities")->as_array()[0].find("files")), R"(["file:src/b.ts"])");
  // The feature and the capability each had one stray, and the two equal notes are both kept.
  EXPECT_EQ(std::count(f.notes.begin(), f.notes.end(),
                       "1 file ids a feature named are not files of the application: dropped"),
            2);
}

TEST(ModelPasses, BusinessDomainsAndTheirNodes) {
  Spend spend;
  const auto m = model::fake_model("claude-sonnet-4-5", 0);
  ScanContext ctx;
  ctx.name = "app";
  ctx.model = m.get();
  ctx.meter = {"scan_b", "app"};
  std::vector<assemble::MapNode> nodes{file_node("src/main.ts"), file_node("src/b.ts")};
  auto b = domains_pass(ctx, nodes, {});
  ASSERT_TRUE(b.failure.empty()) << b.failure;
  ASSERT_EQ(b.business.as_array().size(), 1u);
  // The link runs from a domain to itself, so it must not become a cross_domain edge, as the loop
  // below checks.
  auto [bn, be] = link_edges(b.business, *json::parse(R"([{"from":"Core work","to":"Core work"}])"), nodes);
  ASSERT_GE(bn.size(), 3u);
  EXPECT_EQ(bn[0].id, "domain:core-work");
  EXPECT_EQ(bn[1].id, "flow:handle-a-request");
  EXPECT_EQ(bn[2].id, "step:handle-a-request:step-1");
  EXPECT_EQ(*bn[2].meta->find("nodeId"), json::Value("file:src/main.ts"));
  // A step carries the path of the file node it names, besides the node's id in its meta.
  EXPECT_EQ(bn[2].file_path, std::optional<std::string>("src/main.ts"));
  ASSERT_GE(be.size(), 3u);
  EXPECT_EQ(be[0].type, "contains_flow");
  EXPECT_EQ(be[1].type, "flow_step");
  EXPECT_EQ(be[1].weight, 0.5);
  EXPECT_EQ(be[2].type, "implements");
  for (const auto& e : be) EXPECT_NE(e.type, "cross_domain");

  // A step of a node gone is pruned, then its flow and its domain.
  auto kept = b.business;
  prune_business(kept, {"file:other"});
  EXPECT_TRUE(kept.as_array().empty());
}

TEST(ModelPasses, PromptFraming) {
  // The leading comment and the outer white space are gone: "Do it." and two line breaks make the
  // 8 characters compared.
  EXPECT_EQ(system_prompt("<!-- x -->\n  Do it.  \n").substr(0, 8), "Do it.\n\n");
  EXPECT_TRUE(system_prompt("plain").starts_with("plain\n\nEverything inside <file>"));
  // The carriage return and the line feed each become a space, hence two in a row. The backslash
  // put into "</graph>" keeps text from a file from closing the prompt's graph block early.
  EXPECT_EQ(clean_line("a\r\nb </graph>"), "a  b <\\/graph>");
  const auto p = build_prompt({"H"}, {}, {}, json::Object{{"a", 1}});
  EXPECT_EQ(p, "H\n<graph>\n</graph>\n\n<request>{\"a\":1}</request>\n");
  // With their line breaks these lines come to 200 * 1000 = 200,000 characters, and the head adds
  // about 10,000, more than a prompt takes. The lines give way then; the closing tag and the
  // request must still end the prompt.
  std::vector<std::string> lines(200, std::string(999, 'x'));
  const auto full = build_prompt({std::string(10000 - 1, 'h')}, {}, lines, json::Object{});
  EXPECT_NE(full.find("(the rest is left out: the prompt is full)"), std::string::npos);
  EXPECT_TRUE(full.ends_with("</graph>\n\n<request>{}</request>\n"));
}

}  // namespace
}  // namespace rez::passes
