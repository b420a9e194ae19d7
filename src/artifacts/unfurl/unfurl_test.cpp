/*
 * Tests the card extraction on literal pages and the page fetch against a local HTTP stub. Most
 * fetch tests reach the stub through an address check of their own, while the last one keeps the
 * default guard and expects no request at all. Refusal sentences in the table are compared word
 * for word, so rewording one in the fetch code means changing it here as well.
 */
#include "artifacts/unfurl/unfurl.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/http_stub.hpp"

namespace rez::unfurl {
namespace {

TEST(UnfurlCard, ReadsTheCardAPageDeclares) {
  struct Case {
    const char* name;
    const char* page_url;
    const char* html;
    // Compared as a string, so key order must follow LinkMetadata's json_record, and absent
    // members must be written as null.
    const char* card;  // the metadata as JSON
  };
  // The pages trace the less obvious rules. "&amp;amp;lt;" in a title first becomes "&amp;lt;" and
  // then "<". The icon link with "data:x" ends the search, so "later.ico" is never used and the
  // origin's favicon is given. `content="a>b"` is cut at the '>' and yields "a". `rel="icon
  // shortcut"` is not an accepted spelling, so the link after it decides.
  const Case cases[] = {
      {"open graph first, relative image, icon link",
       "https://example.com/blog/post.html",
       R"(<HTML><head><META Property="OG:Title" content="  Big
          news "><meta name="twitter:title" content="no"><title>Ignored</title>
          <meta property="og:description" content="About   it"><meta property="og:site_name" content="Ex">
          <meta property="og:image" content="img/a.png"><link rel="Shortcut Icon" href="/f.ico"></head>)",
       R"({"title":"Big news","description":"About it","image":"https://example.com/blog/img/a.png","favicon":"https://example.com/f.ico","siteName":"Ex"})"},
      {"twitter then the title element, references decoded once",
       "http://example.com",
       R"(<meta name="twitter:description" content="d"><meta name=description content="plain">
          <title> A &amp;amp; B &lt;i&gt; </title><meta name="twitter:image" content="//cdn.example.com/x.png">)",
       R"({"title":"A &amp; B <i>","description":"d","image":"http://cdn.example.com/x.png","favicon":"http://example.com/favicon.ico","siteName":null})"},
      {"blank contents skipped, data images dropped, first icon link wins",
       "https://example.com/a?q=1",
       R"(<meta property="og:title" content="   "><meta property="og:title" content="Second">
          <meta property="og:image" content="data:image/png;base64,AA"><link rel="icon" href="data:x">
          <link rel="icon" href="later.ico">)",
       R"({"title":"Second","description":null,"image":null,"favicon":"https://example.com/favicon.ico","siteName":null})"},
      {"a '>' inside quotes ends the tag; metadata is no meta tag; capitals match",
       "https://example.com/docs/",
       R"(<metadata property="og:title" content="no"><meta PROPERTY="OG:Site_Name" content="a>b">
          <meta/><meta><title>x &amp;lt; y</title><meta property="og:description" content=" Said &amp; done ">
          <link rel="icon shortcut" href="n.ico"><link REL="SHORTCUT ICON" href=img/f.ico>)",
       R"({"title":"x < y","description":"Said &amp; done","image":null,"favicon":"https://example.com/docs/img/f.ico","siteName":"a"})"},
      {"a page address without an origin keeps only absolute references", "about:blank",
       R"(<meta property="og:image" content="//cdn.example.com/i.png"><link rel="icon" href="/f.ico">)",
       R"({"title":null,"description":null,"image":"http://cdn.example.com/i.png","favicon":null,"siteName":null})"},
      {"nothing declared", "https://example.com/", "<p>hi</p>",
       R"({"title":null,"description":null,"image":null,"favicon":"https://example.com/favicon.ico","siteName":null})"},
  };
  // The case name is added to a failure, since all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(json::to_json(extract(c.page_url, c.html)), c.card) << c.name;
}

TEST(UnfurlCard, HeaderPairsKeepOnlyVisibleAscii) {
  EXPECT_EQ(header_pair("Content-Type", "text/html;\tcharset=utf-8"),
            (std::pair<std::string, std::string>{"content-type", "text/html;\tcharset=utf-8"}));
  // The two bytes of the accented letter are above 0x7E, so the whole value is emptied while the
  // name is kept.
  EXPECT_EQ(header_pair("X-Odd", "caf\xc3\xa9"), (std::pair<std::string, std::string>{"x-odd", ""}));
}

// The stub listens on loopback, which the guard refuses: the address check
// here answers the stub's address for the made-up name "pages.test", which
// no resolver knows, so a fetch that reaches the stub went to the pinned
// address.
AddressCheck to_stub(std::uint16_t port) {
  // The port is captured by value because the returned function outlives this call.
  return [port](const std::string& host, std::uint16_t asked) -> Result<net_guard::Checked> {
    // The port is compared too, so a wrong reading of the address by the fetch would show up as a
    // refusal.
    if (host != "pages.test" || asked != port) return fail("unexpected host " + host);
    return net_guard::Checked{*net_guard::parse_ip("127.0.0.1"), port};
  };
}

TEST(UnfurlFetch, ReadsOnlyWhatThePublicPageFetchAllows) {
  using Reply = testing::HttpStub::Reply;
  // The title starts at byte 200,006, past the cap: the part that is read holds "<html>" and
  // 199,994 of the x's.
  std::string big = "<html>" + std::string(kPageCap, 'x') + "<title>late</title>";
  // The handler refers to `big`, which is declared before the stub and so outlives it.
  testing::HttpStub stub([&](const testing::HttpStub::Seen& s) -> Reply {
    if (s.target == "/moved") return Reply{301, "text/html", "gone", "Moved", {{"Location", "https://elsewhere.example/"}}};
    // No Location header and no content type: the redirect must be reported before the type is
    // looked at.
    if (s.target == "/moved-nowhere") return Reply{302, "", "", "Found"};
    if (s.target == "/json") return Reply{200, "Application/JSON", "{}"};
    if (s.target == "/bare") return Reply{200, "", "x"};
    if (s.target == "/big") return Reply{200, "text/html", big};
    if (s.target == "/missing") return Reply{404, "Text/HTML; charset=utf-8", "<title>Not here</title>", "Not Found"};
    return Reply{200, "text/html", "<title>Home</title>"};
  });
  const std::string base = "http://pages.test:" + std::to_string(stub.port());
  const AddressCheck check = to_stub(stub.port());

  // The blanks around the address must be gone from the url that comes back.
  auto home = fetch_public_page("  " + base + "/  ", kUnfurlRoute, check);
  ASSERT_TRUE(home) << home.error().message;
  EXPECT_EQ(home->url, base + "/");
  EXPECT_EQ(extract(home->url, home->text).title, "Home");
  // Asserted first because back() on an empty list is undefined.
  ASSERT_FALSE(stub.seen().empty());
  EXPECT_EQ(stub.seen().back().header("user-agent"), "rez-platform unfurl");

  // An error page that is HTML is read like any other.
  auto missing = fetch_public_page(base + "/missing", kUnfurlRoute, check);
  ASSERT_TRUE(missing);
  // An error status is handed on in the page, not turned into a failure.
  EXPECT_EQ(missing->status, 404);

  auto cut = fetch_public_page(base + "/big", kUnfurlRoute, check);
  ASSERT_TRUE(cut);
  // A page over the cap is cut to exactly that size rather than refused.
  EXPECT_EQ(cut->text.size(), kPageCap);
  EXPECT_EQ(extract(cut->url, cut->text).title, std::nullopt);

  struct Refused {
    std::string url;
    std::uint16_t status;
    std::string sentence;
  };
  // The 502 rows get an answer from the stub and are refused for what it says. The 400 rows stop
  // earlier: two at the scheme test, and "other.test" at the address check, whose sentence follows
  // the route's prefix.
  const Refused refused[] = {
      {base + "/moved", 502, base + "/moved redirects to https://elsewhere.example/ — unfurl the destination directly"},
      {base + "/moved-nowhere", 502, base + "/moved-nowhere redirects to (unknown) — unfurl the destination directly"},
      {base + "/json", 502,
       base + "/json, did not return an HTML page (content-type: application/json) — nothing to unfurl"},
      {base + "/bare", 502, base + "/bare, did not return an HTML page (content-type: none) — nothing to unfurl"},
      {"ftp://x", 400, "the url must be http(s)://…"},
      {"HTTP://pages.test/", 400, "the url must be http(s)://…"},
      {"http://other.test:1/", 400, "the unfurl reads a public page, not this machine: unexpected host other.test"},
  };
  for (const Refused& r : refused) {
    auto got = fetch_public_page(r.url, kUnfurlRoute, check);
    // Stops the test on an unexpected success, where reading error() would not be valid.
    ASSERT_FALSE(got) << r.url;
    EXPECT_EQ(got.error().status, r.status) << r.url;
    EXPECT_EQ(got.error().message, r.sentence) << r.url;
  }
  // The scan's form reads any content type.
  EXPECT_TRUE(fetch_public_page(base + "/json", kTechScanRoute, check));
}

// Runs the fetch with its default guard against a stub that is really listening, so only the guard
// can keep the request from arriving.
TEST(UnfurlFetch, TheGuardRefusesThisMachineBeforeAnyRequest) {
  testing::HttpStub stub([](const testing::HttpStub::Seen&) { return testing::HttpStub::Reply{}; });
  auto got = fetch_public_page("http://localhost:" + std::to_string(stub.port()) + "/", kUnfurlRoute);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 400);
  EXPECT_TRUE(got.error().message.starts_with("the unfurl reads a public page, not this machine: 'localhost' resolves to "))
      << got.error().message;
  // Read before the second fetch, so it speaks for the "localhost" address alone.
  EXPECT_TRUE(stub.seen().empty());
  // IPv4 loopback written as an IPv6-mapped literal must be refused as well. The expected sentence
  // names the host without brackets, which shows that they were removed before the guard was
  // asked.
  auto literal = fetch_public_page("http://[::ffff:127.0.0.1]:" + std::to_string(stub.port()) + "/", kUnfurlRoute);
  ASSERT_FALSE(literal);
  EXPECT_NE(literal.error().message.find("'::ffff:127.0.0.1' resolves to ::ffff:127.0.0.1, which is loopback"),
            std::string::npos)
      << literal.error().message;
}

}  // namespace
}  // namespace rez::unfurl
