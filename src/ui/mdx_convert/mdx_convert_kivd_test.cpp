// POST /api/mdx/convert on the real kivd: converted answers, the files that
// stay Markdown, the size limit, the body reader's refusals, two slots, and
// the route's row in the catalogue.
#include <gtest/gtest.h>

#include <string>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Builds the request body. A missing path leaves the key out altogether rather than sending null
// or an empty string, so the handler sees a text without a file name.
std::string body_with(std::string_view source, std::optional<std::string_view> path = std::nullopt) {
  json::Object o{{"source", std::string(source)}};
  if (path) o.set("path", std::string(*path));
  return json::write(json::Value(std::move(o)));
}

TEST(MdxConvertOverHttp, ConvertsAndRefuses) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // Joins status and body into one string, so a single comparison checks both and a failure prints
  // both.
  const auto post = [&](const std::string& body) {
    const Answer a = svc.call("POST", "/api/mdx/convert", body);
    return std::to_string(a.status) + " " + a.body;
  };
  // The whole answer is compared, so the order of the fields and the empty lists are part of what
  // this test pins down.
  EXPECT_EQ(
      post(body_with("# T\n\nPlain *text*.\n")),
      R"x(200 {"source":"# T\n\nPlain *text*.\n","changes":[],"unconverted":[],"problems":[],"textSame":true,"ok":true})x");
  EXPECT_EQ(
      post(body_with("A\n\n<!-- note -->\n")),
      R"x(200 {"source":"A\n\n{/* note */}\n","changes":[{"line":3,"kind":"comment","note":"an HTML comment written as {/* */}"}],"unconverted":[],"problems":[],"textSame":true,"ok":true})x");
  // The fence lines are new text, yet they end in CR LF because the source does.
  EXPECT_EQ(
      post(body_with("Text\r\n\r\n    code\r\n")),
      R"x(200 {"source":"Text\r\n\r\n```\r\ncode\r\n```\r\n","changes":[{"line":3,"kind":"code","note":"indented code (1 line) fenced"}],"unconverted":[],"problems":[],"textSame":true,"ok":true})x");
  EXPECT_EQ(
      post(body_with("x", "docs\\README.md")),
      R"x(422 {"error":"`docs\\README.md` stays Markdown: other software reads this file by its .md name (D02)","keeps":true})x");
  // The start of the answer is enough here: it shows that a lower-case name is refused too and
  // that the message keeps the caller's spelling.
  EXPECT_EQ(post(body_with("x", "docs\\readme.md")).substr(0, 50),
            R"x(422 {"error":"`docs\\readme.md` stays Markdown: ot)x");
  EXPECT_EQ(
      post(body_with("x", ".github/notes.md")),
      R"x(422 {"error":"`.github/notes.md` stays Markdown: another program reads this file by its .md name and place (.claude/commands, .claude/rules, .github, ...; D02)","keeps":true})x");
  EXPECT_EQ(post(body_with("x", "docs/readme.mdx")).substr(0, 17), R"x(200 {"source":"x")x");
  // 614400 bytes are 600 * 1024, over the limit of 512 * 1024 = 524288.
  EXPECT_EQ(post(body_with(std::string(614400, 'a'))),
            R"x(422 {"error":"the file is 600 KB, too big to convert here (the limit is 512 KB): split it first"})x");
  // The record may also come as an array of its fields in order: "x" is the source and null means
  // no path.
  EXPECT_EQ(post(R"x(["x",null])x").substr(0, 17), R"x(200 {"source":"x")x");
  // The body reader refuses before the handler runs.
  EXPECT_EQ(post(R"x({"path":"a.md"})x").substr(0, 4), "422 ");
  // A body that is not JSON gets 400, while the well-formed one above that lacks its source gets
  // 422.
  EXPECT_EQ(post("not json").substr(0, 4), "400 ");
}

// Clients that find no free slot must wait and still end with 200; a 503 would mean the pool had
// turned them away.
TEST(MdxConvertOverHttp, ManyAtOnceAllServed) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  std::string big;
  // Each paragraph holds both a tag and a brace, which gives the converter work on 4000 lines and
  // makes the requests likely to overlap.
  for (int i = 0; i < 4000; ++i) big += "Line <b>" + std::to_string(i) + "</b> and {x}\n\n";
  std::vector<unsigned> statuses(6, 0);
  std::vector<std::thread> clients;
  // Each thread writes only its own element of a vector that no longer grows, so no lock is
  // needed. `i` is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < statuses.size(); ++i)
    clients.emplace_back([&, i] { statuses[i] = svc.call("POST", "/api/mdx/convert", body_with(big)).status; });
  for (auto& t : clients) t.join();
  for (const unsigned s : statuses) EXPECT_EQ(s, 200u);
  EXPECT_EQ(svc.call("GET", "/api/health").status, 200u);
}

TEST(MdxConvertOverHttp, TheCatalogueNamesTheRoute) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const Answer a = svc.call("GET", "/api/schema");
  ASSERT_EQ(a.status, 200u);
  const json::Value doc = a.json();
  bool found = false;
  for (const auto& row : member(doc, "endpoints").as_array())
    if (str(row, "path") == "/api/mdx/convert" && str(row, "method") == "POST") found = true;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace rez

namespace rez {
namespace {

using namespace kivd_fixture;

// Texts made to grow the work, from eight clients at once: each answer is a
// conversion or a refusal, and the service keeps answering its health.
TEST(MdxConvertOverHttp, HostileTextsFromEightClients) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  std::string items, angles, random_bytes;
  // The indent climbs by two spaces an item, from 0 to 598, then falls back to 0, so the list
  // nests deeper and deeper.
  for (int i = 0; i < 5000; ++i) items += std::string(static_cast<std::size_t>(i % 300) * 2, ' ') + "- x\n";
  for (int i = 0; i < 10000; ++i) angles += "<A>";
  std::uint32_t seed = 7;
  for (int i = 0; i < 100000; ++i) {
    // Unsigned arithmetic wraps at 32 bits, and the fixed seed gives the same bytes on each run.
    // The top byte modulo 94 lands between '!' and '~', so the text is one long line without white
    // space.
    seed = seed * 1103515245u + 12345u;
    random_bytes += static_cast<char>('!' + (seed >> 24) % 94);
  }
  // Even places become '>' and odd ones stay blank: 5000 quote markers in a row.
  std::string nested_quotes(10000, ' ');
  for (std::size_t i = 0; i < nested_quotes.size(); i += 2) nested_quotes[i] = '>';
  // Each text stays below the 512 KB limit, the list being cut to 400000 bytes for that, so none
  // is refused for its size alone.
  const std::vector<std::string> texts = {nested_quotes + "x\n",
                                          items.substr(0, 400000),
                                          angles,
                                          std::string(30000, '['),
                                          std::string(100000, '{'),
                                          std::string(3000, '*') + "x" + std::string(3000, '*'),
                                          random_bytes};
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // Client c starts at text c modulo 7, so different texts are converted side by side;
        // client 7 begins with the same one as client 0.
        const auto& t = texts[(i + static_cast<std::size_t>(c)) % texts.size()];
        // An answer that does not come within 20 seconds counts as bad, just like an unexpected
        // status.
        const auto a = call_within(std::chrono::seconds(20), svc.port, "POST", "/api/mdx/convert", body_with(t));
        if (!a || (a->status != 200 && a->status != 422)) ++bad;
      }
    });
  // Asked before the join, so normally while conversions are still running; the last line of the
  // test asks again once they are done.
  const Answer health = svc.call("GET", "/api/health");
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(svc.call("GET", "/api/health").status, 200u);
}

}  // namespace
}  // namespace rez
