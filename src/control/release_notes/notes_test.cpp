// The release-notes catalogue reader and its search, over a fixture
// catalogue written here and over the catalogue the program carries.
#include "control/release_notes/notes.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::release_notes {
namespace {

// The fixture covers the shapes the reader must accept: a release without a date, one written as
// an array of version, date and state, and an unknown key ("extra") that is skipped. 1.2.1 is a
// prefix of 1.2.10, so the counts show that whole versions are compared. The features do not stand
// in release order, which lets the tests tell catalogue order from release rank.
const char* const kFixture = R"({
  "nextVersion": "1.2.1",
  "releases": [
    {"version": "1.2.1", "state": "preparing"},
    {"version": "1.2.10", "date": "2026-02-01", "state": "preparing"},
    {"version": "1.2.0", "date": null, "state": "released"},
    ["Earlier", null, "earlier"]
  ],
  "features": [
    {"id": "tabs", "title": "A terminal tab", "text": "A tab for every terminal.", "area": "Terminals and tabs",
     "release": "1.2.0", "sections": [], "items": []},
    {"id": "tables", "title": "Tables", "text": "A table view of records.", "area": "The workbench",
     "release": "1.2.10", "sections": ["50.90-s1"], "items": ["50.90-T01"], "extra": {"skipped": true}},
    {"id": "templates", "title": "Project templates", "text": "Start from a template box.", "area": "The workbench",
     "release": "Earlier", "sections": [], "items": []},
    {"id": "boxes", "title": "Flies and boxes", "text": "Nothing about a tab here.", "area": "Boards",
     "release": "1.2.1", "sections": [], "items": []}
  ]
})";

// A failed read is recorded without stopping the test, and an empty catalogue stands in so that no
// missing value is dereferenced.
Catalogue fixture() {
  auto c = read_catalogue(kFixture);
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : Catalogue{};
}

// The answer must hold `key` as an array of objects with a string "id", since nothing is checked
// before it is read. The order is kept, so callers can compare ranking as well as membership.
std::vector<std::string> ids(const json::Value& answer, const char* key) {
  std::vector<std::string> out;
  for (const auto& f : answer.find(key)->as_array()) out.push_back(f.find("id")->as_string());
  return out;
}

TEST(ReleaseNotesWords, SingularStopWordsAndWordEnds) {
  // The pairs fix where the endings part: "flies" becomes "fly" but the shorter "ties" becomes
  // "tie", and "its" keeps its s as "bus" does.
  const std::pair<const char*, const char*> singulars[] = {
      {"templates", "template"}, {"boxes", "box"},   {"flies", "fly"}, {"classes", "class"}, {"ties", "tie"},
      {"bus", "bus"},            {"class", "class"}, {"tabs", "tab"},  {"its", "its"},       {"watches", "watch"}};
  for (const auto& [in, out] : singulars) EXPECT_EQ(singular(in), out) << in;

  EXPECT_EQ(search_words("  The «Templates», and 50.90-T01!  for\u00A0BOXES "),
            (std::vector<std::string>{"template", "50.90-t01", "box"}));
  // A search of stop words alone leaves no words; the "of the and" case below shows that such a
  // search lists everything.
  EXPECT_TRUE(search_words("the of and to").empty());

  struct Case {
    const char* word;
    const char* text;
    bool matches;
  };
  // "tab" has three letters and must fill a whole word, so "table" does not hold it; "term" has
  // four and may just begin "terminal". A bracket bounds a word, but a letter does not, accented
  // neighbours included: "unété" has no word that starts at "été".
  const Case cases[] = {
      {"tab", "a tab here", true},         {"tab", "a table here", false},   {"tab", "tab", true},
      {"term", "the terminal", true},      {"term", "determine", false},     {"tab", "(tab)", true},
      {"50.90-t01", "x 50.90-t01 y", true}, {"été", "un été chaud", true},   {"été", "unété", false},
  };
  for (const Case& c : cases) EXPECT_EQ(word_matches(c.word, c.text), c.matches) << c.word << " in " << c.text;
}

TEST(ReleaseNotesAnswer, ListsFiltersSearchesAndSaysWhatHappened) {
  const Catalogue c = fixture();
  ReleaseNotesQuery q;
  json::Value all = answer(c, q, "1.2.1");
  // Comparing the written text pins the order of the keys as well as the values. Both 1.2.1 and
  // 1.2.10 are stored as "preparing", but only the running version turns "current".
  EXPECT_EQ(json::write(*all.find("releases")),
            R"([{"version":"1.2.1","date":null,"state":"current","count":1},)"
            R"({"version":"1.2.10","date":"2026-02-01","state":"preparing","count":1},)"
            R"({"version":"1.2.0","date":null,"state":"released","count":1},)"
            R"({"version":"Earlier","date":null,"state":"earlier","count":1}])");
  EXPECT_EQ(json::write(*all.find("areas")),
            R"([{"area":"Terminals and tabs","count":1},{"area":"The workbench","count":2},{"area":"Boards","count":1}])");
  std::vector<std::string> keys;
  for (const auto& [k, v] : all.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nextVersion", "releases", "areas", "catalogueSize", "total", "features",
                                            "near", "note"}));
  // Without a search the catalogue's own order stays: "boxes" comes last although its release,
  // 1.2.1, is listed first.
  EXPECT_EQ(ids(all, "features"), (std::vector<std::string>{"tabs", "tables", "templates", "boxes"}));
  EXPECT_EQ(*all.find("note"), json::Value(nullptr));
  // Another build's version keeps the stored state.
  EXPECT_EQ(answer(c, q, "9.9").find("releases")->as_array()[0].find("state")->as_string(), "preparing");

  struct Case {
    // In the rows below {} leaves a filter unset, which differs from a limit of 0: that one lists
    // nothing.
    std::optional<std::string> search, release, area;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> features, near;
    std::int64_t total;
    std::string note;  // empty: null
  };
  // A release must be named in full, though in any case: "2.0" does not find 1.2.0. An area is
  // found by less than its name, as "WORKBENCH" shows. "50.90-T01" is found through a feature's
  // items. `total` counts the full matches before the limit, so a limit of 0 still gives 2, and
  // features in `near` are not counted.
  const Case cases[] = {
      // Title holders first (tabs, of an older release), then by release rank.
      {"tabs", {}, {}, {}, {"tabs", "boxes"}, {}, 2, ""},
      {"template", {}, {}, {}, {"templates"}, {}, 1, ""},
      {"50.90-T01", {}, {}, {}, {"tables"}, {}, 1, ""},
      {"of the and", {}, {}, {}, {"tabs", "tables", "templates", "boxes"}, {}, 4, ""},
      {"tabs", {}, {}, 0, {}, {}, 2, ""},
      {{}, "EARLIER", {}, {}, {"templates"}, {}, 1, ""},
      {{}, {}, "WORKBENCH", {}, {"tables", "templates"}, {}, 2, ""},
      // A word of three letters is a whole word: "flies" is "fly", which "flies" does not hold.
      {"flies", {}, {}, {}, {}, {}, 0, "No feature in the catalogue matches \"flies\"."},
      {"tables template", {}, {}, {}, {}, {"tables", "templates"}, 0,
       "No feature has every word of \"tables template\"; `near` lists those with some of them."},
      {"zebra", {}, {}, {}, {}, {}, 0, "No feature in the catalogue matches \"zebra\"."},
      {{}, {}, "nope", {}, {}, {}, 0,
       "No area is called \"nope\". The areas are: Terminals and tabs, The workbench, Boards."},
      {{}, "2.0", {}, {}, {}, {}, 0, "No release is called \"2.0\". The releases are: 1.2.1, 1.2.10, 1.2.0, Earlier."},
  };
  for (const Case& k : cases) {
    ReleaseNotesQuery q2;
    q2.search = k.search;
    q2.release = k.release;
    q2.area = k.area;
    q2.limit = k.limit;
    const json::Value a = answer(c, q2, "1.2.1");
    const std::string what = k.search.value_or("") + "|" + k.release.value_or("") + "|" + k.area.value_or("");
    EXPECT_EQ(ids(a, "features"), k.features) << what;
    EXPECT_EQ(ids(a, "near"), k.near) << what;
    EXPECT_EQ(*a.find("total"), json::Value(k.total)) << what;
    EXPECT_EQ(*a.find("note"), k.note.empty() ? json::Value(nullptr) : json::Value(k.note)) << what;
  }
}

TEST(ReleaseNotesCatalogue, RefusesADocumentOfTheWrongShapeNamingTheFault) {
  struct Case {
    const char* text;
    const char* error;  // a part of the reader's error
  };
  // The documents fail in turn by a missing list, a null where a list must be, arrays too short
  // for a release (one of three) and a feature (six of seven), and an object without "items".
  const Case cases[] = {
      {R"({"nextVersion":"1","releases":[]})", "missing field `features`"},
      {R"({"nextVersion":"1","releases":[],"features":null})", "a sequence"},
      {R"({"nextVersion":"1","releases":[["1.0"]],"features":[]})", "struct Release with 3 elements"},
      {R"({"nextVersion":"1","releases":[],"features":[["a","b","c","d","e",[]]]})", "struct Feature with 7 elements"},
      {R"({"nextVersion":"1","releases":[],"features":[{"id":"a","title":"b","text":"c","area":"d","release":"e","sections":[]}]})",
       "missing field `items`"},
  };
  for (const Case& k : cases) {
    auto r = read_catalogue(k.text);
    // The error may be read only when the result holds no value, so a document that is accepted
    // must stop the test here.
    ASSERT_FALSE(r) << k.text;
    EXPECT_NE(r.error().message.find(k.error), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("line 1"), std::string::npos) << r.error().message;
  }
}

TEST(ReleaseNotesCatalogue, TheBuiltInCatalogueReadsAndEveryFeatureFindsItselfByTheLongWordsOfItsTitle) {
  const auto& c = catalogue();
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_FALSE(c->features.empty());
  EXPECT_EQ(c->releases.front().state, "preparing");
  EXPECT_EQ(c->releases.back().version, "Earlier");
  for (const Feature& f : c->features) {
    // The title's words whose singular is longer than three letters (a
    // shorter one is a whole word, which its plural in the title is not).
    std::string words;
    for (const auto& w : search_words(f.title))
      if (w.size() > 3) words += w + " ";
    // A title such as "Flies and boxes" leaves only "fly" and "box", both too short. An empty
    // search would list every feature and prove nothing.
    if (words.empty()) continue;
    ReleaseNotesQuery q;
    q.search = words;
    const auto found = ids(answer(*c, q, "0.5.4"), "features");
    // Other features may match the same words, so only membership is checked, not rank.
    EXPECT_NE(std::find(found.begin(), found.end(), f.id), found.end()) << f.title;
  }
}

TEST(ReleaseNotesTasks, ChangedSinceComparesTheLaterTimeByteByByte) {
  const std::optional<std::string> none;
  EXPECT_TRUE(changed_since("2026-01-01T00:00:00Z", none, none));
  const std::optional<std::string> since = "2026-05-01T00:00:00Z";
  // The update time decides over the creation time, and a time equal to `since` does not count as
  // after it; one second more, in the next check, does.
  EXPECT_FALSE(changed_since("2026-01-01T00:00:00Z", std::string("2026-05-01T00:00:00Z"), since));
  EXPECT_TRUE(changed_since("2026-01-01T00:00:00Z", std::string("2026-05-01T00:00:01Z"), since));
  EXPECT_TRUE(changed_since("2026-06-01T00:00:00Z", none, since));
  EXPECT_FALSE(changed_since("2026-04-30T23:59:59Z", none, since));
  EXPECT_TRUE(changed_since("2026-05-01T00:00:00Z.5", none, since));  // a longer text after its prefix
}

}  // namespace
}  // namespace rez::release_notes
