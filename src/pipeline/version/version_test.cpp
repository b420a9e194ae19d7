/*
 * Checks parsing, ordering and key lookup with tables of texts, and bump, drift and the path rules
 * on real files in temporary folders. The file tests lay out a small checkout, call the function,
 * then compare its result and often the bytes left on disk, so an unwanted write shows up. Many
 * expected sentences are spelled out here in full or by their start, so rewording a message in
 * version.cpp means changing it here too. Each test builds its own inputs and can run alone.
 */
#include "pipeline/version/version.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"

namespace rez::version {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(VersionParse, ReadsTheTextsAVersionIsWrittenIn) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  // The largest 64-bit value is accepted as a part, and one more is refused in both the first and
  // the last place, so overflow neither wraps nor clamps.
  const std::uint64_t max = 18446744073709551615ULL;
  const Case cases[] = {
      {"v1.2.3", Version{1, 2, 3, {}}},
      {"V1.2.3", Version{1, 2, 3, {}}},
      {"vVv1.2.3", Version{1, 2, 3, {}}},
      {" \t1.2.3\u00a0\n", Version{1, 2, 3, {}}},
      {"1.2.3-beta.1+build.7", Version{1, 2, 3, "beta.1"}},
      {"1.2.3-rc-2", Version{1, 2, 3, "rc-2"}},
      {"1.2.3-", Version{1, 2, 3, {}}},
      {"1.2.3+x", Version{1, 2, 3, {}}},
      {"1.2.3+x-y", Version{1, 2, 3, {}}},
      {"01.002.3", Version{1, 2, 3, {}}},
      {"18446744073709551615.0.0", Version{max, 0, 0, {}}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.3 beta", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.2.18446744073709551616", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(VersionParse, TheReleaseFormHasNoLabelAndNoBuild) {
  EXPECT_EQ(parse(" v2.0.0 "), (Version{2, 0, 0, {}}));
  // "1.2.3-" and "1.2.3+7" are read by parse_version but refused here, because the dash or plus
  // alone rules out the release form.
  for (const char* t : {"2.0", "1.2.3-rc.1", "1.2.3+7", "1.2.3-", "x1.2.3"}) EXPECT_EQ(parse(t), std::nullopt) << t;
  EXPECT_EQ(to_text(*parse_version("v01.2.3-rc.1+b")), "1.2.3-rc.1");
}

TEST(VersionCompare, FollowsSemanticVersioningPrecedence) {
  // Each is below the next, as the precedence rules order them.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.2.0",         "1.10.0",           "2.0.0"};
  // Each neighbouring pair is compared both ways round, so a comparison that is right in one
  // direction only would fail. The list places beta.2 before beta.11 and 1.2.0 before 1.10.0,
  // which a plain text comparison would reverse.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *parse_version(ordered[i]), b = *parse_version(ordered[i + 1]);
    EXPECT_LT(compare_precedence(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_precedence(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(compare_precedence(*parse_version("0.5.4"), *parse_version("0.5.4+7")), 0);
  // These two are equal in precedence although their labels differ as text, so a zero result does
  // not imply that operator== holds.
  EXPECT_EQ(compare_precedence(*parse_version("1.0.0-rc.01"), *parse_version("1.0.0-rc.1")), 0);
  // The release order sees the numbers only.
  EXPECT_EQ(compare_release(*parse_version("1.0.0-rc.1"), *parse_version("1.0.0")), 0);
  EXPECT_LT(compare_release(*parse_version("1.9.9"), *parse_version("1.10.0")), 0);
}

TEST(VersionKeys, FindsJsonValuesWhereTheyStand) {
  const std::string pkg = "{\n  \"name\": \"shop\",\n  \"version\": \"1.2.3\",\n  \"x\": [1, {\"version\": 9}]\n}\n";
  auto v = find_json_value(pkg, "version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, "1.2.3");
  EXPECT_TRUE(v->quoted);
  // The range takes in the quotes while value leaves them out; bump relies on that when it puts
  // its own quotes back.
  EXPECT_EQ(pkg.substr(v->start, v->end - v->start), "\"1.2.3\"");

  // The brace inside the string "}" must not close the object, and the whole `ios` object has to
  // be skipped to get to `android`.
  const std::string nested = R"({"a": "}", "bundle": {"ios": {"x": 1}, "android": {"versionCode": 7}}})";
  auto code = find_json_value(nested, "bundle.android.versionCode");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->value, "7");
  EXPECT_FALSE(code->quoted);

  EXPECT_EQ(find_json_value(nested, "bundle"), std::nullopt);            // an object
  EXPECT_EQ(find_json_value(pkg, "x"), std::nullopt);                    // an array
  // The path goes on below a string, where an object would be needed.
  EXPECT_EQ(find_json_value(pkg, "name.first"), std::nullopt);           // below a string
  EXPECT_EQ(find_json_value(pkg, "missing"), std::nullopt);
  EXPECT_EQ(find_json_value("{\"version\": \"1.2", "version"), std::nullopt);  // unterminated
  EXPECT_EQ(find_json_value("[1]", "version"), std::nullopt);

  auto escaped = find_json_value(R"({"v": "a\"b"})", "v");
  ASSERT_TRUE(escaped);
  // The value stays as written in the file, backslash included, since nothing decodes escapes.
  EXPECT_EQ(escaped->value, R"(a\"b)");
  // The first of two equal names wins.
  EXPECT_EQ(find_json_value(R"({"v": "1", "v": "2"})", "v")->value, "1");
  // The file name picks the scanner, case-sensitively.
  EXPECT_EQ(find_value("Cargo.TOML", "version = \"1.0.0\"\n", "version"), std::nullopt);
  EXPECT_EQ(find_value("Cargo.toml", "version = \"1.0.0\"\n", "version")->value, "1.0.0");
}

TEST(VersionKeys, FindsTomlValuesInTheirTable) {
  // The same names recur under several tables, so a lookup that ignored the headers would return
  // the wrong one. The first `version` stands before any header and belongs to the undotted key,
  // and the comment after 0.5.4 holds a quote character that must not stretch the value.
  const std::string cargo =
      "version = 'root'\n"
      "[package]\n"
      "name = \"shop\"\n"
      "version = \"0.5.4\" # the app's\n"
      "[dependencies]\n"
      "version = \"9.9.9\"\n"
      "[ bundle ]\n"
      "code = 12 # plain\n"
      "[[bin]]\n"
      "name = 'b'\n"
      "[tail] # a comment\n"
      "late = 1\n";
  struct Case {
    const char* key;
    std::optional<std::string> value;
    bool quoted;
  };
  const Case cases[] = {
      {"package.version", "0.5.4", true}, {"version", "root", true},  {"bundle.code", "12", false},
      {"bin.name", "b", true},            {"dependencies.name", {}, false},
      // a header followed by a comment is no header: `late` stays in [bin]
      {"tail.late", {}, false},           {"bin.late", "1", false},
  };
  for (const auto& c : cases) {
    auto f = find_toml_value(cargo, c.key);
    // Stops the test on a mismatch, because the checks below read through both optionals.
    ASSERT_EQ(f.has_value(), c.value.has_value()) << c.key;
    if (!f) continue;
    EXPECT_EQ(f->value, *c.value) << c.key;
    EXPECT_EQ(f->quoted, c.quoted) << c.key;
  }
  auto single = find_toml_value(cargo, "version");
  // One range lies on the first line and the next one further down, so an offset counted from the
  // line instead of the file would fail the second check.
  EXPECT_EQ(cargo.substr(single->start, single->end - single->start), "'root'");
  auto pv = find_toml_value(cargo, "package.version");
  EXPECT_EQ(cargo.substr(pv->start, pv->end - pv->start), "\"0.5.4\"");
  EXPECT_EQ(find_toml_value("v = \"open\n", "v"), std::nullopt);
  // With only spaces after the equals sign there is no token to replace, so none is returned and
  // not an empty value.
  EXPECT_EQ(find_toml_value("v =   \n", "v"), std::nullopt);
}

TEST(VersionCode, RisesWithTheVersion) {
  EXPECT_EQ(version_code("0.5.4"), 5004u);
  // 999 is the highest minor and patch allowed: 1,000,000 + 999,000 + 999 = 1,999,999, one below
  // the code of 2.0.0.
  EXPECT_EQ(version_code("1.999.999"), 1999999u);
  EXPECT_EQ(version_code("1.1000.0").error().message,
            "'1.1000.0': minor and patch must stay under 1000 for the versionCode to rise with the version");
  EXPECT_EQ(version_code("1.2").error().message, "'1.2' is not MAJOR.MINOR.PATCH");
}

// put and get take names relative to the root that is handed to bump, so a test spells a file just
// as its VersionRef does.
struct Checkout {
  TempDir dir;
  fs::path root() const { return dir.path(); }
  void put(const std::string& rel, const std::string& text) const { write_file(dir / rel, text); }
  std::string get(const std::string& rel) const { return read_file(dir / rel); }
};

TEST(VersionBump, WritesEveryFileInPlaceAndKeepsTheLockInStep) {
  Checkout c;
  c.put("package.json", "{\n  \"name\": \"shop\",\n  \"version\": \"0.5.4\"\n}\n");
  // Two refs point into this one file, so both edits must survive in a single written text. The
  // code is quoted here to show that it comes out as a bare number.
  c.put("app.json", "{\"expo\": {\"version\": \"0.5.3\", \"android\": {\"versionCode\": \"5003\"}}}");
  // Single quotes, to show that a bump keeps the style it finds.
  c.put("crate/Cargo.toml", "[package]\nname = \"shop-core\"\nversion = '0.5.4'\n");
  // Another package stands first with a version of its own, which has to stay at 1.0.0.
  c.put("crate/Cargo.lock", "[[package]]\nname = \"other\"\nversion = \"1.0.0\"\n\n[[package]]\nname = \"shop-core\"\nversion = \"0.5.4\"\n");
  // There is no versionCode key here, so the bump should record the skip and leave the file's text
  // as it is.
  c.put("ios.json", "{\"build\": 1}");
  ::chmod((c.dir / "package.json").c_str(), 0640);
  Versioning v;
  v.source = VersionRef{"package.json", "version"};
  v.also = {{"app.json", "expo.version"}, {"crate/Cargo.toml", "package.version"}};
  v.version_code = {{"app.json", "expo.android.versionCode"}, {"ios.json", "versionCode"}};

  // The crate agrees with the source and an absent code key is not drift, so only the two keys of
  // app.json are named.
  EXPECT_EQ(drift(c.root(), v), (std::vector<std::string>{
                                    "app.json `expo.version` is 0.5.3, the source says 0.5.4",
                                    "app.json `expo.android.versionCode` is 5003, 0.5.4 makes it 5004"}));

  auto done = bump(c.root(), v, "0.5.5");
  ASSERT_TRUE(done) << done.error().message;
  // Records follow the order source, further files, code files, and then the lock, whose former
  // value is not recorded.
  const std::vector<BumpedKey> want = {
      {"package.json", "version", "0.5.4", "0.5.5", {}},
      {"app.json", "expo.version", "0.5.3", "0.5.5", {}},
      {"crate/Cargo.toml", "package.version", "0.5.4", "0.5.5", {}},
      {"app.json", "expo.android.versionCode", "5003", "5005", {}},
      {"ios.json", "versionCode", {}, "5005", std::string(kDerivedCode)},
      {"crate/Cargo.lock", "package.version", {}, "0.5.5", {}},
  };
  EXPECT_EQ(*done, want);
  EXPECT_EQ(c.get("package.json"), "{\n  \"name\": \"shop\",\n  \"version\": \"0.5.5\"\n}\n");
  EXPECT_EQ(c.get("app.json"), "{\"expo\": {\"version\": \"0.5.5\", \"android\": {\"versionCode\": 5005}}}");
  EXPECT_EQ(c.get("crate/Cargo.toml"), "[package]\nname = \"shop-core\"\nversion = '0.5.5'\n");
  EXPECT_EQ(c.get("crate/Cargo.lock"),
            "[[package]]\nname = \"other\"\nversion = \"1.0.0\"\n\n[[package]]\nname = \"shop-core\"\nversion = \"0.5.5\"\n");
  EXPECT_EQ(c.get("ios.json"), "{\"build\": 1}");
  struct stat st{};
  ASSERT_EQ(::stat((c.dir / "package.json").c_str(), &st), 0);
  // 0640 differs from the 0644 used when there is no target, so this shows that the mode was
  // carried over from the replaced file.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(bumped_files(*done),
            (std::vector<std::string>{"app.json", "crate/Cargo.lock", "crate/Cargo.toml", "package.json"}));
  // After a bump the same versioning must show no disagreement, which ties the two functions
  // together.
  EXPECT_TRUE(drift(c.root(), v).empty());
  for (const auto& e : fs::recursive_directory_iterator(c.root()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(VersionBump, RefusesBeforeWritingAnything) {
  Checkout c;
  c.put("package.json", "{\"version\": \"1.0.0\"}");
  c.put("crate/Cargo.toml", "[package]\nname = \"a\"\nversion = \"1.0.0\"\n");
  // The carriage returns keep the two lines from matching the text bump searches for.
  c.put("crate/Cargo.lock", "name = \"a\"\r\nversion = \"1.0.0\"\r\n");
  Versioning v;
  EXPECT_EQ(bump(c.root(), v, "1.0.1").error().message,
            "this pipeline names no versioning source — set `versioning.source` in .rez/pipeline.yaml");
  v.source = VersionRef{"package.json", "version"};
  EXPECT_EQ(bump(c.root(), v, "1.1000.0").error().message,
            "'1.1000.0': minor and patch must stay under 1000 for the versionCode to rise with the version");
  v.also = {{"crate/Cargo.toml", "package.version"}, {"package.json", "nope"}};
  // By now the source and the crate are already edited in memory, and the absent key must still
  // stop the bump before any of that is written.
  EXPECT_EQ(bump(c.root(), v, "1.0.1").error().message, "package.json has no `nope` to bump");
  v.also = {{"missing.json", "version"}};
  EXPECT_TRUE(bump(c.root(), v, "1.0.1").error().message.starts_with("missing.json: "));
  EXPECT_EQ(c.get("package.json"), "{\"version\": \"1.0.0\"}");
  // A lock with carriage returns does not match and is left alone.
  v.also = {{"crate/Cargo.toml", "package.version"}};
  auto done = bump(c.root(), v, "1.0.1");
  ASSERT_TRUE(done);
  // One record for the source and one for the manifest; the unmatched lock adds none and does not
  // fail the bump.
  EXPECT_EQ(done->size(), 2u);
  EXPECT_EQ(c.get("crate/Cargo.lock"), "name = \"a\"\r\nversion = \"1.0.0\"\r\n");
  v.also.clear();
  v.source = VersionRef{"gone.json", "version"};
  // A source file that does not exist is worded like one without the key, because read_version
  // gives none for both.
  EXPECT_EQ(drift(c.root(), v), (std::vector<std::string>{"gone.json (the source) has no `version`"}));
}

TEST(VersionBump, AFailedWritePutsBackTheFilesAlreadyWritten) {
  // Root is not held back by permission bits, so the write meant to fail would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  Checkout c;
  // bump writes in name order, so a.json and b.json are already replaced when c/c.json fails, and
  // d.json is never reached. The failure comes from making folder `c` read-only, which keeps the
  // temporary file from being created beside its target.
  for (const char* f : {"a.json", "b.json", "c/c.json", "d.json"}) c.put(f, "{\"version\": \"1.0.0\"}");
  ::chmod((c.dir / "c").c_str(), 0555);
  Versioning v;
  v.source = VersionRef{"a.json", "version"};
  v.also = {{"b.json", "version"}, {"c/c.json", "version"}, {"d.json", "version"}};
  // The result is kept until the folder is writable again, because a failing ASSERT leaves the
  // test at once and a read-only folder would hinder the clean-up.
  auto done = bump(c.root(), v, "2.0.0");
  ::chmod((c.dir / "c").c_str(), 0755);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("c/c.json: ")) << done.error().message;
  EXPECT_TRUE(done.error().message.ends_with("— no version file was changed")) << done.error().message;
  for (const char* f : {"a.json", "b.json", "c/c.json", "d.json"}) EXPECT_EQ(c.get(f), "{\"version\": \"1.0.0\"}") << f;
}

TEST(VersionFiles, NothingOutsideTheCheckoutIsReadOrWritten) {
  TempDir outer;
  write_file(outer / "secret.json", "{\"version\": \"6.6.6\"}");
  write_file(outer / "co/package.json", "{\"version\": \"1.0.0\"}");
  fs::create_symlink(outer / "secret.json", outer / "co/link.json");
  // A folder link that leads out of the checkout: the path up/secret.json has no ".." in it, so
  // only resolving the parent reveals where it goes.
  fs::create_directory_symlink(outer.path(), outer / "co/up");
  // A folder link whose target lies inside the checkout, which is allowed; only the file itself
  // may not be a link.
  fs::create_directory_symlink(outer / "co/sub", outer / "co/inner");
  write_file(outer / "co/sub/x.json", "{\"version\": \"1.0.0\"}");
  const fs::path root = outer / "co";
  struct Case {
    std::string file;
    const char* refusal;  // the start of the sentence, or none when allowed
  };
  const Case cases[] = {
      {"../secret.json", "version file '../secret.json' must not climb out of the checkout"},
      {"a/../../secret.json", "version file 'a/../../secret.json' must not climb out"},
      {(outer / "secret.json").string(), "version file '/"},
      {"", "version file '' must be a path relative"},
      {"up/secret.json", "version file 'up/secret.json' lies outside the checkout"},
      {"link.json", "version file 'link.json' is a link"},
      {"inner/x.json", nullptr},
      {"package.json", nullptr},
  };
  for (const auto& c : cases) {
    auto p = checked_file(root, c.file);
    if (!c.refusal) {
      EXPECT_TRUE(p) << c.file << ": " << p.error().message;
      continue;
    }
    ASSERT_FALSE(p) << c.file;
    EXPECT_TRUE(p.error().message.starts_with(c.refusal)) << p.error().message;
    // A refused path must also yield no value when read and must stop a bump with the same
    // sentence, even though that bump's source is valid. The source is therefore still at 1.0.0 at
    // the end.
    EXPECT_EQ(read_version(root, {c.file, "version"}), std::nullopt) << c.file;
    Versioning v;
    v.source = VersionRef{"package.json", "version"};
    v.also = {{c.file, "version"}};
    auto done = bump(root, v, "2.0.0");
    ASSERT_FALSE(done) << c.file;
    EXPECT_EQ(done.error().message, p.error().message);
  }
  EXPECT_EQ(read_file(outer / "secret.json"), "{\"version\": \"6.6.6\"}");
  EXPECT_EQ(read_file(root / "package.json"), "{\"version\": \"1.0.0\"}");
  // The link must still be a link and not have been replaced by a plain file.
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
}

TEST(VersionDrift, NamesEveryFileThatDisagreesWithTheSource) {
  TempDir repo;
  write_file(repo / "package.json", R"({"version":"1.2.3"})");
  write_file(repo / "src-tauri/Cargo.toml", "[package]\nversion = \"1.2.2\"\n");
  // 1002002 is the code of 1.2.2, one below the 1002003 that 1.2.3 gives.
  write_file(repo / "src-tauri/tauri.conf.json", R"({"version":"1.2.3","android":{"versionCode":1002002}})");
  write_file(repo / "app/build.json", R"({"code":1002003})");
  Versioning v;
  // Without a source there is nothing to compare against, so the list is empty.
  EXPECT_TRUE(drift(repo.path(), v).empty());

  v.source = VersionRef{"package.json", "version"};
  v.also = {{"src-tauri/Cargo.toml", "package.version"}, {"src-tauri/tauri.conf.json", "version"}, {"missing.json", "version"}};
  // gone.json does not exist and is passed over in silence as a code file, whereas missing.json
  // among the further files is reported.
  v.version_code = {{"src-tauri/tauri.conf.json", "android.versionCode"}, {"app/build.json", "code"}, {"gone.json", "code"}};
  const std::vector<std::string> want = {
      "src-tauri/Cargo.toml `package.version` is 1.2.2, the source says 1.2.3",
      "missing.json has no `version`",
      "src-tauri/tauri.conf.json `android.versionCode` is 1002002, 1.2.3 makes it 1002003",
  };
  EXPECT_EQ(drift(repo.path(), v), want);

  // A source whose value gives no version code leaves the code files alone.
  write_file(repo / "package.json", R"({"version":"1.2000.3"})");
  // 1.2000.3 has a minor above 999 and so no code. The code refs are still set, one of them with a
  // value that disagreed before, and none may be reported now.
  v.also.clear();
  EXPECT_TRUE(drift(repo.path(), v).empty());

  v.source = VersionRef{"package.json", "nope"};
  // A source without a value ends the comparison with one sentence, although the code refs are
  // still set.
  EXPECT_EQ(drift(repo.path(), v), std::vector<std::string>{"package.json (the source) has no `nope`"});
}

}  // namespace
}  // namespace rez::version
