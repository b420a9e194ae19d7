/*
 * Exercises the artifact store and the page templates through their public functions. The name
 * tests feed strings to pure helpers and compare exact results. The file tests build an artifacts
 * folder inside a temporary directory, call the store on it, then check both the returned objects
 * and the bytes left on disk, so within a test later steps depend on files written by earlier
 * ones. Refusals are checked by status and exact message, so rewording an error breaks a test
 * here.
 */
#include "artifacts/artifacts/store.hpp"

#include <gtest/gtest.h>

#include "artifacts/artifacts/templates.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::artifacts {
namespace {

TEST(ArtifactNames, SlugsShortIdsAndPageReaders) {
  // The literal for "Über uns" is split after \x9C because b and e are hex digits and would
  // otherwise be read into the escape. The two bytes of Ü count as a separator run with nothing
  // before it, so no leading dash results.
  const std::pair<const char*, const char*> slugs[] = {
      {"Hello, World!", "hello-world"}, {"  --Road map--", "road-map"}, {"\xC3\x9C" "ber uns", "ber-uns"}, {"!!!", "page"}};
  for (auto [in, out] : slugs) EXPECT_EQ(slug(in), out) << in;
  EXPECT_EQ(slug(std::string(60, 'a')).size(), 48u);
  // The length is tested between steps: at 47 characters the slug may still grow, and the dash and
  // the b go in together, giving 49.
  EXPECT_EQ(slug(std::string(47, 'a') + " bc").size(), 49u);
  const std::string id = short_id();
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("abcdefghjkmnpqrstvwxyz0123456789"), std::string::npos) << id;

  EXPECT_EQ(meta_kind(R"(<META NAME="REZ:KIND" content=" Mockup ">)"), "mockup");
  // An empty content does not end the search; the next matching tag supplies the kind.
  EXPECT_EQ(meta_kind(R"(<meta name="rez:kind" content=""><meta name="rez:kind" content="plan">)"), "plan");
  // A tag that starts 8,200 characters in is not found, so a page has to declare its kind near the
  // top.
  EXPECT_EQ(meta_kind(std::string(8200, ' ') + R"(<meta name="rez:kind" content="plan">)"), std::nullopt);
  EXPECT_EQ(html_title("<title>Q&amp;A &lt;notes&gt;</title>"), "Q&A <notes>");
  // References are replaced in one pass: &amp; becomes &, and the "&lt;" this forms is not decoded
  // again.
  EXPECT_EQ(html_title("<title>&amp;lt;</title>"), "&lt;");
  EXPECT_EQ(fill_template("<h1>{{title}}</h1><title>{{title}}</title>", "<b>\"x\""),
            "<h1>&lt;b&gt;&quot;x&quot;</h1><title>&lt;b&gt;&quot;x&quot;</title>");
}

TEST(ArtifactNames, PdfOutputStaysInTheProject) {
  const fs::path project = "/p/proj", folder = "/p/proj/artifacts";
  EXPECT_EQ(*pdf_out_path(project, std::nullopt, folder, "a"), folder / "a.pdf");
  EXPECT_EQ(*pdf_out_path(project, std::string("  "), folder, "a"), folder / "a.pdf");
  EXPECT_EQ(*pdf_out_path(project, std::string("exports/x.pdf"), folder, "a"), project / "exports/x.pdf");
  EXPECT_EQ(*pdf_out_path(project, std::string("/tmp/x.pdf"), folder, "a"), fs::path("/tmp/x.pdf"));
  // The last case has no parent step, yet is refused too: two dots in a row are enough, even
  // inside a file name.
  for (const char* bad : {"../x.pdf", "a/../x.pdf", "a..b.pdf"}) {
    auto r = pdf_out_path(project, std::string(bad), folder, "a");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "a relative out path is project-relative and may not escape the project");
  }
}

TEST(ArtifactFiles, AdoptsDroppedPagesAndListsNewestFirst) {
  testing::TempDir t;
  const fs::path folder = t.path() / "artifacts";
  fs::create_directories(folder);
  testing::write_file(folder / "dropped.html", R"(<title>By hand</title><meta name="rez:kind" content="Plan">)");
  testing::write_file(folder / "bare.html", "<p>no title</p>");
  testing::write_file(folder / "broken.html", "<p>x</p>");
  testing::write_file(folder / "broken.json", "{not json");
  testing::write_file(folder / "Upper.html", "<p>bad id</p>");
  fs::create_symlink(folder / "dropped.html", folder / "link.html");

  auto first = list(folder);
  ASSERT_TRUE(first) << first.error().message;
  std::vector<std::string> ids;
  for (const Artifact& a : *first) ids.push_back(a.sidecar.id);
  std::sort(ids.begin(), ids.end());
  // The malformed sidecar does not hide its page, while the uppercase id and the symlink are
  // passed over without failing the whole listing.
  EXPECT_EQ(ids, (std::vector<std::string>{"bare", "broken", "dropped"}));
  auto dropped = read(folder, "dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->sidecar.title, "By hand");
  EXPECT_EQ(dropped->sidecar.kind, "plan");
  EXPECT_TRUE(dropped->sidecar.public_id.starts_with("dropped-"));
  EXPECT_EQ(read(folder, "bare")->sidecar.title, "bare");
  EXPECT_TRUE(fs::exists(folder / "broken.json"));
  // Listing alone has already replaced the malformed sidecar on disk with one that parses.
  EXPECT_TRUE(json::parse(testing::read_file(folder / "broken.json")).has_value());
  // A second look keeps the public id the adoption gave.
  EXPECT_EQ(read(folder, "dropped")->sidecar.public_id, dropped->sidecar.public_id);

  // Asked for by name, the symlink that the listing skipped is an error, and not a 404.
  auto link = read(folder, "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().status, 400);
  EXPECT_EQ(link.error().message, "artifacts/link.html is not a regular file — an artifact is never a symlink");
  EXPECT_EQ(read(folder, "gone").error().status, 404);
  EXPECT_EQ(read(folder, "gone").error().message, "no such artifact: gone");
  EXPECT_EQ(read(folder, "new").error().message, "'new' is reserved — it would shadow /api/projects/:id/artifacts/new");

  // The row: sidecar keys, then what the page gives.
  const json::Value& row = dropped->row;
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.as_object()) keys.push_back(k);
  // Order counts in this comparison. Optional keys without a value are left out, such as
  // description, published and lockedAt, and pdfPath is missing because no export exists.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "publicId", "shortId", "title", "kind", "createdAt", "updatedAt",
                                            "locked", "superseded", "path", "bytes", "hash", "sha256", "stale", "live"}));
}

TEST(ArtifactFiles, MakersRemakeTheirOwnPageUnlessItIsLocked) {
  testing::TempDir t;
  const fs::path folder = t.path() / "artifacts";
  // The folder does not exist yet, so the first create has to make it. Kind and source together
  // identify the page to make again.
  NewArtifact n{"mockup", "design:m1", "Login screen", "<p>one</p>", std::nullopt};
  auto made = create_or_remake(folder, n);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_FALSE(made->remade);
  EXPECT_TRUE(made->artifact.sidecar.id.starts_with("login-screen-"));
  EXPECT_EQ(made->artifact.sidecar.id, made->artifact.sidecar.public_id);
  n.html = "<p>two</p>";
  auto again = create_or_remake(folder, n);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->remade);
  EXPECT_EQ(again->artifact.sidecar.id, made->artifact.sidecar.id);
  EXPECT_EQ(again->artifact.sidecar.created_at, made->artifact.sidecar.created_at);
  EXPECT_EQ(testing::read_file(html_path(folder, made->artifact.sidecar.id)), "<p>two</p>");

  Sidecar locked = again->artifact.sidecar;
  locked.set_locked(true);
  const auto first_lock = locked.locked_at;
  locked.set_locked(true);
  EXPECT_EQ(locked.locked_at, first_lock);
  // The lock was set on a copy; the store sees it only once the sidecar is written.
  ASSERT_TRUE(write_sidecar(folder, locked));
  auto refused = create_or_remake(folder, n);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().message, "the artifact " + locked.id + " made from design:m1 is locked: unlock it to make it again");
  locked.set_locked(false);
  EXPECT_FALSE(locked.locked_at);

  // Unlocking above changed just the copy, so the artifact found is still locked on disk: locks do
  // not filter this lookup. One result also shows that neither the remake nor the refusal left a
  // second page.
  auto found = list_made_from(folder, "mockup", "design:");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

TEST(ArtifactFiles, AnswersLimits) {
  json::Object many;
  for (int i = 0; i < 501; ++i) many.push_back("f" + std::to_string(i), json::Value("x"));
  auto over = check_answers(json::Value(many));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->message, "an artifact may hold at most 500 answered fields, got 501");
  // Removing one field leaves exactly 500, which is still accepted.
  many.erase("f0");
  EXPECT_FALSE(check_answers(json::Value(many)));
  // The text alone fills the limit of 2,097,152 bytes; the braces, key and quotes add 8 more and
  // push it over.
  auto big = check_answers(json::Value(json::Object{{"a", json::Value(std::string(2097152, 'x'))}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST(ArtifactTemplates, EachPageCarriesItsKindAndTitleSlots) {
  for (const ArtifactTemplate& t : templates_table()) {
    std::size_t slots = 0;
    for (std::size_t at = t.html.find("{{title}}"); at != std::string::npos; at = t.html.find("{{title}}", at + 1)) ++slots;
    // At least two slots: the title element, which page() writes, and one in the body.
    EXPECT_GE(slots, 2u) << t.id;
    EXPECT_EQ(meta_kind(t.html), std::string(t.kind)) << t.id;
    EXPECT_NE(t.html.find("<html lang=\"en\">"), std::string::npos) << t.id;
    EXPECT_EQ(t.html.find("src=\"http"), std::string::npos) << t.id;
  }
  ASSERT_TRUE(template_by_id("live-status"));
  EXPECT_TRUE(live_scope(template_by_id("live-status")->html));
  EXPECT_FALSE(template_by_id("Mockup"));
}

}  // namespace
}  // namespace rez::artifacts
