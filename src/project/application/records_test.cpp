// The application mark's stored form and the rules a mark must keep.
#include "project/application/records.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace app = rez::application;
namespace json = rez::json;

namespace {

// Leaves every other field at its default, so a case has no label unless it sets one itself.
app::AppSource source_records(std::string id, app::SourceKind kind, std::string path,
                      std::optional<std::string> full = std::nullopt) {
  app::AppSource s;
  s.id = std::move(id);
  s.kind = kind;
  s.path = std::move(path);
  s.full_name = std::move(full);
  return s;
}

}  // namespace

TEST(ApplicationMark, OnlyTheDefaultMarkIsEmpty) {
  EXPECT_TRUE(app::marker_is_empty(app::ApplicationMeta{}));
  // The unary plus turns each lambda into a plain function pointer. Without it the three lambdas
  // would have three different types and the braced list could not be looped over.
  for (auto change : {+[](app::ApplicationMeta& m) { m.scan.auto_scan = true; },
                      +[](app::ApplicationMeta& m) { m.member_of = "a"; },
                      +[](app::ApplicationMeta& m) { m.excluded = true; }}) {
    // A fresh mark each round, so one changed field alone has to make it non-empty.
    app::ApplicationMeta m;
    change(m);
    EXPECT_FALSE(app::marker_is_empty(m));
  }
}

TEST(ApplicationMark, ValidationNamesTheFirstBrokenRule) {
  using K = app::SourceKind;
  struct Case {
    const char* name;
    app::ApplicationMeta mark;
    std::string want;
  };
  // Starts every case from an enabled mark and applies the case's own change, so the rest of the
  // mark stays valid.
  auto with = [](auto f) {
    app::ApplicationMeta m;
    m.enabled = true;
    f(m);
    return m;
  };
  // An empty want means the mark passes. The 25 sources of "too many" all share the id a, so that
  // case also holds the count test ahead of the duplicate id test. In "twice" the paths differ,
  // which leaves the id as the only clash.
  std::vector<Case> cases = {
      {"fine", with([](auto& m) { m.sources = {source_records("a", K::Folder, "/src"), source_records("b", K::Github, "/g", "o/r")}; }),
       ""},
      {"member id", with([](auto& m) { m.member_of = "Bad"; }),
       "application.memberOf: project id 'Bad' may only contain lowercase letters, digits, '-' and '_'"},
      {"too many", with([](auto& m) { m.sources.assign(25, source_records("a", K::Folder, "/x")); }),
       "an application has at most 24 linked sources"},
      {"label", with([](auto& m) {
         m.sources = {source_records("a", K::Folder, "/x")};
         // One character over the limit of 80.
         m.sources[0].label = std::string(81, 'l');
       }),
       "source a: a label is at most 80 characters"},
      {"twice", with([](auto& m) { m.sources = {source_records("a", K::Folder, "/x"), source_records("a", K::Folder, "/y")}; }),
       "two sources have the id a"},
      {"relative", with([](auto& m) { m.sources = {source_records("a", K::Folder, "src")}; }),
       "source a: the path must be an absolute folder"},
      {"blank", with([](auto& m) { m.sources = {source_records("a", K::Folder, "  ")}; }),
       "source a: the path must be an absolute folder"},
      {"no owner", with([](auto& m) { m.sources = {source_records("g", K::Github, "/x", "repo")}; }),
       "source g: a GitHub source needs an owner/name"},
      {"dots", with([](auto& m) { m.sources = {source_records("g", K::Github, "/x", "../r")}; }),
       "source g: a GitHub source needs an owner/name"},
      {"folder name", with([](auto& m) { m.sources = {source_records("f", K::Folder, "/x", "o/r")}; }),
       "source f: a folder has no fullName"},
      {"mode", with([](auto& m) { m.scan.mode = "deep"; }),
       "application.scan.mode 'deep' must be 'light' or 'deterministic'"},
  };
  for (const auto& c : cases) {
    auto r = app::validate_marker(c.mark);
    // error() is read only for a refused mark; a passing one compares as empty text.
    EXPECT_EQ(r ? "" : r.error().message, c.want) << c.name;
  }
}

// Compares the written text exactly, so the order of the keys counts as well as their values.
TEST(ApplicationMark, PatchJournalsEveryKeyWithNullsForWhatIsNotGiven) {
  app::Patch p;
  EXPECT_EQ(json::write(p.journal_args()), R"({"enabled":null,"memberOf":null,"excluded":null,"scan":null})");
  p.enabled = false;
  p.member_of = std::string("app");
  // A scan that is given but has no mode must write an object with a null mode, not a null scan.
  p.scan = app::ScanPatch{std::nullopt, true};
  EXPECT_EQ(json::write(p.journal_args()),
            R"({"enabled":false,"memberOf":"app","excluded":null,"scan":{"mode":null,"auto":true}})");
}
