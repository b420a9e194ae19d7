/*
 * Exercises the update check from the inside out: compare on hand-written lists, the address rules
 * on plain strings, then the fetch against HTTP stubs on the loopback address. The compare tests
 * need no network, since the list is passed in already parsed. In the size and redirect tests the
 * stub handlers read local variables by reference, so one stub can change its answer between
 * requests.
 */
#include "shipping/app_update/app_update.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"

namespace rez::app_update {
namespace {

using testing::HttpStub;

// Dereferences the parse result untested, so the text must be valid JSON.
json::Value list_of(const std::string& text) { return *json::parse(text); }

std::string site_of(const HttpStub& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

TEST(UpdateCheckCompare, StatesAndTheAnswer) {
  struct Case {
    const char* current;
    const char* list_version;
    const char* state;
  };
  // Build metadata does not count, so 0.5.4+7 equals 0.5.4; a pre-release ranks below its release;
  // numeric identifiers compare as numbers, so rc.2 is older than rc.10.
  const Case cases[] = {
      {"0.5.4", "0.5.4+7", "current"}, {"0.5.4", "v0.6.0", "newer"},     {"0.6.0", "0.6.0-rc.1", "ahead"},
      {"0.5.4", "0.6.0-rc.1", "newer"}, {"1.0.0-rc.2", "1.0.0-rc.10", "newer"}, {"0.5.4", "0.5.3", "ahead"},
  };
  for (const auto& c : cases) {
    // The space put before each version shows that compare trims it, while latest keeps the list's
    // spelling, "v" included.
    auto list = list_of(std::string("{\"version\": \" ") + c.list_version + "\"}");
    auto got = compare(c.current, list, "https://get.example.test//");
    ASSERT_TRUE(got) << got.error().message;
    const auto& o = *got->get_object();
    EXPECT_EQ(o.find("state")->as_string(), c.state) << c.current << " vs " << c.list_version;
    EXPECT_EQ(o.find("newer")->is_bool() && o.find("newer")->as_bool(), std::string(c.state) == "newer");
    EXPECT_EQ(o.find("latest")->as_string(), c.list_version);
    EXPECT_EQ(o.find("current")->as_string(), c.current);
  }
  auto got = compare("0.5.4", list_of(R"({"version": "0.6.0"})"), "https://get.example.test/");
  // The whole text is compared, which also fixes the order of the members and the absence of notes
  // and date.
  EXPECT_EQ(json::write(*got),
            R"({"current":"0.5.4","latest":"0.6.0","state":"newer","newer":true,"install":{"page":"https://get.example.test/rez-zevireru/","command":"curl -fsSL https://get.example.test/rez-setup.sh | bash"}})");
}

TEST(UpdateCheckCompare, NotesAndDate) {
  std::string notes(1000, 'n');
  notes.replace(0, 2, "\xc3\xa9");  // one two-byte character first
  auto list = list_of(R"({"version": "1.0.0", "notes": "  )" + notes + R"(  ", "date": "2027-01-01"})");
  // Copied by value: the object belongs to a temporary result that is gone at the end of the
  // statement.
  auto o = *compare("0.5.4", list, "https://s")->get_object();
  EXPECT_EQ(o.find("notes")->as_string(), notes.substr(0, 601));  // 600 characters, 601 bytes
  EXPECT_EQ(o.find("date")->as_string(), "2027-01-01");

  struct Case {
    const char* extra;
    const char* date;  // nullptr: no date in the answer
  };
  // A date that is no string still hides publishedAt. The two digit strings are 40 and 39
  // characters long, either side of the limit. Blank notes are left out.
  const Case cases[] = {
      {R"("publishedAt": "2027-01-02")", "2027-01-02"},
      {R"("date": 5, "publishedAt": "2027-01-02")", nullptr},
      {R"("date": "0123456789012345678901234567890123456789")", nullptr},
      {R"("date": "012345678901234567890123456789012345678")", "012345678901234567890123456789012345678"},
      {R"("notes": "   ")", nullptr},
  };
  for (const auto& c : cases) {
    auto l = list_of(std::string(R"({"version": "1.0.0", )") + c.extra + "}");
    auto a = *compare("0.5.4", l, "https://s")->get_object();
    EXPECT_FALSE(a.contains("notes")) << c.extra;
    if (c.date)
      EXPECT_EQ(a.find("date")->as_string(), c.date) << c.extra;
    else
      EXPECT_FALSE(a.contains("date")) << c.extra;
  }
}

TEST(UpdateCheckCompare, Refusals) {
  struct Case {
    const char* list;
    const char* current;
    const char* sentence;
  };
  // The two long versions have 40 and 39 characters. The first is refused for its length; the
  // second passes every test on the list, so the failure moves on to this build's "dev".
  const Case cases[] = {
      {R"([])", "0.5.4", "the release list names no version"},
      {R"({})", "0.5.4", "the release list names no version"},
      {R"({"version": 1})", "0.5.4", "the release list names no version"},
      {R"({"version": "  "})", "0.5.4", "the release list names no version"},
      {R"({"version": "1.0.0 beta"})", "0.5.4", "the release list names no version"},
      {R"({"version": "1.0.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "0.5.4", "the release list names no version"},
      {R"({"version": "1.0.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "dev", "this build's version \"dev\" is not a version number"},
      {R"({"version": "1.2"})", "0.5.4", "the release list names version \"1.2\", which is not a version number"},
      {R"({"version": "1.2.3"})", "dev", "this build's version \"dev\" is not a version number"},
  };
  for (const auto& c : cases) {
    auto got = compare(c.current, list_of(c.list), "https://s");
    ASSERT_FALSE(got) << c.list;
    EXPECT_EQ(got.error().message, c.sentence) << c.list;
  }
}

TEST(UpdateCheckSite, TheAddressIsCheckedAndCleaned) {
  // One address with everything the base must lose: user, password, three slashes, query and
  // fragment.
  EXPECT_EQ(release_list_base("https://u:p@get.example.test/base///?q=1#f"), "https://get.example.test/base");
  EXPECT_EQ(release_list_base("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
  EXPECT_EQ(release_list_base("http://example.test/").error().message,
            "REZ_SITE \"http://example.test/\" must be https (or http on this machine)");
  EXPECT_EQ(release_list_base("nope").error().message, "REZ_SITE \"nope\" is not an address");
  for (const char* ok : {"https://cdn.test/x", "http://localhost:1/", "http://127.0.0.1/", "http://[::1]:9/"})
    EXPECT_TRUE(redirect_allowed(ok)) << ok;
  // The second begins with a loopback address but is another host; the last two fail by their
  // scheme, whatever the host.
  for (const char* no : {"http://cdn.test/x", "http://127.0.0.1.evil.test/", "ftp://127.0.0.1/", "file:///etc/passwd"})
    EXPECT_FALSE(redirect_allowed(no)) << no;
}

TEST(UpdateCheckFetch, ReadsTheListOverHttp) {
  HttpStub site([](const HttpStub::Seen& s) -> HttpStub::Reply {
    if (s.target == "/releases/rez-zevireru.json") return {.body = R"({"version": "v99.0.0"})"};
    return {.status = 404, .body = "{}", .reason = "Not Found"};
  });
  auto got = check(site_of(site) + "/", "0.5.4");
  ASSERT_TRUE(got) << got.error().message;
  const auto& o = *got->get_object();
  EXPECT_EQ(o.find("state")->as_string(), "newer");
  EXPECT_EQ(o.find("install")->get_object()->find("command")->as_string(),
            "curl -fsSL " + site_of(site) + "/rez-setup.sh | bash");
  ASSERT_EQ(site.seen().size(), 1u);
  EXPECT_EQ(site.seen()[0].target, "/releases/rez-zevireru.json");  // no doubled "/"
}

TEST(UpdateCheckFetch, TheSizeLimitAndBadAnswers) {
  std::string exact = R"({"version": "1.0.0", "pad": ")";
  // The opening is 29 bytes and the closing quote and brace are 2, so 1048545 fillers make exactly
  // 1048576.
  exact += std::string(kListLimit - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kListLimit);
  std::string body;
  int status = 200;
  HttpStub site([&](const HttpStub::Seen&) -> HttpStub::Reply { return {.status = status, .body = body}; });
  body = exact;
  EXPECT_TRUE(fetch_release_list(site_of(site))) << "a list of exactly the limit is read";
  // A trailing space keeps the JSON valid, so size alone can be the reason for the refusal.
  body = exact + " ";
  EXPECT_EQ(fetch_release_list(site_of(site)).error().message, "the release list is larger than allowed");
  body = "{not json";
  EXPECT_TRUE(fetch_release_list(site_of(site)).error().message.starts_with("the release list is not JSON: "));
  status = 500;
  // Valid JSON again, so the failure must come from the status.
  body = "{}";
  EXPECT_EQ(fetch_release_list(site_of(site)).error().message,
            "cannot read the release list at " + site_of(site) + "/releases/rez-zevireru.json: HTTP status 500");
  // Nothing listens on this port, so the connection itself fails and the sentence names the
  // address asked.
  std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  EXPECT_TRUE(fetch_release_list(closed).error().message.starts_with("cannot read the release list at " + closed));
}

TEST(UpdateCheckFetch, RedirectsFollowTheRule) {
  HttpStub target([](const HttpStub::Seen&) -> HttpStub::Reply { return {.body = R"({"version": "2.0.0"})"}; });
  int hops = 0;
  std::string elsewhere;
  HttpStub site([&](const HttpStub::Seen&) -> HttpStub::Reply {
    if (!elsewhere.empty()) return {.status = 302, .body = "moved", .reason = "Found", .headers = {{"Location", elsewhere}}};
    // The test and the decrement go together: with hops at 2, two answers point to /hop and the
    // third to the other stub. /hop names no host, so it also tries the resolution against the
    // sending address.
    if (hops-- > 0) return {.status = 302, .body = "moved", .reason = "Found", .headers = {{"Location", "/hop"}}};
    return {.status = 302, .body = "moved", .reason = "Found",
            .headers = {{"Location", site_of(target) + "/releases/rez-zevireru.json"}}};
  });
  // Two hops on this machine, then the list: three redirects in all.
  hops = 2;
  auto got = fetch_release_list(site_of(site));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->get_object()->find("version")->as_string(), "2.0.0");
  // A fourth is not followed: its own answer is read as the list (not JSON).
  hops = 3;
  // With hops at 3, three answers say /hop and the fourth points at the target; what gets parsed
  // is that answer's body, the word "moved".
  EXPECT_TRUE(fetch_release_list(site_of(site)).error().message.starts_with("the release list is not JSON"));
  // Plain http to another host is never followed.
  elsewhere = "http://example.test/releases/rez-zevireru.json";
  // The redirect is turned down before any request goes to example.test, which leaves the stub's
  // own "moved" to be parsed.
  EXPECT_TRUE(fetch_release_list(site_of(site)).error().message.starts_with("the release list is not JSON"));
}

}  // namespace
}  // namespace rez::app_update
