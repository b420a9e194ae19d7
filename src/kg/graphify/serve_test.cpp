// The served copy of a Graphify page: where the theme script and the small
// view's style go, when the kept viewer library replaces the CDN address, and
// the integrity value a page names.
#include "base/env/env.hpp"
#include "kg/graphify/serve.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/clock/clock.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "kg/graphify/home.hpp"

namespace {

using namespace rez::graphify::serve;

const std::string kCdn(kLibraryAddress);
// SHA-384 of "abc" (FIPS 180-2's example), as an integrity value.
const std::string kAbc = "sha384-ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn";

std::string theme_script_serve(const std::string& theme) {
  return "<script id=\"rez-theme\">try{var t='" + theme +
         "';Object.defineProperty(window,'localStorage',{configurable:true,value:{getItem:function(k){return "
         "k==='graphify-theme'?t:null},setItem:function(){},removeItem:function(){}}})}catch(e){}</script>";
}
const std::string kSmall = "<style id=\"rez-small\">@media (max-width: 760px){#sidebar{display:none !important}}</style>";

// A Graphify home in `t` (REZ_GRAPHIFY_HOME) whose application "web" has one
// source, "s-one", with its graph page; the home's folder.
std::filesystem::path page_home_serve(const rez::testing::TempDir& t, const std::string& page) {
  const std::filesystem::path h = t / "gh";
  rez::env::set_process("REZ_GRAPHIFY_HOME", h.string());
  rez::graphify::Marker m;
  m.enabled = true;
  m.sources["s-one"] = {};
  EXPECT_TRUE(rez::graphify::write_marker(h, "web", m).has_value());
  rez::testing::write_file(h / "web/s-one/graph.html", page);
  return h;
}

TEST(GraphifyServe, DigestAndIntegrity) {
  EXPECT_EQ(sri_sha384("abc"), kAbc);
  EXPECT_EQ(sri_sha384("").substr(0, 7), "sha384-");
  struct Case {
    std::string page;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"<script src=\"" + kCdn + "\" integrity=\"" + kAbc + "\"></script>", kAbc},
      {"<script integrity='sha384-x' src=\"" + kCdn + "\"></script>", "sha384-x"},
      {"<script src=\"" + kCdn + "\"></script>", std::nullopt},                      // no integrity
      {"<script src=\"" + kCdn + "\" integrity=sha384-x></script>", std::nullopt},   // not quoted
      {"<script src=\"" + kCdn + "\" integrity=\"sha384-x></script>", std::nullopt},  // not closed
      {"<link href=\"" + kCdn + "\" integrity=\"a\">", std::nullopt},                // no script tag before it
      {"<script src=\"" + kCdn + "\" integrity=\"a\"", std::nullopt},                // the tag never ends
      {"<script src=\"https://example.com/x.js\" integrity=\"a\"></script>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_integrity(c.page), c.want) << c.page;
}

TEST(GraphifyServe, HeadPlacesAndPresentation) {
  struct Case {
    std::string page, theme;
    bool small;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"<html><head><title>g</title></head><body></body></html>", "light", true,
       "<html><head>" + theme_script_serve("light") + "<title>g</title>" + kSmall + "</head><body></body></html>"},
      {"<html><head lang=\"en\"></head></html>", "dark", true,
       "<html><head lang=\"en\">" + theme_script_serve("dark") + kSmall + "</head></html>"},
      {"<html><head></head></html>", "dark", false, "<html><head>" + theme_script_serve("dark") + "</head></html>"},
      // No head tag at all: the style and the script both at the very start,
      // the style put there last.
      {"<html><body>graph</body></html>", "dark", true, kSmall + theme_script_serve("dark") + "<html><body>graph</body></html>"},
      // A closing tag alone: the script at the start, the style before it.
      {"<p></head>", "light", true, theme_script_serve("light") + "<p>" + kSmall + "</head>"},
  };
  for (const auto& c : cases) {
    auto shown = present(c.page, 8123, "tok", c.theme, c.small, std::nullopt);
    EXPECT_EQ(shown.page, c.want) << c.page;
    std::vector<std::string> notes = {"theme=" + c.theme};
    if (c.small) notes.push_back("smaller layout (the sidebar is hidden below 760 px)");
    EXPECT_EQ(shown.notes, notes) << c.page;
    // One change after another gives the same copy.
    auto step = insert_in_head(c.page, theme_script_serve(c.theme), HeadSpot::AfterOpen);
    if (c.small) step = insert_in_head(step, kSmall, HeadSpot::BeforeClose);
    EXPECT_EQ(shown.page, step) << c.page;
  }
}

TEST(GraphifyServe, KeptLibraryOnlyWhenItsDigestIsNamed) {
  const std::string local = "http://127.0.0.1:8123/g/tok/vendor/vis-network.min.js";
  const auto page = [&](const std::string& integrity) {
    return "<html><head><script src=\"" + kCdn + "\" integrity=\"" + integrity + "\"></script></head><body>" + kCdn +
           "</body></html>";
  };
  struct Case {
    const char* what;
    std::string page;
    std::optional<std::string> kept;
    bool local;
  };
  const std::vector<Case> cases = {
      {"digest named", page(kAbc), "abc", true},
      {"another digest", page(kAbc), "abd", false},
      {"no kept copy", page(kAbc), std::nullopt, false},
      {"no integrity", "<html><head><script src=\"" + kCdn + "\"></script></head></html>", "abc", false},
  };
  for (const auto& c : cases) {
    auto shown = present(c.page, 8123, "tok", "dark", false, c.kept);
    std::string want = insert_in_head(c.page, theme_script_serve("dark"), HeadSpot::AfterOpen);
    if (c.local) want.replace(want.find(kCdn), kCdn.size(), local);  // the first address only
    EXPECT_EQ(shown.page, want) << c.what;
    EXPECT_EQ(shown.notes.front() == "library from the local copy", c.local) << c.what;
  }
}

// The kept copy is fetched from the library's address (a loopback stub here)
// only when a built page names it, kept only when its digest is the named
// one, and after a failure not fetched again into that home for a while.
TEST(GraphifyServe, KeepingTheLibrary) {
  namespace fs = std::filesystem;
  using rez::testing::HttpStub;
  const std::string bytes = "abc";  // its digest is kAbc
  HttpStub stub([&](const HttpStub::Seen&) { return HttpStub::Reply{200, "text/javascript", bytes}; });
  const std::string source = "http://127.0.0.1:" + std::to_string(stub.port()) + "/vis-network.min.js";
  rez::env::set_process("REZ_GRAPHIFY_LIBRARY_URL", source);
  EXPECT_EQ(library_source(), source);
  rez::testing::TempDir t;
  const fs::path h = t / "gh";
  const fs::path kept = h / "vendor" / std::string(kLibraryName);
  rez::graphify::Marker m;
  m.enabled = true;
  m.sources["a-first"] = {};  // built, but no page
  m.sources["b-second"] = {};
  ASSERT_TRUE(rez::graphify::write_marker(h, "web", m).has_value());
  const auto page_naming = [&](const std::string& integrity) {
    rez::testing::write_file(h / "web/b-second/graph.html",
                             "<html><head><script src=\"" + kCdn + "\" integrity=\"" + integrity + "\"></script></head></html>");
  };

  // A kept copy already there: nothing is fetched.
  rez::testing::write_file(kept, "kept before");
  EXPECT_TRUE(ensure_library(h, "web").has_value());
  EXPECT_EQ(stub.seen().size(), 0u);
  fs::remove(kept);

  // The page names the fetched bytes' digest: they are kept, whole.
  page_naming(kAbc);
  auto got = ensure_library(h, "web");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(stub.seen().size(), 1u);
  EXPECT_EQ(stub.seen()[0].method, "GET");
  EXPECT_EQ(stub.seen()[0].target, "/vis-network.min.js");
  EXPECT_EQ(rez::testing::read_file(kept), bytes);
  fs::remove(kept);

  // Another digest: the fetched bytes are not kept.
  page_naming("sha384-" + std::string(64, 'A'));
  auto other = ensure_library(h, "web");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message,
            "the fetched library is not the one the page's integrity hash names; it is not kept");
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(stub.seen().size(), 2u);

  // Right after a failure nothing is fetched, even for a page that now
  // names the right digest.
  page_naming(kAbc);
  auto paused = ensure_library(h, "web");
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().message, "the library could not be fetched a moment ago; not tried again yet");
  EXPECT_EQ(stub.seen().size(), 2u);
  EXPECT_FALSE(fs::exists(kept));
  rez::env::unset_process("REZ_GRAPHIFY_LIBRARY_URL");
  EXPECT_EQ(library_source(), kCdn);
}

// The pause after a failure belongs to its home and lasts its length of the
// monotonic clock: a home whose pages name no digest yet says so, is not
// tried again before the pause is over, and then is; another home is not
// held back by it.
TEST(GraphifyServe, PauseAfterAFailureIsTheHomes) {
  namespace fs = std::filesystem;
  using rez::testing::HttpStub;
  rez::clock::ManualMonotonic clock;
  HttpStub stub([&](const HttpStub::Seen&) { return HttpStub::Reply{200, "text/javascript", "abc"}; });
  rez::env::set_process("REZ_GRAPHIFY_LIBRARY_URL", "http://127.0.0.1:" + std::to_string(stub.port()) + "/vis.js");
  rez::testing::TempDir t;
  const auto home_with = [&](const std::string& name, const std::optional<std::string>& integrity) {
    const fs::path h = t / name;
    rez::graphify::Marker m;
    m.enabled = true;
    m.sources["s-one"] = {};
    EXPECT_TRUE(rez::graphify::write_marker(h, "web", m).has_value());
    if (integrity) {
      rez::testing::write_file(h / "web/s-one/graph.html", "<html><head><script src=\"" + kCdn + "\" integrity=\"" +
                                                             *integrity + "\"></script></head></html>");
    }
    return h;
  };
  const fs::path first = home_with("first", std::nullopt);
  const auto kept = [](const fs::path& h) { return h / "vendor" / std::string(kLibraryName); };
  const std::string paused = "the library could not be fetched a moment ago; not tried again yet";

  auto none = ensure_library(first, "web");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no built page names the library's hash yet");
  EXPECT_EQ(stub.seen().size(), 0u);  // nothing asked for before a page names it

  // Another home, whose page names the stub's digest, is not held back.
  const fs::path second = home_with("second", kAbc);
  ASSERT_TRUE(ensure_library(second, "web").has_value());
  EXPECT_EQ(stub.seen().size(), 1u);
  EXPECT_EQ(rez::testing::read_file(kept(second)), "abc");

  // The first home's page now names it: still paused until the pause is over.
  rez::testing::write_file(first / "web/s-one/graph.html",
                           "<html><head><script src=\"" + kCdn + "\" integrity=\"" + kAbc + "\"></script></head></html>");
  struct Step {
    std::int64_t advance;
    bool fetched;
  };
  const std::vector<Step> steps = {{0, false}, {kFetchPauseMs - 1, false}, {1, true}};
  for (const auto& st : steps) {
    clock.advance(st.advance);
    auto got = ensure_library(first, "web");
    EXPECT_EQ(got.has_value(), st.fetched) << st.advance;
    if (!got) {
      EXPECT_EQ(got.error().message, paused) << st.advance;
    }
    EXPECT_EQ(fs::exists(kept(first)), st.fetched) << st.advance;
    EXPECT_EQ(stub.seen().size(), st.fetched ? 2u : 1u) << st.advance;
  }
  rez::env::unset_process("REZ_GRAPHIFY_LIBRARY_URL");
}

// The listener's answer checks the kept copy as it is now: a copy replaced
// by other bytes of the same size is no longer the page's library, and the
// right one is again.
TEST(GraphifyServe, AnswerFollowsTheKeptCopyAsItChanges) {
  namespace fs = std::filesystem;
  rez::testing::TempDir t;
  const fs::path h = page_home_serve(
      t, "<html><head><script src=\"" + kCdn + "\" integrity=\"" + kAbc + "\"></script></head></html>");
  const Listening state{std::string(48, 'a'), 8123};
  rez::http::Request req;
  req.method = "GET";
  req.path = "/g/" + state.token + "/web/s-one/graph.html";
  req.headers.set("host", "127.0.0.1:8123");
  const fs::path kept = h / "vendor" / std::string(kLibraryName);
  struct Step {
    const char* kept;  // nullptr: none kept
    bool local;
  };
  const std::vector<Step> steps = {{nullptr, false}, {"abc", true}, {"abd", false}, {"abc", true}, {nullptr, false}};
  for (const auto& st : steps) {
    if (st.kept) {
      rez::testing::write_file(kept, st.kept);
    } else {
      fs::remove(kept);
    }
    auto r = answer(req, state);
    ASSERT_EQ(r.status, 200) << (st.kept ? st.kept : "none");
    EXPECT_EQ(r.body.find("/g/" + state.token + "/vendor/vis-network.min.js") != std::string::npos, st.local)
        << (st.kept ? st.kept : "none");
  }
  rez::env::unset_process("REZ_GRAPHIFY_HOME");
}

// The page route reads its query as the control plane reads a route's
// record: a repeated key is refused with the same plain-text 400 before the
// page is looked at; `small` is text, so any value passes, and a key the
// record does not hold is passed over whatever it carries.
TEST(GraphifyServe, PageQueryDecodedAsTheControlPlaneDoes) {
  rez::testing::TempDir t;
  page_home_serve(t, "<html><head></head><body></body></html>");
  const Listening state{std::string(48, 'a'), 8123};
  rez::http::Request req;
  req.method = "GET";
  req.headers.set("host", "127.0.0.1:8123");
  struct Case {
    const char* target;
    unsigned status;
    const char* body;  // empty: not compared
  } cases[] = {
      {"/web/s-one/graph.html?theme=light&theme=light", 400, "Failed to deserialize query string: duplicate field `theme`"},
      {"/web/nope/graph.html?small=1&small=1", 400, "Failed to deserialize query string: duplicate field `small`"},
      {"/web/s-one/graph.html?small=true&zz=%ZZ&Theme=x", 200, ""},
      {"/web/s-one/graph.html?small", 200, ""},
      {"/web/nope/graph.html?theme=dark", 404, "not found"},
  };
  for (const auto& c : cases) {
    const std::string target = c.target;
    const auto q = target.find('?');
    req.path = "/g/" + state.token + target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    auto r = answer(req, state);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (*c.body) EXPECT_EQ(r.body, c.body) << c.target;
    if (c.status == 400) EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8") << c.target;
  }
  rez::env::unset_process("REZ_GRAPHIFY_HOME");
}

}  // namespace
