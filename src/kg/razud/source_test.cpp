// The razud source's build with a fake razud that writes a wiring file.
#include "base/env/env.hpp"
#include "kg/razud/source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "kg/razud/razud.hpp"

namespace rez {
// A key that is absent and a value that is not an object both give the same static default value,
// so the result can be a reference in each case. A reference to a found member lives only as long
// as v does.
const json::Value& source_member(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : none;
}
}  // namespace rez

namespace {

using namespace rez;
namespace fs = std::filesystem;

// Puts a shell script named razud first on PATH for as long as the object lives, so the build
// under test starts it by name. The script notes each start in the runs file before it looks for
// the fail file, so failed starts count too. Otherwise it writes a wiring of two nodes and one
// edge below its second argument.
struct FakeBuild {
  rez::testing::TempDir bin;
  std::string old;
  FakeBuild() {
    const std::string b = bin.path().string();
    rez::testing::write_file(bin / "razud",
                             "#!/bin/sh\necho run >> '" + b + "/runs'\n[ -f '" + b +
                                 "/fail' ] && { echo broken >&2; exit 1; }\nmkdir -p \"$2/razud/.graph\"\n"
                                 "cat > \"$2/razud/.graph/wiring.json\" <<'J'\n"
                                 "{\"nodes\":[{\"id\":\"src/a.rs\",\"name\":\"a.rs\",\"kind\":\"file\",\"path\":\"src/a.rs\","
                                 "\"body_hash\":\"h\"},{\"id\":\"src/a.rs#run\",\"name\":\"run\",\"kind\":\"function\","
                                 "\"path\":\"src/a.rs\",\"span\":\"L1-L1\"}],\"edges\":[{\"source\":\"src/a.rs#run\","
                                 "\"target\":\"src/a.rs\",\"relation\":\"defined_in\"}]}\nJ\necho 'nodes: 2'\n");
    ::chmod((bin / "razud").c_str(), 0755);
    old = ::getenv("PATH") ? ::getenv("PATH") : "";
    // The old PATH stays behind the new folder because the script itself still needs mkdir and cat
    // from it.
    rez::env::set_process("PATH", (b + ":" + old).c_str());
  }
  ~FakeBuild() { rez::env::set_process("PATH", old.c_str()); }
  // The runs file does not exist before the first start, which counts as zero.
  std::size_t runs() const {
    std::error_code ec;
    return fs::exists(bin / "runs", ec) ? rez::testing::read_lines(bin / "runs").size() : 0;
  }
};

// The steps depend on their order: one input is changed from build to build, and the project
// folder keeps the wiring and the marker between them.
TEST(RazudSource, BuildsReusesTheWiringAndRecordsAFailedRun) {
  FakeBuild fake;
  rez::testing::TempDir root;
  fs::create_directories(root / "p1");
  rez::testing::TempDir repo;
  rez::testing::write_file(repo / "src/a.rs", "fn run() {}\n");
  razud::SourceInput in{root.path(), "p1", repo.path(), std::nullopt, std::nullopt, {}, {}};
  EXPECT_EQ(razud::build_source(razud::SourceInput{root.path(), "p1", std::nullopt, {}, {}, {}, {}}).error().message,
            "razud: this project has no repository to index");
  auto first = razud::build_source(in);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->ran_tool);
  EXPECT_EQ(first->batch.complete_for_source, "razud");
  std::vector<std::string> ids;
  for (const auto& n : first->batch.nodes) ids.push_back(n.id);
  // The wiring has two nodes; the two dir nodes are derived from the path src/a.rs, one for the
  // root and one for src.
  EXPECT_EQ(ids, (std::vector<std::string>{"file:src/a.rs", "symbol:src/a.rs#run", "dir:.", "dir:src"}));
  EXPECT_NE(rez::testing::read_file(root / "p1/kg/razud-last-build.json").find("\"nodes\": 2"), std::string::npos);

  // With the cursor handed back and nothing changed, the wiring on disk is read again: the count
  // of starts stays at 1 and the same four nodes come out.
  in.previous_cursor = first->cursor;
  auto second = razud::build_source(in);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->ran_tool);
  EXPECT_EQ(fake.runs(), 1u);
  EXPECT_EQ(second->batch.nodes.size(), 4u);

  // Deep summaries whose key cannot be read: a warning, a run without them.
  in.changed = std::vector<std::string>{"src/a.rs"};
  in.deep_wanted = true;
  in.deep_key_ref = "vault:deep";
  // The text of this failure must appear in the warning's parentheses, next to the key's
  // reference.
  in.read_key = [](const std::string&) -> Result<std::string> { return fail("no such entry"); };
  auto without = razud::build_source(in);
  ASSERT_TRUE(without);
  ASSERT_EQ(without->warnings.size(), 1u);
  EXPECT_EQ(without->warnings[0], "razud: deep summaries are on, but key 'vault:deep' could not be read (no such entry) "
                                  "\u2014 building without them this run");
  EXPECT_FALSE(without->batch.complete_for_source);
  EXPECT_EQ(rez::json::write(rez::source_member(without->cursor, "deepAt")), "null");
  in.read_key = [](const std::string&) -> Result<std::string> { return std::string("the-key"); };
  auto with = razud::build_source(in);
  ASSERT_TRUE(with);
  EXPECT_NE(rez::json::write(rez::source_member(with->cursor, "deepAt")), "null");

  // The script tests only that this file exists, so an empty one is enough to make it print to
  // stderr and exit with 1.
  rez::testing::write_file(fake.bin / "fail", "");
  auto failed = razud::build_source(in);
  ASSERT_FALSE(failed);
  // A find that ends at position 0 is a prefix test; the rest of the message varies with the run.
  EXPECT_EQ(failed.error().message.rfind("razud build: razud build failed on ", 0), 0u) << failed.error().message;
  EXPECT_NE(rez::testing::read_file(root / "p1/kg/razud-last-build.json").find("\"ok\": false"), std::string::npos);
}

}  // namespace
