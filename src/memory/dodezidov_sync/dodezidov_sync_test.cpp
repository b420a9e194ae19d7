// The sync's pure parts: sources and prefixes, the content hash, the
// report's keys and the HTML reader.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"

namespace ds = rez::dodezidov_sync;

namespace {

// Checks the three pure helpers a run uses to choose its work: resolve_sources for what to
// collect, source_prefixes for which cached ids those sources own, ids_with_prefix for picking
// those ids out of the cache.
TEST(DodezidovSyncRules, SourcesAndPrefixes) {
  // A missing list means the default set, which leaves out handbook; that source runs only when a
  // caller names it.
  auto all = ds::resolve_sources(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"records", "tasks", "planning", "artifacts", "canvases", "sessions",
                                            "history"}));
  // A list that is given comes back as it stands: tasks twice and handbook once give 3 names, so
  // duplicates are not merged here.
  auto kept = ds::resolve_sources(std::vector<std::string>{"tasks", "handbook", "tasks"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 3u);
  // An empty list is a valid request for nothing and does not fall back to the default set.
  EXPECT_TRUE(ds::resolve_sources(std::vector<std::string>{}));
  // Names are matched by exact case, and one bad name refuses the whole list even though tasks
  // before it is valid.
  for (const char* bad : {"nope", "Tasks"}) {
    auto r = ds::resolve_sources(std::vector<std::string>{"tasks", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("unknown source '") + bad +
                             "' \u2014 one of: records, tasks, planning, handbook, artifacts, canvases, sessions, "
                             "history");
  }
  EXPECT_EQ(ds::source_prefixes("records"), (std::vector<std::string_view>{"tech:", "record:", "recipe-decision:"}));
  EXPECT_EQ(ds::source_prefixes("history"), (std::vector<std::string_view>{"event:", "handoff:"}));
  EXPECT_TRUE(ds::source_prefixes("nope").empty());
  // The cached ids a set of sources owns: each once, in their order.
  EXPECT_EQ(ds::ids_with_prefix({"event:1", "tech:a", "note:x", "event:1", "handoff:2", "Event:3", "event:"},
                                {"event:", "handoff:"}),
            (std::vector<std::string>{"event:1", "handoff:2", "event:"}));
  EXPECT_TRUE(ds::ids_with_prefix({"a", "b"}, {}).empty());
}

// Pins the byte layout behind content_hash and the key order of report_json. A changed layout
// would make stored hashes differ from new ones, and documents whose text did not move would be
// retained again.
TEST(DodezidovSyncRules, HashAndReport) {
  ds::SyncItem a;
  a.content = "c";
  a.context = "x";
  a.tags = {"t1", "t2"};
  // sha256("c\0x\0t1,t2")
  EXPECT_EQ(ds::content_hash(a).size(), 64u);
  ds::SyncItem b = a;
  b.tags = {"t1,t2"};
  EXPECT_EQ(ds::content_hash(a), ds::content_hash(b));  // the tags are joined before hashing
  b.context = "y";
  EXPECT_NE(ds::content_hash(a), ds::content_hash(b));
  // With no content, context or tags only the two separators are left to hash, so this fixed
  // digest fails if a separator is dropped or added.
  ds::SyncItem empty;
  EXPECT_EQ(ds::content_hash(empty), "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7");  // two zero bytes
  ds::SyncReport r;
  r.project_id = "p1";
  r.bank = "rez-p1";
  EXPECT_EQ(rez::json::write(ds::report_json(r)),
            "{\"projectId\":\"p1\",\"bank\":\"rez-p1\",\"dryRun\":false,\"sources\":[],\"considered\":0,"
            "\"retained\":0,\"unchanged\":0,\"deleted\":0,\"errors\":0,\"estimatedTokens\":0,\"items\":[]}");
  // A bank set on the item wins over the project's bank; the empty item has none and falls back to
  // rez-p1.
  a.bank = "rez-handbook";
  EXPECT_EQ(ds::item_bank("rez-p1", a), "rez-handbook");
  EXPECT_EQ(ds::item_bank("rez-p1", empty), "rez-p1");
}

// The rows cover entities decoded once, tags in either case, script and style dropped with their
// contents, and blank lines removed. In the first row the escaped ampersand is decoded last, so
// the lt entity it uncovers stays as text.
TEST(DodezidovSyncRules, HtmlToText) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>a &amp;lt; b</p><script>x()</script>c", "a &lt; b\nc"},
      {"<P>one<SCRIPT type=x>gone</SCRIPT>two", "onetwo"},
      {"keep<script>no end", "keep"},
      {"a<br/>b</div>c", "a\nb\nc"},
      {"<div>\n\n  x  \n\n\n</div>y", "x\ny"},
      {"&nbsp;&quot;q&quot; &#39;s&#39; &gt;", "\"q\" 's' >"},
      {"<pre>code</pre>", "code"},
      {"<style>p{}</style>text<b>bold</b>", "textbold"},
      {"tail <unclosed", "tail"},
  };
  for (const auto& c : cases) EXPECT_EQ(ds::html_to_text(c.html), c.text) << c.html;
}

// Feeds memory_sync_due made-up times, so the one-minute spacing is tested without waiting. The
// watch carries over from one tick to the next, so the order of the calls below is part of the
// test.
TEST(DodezidovSyncRules, TheLoopStartsAChangedProjectAtMostOnceAMinute) {
  ds::MemorySyncWatch w;
  const auto t0 = std::chrono::steady_clock::now();
  using S = std::chrono::seconds;
  auto tick = [&](std::string state, S at, bool on = true) {
    return ds::memory_sync_due(w, {{"p1", on, std::move(state)}, {"off", false, state}}, t0 + at);
  };
  EXPECT_TRUE(tick("a", S(0)).empty());  // the first sighting only records
  EXPECT_TRUE(tick("a", S(30)).empty());
  EXPECT_EQ(tick("b", S(60)), std::vector<std::string>{"p1"});
  EXPECT_TRUE(tick("c", S(90)).empty());  // changed, but the last run started 30 s ago
  // State c was held back at 90 s without being recorded, so it still counts as a change here; 120
  // - 60 is exactly 60 s, which is no longer under the limit.
  EXPECT_EQ(tick("c", S(120)), std::vector<std::string>{"p1"});
  EXPECT_TRUE(tick("d", S(300), false).empty());
}

}  // namespace

namespace {

rez::json::Value scene_of(const char* elements) {
  return rez::json::parse(std::string(R"({"type":"excalidraw","elements":)") + elements + "}").value();
}

// In c1 the label is trimmed, the rectangle has no text, the deleted text is skipped and the frame
// gives its name, which leaves Login and Checkout joined by a blank line. c2 has only spaces as
// text and so yields nothing.
TEST(DodezidovSyncCanvases, OneDocumentPerCanvasWithText) {
  const std::vector<ds::CanvasRecord> canvases = {
      {"c1", "Flows", "2026-01-02T00:00:00Z",
       scene_of(R"([{"type":"text","text":" Login "},{"type":"rectangle"},{"type":"text","text":"gone","isDeleted":true},)"
                R"({"type":"frame","name":"Checkout"}])")},
      {"c2", "Empty", "2026-01-03T00:00:00Z", scene_of(R"([{"type":"rectangle"},{"type":"text","text":"  "}])")},
      {"c3", "One", "2026-01-04T00:00:00Z", scene_of(R"([{"type":"text","text":"only line"}])")},
  };
  const auto docs = ds::canvas_documents(canvases);
  ASSERT_EQ(docs.size(), 2u) << "a canvas without text gives no document";
  EXPECT_EQ(docs[0].document_id, "canvas:c1");
  EXPECT_EQ(docs[0].content, "Login\n\nCheckout");
  EXPECT_EQ(docs[0].context, "Canvas \u2014 Flows");
  EXPECT_EQ(docs[0].tags, (std::vector<std::string>{"type:canvas"}));
  EXPECT_EQ(docs[0].occurred_at, "2026-01-02T00:00:00Z");
  EXPECT_EQ(docs[0].extraction_mode, "concise");
  EXPECT_FALSE(docs[0].bank);
  EXPECT_EQ(docs[1].document_id, "canvas:c3");
  EXPECT_EQ(docs[1].content, "only line");
  EXPECT_EQ(ds::source_prefixes("canvases"), (std::vector<std::string_view>{"canvas:"}));
}

// Goes through collect_source with real files: one JSON file holds the canvas's title and times,
// the other with the same stem holds the scene, and the document draws on both.
TEST(DodezidovSyncCanvases, ReadFromTheCanvasFolder) {
  rez::testing::TempDir dir;
  const auto canvases = dir.path() / "p1/canvases";
  rez::testing::write_file(canvases / "board-aaaa.json",
                           R"({"id":"board-aaaa","title":"Board","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-05T00:00:00Z"})");
  rez::testing::write_file(canvases / "board-aaaa.excalidraw.json",
                           R"({"type":"excalidraw","elements":[{"type":"text","text":"Ship it"}]})");
  const auto docs = ds::collect_source(dir.path(), "p1", "canvases");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].document_id, "canvas:board-aaaa");
  EXPECT_EQ(docs[0].content, "Ship it");
  EXPECT_EQ(docs[0].context, "Canvas \u2014 Board");
  EXPECT_TRUE(ds::collect_source(dir.path(), "nope", "canvases").empty());
}

// Artifacts become documents of their page's text, all but the pages over
// 200,000 bytes, in the artifacts' order.
TEST(DodezidovSyncArtifacts, OneDocumentPerPageWithinTheLimit) {
  // The two tags take 3 + 4 = 7 bytes, so 199,993 letters bring the page to exactly 200,000 bytes;
  // one more y makes it 200,001 and drops it.
  const std::string at_limit = "<p>" + std::string(200000 - 7, 'x') + "</p>";
  const std::vector<ds::ArtifactRecord> pages = {
      {"plan-abcdefgh", "Plan", "page", "2026-01-02T00:00:00Z", "<h1>Plan</h1><p>Ship it</p>"},
      {"big", "Big", "mockup", "2026-01-03T00:00:00Z", at_limit + "y"},
      {"edge", "Edge", "questionnaire", "2026-01-04T00:00:00Z", at_limit},
  };
  ASSERT_EQ(at_limit.size(), 200000u);
  const auto docs = ds::artifact_documents(pages);
  ASSERT_EQ(docs.size(), 2u) << "a page over 200,000 bytes gives no document";
  EXPECT_EQ(docs[0].document_id, "artifact:plan-abcdefgh");
  EXPECT_EQ(docs[0].content, ds::html_to_text("<h1>Plan</h1><p>Ship it</p>"));
  EXPECT_NE(docs[0].content.find("Ship it"), std::string::npos);
  EXPECT_EQ(docs[0].content.find("<p>"), std::string::npos);
  EXPECT_EQ(docs[0].context, "Artifact \u2014 Plan (page)");
  EXPECT_EQ(docs[0].tags, (std::vector<std::string>{"type:artifact", "kind:page"}));
  EXPECT_EQ(docs[0].occurred_at, "2026-01-02T00:00:00Z");
  EXPECT_EQ(docs[0].extraction_mode, "concise");
  EXPECT_EQ(docs[1].document_id, "artifact:edge");
  EXPECT_EQ(docs[1].tags, (std::vector<std::string>{"type:artifact", "kind:questionnaire"}));
}

// The source is what the reader the service sets gives, as documents; no
// reader, no documents.
TEST(DodezidovSyncArtifacts, TheSourceReadsThroughTheReaderTheServiceSets) {
  EXPECT_TRUE(ds::collect_source("/nowhere", "p1", "artifacts").empty());
  std::string asked;
  ds::set_artifact_reader([&](const std::filesystem::path& root, std::string_view project_id) {
    asked = root.string() + " " + std::string(project_id);
    return std::vector<ds::ArtifactRecord>{{"road-abcdefgh", "Road", "plan", "2026-01-05T00:00:00Z", "<p>Road map</p>"}};
  });
  const auto docs = ds::collect_source("/r", "p1", "artifacts");
  // The reader captures asked by reference, so it is cleared before that local goes away and
  // before another test can call it.
  ds::set_artifact_reader({});
  EXPECT_EQ(asked, "/r p1");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].document_id, "artifact:road-abcdefgh");
  EXPECT_NE(docs[0].content.find("Road map"), std::string::npos);
  EXPECT_EQ(docs[0].context, "Artifact \u2014 Road (plan)");
  EXPECT_EQ(ds::source_prefixes("artifacts"), (std::vector<std::string_view>{"artifact:"}));
}

}  // namespace
