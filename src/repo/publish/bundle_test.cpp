// The directory bundle built from real folders in a temp directory, its
// limits and refusals, and the pure pieces around the publish.
#include "repo/publish/bundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::publish {
namespace {

namespace fs = std::filesystem;

// The bundle of a folder holding these files, or the failure's sentence
// with the folder's path written as <dir>.
struct Built {
  // Set on success, with `error` left empty; on failure it is nullopt and `error` holds the
  // sentence.
  std::optional<PublishBundle> bundle;
  std::string error;
};
// The temp folder is gone once this returns. That is fine for the callers, since the bundle holds
// file contents and not paths to them.
Built build(const std::map<std::string, std::string>& files) {
  testing::TempDir dir;
  for (const auto& [name, bytes] : files) testing::write_file(dir / name, bytes);
  auto b = build_dir_bundle(dir.path());
  if (b) return {std::move(*b), ""};
  std::string e = b.error().message;
  // The temp path differs from run to run, so it is replaced before comparing. Searching again
  // from the start ends because "<dir>" does not contain the path.
  for (auto at = e.find(dir.path().string()); at != std::string::npos; at = e.find(dir.path().string()))
    e.replace(at, dir.path().string().size(), "<dir>");
  return {std::nullopt, e};
}

// The map is sorted, so the expected lists are alphabetical and do not depend on the order of the
// walk.
std::string keys(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : ",") + k;
  return out;
}

// In the first case the configuration in dist/ wins over one at the top whose entry was not even
// written, so picking the wrong one would fail the build. The remaining cases take the refusals in
// turn, then the module walk.
TEST(PublishBundle, TheConfigurationItsEntryAndItsAssetsFolder) {
  // The doubled "./" checks that the prefix is removed repeatedly and not just once.
  const std::string main_js = R"({"main":"././src/index.js"})";
  struct Case {
    std::map<std::string, std::string> files;
    std::string error;        // empty: built
    // This and `main` are read only for cases that build; the refusals leave them at their
    // defaults.
    std::string modules = "";  // the module names when built
    std::string main = "index.js";
  } cases[] = {
      {{{"dist/wrangler.json", R"({"main":"w.js"})"}, {"dist/w.js", "d"}, {"wrangler.json", main_js}}, "", "w.js", "w.js"},
      {{{"wrangler.jsonc", "// c\n" + main_js}, {"src/index.js", "x"}}, "", "index.js"},
      {{{"wrangler.toml", "main = 'x'"}},
       "found a wrangler.toml under <dir> but the dir publish needs a wrangler.json (or .jsonc) describing main and "
       "assets \u2014 the fork re-reads the config as JSON; convert it"},
      {{{"README", ""}},
       "no wrangler.json in <dir> or its dist/ \u2014 build the app first; the dir publish needs a wrangler.json "
       "describing main and assets"},
      {{{"wrangler.json", R"({"main":"./"})"}},
       "<dir>/wrangler.json names no \"main\" \u2014 the worker entry is required to publish"},
      {{{"wrangler.json", R"({"main":7})"}},
       "<dir>/wrangler.json names no \"main\" \u2014 the worker entry is required to publish"},
      {{{"wrangler.json", main_js}},
       "the wrangler \"main\" (src/index.js) does not exist under <dir> \u2014 build the app first"},
      {{{"wrangler.json", "{\"main\": }"}}, "<dir>/wrangler.json did not parse as JSON: "},
      {{{"wrangler.json", R"({"main":"src/index.js","assets":{"directory":"./nope/"}})"}, {"src/index.js", "x"}},
       "wrangler names assets.directory nope but <dir>/nope is not a directory \u2014 build the app first"},
      // The module walk: the entry, .js and .mjs below its folder; never
      // node_modules, hidden folders or the assets folder.
      {{{"wrangler.json", R"({"main":"src/index.ts","assets":{"directory":"./src/public/"}})"},
        {"src/index.ts", "entry"},
        {"src/lib/deep/a.mjs", "a"},
        {"src/b.js", "b"},
        {"src/c.cjs", "c"},
        {"src/d.ts", "d"},
        {"src/node_modules/m.js", "m"},
        {"src/.cache/h.js", "h"},
        {"src/public/p.js", "p"}},
       "", "b.js,index.ts,lib/deep/a.mjs", "index.ts"},
  };
  for (const auto& c : cases) {
    auto got = build(c.files);
    if (!c.error.empty()) {
      EXPECT_FALSE(got.bundle) << c.error;
      // A prefix is enough because the parse failure ends in the JSON parser's own wording, which
      // this test does not fix.
      EXPECT_TRUE(got.error.starts_with(c.error)) << got.error;
      // A refused case has no bundle to look into, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.bundle) << got.error;
    EXPECT_EQ(keys(got.bundle->modules), c.modules);
    EXPECT_EQ(got.bundle->main_module, c.main);
  }

  // The raw configuration, comments included, travels; the assets under
  // "/"-keys; the two asset options only.
  const std::string cfg =
      "{\n  // the worker\n  \"main\": \"src/index.js\",\n  \"assets\": {\"directory\": \"./public/\", "
      "\"not_found_handling\": \"single-page-application\", \"binding\": \"ASSETS\",},\n}\n";
  // The configuration has a line comment and two trailing commas, so it builds only if stripping
  // works, while the comparison below demands the unstripped text.
  auto got = build({{"wrangler.jsonc", cfg}, {"src/index.js", "export default {}"}, {"public/index.html", "<html>"},
                    {"public/css/a.css", "a{}"}});
  ASSERT_TRUE(got.bundle) << got.error;
  EXPECT_EQ(got.bundle->wrangler_json, cfg);
  // The "binding" option is absent from the expected JSON: only the two known asset options pass.
  // Keys come out sorted, which puts /css/a.css before /index.html.
  EXPECT_EQ(json::write(bundle_json(*got.bundle)),
            R"({"mainModule":"index.js","modules":{"index.js":"export default {}"},)"
            R"("assets":{"/css/a.css":"a{}","/index.html":"<html>"},"assetConfig":{"not_found_handling":"single-page-application"}})");
  // A directory of "./" trims to nothing, so there are no assets and i.js is not also served as a
  // static file. With neither asset option set, the "assetConfig" key is missing too.
  auto plain = build({{"wrangler.json", R"({"main":"i.js","assets":{"directory":"./"}})"}, {"i.js", "x"}});
  ASSERT_TRUE(plain.bundle) << plain.error;
  EXPECT_TRUE(plain.bundle->assets.empty());
  EXPECT_EQ(json::write(bundle_json(*plain.bundle)), R"({"mainModule":"i.js","modules":{"i.js":"x"},"assets":{}})");
}

TEST(PublishBundle, FilesAreCappedTextOnlyAndLinksAreNotFollowed) {
  const std::string cfg = R"({"main":"i.js","assets":{"directory":"public"}})";
  // Exactly 524,288 bytes is accepted; the next case adds a single byte and is refused.
  auto exact = build({{"wrangler.json", cfg}, {"i.js", "x"}, {"public/a.txt", std::string(kFileCap, 'a')}});
  ASSERT_TRUE(exact.bundle) << exact.error;
  auto over = build({{"wrangler.json", cfg}, {"i.js", "x"}, {"public/a.txt", std::string(kFileCap + 1, 'a')}});
  // 524,289 bytes round up to 513 KB. The name in the message is the asset key with its leading
  // slash, not the path on disk.
  EXPECT_EQ(over.error, "/a.txt is 513 KB \u2014 the publish bundle caps files at 512 KB");
  // Two files are not valid UTF-8 and one is. The message has to name both offenders, sorted, and
  // leave out ok.txt.
  auto binary = build({{"wrangler.json", cfg}, {"i.js", "x"}, {"public/z.png", "\xff\xfe"}, {"public/a.ico", "\x80"},
                       {"public/ok.txt", "ok"}});
  EXPECT_EQ(binary.error,
            "the publish bundle carries text assets only (v1 \u2014 binary assets are a known fork limitation; they "
            "would be corrupted, not served): these files are not UTF-8: /a.ico, /z.png. Convert them to text or "
            "move them out of the assets directory");
  // The byte C3 opens a two-byte sequence that does not follow. m.js is not the entry, yet it is
  // checked, since .js files beside the entry are bundled as modules.
  auto module = build({{"wrangler.json", cfg}, {"i.js", "x"}, {"m.js", "\xc3"}, {"public/a.txt", "a"}});
  EXPECT_TRUE(module.error.starts_with("module <dir>/m.js is not UTF-8")) << module.error;
  // Seventeen files near the cap pass 8 MiB together.
  std::map<std::string, std::string> many{{"wrangler.json", cfg}, {"i.js", "x"}};
  // Seventeen files of 524,278 bytes make 8,912,726, over the limit of 8,388,608, while no single
  // file breaks its own cap. Sixteen would hold 8,388,448 bytes of text, just below it before any
  // JSON is added.
  for (int i = 0; i < 17; ++i) many["public/f" + std::to_string(i)] = std::string(kFileCap - 10, 'b');
  auto whole = build(many);
  EXPECT_TRUE(whole.error.starts_with("the bundle serializes to ")) << whole.error;
  EXPECT_TRUE(whole.error.ends_with(" bytes \u2014 over the fork's 8 MB publish-bundle limit; trim the build output or the assets"));

  testing::TempDir dir;
  // A second temp folder, so that the links lead out of the published tree.
  testing::TempDir outside;
  testing::write_file(outside / "secret.txt", "secret");
  testing::write_file(dir / "wrangler.json", cfg);
  testing::write_file(dir / "i.js", "x");
  testing::write_file(dir / "public/a.txt", "a");
  // Three kinds of link follow: to a file among the assets, to a folder among the assets, and to a
  // file beside the entry. The last is called linked.js, so its extension would admit it and only
  // its being a link keeps it out.
  fs::create_symlink(outside / "secret.txt", dir / "public/link.txt");
  fs::create_directory_symlink(outside.path(), dir / "public/out");
  fs::create_symlink(outside / "secret.txt", dir / "linked.js");
  // Called directly because the `build` helper can write ordinary files only, not links.
  auto linked = build_dir_bundle(dir.path());
  ASSERT_TRUE(linked) << linked.error().message;
  // The links are passed over silently: the build succeeds and simply does not contain them.
  EXPECT_EQ(keys(linked->assets), "/a.txt");
  EXPECT_EQ(keys(linked->modules), "i.js");
}

TEST(PublishJsonc, CommentsAndTrailingCommas) {
  // Slashes inside a string are text, and so is the `,]` after an escaped quote, because that
  // quote does not end the string. A comma before a no-break space and a bracket is still a
  // trailing one, while a comma at the very end of the text stays, as nothing closes after it.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"u":"http://x//y"})", R"({"u":"http://x//y"})"},
      {"{\"a\": 1 // one\n}", "{\"a\": 1 \n}"},
      {"{\"a\": /* two */ 2}", "{\"a\":  2}"},
      {"[1, 2 ]", "[1, 2 ]"},
      {"[1, 2, ]", "[1, 2 ]"},
      {"{\"a\": 1,\n}", "{\"a\": 1\n}"},
      {"[1,\xC2\xA0]", "[1\xC2\xA0]"},
      {"[1], ", "[1], "},
      {R"({"s":"a\",]"})", R"({"s":"a\",]"})"},
      {"{\"a\":1} // end", "{\"a\":1} "},
      {"{\"a\":1} /* open", "{\"a\":1} "},
      {"a / b", "a / b"},
  };
  // Compares the exact output, so the white space left behind by a removed comment or comma is
  // part of the expectation.
  for (const auto& c : cases) EXPECT_EQ(strip_jsonc(c.in), c.out) << c.in;
}

TEST(PublishAnswers, TheBuildersAnswerStepsSniffAndClip) {
  // An empty appId is refused just like a missing one, and the message quotes the answer. In the
  // last case "success" is the string "false", which is not a refusal, so the answer is read
  // normally.
  struct Case {
    const char* answer;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"success":true,"data":{"appId":"a1","deploymentId":"d1","url":"https://a1.example"},"more":1})", ""},
      {R"({"success":false})", "the builder refused the bundle: no reason given"},
      {R"({"success":false,"error":{"message":"quota"}})", "the builder refused the bundle: quota"},
      {R"({"data":{"appId":"","deploymentId":"d1","url":"u"}})",
       R"(the publish-bundle response is missing appId/deploymentId/url: {"data":{"appId":"","deploymentId":"d1","url":"u"}})"},
      {R"({"success":"false","data":{"appId":"a","deploymentId":"d","url":"u"}})", ""},
  };
  for (const auto& c : cases) {
    // Dereferenced unchecked, which relies on each literal in the table being valid JSON.
    auto r = read_publish_response(*json::parse(c.answer));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(read_publish_response(*json::parse(cases[0].answer))->url, "https://a1.example");

  EXPECT_EQ(post_deploy_steps("private"), (std::vector<Step>{Step::ApplyVisibility, Step::SkipVerify}));
  // The comparison is exact: only the lowercase "private" skips verification, and other spellings
  // are verified like a public app.
  EXPECT_EQ(post_deploy_steps("Private"), (std::vector<Step>{Step::ApplyVisibility, Step::Verify}));
  EXPECT_EQ(post_deploy_steps("public"), (std::vector<Step>{Step::ApplyVisibility, Step::Verify}));

  EXPECT_TRUE(looks_like_html(std::string("Text/HTML; charset=utf-8"), ""));
  EXPECT_TRUE(looks_like_html(std::nullopt, "\n<!DOCTYPE html><p>"));
  // A content type that is not HTML does not overrule a body that looks like it.
  EXPECT_TRUE(looks_like_html(std::string("application/octet-stream"), "<HTML>"));
  // The tag starts at byte 1,024, counted from zero, which is the first byte outside the window of
  // 1,024.
  EXPECT_FALSE(looks_like_html(std::nullopt, std::string(1024, ' ') + "<html>"));
  EXPECT_FALSE(looks_like_html(std::string("application/json"), "{}"));

  // Attempts count from 1 and there are 9, so 8 is the last one that announces a retry and 9 gives
  // the final sentence.
  EXPECT_EQ(verify_retry_message(8, "HTTP 404"), std::make_pair(false, std::string("verify: HTTP 404, retrying")));
  EXPECT_EQ(verify_retry_message(9, "HTTP 404"),
            std::make_pair(true, std::string("deployed but the URL never served (last: HTTP 404) \u2014 the builder "
                                             "may have lost the deployment record")));

  std::string wide;
  // Each character takes two bytes in UTF-8, so 301 of them are 602 bytes. A limit counted in
  // bytes would cut at 150 characters and fail the comparison.
  for (int i = 0; i < 301; ++i) wide += "\u00e9";
  std::string kept;
  for (int i = 0; i < 300; ++i) kept += "\u00e9";
  // The outer white space is trimmed before counting; otherwise the two leading spaces would use
  // up two of the 300 characters.
  EXPECT_EQ(clip_text("  " + wide + "\n"), kept + "\u2026");
  // Exactly 300 characters after trimming: nothing is cut, so no ellipsis is added.
  EXPECT_EQ(clip_text("  " + kept + " "), kept);
  EXPECT_EQ(clip_text(""), "");
}

TEST(PublishNames, RelativeNamesAndTheSizeSentence) {
  EXPECT_EQ(relative_name("/a/b", "/a/b/c/d.js"), "c/d.js");
  EXPECT_EQ(relative_name("/a/b/", "/a/b/c.js"), "c.js");
  // "/a/bc" shares leading text with the path but not its components, so the file counts as
  // outside the root and keeps its whole path.
  EXPECT_EQ(relative_name("/a/bc", "/a/b/c.js").find("b/c.js") != std::string::npos, true);
  EXPECT_EQ(file_too_large_message("x", 1), "x is 1 KB \u2014 the publish bundle caps files at 512 KB");
  // One byte past a full KB already counts as the next: (1025 + 1023) / 1024 is 2.
  EXPECT_EQ(file_too_large_message("x", 1025), "x is 2 KB \u2014 the publish bundle caps files at 512 KB");
  // Names are matched with case, so "Node_Modules" passes, and the dot rule covers files such as
  // .env as well as folders. "/r/public/img" is not skipped by itself; a walk does not reach it
  // because "/r/public" is not entered.
  struct Skip {
    const char* path;
    bool skipped;
  } skips[] = {{"/r/a/.git", true},          {"/r/.env", true},          {"/r/x/node_modules", true},
               {"/r/Node_Modules", false},   {"/r/public", true},        {"/r//public/", true},
               {"/r/public/img", false},     {"/r/src/index.js", false}, {"", false}};
  for (const auto& c : skips) EXPECT_EQ(bundle_skip(fs::path("/r/public"), c.path), c.skipped) << c.path;
  // The same path that was skipped above passes when nothing is excluded.
  EXPECT_FALSE(bundle_skip(std::nullopt, "/r/public"));
  // The name rules hold without an assets folder, and the last two lines show that the exclusion
  // hits that folder alone and not its neighbours.
  EXPECT_TRUE(skip_module_dir("/r/node_modules", std::nullopt));
  EXPECT_TRUE(skip_module_dir("/r/.git", std::nullopt));
  EXPECT_TRUE(skip_module_dir("/r/public", fs::path("/r/public")));
  EXPECT_FALSE(skip_module_dir("/r/lib", fs::path("/r/public")));
}

}  // namespace
}  // namespace rez::publish
