/*
 * Checks the fingerprint rules on literal headers and pages, then the whole scan over HTTP against
 * a local stub server. The HTTP test swaps the address check for one that maps a made-up host to
 * the stub, then goes back to the real check to show that local and private addresses are refused.
 * The stub's record of requests serves as evidence of what was sent and of what never arrived.
 */
#include <gtest/gtest.h>

#include "base/testing/http_stub.hpp"
#include "net/net_guard/net_guard.hpp"
#include "providers/scan/page_scan.hpp"

namespace rez::scan {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Flattens proposals to "layer:choice", so one comparison covers both the content and the order of
// the layers.
std::vector<std::string> choices_of(const std::vector<TechProposal>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.layer + ":" + p.choice);
  return out;
}

// The cases pair each input with its full expected list, so an extra proposal fails a case just as
// a missing one does.
TEST(PageScan, TheFingerprintsMarkers) {
  struct Case {
    Headers headers;
    std::string page;
    std::vector<std::string> want;
  };
  // Several cases carry two markers to pin down precedence: cf-ray beats x-vercel-id, and /_next/
  // beats astro-island. The WordPress page matches by generator and by wp-content/, yet yields a
  // single proposal.
  const std::vector<Case> cases = {
      {{{"x-vercel-id", "a"}, {"cf-ray", "b"}}, "", {"hosting:Cloudflare"}},
      {{{"server", "cloudflare"}}, "", {"hosting:Cloudflare"}},
      {{{"server", "nginx"}, {"fly-request-id", "x"}}, "", {"hosting:Fly.io"}},
      {{{"x-nf-request-id", "x"}}, "", {"hosting:Netlify"}},
      {{{"server", "Cloudflare"}}, "", {}},  // case-sensitive
      {{}, R"(<meta name="generator" content="WordPress 6.5"><link href="/wp-content/x.css">)", {"framework:WordPress"}},
      {{}, R"(<script src="/_next/a.js"></script><astro-island>)", {"framework:Next.js"}},
      {{}, "<div astro-island></div>", {"framework:Astro"}},
      {{}, R"(<meta name="generator" content="Eleventy v2">)", {"framework:Eleventy v2"}},
      {{}, "<div class=\"x\" style=\"--tw-ring: 1\"></div>", {"styling:Tailwind CSS"}},
      {{{"cf-ray", "1"}}, "<script src=\"/_nuxt/a.js\"></script>tailwindcss", {"hosting:Cloudflare", "framework:Nuxt", "styling:Tailwind CSS"}},
      {{}, "<html><body>plain</body></html>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(choices_of(fingerprint_page(c.headers, c.page)), c.want) << c.page;
  const auto wp = fingerprint_page({}, R"(<meta name="generator" content="WordPress 6.5">)");
  ASSERT_EQ(wp.size(), 1u);
  // The reason keeps the version that the choice drops.
  EXPECT_EQ(wp[0].why, "the page declares <meta name=\"generator\" content=\"WordPress 6.5\">");
  EXPECT_EQ(fingerprint_page({}, "/_app/immutable/x")[0].why, "the page references /_app/immutable/");
  // An empty header value is still a hit, because only the name is looked up.
  EXPECT_EQ(fingerprint_page({{"x-vercel-id", ""}}, "")[0].why, "the response carries x-vercel-id");
}

// The stub listens on loopback, which the guard refuses: the check here
// answers the stub's address for the made-up name "site.test", so a scan
// that reaches the stub went to the pinned address.
unfurl::AddressCheck to_stub(std::uint16_t port) {
  return [port](const std::string& host, std::uint16_t asked) -> Result<net_guard::Checked> {
    // Anything but the expected host and port fails, so a scan that asked about another address
    // would show up as an error.
    if (host != "site.test" || asked != port) return fail("unexpected host " + host);
    return net_guard::Checked{*net_guard::parse_ip("127.0.0.1"), port};
  };
}

TEST(PageScan, ScansARealPageOverHttpAndRefusesWhatItMustNotRead) {
  using Reply = testing::HttpStub::Reply;
  // The replies differ by path: a redirect, a server error with a framework marker in its body,
  // and for any other path a page marked for Netlify and Nuxt.
  testing::HttpStub stub([](const testing::HttpStub::Seen& s) -> Reply {
    if (s.target == "/moved") return Reply{302, "text/html", "", "Found", {{"Location", "https://elsewhere.example/"}}};
    if (s.target == "/broken")
      return Reply{500, "text/html", "<script id=\"__NEXT_DATA__\"></script>", "Internal Server Error"};
    // The content type is deliberately not HTML, and the scan below still finds the markers.
    return Reply{200, "application/octet-stream", "<link href=\"/_nuxt/app.css\">", "OK", {{"x-nf-request-id", "01"}}};
  });
  const std::string base = "http://site.test:" + std::to_string(stub.port());
  const auto check = to_stub(stub.port());
  auto home = scan_page(base + "/", check);
  ASSERT_TRUE(home) << home.error().message;
  EXPECT_EQ(choices_of(*home), (std::vector<std::string>{"hosting:Netlify", "framework:Nuxt"}));
  // Must hold before the checks below, since back() on an empty list is undefined.
  ASSERT_FALSE(stub.seen().empty());
  EXPECT_EQ(stub.seen().back().header("user-agent"), "rez-platform techscan");
  // The request to a scanned page carries neither credentials nor cookies.
  EXPECT_FALSE(stub.seen().back().has("authorization"));
  EXPECT_FALSE(stub.seen().back().has("cookie"));
  // An error page is scanned like any other.
  auto broken = scan_page(base + "/broken", check);
  ASSERT_TRUE(broken);
  EXPECT_EQ(choices_of(*broken), (std::vector<std::string>{"framework:Next.js"}));

  struct Refused {
    std::string url;
    std::uint16_t status;
    std::string sentence;  // a prefix
  };
  // One refusal for each stage: the redirect is met after the fetch, with status 502, while the
  // scheme and the address check turn the url down with 400. The last sentence ends with the text
  // that to_stub's check returned.
  const std::vector<Refused> refused = {
      {base + "/moved", 502, base + "/moved redirects to https://elsewhere.example/ — scan the destination directly"},
      {"ftp://site.test/", 400, "the url must be http(s)://…"},
      {"http://other.test:1/", 400, "the scanner reads deployed pages, not this machine: unexpected host other.test"},
  };
  for (const auto& r : refused) {
    auto got = scan_page(r.url, check);
    ASSERT_FALSE(got) << r.url;
    EXPECT_EQ(got.error().status, r.status) << r.url;
    // The whole message is compared, so a change of wording in the scanner has to be matched here.
    EXPECT_EQ(got.error().message, r.sentence) << r.url;
  }
  // The real guard: this machine and private addresses are never fetched.
  const std::size_t before = stub.seen().size();
  // The loopback urls use the stub's own port, so a request that got past the guard would reach
  // the stub and be recorded. The literals are wrapped in std::string because a braced list needs
  // one element type.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(stub.port()) + "/", std::string("http://10.0.0.1/"),
                                 std::string("http://[::1]:" + std::to_string(stub.port()) + "/")}) {
    // Called without a check, so the default unfurl::guarded_address applies.
    auto got = scan_page(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().status, 400) << url;
    EXPECT_EQ(got.error().message.rfind("the scanner reads deployed pages, not this machine: ", 0), 0u)
        << got.error().message;
  }
  // An unchanged count shows that the refusals came before any request reached the stub.
  EXPECT_EQ(stub.seen().size(), before);
}

}  // namespace
}  // namespace rez::scan
