// The artifact routes on the real program: create from a template, read,
// edit under ifHash, lock, answers, the framed page, removal, templates and
// settings.
#include <gtest/gtest.h>

#include <tuple>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::artifacts {
namespace {

namespace kf = rez::kivd_fixture;

// One page goes through its whole life on one server, so the steps depend on their order: the edit
// needs the hash from creation, the removal needs the lock, and the list at the end counts what
// the earlier steps left behind.
TEST(ArtifactsOnKivd, CreateEditLockAnswerAndRemove) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  // The project has to exist first; the artifact routes of an unknown one answer 404, as the last
  // check shows.
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  const std::string A = "/api/projects/p1/artifacts";

  auto made = s.call("POST", A + "/new", R"({"title":"<b>Plan</b>"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const json::Value row = kf::member(made.json(), "artifact");
  const std::string id = kf::str(row, "id");
  // The title's markup is reduced to lowercase words joined by dashes. What follows the prefix is
  // left open, so later steps use the id from the reply.
  EXPECT_TRUE(id.starts_with("b-plan-b-")) << id;
  EXPECT_EQ(kf::str(row, "kind"), "page");
  auto page = s.call("GET", A + "/" + id + "/html");
  ASSERT_EQ(page.status, 200u);
  // The title must reach the page escaped; taken as it is, it would become markup of the page.
  EXPECT_NE(page.body.find("<title>&lt;b&gt;Plan&lt;/b&gt;</title>"), std::string::npos);
  // The list leaves out allow-same-origin, which is what makes the framed page's origin opaque.
  // With that word added, scripts in a page would run with the server's own origin.
  EXPECT_EQ(page.header("content-security-policy"), "sandbox allow-scripts allow-forms allow-popups allow-modals");
  // With no-store, a browser keeps no copy that could hide a later edit.
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.header("x-robots-tag"), "noindex");
  // The framed page's own origin is opaque: a request from it with no
  // credential reads and writes nothing.
  const kf::Fields from_frame{{"origin", "null"}};
  // Browsers send "null" as the Origin of an opaque origin, which these two requests imitate: one
  // read and one write.
  for (const auto& [method, target, body] : {std::tuple<std::string, std::string, std::string>{"GET", A + "/" + id, ""},
                                             {"PUT", A + "/" + id + "/answers", R"({"answers":{"a":"b"}})"}}) {
    auto framed = kf::request(s.port, method, target, "127.0.0.1", from_frame, body);
    ASSERT_TRUE(framed);
    // Either status will do, as the rule under test is the refusal and not which check makes it.
    EXPECT_TRUE(framed->status == 401u || framed->status == 403u) << method << " " << framed->status;
  }

  struct Refused {
    std::string body;
    std::uint16_t status;
    std::string error;
  };
  // A title of spaces counts as missing, and the 409 case reuses the id made above, so it works
  // only after that creation.
  const Refused refusals[] = {
      {R"({"title":"x","template":"nope"})", 400,
       "unknown template 'nope' — choose one of: blank, mockup, questionnaire, live-status"},
      {R"({"title":"   "})", 400, "title is required"},
      {R"({"title":"x","id":"Bad"})", 400, "artifact id 'Bad' must start with a lowercase letter or a digit"},
      {R"({"title":"x","id":")" + id + R"("})", 409, "an artifact '" + id + "' already exists"},
  };
  for (const Refused& r : refusals) {
    auto got = s.call("POST", A + "/new", r.body);
    EXPECT_EQ(got.status, r.status) << r.body;
    EXPECT_EQ(kf::str(got.json(), "error"), r.error) << r.body;
  }
  // The page cap, not the body limit, decides.
  const std::string html_at_cap(16777216, 'x');
  // 16777216 is 16 x 1024 x 1024. The JSON around the page makes this body larger than the cap, so
  // a 201 shows that the page alone is measured; the next request adds one byte and gets 413.
  auto at_cap = s.call("POST", A + "/new", R"({"title":"big","html":")" + html_at_cap + R"("})");
  EXPECT_EQ(at_cap.status, 201u) << at_cap.body.substr(0, 200);
  auto over = s.call("POST", A + "/new", R"({"title":"big","html":")" + html_at_cap + R"(x"})");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(kf::str(over.json(), "error"), "an artifact may be at most 16777216 bytes");

  // Edits under ifHash; the stale one gets the current hash and page.
  const std::string hash = kf::str(row, "hash");
  // The hash does not match the page, so nothing may be written. The reply brings what a client
  // needs to merge without another read.
  auto stale = s.call("PUT", A + "/" + id, R"({"html":"<p>x</p>","ifHash":"0000000000000000"})");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(kf::str(stale.json(), "error"), "the artifact changed on disk since you read it");
  EXPECT_EQ(kf::str(stale.json(), "hash"), hash);
  // Equal to the page as read before the attempt, so the refused edit left it alone.
  EXPECT_EQ(kf::str(stale.json(), "html"), page.body);
  auto edited = s.call("PUT", A + "/" + id, R"({"html":"<p>two</p>","ifHash":")" + hash + R"("})");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  // A new hash for the new content is what makes the earlier one stale for other writers.
  EXPECT_NE(kf::str(kf::member(edited.json(), "artifact"), "hash"), hash);
  auto with_page = s.call("GET", A + "/" + id + "?html=yes");
  EXPECT_EQ(kf::str(with_page.json(), "html"), "<p>two</p>");
  // The flag takes "yes" but not "TRUE", and without it the reply has no html field at all.
  EXPECT_EQ(s.call("GET", A + "/" + id + "?html=TRUE").json().find("html"), nullptr);

  // Locked: edits and removal refused, the superseded mark still taken.
  auto locked = s.call("POST", A + "/" + id + "/lock", R"({"locked":true})");
  ASSERT_EQ(locked.status, 200u);
  // Kept to show that the refusal reports the time of this lock.
  const std::string locked_at = kf::str(kf::member(locked.json(), "artifact"), "lockedAt");
  auto refused = s.call("PUT", A + "/" + id, R"({"title":"t"})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(kf::str(refused.json(), "error"), "this artifact is locked — pass unlock:true to edit it");
  EXPECT_EQ(kf::str(refused.json(), "lockedAt"), locked_at);
  // This change passes without an unlock, while the title change above did not.
  EXPECT_EQ(s.call("PUT", A + "/" + id, R"({"superseded":true})").status, 200u);
  auto del_locked = s.call("DELETE", A + "/" + id);
  EXPECT_EQ(del_locked.status, 409u);
  EXPECT_EQ(kf::str(del_locked.json(), "error"), "this artifact is locked — pass unlock:true to delete it");

  // Answers: the artifact's hash goes with them.
  auto saved = s.call("PUT", A + "/" + id + "/answers", R"({"answers":{"Matters":["Speed","Cost"]},"complete":true})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  // Read again because the edit has replaced the hash from creation. The saved answers must name
  // the page as it stands now.
  const std::string now_hash = kf::str(kf::member(s.call("GET", A + "/" + id).json(), "artifact"), "hash");
  EXPECT_EQ(kf::str(saved.json(), "artifactHash"), now_hash);
  // Both sides go through the same writer, so the comparison is about content and not the spacing
  // of the replies.
  EXPECT_EQ(json::write(s.call("GET", A + "/" + id + "/answers").json()), json::write(saved.json()));
  // A number is refused as an answer, while a list of strings was taken above.
  EXPECT_EQ(s.call("PUT", A + "/" + id + "/answers", R"({"answers":{"x":1}})").status, 422u);
  EXPECT_EQ(s.call("GET", A + "/gone/answers").status, 404u);

  auto listed = s.call("GET", A + "/list");
  ASSERT_EQ(listed.status, 200u);
  // The plan page and the one exactly at the cap; the refused creations left nothing in the list.
  EXPECT_EQ(kf::member(listed.json(), "artifacts").as_array().size(), 2u);

  // The lock still holds, so the removal has to carry the unlock, here in the query.
  auto removed = s.call("DELETE", A + "/" + id + "?unlock=1");
  EXPECT_EQ(removed.status, 204u);
  EXPECT_TRUE(removed.body.empty());
  // Page, record and answers must go together, or a removed artifact would leave files behind.
  for (const char* ext : {".html", ".json", ".answers.json"})
    EXPECT_FALSE(std::filesystem::exists(s.home.root() / "p1/artifacts" / (id + ext))) << ext;
  EXPECT_EQ(kf::str(s.call("GET", A + "/" + id).json(), "error"), "no such artifact: " + id);
  EXPECT_EQ(s.call("GET", "/api/projects/nope/artifacts/list").status, 404u);
}

TEST(ArtifactsOnKivd, TemplatesAndSettings) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  // The encoded space is trimmed to an empty id, which gives the whole list instead of a 404.
  auto all = s.call("GET", "/api/artifacts/templates?id=%20");
  std::string ids;
  for (const json::Value& t : kf::member(all.json(), "templates").as_array()) ids += kf::str(t, "id") + " ";
  // The loop puts a space after each id, the last one too. The order of the templates is part of
  // the check.
  EXPECT_EQ(ids, "blank mockup questionnaire live-status ");
  auto one = s.call("GET", "/api/artifacts/templates?id=%20mockup%20");
  EXPECT_EQ(kf::str(kf::member(one.json(), "template"), "id"), "mockup");
  // The template comes back unfilled, with its placeholder still in place.
  EXPECT_NE(kf::str(one.json(), "html").find("{{title}}"), std::string::npos);
  // Ids are matched by exact case, so "Mockup" does not find "mockup".
  auto missing = s.call("GET", "/api/artifacts/templates?id=Mockup");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(kf::str(missing.json(), "error"), "no such template: Mockup");

  auto bad = s.call("PUT", "/api/artifacts/settings", R"({"publishUrl":"ftp://x","token":"abc"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(kf::str(bad.json(), "error"), "publishUrl must start with http:// or https:// — got 'ftp://x'");
  // The refused body also held a token. That none is set shows a bad field stops the whole change,
  // not just its own part.
  EXPECT_EQ(s.call("GET", "/api/artifacts/settings").json().find("tokenSet")->as_bool(), false);
  auto set = s.call("PUT", "/api/artifacts/settings", R"({"token":"abc","publishUrl":"https://pub.example///","pdfBrowser":"  /x/chrome  "})");
  ASSERT_EQ(set.status, 200u) << set.body;
  // The token must not come back in a reply; clients learn just whether one is set.
  EXPECT_EQ(set.body.find("abc"), std::string::npos);
  EXPECT_TRUE(set.json().find("tokenSet")->as_bool());
  // Trailing slashes are cut, so a path can be joined to the address with one slash.
  EXPECT_EQ(kf::str(set.json(), "publishUrl"), "https://pub.example");
  EXPECT_EQ(kf::str(set.json(), "pdfBrowser"), "/x/chrome");
  // Plain http to another machine would carry the token in the clear: the
  // publish is refused before anything is sent, naming the setting.
  ASSERT_EQ(s.call("PUT", "/api/artifacts/settings", R"({"publishUrl":"http://192.0.2.1:9"})").status, 200u);
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  const std::string aid =
      kf::str(kf::member(s.call("POST", "/api/projects/p1/artifacts/new", R"({"title":"Plan"})").json(), "artifact"), "id");
  // The address is from a range reserved for documentation, so no real host is behind it should a
  // request go out.
  auto plain = s.call("POST", "/api/projects/p1/artifacts/" + aid + "/publish");
  EXPECT_GE(plain.status, 400u) << plain.body;
  EXPECT_EQ(kf::str(plain.json(), "error"),
            "the publish address http://192.0.2.1:9 is plain http to another machine, which would send the write token "
            "in the clear; set publishUrl (or REZ_ARTIFACTS_URL) to its https:// address");
  EXPECT_EQ(plain.body.find("abc"), std::string::npos);
  // A JSON null clears a setting: the token then reads as not set and the browser as null.
  auto cleared = s.call("PUT", "/api/artifacts/settings", R"({"token":null,"pdfBrowser":null})");
  EXPECT_FALSE(cleared.json().find("tokenSet")->as_bool());
  EXPECT_TRUE(cleared.json().find("pdfBrowser")->is_null());
}

TEST(ArtifactsOnKivd, PublishesToTheHostWithTheTokenAndTakesItDown) {
  // The handler reads this for each request while the test changes it between calls; being atomic,
  // it can be shared across threads.
  std::atomic<int> status{200};
  testing::HttpStub host([&](const testing::HttpStub::Seen&) {
    // The host's own phrase "Oops" is not in the error expected below, which has the standard
    // phrase for 500 followed by the error text from the body.
    if (status == 500) return testing::HttpStub::Reply{500, "application/json", R"({"error":"bucket full"})", "Oops"};
    return testing::HttpStub::Reply{200, "application/json", R"({"version":3})"};
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(host.port());
  // The address is given with a trailing slash, yet the published url below has a single one.
  // Plain http is accepted here, as the host is this machine.
  kf::Served s({{"REZ_KEYCHAIN", "memory"}, {"REZ_ARTIFACTS_URL", url + "/"}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  const std::string A = "/api/projects/p1/artifacts";
  const json::Value row = kf::member(s.call("POST", A + "/new", R"({"title":"Plan"})").json(), "artifact");
  const std::string id = kf::str(row, "id");

  auto unconfigured = s.call("POST", A + "/" + id + "/publish");
  EXPECT_EQ(unconfigured.status, 412u);
  EXPECT_EQ(unconfigured.body,
            R"({"error":"not configured","hint":"Add an artifacts write token in Settings (or set REZ_ARTIFACTS_TOKEN) before publishing."})");
  // The missing token is noticed before any request goes out, so the host has seen nothing.
  EXPECT_TRUE(host.seen().empty());

  ASSERT_EQ(s.call("PUT", "/api/artifacts/settings", R"({"token":"tok-secret-1"})").status, 200u);
  auto published = s.call("POST", A + "/" + id + "/publish");
  ASSERT_EQ(published.status, 200u) << published.body;
  const json::Value pub = kf::member(kf::member(published.json(), "artifact"), "published");
  // The version is the host's answer, 3, and not a count kept by the server.
  EXPECT_EQ(kf::num(pub, "version"), 3);
  EXPECT_EQ(kf::str(pub, "url"), url + "/p1/" + kf::str(row, "publicId"));
  // Asserted, not just expected, because the next line reads the first element.
  ASSERT_EQ(host.seen().size(), 1u);
  // A copy, as it is compared again after more requests have reached the host.
  const auto put = host.seen()[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/p1/" + kf::str(row, "publicId"));
  EXPECT_EQ(put.header("authorization"), "Bearer tok-secret-1");
  EXPECT_EQ(put.header("x-artifact-title"), "Plan");
  // The host gets the same page that the html route serves.
  EXPECT_EQ(put.body, s.call("GET", A + "/" + id + "/html").body);
  EXPECT_FALSE(kf::member(published.json(), "artifact").find("stale")->as_bool());

  status = 500;
  auto refused = s.call("POST", A + "/" + id + "/publish");
  // The failure lies with the host behind the server, so the caller sees 502 and not the host's
  // own 500.
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(kf::str(refused.json(), "error"), "the artifacts host refused the publish (HTTP 500 Internal Server Error): bucket full");
  EXPECT_EQ(refused.body.find("tok-secret-1"), std::string::npos);

  // The removal below also calls the host, so the host has to answer well again first.
  status = 200;
  auto removed = s.call("DELETE", A + "/" + id);
  EXPECT_EQ(removed.status, 204u) << removed.body;
  // The publish, the refused publish and the removal make three requests; the one made without a
  // token never arrived.
  ASSERT_EQ(host.seen().size(), 3u);
  EXPECT_EQ(host.seen()[2].method, "DELETE");
  EXPECT_EQ(host.seen()[2].target, put.target);
  EXPECT_FALSE(std::filesystem::exists(s.home.root() / "p1/artifacts" / (id + ".json")));
}

TEST(ArtifactsOnKivd, PrintsToPdfWithTheBrowserItFinds) {
  testing::TempDir t;
  const std::string log = (t.path() / "browser.log").string();
  const std::string fake = (testing::source_dir() / "src/artifacts/artifacts/testdata/fake-browser").string();
  kf::Served s({{"REZ_PDF_BROWSER", fake}, {"FAKE_BROWSER_LOG", log}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  const std::string A = "/api/projects/p1/artifacts";
  const std::string id = kf::str(kf::member(s.call("POST", A + "/new", R"({"title":"Print me"})").json(), "artifact"), "id");

  auto printed = s.call("POST", A + "/" + id + "/pdf");
  ASSERT_EQ(printed.status, 200u) << printed.body;
  const std::string pdf = (s.home.root() / "p1/artifacts" / (id + ".pdf")).string();
  EXPECT_EQ(kf::str(printed.json(), "path"), pdf);
  // A PDF starts with these five characters, so this tells a real result from a file that merely
  // exists.
  EXPECT_TRUE(testing::read_file(pdf).starts_with("%PDF-"));
  const std::string args = testing::read_file(log);
  // The log has one argument per line; with the newline in the search, a longer argument that
  // starts the same way does not match.
  EXPECT_NE(args.find("--headless=new\n"), std::string::npos);
  EXPECT_NE(args.find("--print-to-pdf=" + pdf + "\n"), std::string::npos);
  EXPECT_NE(args.find("file://" + (s.home.root() / "p1/artifacts" / (id + ".html")).string()), std::string::npos);
  // The search is for part of a name, so any variable containing it would fail the check.
  EXPECT_EQ(testing::read_file(log + ".env").find("MACHINE_TOKEN"), std::string::npos);
  // The profile folder went with the render.
  const std::size_t at = args.find("--user-data-dir=");
  // Without a match, the position arithmetic below would run on npos.
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of "--user-data-dir=". With the match at 100 and the line ending at 130, the
  // path starts at 116 and has 14 characters.
  const std::string profile = args.substr(at + 16, args.find('\n', at) - at - 16);
  EXPECT_FALSE(std::filesystem::exists(profile)) << profile;
  // The record keeps the path relative to the project, while the print reply gave the full one.
  EXPECT_EQ(kf::str(kf::member(s.call("GET", A + "/" + id).json(), "artifact"), "pdfPath"), "artifacts/" + id + ".pdf");

  auto escaping = s.call("POST", A + "/" + id + "/pdf", R"({"out":"../x.pdf"})");
  EXPECT_EQ(escaping.status, 400u);
  EXPECT_EQ(kf::str(escaping.json(), "error"), "a relative out path is project-relative and may not escape the project");

  testing::write_file(log + ".mode", "fail");
  auto failed = s.call("POST", A + "/" + id + "/pdf", R"({"out":"exports/p.pdf"})");
  EXPECT_EQ(failed.status, 502u);
  // The browser's lines of output are joined with " / " into one error text.
  EXPECT_EQ(kf::str(failed.json(), "error"), fake + " exited with exit code: 1: line 1 / line 2 / line 3");
  testing::write_file(log + ".mode", "junk");
  auto junk = s.call("POST", A + "/" + id + "/pdf");
  EXPECT_EQ(kf::str(junk.json(), "error"), "the renderer produced a file that is not a PDF");
  // The first print left a good file at this path. After the junk render neither that one nor the
  // bad one remains.
  EXPECT_FALSE(std::filesystem::exists(pdf));
}

TEST(ArtifactsOnKivd, ProjectDocumentsUnderIfHashAndTheDocumentCheck) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  // Documents are addressed by a path inside the project, not by an id, and a first write needs no
  // ifHash.
  auto written = s.call("POST", "/api/projects/p1/artifacts", R"({"path":"notes/a.md","content":"one"})");
  ASSERT_EQ(written.status, 200u) << written.body;
  const std::string hash = kf::str(written.json(), "hash");
  auto read = s.call("GET", "/api/projects/p1/artifact?path=notes/a.md");
  EXPECT_EQ(kf::str(read.json(), "content"), "one");
  EXPECT_EQ(kf::str(read.json(), "hash"), hash);
  // A missing path is a bad request, while a path that leads to no document is 404.
  EXPECT_EQ(s.call("GET", "/api/projects/p1/artifact").status, 400u);
  EXPECT_EQ(s.call("GET", "/api/projects/p1/artifact?path=missing.md").status, 404u);

  auto stale = s.call("POST", "/api/projects/p1/artifacts", R"({"path":"notes/a.md","content":"two","ifHash":"cbf29ce484222325"})");
  EXPECT_EQ(stale.status, 409u);
  // The whole body is compared, order of fields included. The content is still "one", so the
  // refused write did not land.
  EXPECT_EQ(stale.body, R"({"error":"the artifact changed since you read it — merge onto the current content and retry","hash":")" +
                            hash + R"(","content":"one"})");
  // An ifHash claims that the document was read before. If it does not exist, the write is refused
  // and does not create it.
  auto gone = s.call("POST", "/api/projects/p1/artifacts", R"({"path":"notes/b.md","content":"x","ifHash":"0"})");
  EXPECT_EQ(kf::str(gone.json(), "error"),
            "the artifact you read ('notes/b.md') no longer exists — it was removed or renamed; write without ifHash to create it anew");
  // The hash from the first write still fits, which also shows that the stale attempt changed
  // nothing.
  EXPECT_EQ(s.call("POST", "/api/projects/p1/artifacts", R"({"path":"notes/a.md","content":"two","ifHash":")" + hash + R"("})").status,
            200u);

  // An agent's MDX with problems is refused before anything is written.
  const std::string agent = s.terminal_credential();
  ASSERT_FALSE(agent.empty());
  // Sent with the terminal's credential and not as the ui, since the check is about what an agent
  // writes.
  auto bad = kf::call_as(s.port, agent, "POST", "/api/projects/p1/artifacts", R"({"path":"docs/x.mdx","content":"<Calout />\n"})", "agent");
  EXPECT_EQ(bad.status, 422u) << bad.body;
  EXPECT_TRUE(bad.json().find("mdx")) << bad.body;
  // The 404 proves that the refusal came before the write.
  EXPECT_EQ(s.call("GET", "/api/projects/p1/artifact?path=docs/x.mdx").status, 404u);
}

// Eight writers append to one page, each against the hash it last read,
// while one of them locks and unlocks it: every append that answered 200 is
// in the final page (no lost update), and every stale write got the hash.
TEST(ArtifactsOnKivd, EightWritersLoseNoUpdate) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  const std::string A = "/api/projects/p1/artifacts/";
  const std::string id =
      kf::str(kf::member(s.call("POST", A + "new", R"({"title":"shared","html":"start"})").json(), "artifact"), "id");
  std::atomic<int> appended{0}, stale_without_hash{0};
  // One deadline for all threads, so they overlap for the whole run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      int n = 0;
      while (std::chrono::steady_clock::now() < until) {
        // Only writer 0 counts turns, since ++n is not reached for the others. Its turn 5 locks,
        // 10 unlocks, 15 locks again.
        if (w == 0 && ++n % 5 == 0) {
          (void)kf::call(s.port, "POST", A + id + "/lock", n % 10 == 0 ? R"({"locked":false})" : R"({"locked":true})", "ui");
          continue;
        }
        // Page and hash come in one reply and so belong together. Read apart, an old page could be
        // sent with a newer hash and wipe out an append.
        auto got = kf::call(s.port, "GET", A + id + "?html=1", "", "ui");
        if (!got || got->status != 200) continue;
        const json::Value doc = got->json();
        const std::string html = kf::str(doc, "html"), hash = kf::str(kf::member(doc, "artifact"), "hash");
        // The page goes through the JSON writer, which escapes it; the hash is put in as it is.
        const std::string body = R"({"html":)" + json::write(json::Value(html + "<" + std::to_string(w) + ">")) +
                                 R"(,"ifHash":")" + hash + "\"}";
        auto put = kf::call(s.port, "PUT", A + id, body, "ui");
        if (!put) continue;
        if (put->status == 200) ++appended;
        // A 409 caused by the lock is told apart by its locked field. A refusal with neither field
        // would leave the writer without the hash to retry with.
        if (put->status == 409 && !put->json().find("hash") && !put->json().find("locked")) ++stale_without_hash;
      }
    });
  for (auto& t : writers) t.join();
  const std::string final_page = kf::str(s.call("GET", A + id + "?html=1").json(), "html");
  int marks = 0;
  // The page begins as "start" and each append adds one mark such as "<3>", so counting "<" counts
  // the appends that survived.
  for (char c : final_page) marks += c == '<';
  // Without this the next check would also pass with no write at all, as 0 equals 0.
  EXPECT_GT(appended.load(), 0);
  EXPECT_EQ(marks, appended.load()) << final_page.substr(0, 300);
  EXPECT_EQ(stale_without_hash.load(), 0);
  // The record must still parse after all the competing writes, so a half-written file would show
  // here.
  EXPECT_TRUE(json::parse(testing::read_file(s.home.root() / "p1/artifacts" / (id + ".json"))).has_value());
}

}  // namespace
}  // namespace rez::artifacts
