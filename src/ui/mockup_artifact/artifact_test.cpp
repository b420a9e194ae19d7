// The mockup artifact's own rules: the make body's checks in their order,
// the page the snapshots make, the design variables that reach it, the
// design-file target check, and storing into a real artifacts folder
// (created, replaced in place, refused while locked).
#include "ui/mockup_artifact/artifact.hpp"

#include <gtest/gtest.h>

#include "artifacts/page/page.hpp"
#include "artifacts/artifacts/store.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::mockup_artifact {
namespace {

// A body that passes each check, so a test can spoil one thing and know what caused the result.
// The HTML carries a script and an event handler and the CSS an `@import`, giving the sanitiser
// something to remove.
MakeBody good_body() {
  MakeBody b;
  b.kind = "mockup";
  b.id = "m1";
  // Upper-case hex is accepted and, as the storing test shows, kept as sent.
  b.hash = "0123456789ABCDEF";
  SnapshotIn s;
  s.id = "m1";
  s.set = "web";
  s.device = "iphone-15";
  s.html = "<script>alert(1)</script><div onclick=\"x\">Hi</div>";
  s.css = "a{color:red}@import url(x.css);";
  b.mockups.push_back(s);
  return b;
}

TEST(MockupArtifact, MakeBodyChecksInOrder) {
  struct Case {
    std::function<void(MakeBody&)> change;
    std::string message;
  };
  // Each change breaks one rule of the good body. The two hashes fail differently: the first has
  // 15 characters, the second has 16 but ends in `g`. The CSS is one character over the limit.
  const Case cases[] = {
      {[](MakeBody& b) { b.kind = "screen"; }, "kind is `mockup` or `page`"},
      {[](MakeBody& b) { b.id = "-m"; }, "`-m` is not a mockup or page id: lowercase letters, digits and hyphens"},
      {[](MakeBody& b) { b.hash = "0123456789abcde"; }, "send hash: the 16 hex characters of the mockup as it is now"},
      {[](MakeBody& b) { b.hash = "0123456789abcdeg"; }, "send hash: the 16 hex characters of the mockup as it is now"},
      {[](MakeBody& b) { b.mockups.clear(); }, "send 1 to 24 mockups with their snapshots"},
      {[](MakeBody& b) { b.theme = "Dark"; }, "theme is light or dark"},
      {[](MakeBody& b) { b.mockups.push_back(b.mockups[0]); }, "mockup id `m1` is not valid, or is sent twice"},
      {[](MakeBody& b) { b.mockups[0].set = "Web"; }, "`Web` is not a set name"},
      {[](MakeBody& b) { b.mockups[0].device = "watch"; },
       "`watch` is not a device (iphone-15, pixel-8, tablet, desktop)"},
      {[](MakeBody& b) { b.mockups[0].css = std::string(2000001, 'a'); }, "the snapshot of `m1` is over 2000000 characters"},
  };
  // The folder holds no project `p1`. The cases still get their own messages, because the body is
  // checked before the folder is resolved.
  testing::TempDir dir;
  for (const auto& c : cases) {
    MakeBody b = good_body();
    c.change(b);
    const Reply r = make_artifact(dir.path(), "p1", b);
    EXPECT_EQ(r.status, 400u) << c.message;
    // Comparing the whole written body also proves that it holds nothing besides `error`.
    EXPECT_EQ(json::write(r.body), json::write(json::Value(json::Object{{"error", json::Value(c.message)}})));
  }
  // Edges of the id rule: trailing and doubled hyphens pass, and 48 characters is the longest
  // length allowed.
  EXPECT_TRUE(is_valid_id("a-") && is_valid_id("a--b") && is_valid_id(std::string(48, 'a')));
  EXPECT_FALSE(is_valid_id(std::string(49, 'a')) || is_valid_id("") || is_valid_id("A"));
}

TEST(MockupArtifact, ThePageIsSanitisedAndSelfContained) {
  MakeBody b = good_body();
  b.title = "<script>x</script>";
  // The copy keeps the same CSS, which the later check for a single shared stylesheet needs.
  SnapshotIn second = b.mockups[0];
  second.id = "m2";
  second.device = "desktop";
  b.mockups.push_back(second);
  // Only `--brand` may reach the page. `--bad` is refused for its url(), `plain` for lacking the
  // two hyphens, and `--x` for the semicolon in its value.
  b.tokens = {
      {"--brand", "#f00"}, {"--bad", "url(http://x)"}, {"plain", "1"}, {"--x", "a;b"}};
  b.theme = "dark";
  const std::string page = render_page(b, "2027-01-01T00:00:00Z");
  // Covers both sources of script at once: the snapshot's element is removed and the title's is
  // escaped, which the two checks for `&lt;script&gt;` confirm.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("onclick"), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  EXPECT_NE(page.find("<title>&lt;script&gt;x&lt;/script&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>&lt;script&gt;x&lt;/script&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
                      "'unsafe-inline'; img-src data:; font-src data:\">"),
            std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\" class=\"dark\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"rez:source\" content=\"docs/design/design.mdx#m1\">"), std::string::npos);
  EXPECT_NE(page.find("2 mockups"), std::string::npos);
  // The exact match shows that no second token slipped in before the closing brace.
  EXPECT_NE(page.find("html:root{--brand:#f00;}\n"), std::string::npos);
  EXPECT_EQ(page.find("--bad"), std::string::npos);
  // The shared stylesheet appears once.
  const auto first = page.find("a{color:red}");
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the first hit finds any second copy.
  EXPECT_EQ(page.find("a{color:red}", first + 1), std::string::npos);
  // The div that held the click handler survives without it, directly inside a phone frame 393px
  // wide.
  EXPECT_NE(page.find("<div class=\"dm-device dm-phone\" style=\"width:393px\"><div class=\"dm-screen\"><div>Hi</div>"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("</html>\n"));
  MakeBody one = good_body();
  // One mockup must not get the plural `s`; the space in front keeps a count such as 11 from
  // matching.
  EXPECT_NE(render_page(one, "t").find(" 1 mockup \u00b7"), std::string::npos);
}

TEST(MockupArtifact, DesignVariables) {
  // One character over the limit of 160. The string has to outlive the table, which keeps only its
  // c_str() pointer.
  const std::string long_value(161, 'a');
  // `--` has no name after the hyphens. `url(x.png)` holds none of the forbidden characters, so
  // that case reaches the sanitiser's own value check and is refused there.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"--a", "red", true},        {"--", "red", false},          {"-a", "red", false},
      {"--A", "red", false},       {"--a", "a{b}", false},        {"--a", "x@y", false},
      {"--a", "url(x.png)", false}, {"--a", long_value.c_str(), false},
  };
  for (const auto& [name, value, ok] : cases) EXPECT_EQ(design_token_allowed(name, value), ok) << name << " " << value;
}

TEST(MockupArtifact, TargetCheck) {
  // The entry with the number 7 as its id is skipped, so it does not show up in the lists of known
  // ids below.
  const auto summary = *json::parse(
      R"({"exists":true,"mockups":[{"id":"hero"},{"id":7},{"id":"footer"}],"pages":[{"id":"home"}]})");
  // No message means that the target exists.
  EXPECT_FALSE(check_target(summary, "mockup", "hero"));
  // `heros` is one deletion away from `hero`, within the limit of 2.
  EXPECT_EQ(*check_target(summary, "mockup", "heros"),
            "the design file has no mockup `heros` (did you mean `hero`?); its mockups are: hero, footer");
  // `home` is a page, not a mockup, so it is not found here. It is 3 edits from `hero`, one too
  // many for a suggestion.
  EXPECT_EQ(*check_target(summary, "mockup", "home"), "the design file has no mockup `home`; its mockups are: hero, footer");
  // A summary without the list is treated like one with an empty list.
  EXPECT_EQ(*check_target(*json::parse(R"({"exists":true})"), "page", "x"),
            "the design file has no page `x`; its pages are: none");
  EXPECT_EQ(*check_target(*json::parse(R"({"exists":false})"), "page", "x"),
            "the project has no design file (docs/design/design.mdx): write one first (rez_design_get says what it "
            "holds)");
}

TEST(MockupArtifact, StoredCreatedReplacedAndRefusedWhileLocked) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "p1");
  // Sets up a minimal project folder for the store to work in.
  testing::write_file(dir / "p1" / "rez.json", R"({"id":"p1"})");
  const Reply made = make_artifact(dir.path(), "p1", good_body());
  ASSERT_EQ(made.status, 200u) << json::write(made.body);
  EXPECT_EQ(made.body.find("replaced")->as_bool(), false);
  const std::string id = made.body.find("artifact")->find("id")->as_string();
  auto listed = artifacts::list_project(dir.path(), "p1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].kind, "mockup");

  // The same kind and source again: the store remakes the artifact in place, so the id stays and
  // `replaced` turns true.
  const Reply again = make_artifact(dir.path(), "p1", good_body());
  ASSERT_EQ(again.status, 200u);
  EXPECT_TRUE(again.body.find("replaced")->as_bool());
  EXPECT_EQ(again.body.find("artifact")->find("id")->as_string(), id);

  auto rows = artifacts::list_made_from(dir / "p1" / "artifacts", "mockup", kDesignPath);
  ASSERT_TRUE(rows);
  // Still one row after two makes. Its second member is the hash that was sent, and the first
  // holds the sidecar that list_entry reads.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].second, "0123456789ABCDEF");
  const auto entry = list_entry(json::to_value((*rows)[0].first.sidecar), (*rows)[0].second);
  EXPECT_EQ(json::write(*entry.find("source")), "\"docs/design/design.mdx#m1\"");

  // Locks the artifact by editing its sidecar on disk, so the next make has to read the flag from
  // the file.
  const auto side = dir / "p1" / "artifacts" / (id + ".json");
  auto doc = *json::parse(testing::read_file(side));
  doc.as_object().set("locked", json::Value(true));
  testing::write_file(side, json::write_pretty(doc));
  const Reply locked = make_artifact(dir.path(), "p1", good_body());
  // The store's own status and message come through make_artifact unchanged.
  EXPECT_EQ(locked.status, 409u);
  EXPECT_EQ(locked.body.find("error")->as_string(),
            "the artifact " + id + " made from docs/design/design.mdx#m1 is locked: unlock it to make it again");
}

// The memory engine's context of an artifact: none until the composition
// installs the engine's recall, then the artifact's text asked of the bank
// with the caller's limits, the engine's answer (or its lack of one) as is.
TEST(MockupArtifact, RecallContextAsksTheInstalledMemory) {
  // Relies on no earlier test in this process having left a recall installed, since the slot is
  // shared.
  EXPECT_FALSE(recall_context("bank-1", "a pricing page", 800, 0.1f, std::chrono::milliseconds(50)));
  struct Asked {
    std::string bank, query;
    std::uint32_t tokens = 0;
    float score = 0;
    std::chrono::milliseconds limit{0};
  } asked;
  // The lambda captures `asked` by reference, so it must be removed from the slot before this test
  // ends.
  set_memory_recall([&](const std::string& bank, const std::string& query, std::uint32_t tokens, float score,
                        std::chrono::milliseconds limit) -> std::optional<json::Array> {
    asked = {bank, query, tokens, score, limit};
    if (query == "nothing in time") return std::nullopt;
    return json::Array{json::Value(json::Object{{"text", json::Value("uses a dark theme")}})};
  });
  // The line break and the markup are there to show that the query is passed on untouched.
  auto got = recall_context("bank-1", "a pricing page\nwith <b>three</b> plans", 800, 0.25f, std::chrono::milliseconds(1500));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(json::write((*got)[0]), R"({"text":"uses a dark theme"})");
  EXPECT_EQ(asked.bank, "bank-1");
  EXPECT_EQ(asked.query, "a pricing page\nwith <b>three</b> plans");
  EXPECT_EQ(asked.tokens, 800u);
  EXPECT_FLOAT_EQ(asked.score, 0.25f);
  EXPECT_EQ(asked.limit, std::chrono::milliseconds(1500));
  // With a recall installed, its own empty answer comes back just as it would with none installed.
  EXPECT_FALSE(recall_context("bank-1", "nothing in time", 800, 0.25f, std::chrono::milliseconds(10)));
  // Clears the shared slot, so later tests do not call a lambda whose captured variable is gone.
  // The check after it shows that an empty function counts as no engine.
  set_memory_recall({});
  EXPECT_FALSE(recall_context("bank-1", "a pricing page", 800, 0.1f, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace rez::mockup_artifact
