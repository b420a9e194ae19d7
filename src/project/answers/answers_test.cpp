/*
 * Tests the entity tag and caching headers in process, without a server. Tags are compared with
 * each other and not with fixed text, because the change bus and the store generation belong to
 * the whole process. The remaining tests use literal tags to pin down the If-None-Match comparison
 * and the headers of both answers.
 */
#include "project/answers/answers.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "control/change_tracker/change_tracker.hpp"
#include "service/bus/bus.hpp"

namespace rez::answers {
namespace {

namespace fs = std::filesystem;

// One source of change is moved at a time, and each new tag is compared with the one just before
// it, so a failure points at the source that was not mixed in.
TEST(Answers, TagFollowsTheProjectsNoticesFilesAndStoreGeneration) {
  testing::TempDir root;
  testing::write_file(root / "ans-p1/state.json", "{}");
  const etag::EtagInput in{"state", "ans-p1", {"state"}, {}, {"state.json"}};
  const auto first = etag_for(root.path(), in);
  EXPECT_EQ(etag_for(root.path(), in), first);

  (void)bus::notify_project("ans-p2", "state");
  EXPECT_EQ(etag_for(root.path(), in), first) << "another project's notice";
  (void)bus::notify_project("ans-p1", "state");
  const auto noticed = etag_for(root.path(), in);
  EXPECT_NE(noticed, first);

  // An outside program rewrites the file: the fingerprint moves the tag.
  testing::write_file(root / "ans-p1/state.json", "{\"step\":2}");
  const auto rewritten = etag_for(root.path(), in);
  EXPECT_NE(rewritten, noticed);

  change_tracker::advance_store_generation();
  EXPECT_NE(etag_for(root.path(), in), rewritten);

  // A list of no project reads no files.
  const etag::EtagInput global{"projects", std::nullopt, {}, {"projects"}, {"state.json"}};
  const auto projects = etag_for(root.path(), global);
  // The project's own tag moved on a rewrite like this one; here the input names state.json but no
  // project, so the tag must hold.
  testing::write_file(root / "ans-p1/state.json", "{\"step\":3}");
  EXPECT_EQ(etag_for(root.path(), global), projects);
}

// Near misses must fail: the strong form without `W/`, upper-case hex digits, and a list that
// contains the tag.
TEST(Answers, IfNoneMatchIsTheExactTag) {
  const std::string tag = "W/\"00000000000000ab\"";
  const struct {
    const char* sent;  // null: no header
    bool want;
  } cases[] = {
      {"W/\"00000000000000ab\"", true},
      {nullptr, false},
      {"", false},
      {"*", false},
      {"\"00000000000000ab\"", false},
      {"W/\"00000000000000AB\"", false},
      {"W/\"00000000000000ab\", W/\"00000000000000ac\"", false},
      {"W/\"00000000000000ac\"", false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // The name is added in mixed case while matches asks for it in lower case, so the lookup has
    // to ignore case.
    if (c.sent) h.add("If-None-Match", c.sent);
    EXPECT_EQ(matches(h, tag), c.want) << (c.sent ? c.sent : "(none)");
  }
}

TEST(Answers, NotModifiedAndJsonCarryTheCachingHeaders) {
  const std::string tag = "W/\"0123456789abcdef\"";
  const auto same = not_modified(tag);
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_EQ(same.headers.get("etag"), tag);
  EXPECT_EQ(same.headers.get("cache-control"), "no-cache");
  // A 304 has no body, so it must not describe one.
  EXPECT_FALSE(same.headers.has("content-type"));

  const auto list = json_with_etag(tag, "[1,2]");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[1,2]");
  EXPECT_EQ(list.headers.get("content-type"), "application/json");
  EXPECT_EQ(list.headers.get("etag"), tag);
  EXPECT_EQ(list.headers.get("cache-control"), "no-cache");
}

TEST(Answers, CacheHeadersReplaceTheirNamesAndRefuseControlBytes) {
  const struct {
    // This is a std::string and not a C string so that the case with a NUL keeps all three bytes;
    // a plain literal would end after `a`.
    std::string tag;
    bool set;
  } cases[] = {
      {"W/\"0123456789abcdef\"", true},
      {"a\tb", true},
      {"", true},
      {"\x80\xff", true},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\rb", false},
      {"\x1f", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    http::Response r = http::Response::json_text(200, "{}");
    r.headers.add("ETag", "old");
    r.headers.add("Cache-Control", "max-age=60");
    // Two values under differently cased names check that setting the header removes both, leaving
    // a single `no-cache`.
    r.headers.add("cache-control", "private");
    add_cache_headers(r, c.tag);
    const auto etags = r.headers.get_all("etag");
    if (c.set) {
      ASSERT_EQ(etags.size(), 1u);
      EXPECT_EQ(etags[0], c.tag);
    } else {
      // The old tag stays: nothing was set over it.
      ASSERT_EQ(etags.size(), 1u);
      EXPECT_EQ(etags[0], "old");
    }
    const auto caching = r.headers.get_all("cache-control");
    ASSERT_EQ(caching.size(), 1u);
    EXPECT_EQ(caching[0], "no-cache");
  }
}

}  // namespace
}  // namespace rez::answers
