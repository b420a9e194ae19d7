// The MCP server routes on the real program: URL servers added to and
// removed from the data plane, and the refusals that keep the other tiers
// out of its reach.
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::materialize {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// One served program runs through the whole sequence, and later counts rest on earlier steps: the
// file must be missing before the first add and hold "docs" before the twenty, so the blocks can't
// be reordered.
TEST(McpServersKivd, AddAndRemoveOverTheApi) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  // Two of the refusals end with this path, so the expected text is built from the fixture's own
  // home folder.
  const std::string user = (s.home.config() / "rez-zevireru/mcp-servers.json").string();
  // Plain concatenation without escaping: an id or URL holding a quote or a backslash would give
  // broken JSON.
  auto body = [](const std::string& id, const std::string& url, const std::string& transport = "http") {
    return R"({"id":")" + id + R"(","url":")" + url + R"(","transport":")" + transport + R"(","headers":{}})";
  };
  struct Case {
    std::string body;
    std::string error;
  };
  // Each row is meant to trip one rule. The first hosted Supabase row carries the exact accepted
  // URL, so only its "sse" is wrong; the second has the right transport but lacks the read_only
  // and features parameters.
  const Case refused[] = {
      {body("dart", "http://127.0.0.1:9/"),
       "'dart' ships with REZ (the bundled catalogue) and cannot be replaced or shadowed over the API"},
      {body("rez", "http://127.0.0.1:9/"), "'rez' is already defined outside the data plane (the builtin catalogue)"},
      {body("x", "http://127.0.0.1:9/", "stdio"),
       "transport 'stdio' cannot be added over the API — only http, sse can; stdio servers are command lines and "
       "belong in " + user},
      {body("x", "HTTPS://x"), "'HTTPS://x' is not an http(s) URL"},
      {body("supabase-cloud-abc",
            "https://mcp.supabase.com/mcp?project_ref=abc&read_only=true&features=docs,database,debugging,development",
            "sse"),
       "'supabase-cloud-abc': a hosted Supabase entry is http"},
      {body("supabase-cloud-abc", "https://mcp.supabase.com/mcp?project_ref=abc"),
       "'supabase-cloud-abc': a hosted Supabase entry is exactly "
       "https://mcp.supabase.com/mcp?project_ref=abc&read_only=true&features=docs,database,debugging,development "
       "(project-scoped and read-only, no header); a wider one is a server you add yourself in " + user},
  };
  for (const auto& c : refused) {
    auto a = s.call("POST", "/api/mcp-servers", c.body);
    EXPECT_EQ(a.status, 400u) << c.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error);
  }
  // A body without a URL gives 422, while the complete but refused bodies above give 400.
  EXPECT_EQ(s.call("POST", "/api/mcp-servers", R"({"id":"x"})").status, 422u);
  // No transport is a command line's.
  auto bare = s.call("POST", "/api/mcp-servers", R"({"id":"x","url":"http://127.0.0.1:9/"})");
  EXPECT_EQ(bare.status, 400u);
  // rfind with position 0 is a starts-with test; the rest of the message is left unchecked.
  EXPECT_EQ(kf::str(bare.json(), "error").rfind("transport 'stdio' cannot be added over the API", 0), 0u) << bare.body;

  const fs::path plane = s.home.root() / "mcp-servers.json";
  // The refusals above must not even create the file.
  EXPECT_FALSE(fs::exists(plane));
  // The same id is added twice: the second add also answers 200 and replaces the first, which is
  // why the array below has one entry, not two.
  for (int i = 0; i < 2; ++i) {
    auto a = s.call("POST", "/api/mcp-servers", body("docs", "http://127.0.0.1:9/mcp"));
    ASSERT_EQ(a.status, 200u) << a.body;
    const json::Value v = a.json();
    EXPECT_EQ(json::write(kf::member(v, "ok")), "true");
    EXPECT_EQ(kf::str(kf::member(v, "server"), "source"), "data");
    EXPECT_EQ(json::write(kf::member(v, "review")), R"({"findings":[]})");
  }
  const std::string text = rez::testing::read_file(plane);
  // Pins the layout on disk: a top-level array, two-space indents and "id" as the first key.
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": \"docs\",", 0), 0u) << text;
  EXPECT_EQ(json::parse(text)->as_array().size(), 1u);
  // The catalogue lists it last.
  const json::Value listed = s.call("GET", "/api/mcp-servers").json();
  const auto& servers = kf::member(listed, "servers").as_array();
  EXPECT_EQ(kf::str(servers.back(), "id"), "docs");

  // Twenty adds at once keep all twenty.
  std::vector<std::thread> adds;
  for (int i = 0; i < 20; ++i)
    adds.emplace_back([&, i] {
      // `i` is captured by value because the loop goes on changing it while the threads run; `s`
      // and `body` outlive the joins below.
      auto a = s.call("POST", "/api/mcp-servers", body("c" + std::to_string(i), "http://127.0.0.1:9/" + std::to_string(i)));
      EXPECT_EQ(a.status, 200u) << a.body;
    });
  for (auto& t : adds) t.join();
  // "docs" plus the twenty makes 21. If two adds read the same old file and both wrote it back,
  // one entry would be lost and the count would fall short.
  EXPECT_EQ(json::parse(rez::testing::read_file(plane))->as_array().size(), 21u);

  auto gone = s.call("DELETE", "/api/mcp-servers/docs");
  EXPECT_EQ(gone.status, 200u) << gone.body;
  EXPECT_EQ(gone.body, R"({"ok":true})");
  // An unknown id is 404, whereas a known server outside the data plane is 400.
  auto nosuch = s.call("DELETE", "/api/mcp-servers/nosuch");
  EXPECT_EQ(nosuch.status, 404u);
  EXPECT_EQ(kf::str(nosuch.json(), "error"), "no such MCP server: nosuch");
  auto own = s.call("DELETE", "/api/mcp-servers/rez");
  EXPECT_EQ(own.status, 400u);
  EXPECT_EQ(kf::str(own.json(), "error"), "'rez' is compiled in and cannot be removed");
  // 21 less "docs": the two failed deletes took nothing away.
  EXPECT_EQ(json::parse(rez::testing::read_file(plane))->as_array().size(), 20u);
}

}  // namespace
}  // namespace rez::materialize
