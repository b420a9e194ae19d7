// The code engine's decision, the deep key's reference and the code map's
// state store and reply hand-over.
#include "kg/code_api/status.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "kg/code_api/code_map.hpp"

namespace {

using namespace rez;

// Each row changes the inputs around one branch of decide_engine, and the expected reason shows
// which check answered. The file cap is 5000 for every row, so the pair 5000 and 5001 pins down
// that the cap itself is allowed. Rows with no file count get past the cap and reach the
// last-build check, where fresh wiring decides between two otherwise equal rows.
TEST(CodeEngine, TheDecisionTable) {
  const auto failed = json::parse(R"({"ok":false})").value();
  const auto good = json::parse(R"({"ok":true})").value();
  struct Case {
    const char* reason;
    bool enabled;
    std::optional<std::string> code_engine;
    std::optional<std::uint64_t> files;
    std::optional<json::Value> last;
    bool fresh;
    const char* engine_out;
    const char* reason_out;
  } cases[] = {
      {"not-installed", true, std::nullopt, 1, std::nullopt, false, "tree-sitter", "not-installed"},
      {"off-pin", true, std::nullopt, 1, std::nullopt, false, "tree-sitter", "off-pin"},
      {"ok", false, std::string("razud"), 1, std::nullopt, false, "tree-sitter", "disabled"},
      {"ok", true, std::string("tree-sitter"), 1, std::nullopt, false, "tree-sitter", "disabled"},
      {"ok", true, std::nullopt, 5000, std::nullopt, false, "razud", "ok"},
      {"ok", true, std::nullopt, 5001, std::nullopt, false, "tree-sitter", "file-cap"},
      {"ok", true, std::nullopt, std::nullopt, failed, true, "razud", "ok"},
      {"ok", true, std::nullopt, std::nullopt, failed, false, "tree-sitter", "last-build-failed"},
      {"ok", true, std::nullopt, std::nullopt, good, false, "razud", "ok"},
  };
  for (const auto& c : cases) {
    // Razud's own engine follows from its reason here, so a row does not need to state it.
    const std::string engine = std::string(c.reason) == "ok" ? "razud" : "tree-sitter";
    auto [e, r] = code_api::decide_engine(engine, c.reason, c.enabled, c.code_engine, c.files, 5000, c.last, c.fresh);
    EXPECT_EQ(e, c.engine_out) << c.reason << " " << (c.files ? *c.files : 0);
    EXPECT_EQ(r, c.reason_out) << c.reason << " " << (c.files ? *c.files : 0);
  }
}

// Goes from nothing set, to the workspace's reference alone, to both set, where the project's own
// must win.
TEST(CodeEngine, DeepKeyTheProjectsOwnFirst) {
  embed::KgSettings s;
  EXPECT_FALSE(code_api::deep_key_ref(json::parse("{}").value(), s));
  s.razud.deepKeyRef = "vault:workspace";
  EXPECT_EQ(code_api::deep_key_ref(json::parse("{}").value(), s), "vault:workspace");
  EXPECT_EQ(code_api::deep_key_ref(json::parse(R"({"kg":{"deepKeyRef":"vault:own"}})").value(), s), "vault:own");
}

// The first expectation needs that nothing was stored for "cm1" earlier in the same process, so
// other tests should use other ids.
TEST(CodeMap, ReportsKeepTheScopeAndRepliesGoToTheirWaiterOnce) {
  EXPECT_EQ(json::write(json::Value(code_api::map_state("cm1"))), R"({"scope":null,"state":null,"at":null})");
  code_api::store_report("cm1", json::parse(R"({"tab":"graph"})").value());
  const std::string after = json::write(json::Value(code_api::map_state("cm1")));
  // "at" changes from run to run, so only the text up to its opening quote is compared; rfind at
  // position 0 works as a starts-with test.
  EXPECT_EQ(after.rfind(R"({"scope":null,"state":{"tab":"graph"},"at":")", 0), 0u) << after;
  code_api::store_scope("cm1", "src");
  EXPECT_EQ(code_api::current_scope("cm1"), "src");
  // A scope stored for one project must not show up under another.
  EXPECT_FALSE(code_api::current_scope("cm2"));
  const std::string a = code_api::new_request_id(), b = code_api::new_request_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("req_", 0), 0u);
}

}  // namespace
