/*
 * Feeds YAML texts to decode_spec and checks either the record that comes back or the sentence of
 * the failure. Many texts are the three required keys with a few lines put after them, so a case
 * shows just the part it is about. One table holds the refused documents. The other tests cover
 * defaults, how a scalar or an empty value reads under different kinds of field, and aliases, both
 * as plain copies and as a way to make a small text very large.
 */
#include "pipeline/spec/decode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rez::pipeline {
namespace {

constexpr const char* kHead = "version: 1\ntype: library\napp: shop\n";

std::string with_head(const std::string& rest) { return std::string(kHead) + rest; }

TEST(PipelineDecode, TheThreeRequiredKeysAloneGiveEveryDefault) {
  auto spec = decode_spec(kHead);
  ASSERT_TRUE(spec) << spec.error().message;
  // Only type and app are set here, because the default version is already the 1 that the text
  // gives. Comparing whole records then catches a difference in any field.
  PipelineSpec want;
  want.type = Kind::library;
  want.app = "shop";
  EXPECT_EQ(*spec, want);
  // The comparison above would still hold if a default changed in the record itself, so these
  // lines pin some of the values.
  EXPECT_EQ(spec->branch, "main");
  EXPECT_EQ(spec->stages.manual_test.target, Target::emulator);
  EXPECT_FALSE(spec->versioning.source);
}

// Each bad document fails with its sentence; `at` is the location part.
TEST(PipelineDecode, BadDocumentsFailWithTheirSentence) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The keys in the order PipelineSpec declares them. The text is matched literally, so adding,
  // renaming or moving a key changes this string as well.
  const std::string all_keys =
      "one of `version`, `type`, `app`, `branch`, `versioning`, `stages`, `channels`, `apps`";
  // A record may also be written as a list of its fields in order, which explains the length
  // errors: seven items for the six stages are too many, while two items for the root stop before
  // the required app. An empty value and a written null differ: an empty app item reads as a
  // record without keys and so lacks its id, but "stages: ~" is refused as a unit value. Quoting
  // counts too, as "1" in quotes is a text and no version number.
  const Case cases[] = {
      {"", "missing field `version` at line 1 column 1"},
      {"# only a comment\n", "missing field `version`"},
      {"version: 1\napp: x\n", "missing field `type`"},
      {"type: library\n", "missing field `version`"},
      {"version: 1\ntype: library\n", "missing field `app`"},
      {"Version: 1\n", "unknown field `Version`, expected " + all_keys + " at line 1 column 1"},
      {with_head("stages:\n  manual_test:\n    enabled: true\n"),
       "stages: unknown field `manual_test`, expected one of `checks`, `build`, `tests`, `manual-test`, `release`, "
       "`publish` at line 5 column 3"},
      {with_head("channels:\n  r3: {}\n"), "channels: unknown field `r3`, expected `r2` or `github`"},
      {with_head("channels:\n  r2:\n    baseUrl: x\n"),
       "channels.r2: unknown field `baseUrl`, expected one of `enabled`, `bucket`, `prefix`, `base_url`"},
      {with_head("stages:\nstages:\n"), "duplicate field `stages` at line 5 column 1"},
      {with_head("app: again\n"), "duplicate field `app`"},
      {with_head("stages: [[], [], [], [], [], [], []]\n"), "stages: invalid length 7, expected fewer elements in array"},
      {with_head("versioning:\n  also: [[package.json]]\n"),
       "versioning.also[0]: invalid length 1, expected struct VersionRef with 2 elements"},
      {with_head("stages: ~\n"), "stages: invalid type: unit value, expected struct Stages"},
      {with_head("stages: null\n"), "expected struct Stages"},
      {with_head("stages: \"\"\n"), "stages: invalid type: string \"\", expected struct Stages"},
      {with_head("stages:\n  checks:\n    run: ~\n"), "stages.checks.run: invalid type: unit value, expected a sequence"},
      {with_head("stages:\n  checks:\n    run: [a, [b]]\n"), "stages.checks.run[1]: invalid type: sequence, expected a string"},
      {with_head("stages:\n  checks:\n    enabled: yes\n"), "invalid type: string \"yes\", expected a boolean"},
      {with_head("apps:\n  - id: web\n"), "apps[0]: missing field `folder`"},
      {with_head("apps:\n  - checks: [x]\n"), "apps[0]: missing field `id`"},
      {with_head("apps:\n  -\n"), "apps[0]: missing field `id`"},
      {with_head("versioning:\n  source:\n    file: package.json\n"), "versioning.source: missing field `key`"},
      {"version: 1\ntype: desktop\napp: x\n",
       "type: unknown variant `desktop`, expected one of `worker-web`, `tauri-desktop`, `tauri-android`, `library`"},
      {with_head("stages:\n  manual-test:\n    target: Phone\n"),
       "stages.manual-test.target: unknown variant `Phone`, expected one of `emulator`, `phone`, `browser`"},
      {"version: 4294967296\ntype: library\napp: x\n", "version: invalid value: integer `4294967296`, expected u32"},
      {"version: -1\ntype: library\napp: x\n", "version: invalid value: integer `-1`, expected u32"},
      {"version: 1.5\ntype: library\napp: x\n", "version: invalid type: floating point `1.5`, expected u32"},
      {"version: one\ntype: library\napp: x\n", "version: invalid type: string \"one\", expected u32"},
      {"version: \"1\"\ntype: library\napp: x\n", "version: invalid type: string \"1\", expected u32"},
      {"- 1\n- library\n", "invalid length 2, expected struct PipelineSpec with 8 elements"},
      {"[1, library, x, main, {}, {}, {}, [], extra]\n", "invalid length 9, expected fewer elements in array"},
      {"version: 1\ntype: {library: x}\napp: x\n", "type: invalid type: map, expected string or map"},
      {"version: 1\ntype: [library]\napp: x\n", "type: invalid type: sequence, expected string or map"},
      {"version: 1\ntype: {desktop: ~}\napp: x\n", "type: unknown variant `desktop`"},
      {"version: 1\n  type: [\n", "at line"},
      {"version: 1\n---\nversion: 1\n", "more than one YAML document"},
      {"version: 1\nbranch: *missing\n", "undefined alias"},
  };
  for (const Case& c : cases) {
    auto spec = decode_spec(c.text);
    ASSERT_FALSE(spec) << c.text;
    // The expected text may stand anywhere in the message, so a case can leave out the key path in
    // front or the position behind when it is not about them.
    EXPECT_NE(spec.error().message.find(c.error), std::string::npos) << c.text << "\n→ " << spec.error().message;
  }
  // The array form and the kind named as a map's one key.
  auto short_form = decode_spec("[1, {library: ~}, shop]\n");
  // Three items fill version, type and app, and the fields after them keep their defaults. A list
  // may therefore end early once the required fields are covered.
  ASSERT_TRUE(short_form) << short_form.error().message;
  EXPECT_EQ(short_form->app, "shop");
  EXPECT_EQ(short_form->branch, "main");
  EXPECT_EQ(short_form->type, Kind::library);
  auto stages = decode_spec(with_head("stages: []\n"));
  ASSERT_TRUE(stages) << stages.error().message;
  // An empty list gives no stage at all, which must equal leaving the key out.
  EXPECT_EQ(stages->stages, (*decode_spec(kHead)).stages);
  // At the root a failure carries no key path in front of its sentence.
  EXPECT_EQ(decode_spec("Version: 1\n").error().message.rfind("unknown field", 0), 0u);
}

TEST(PipelineDecode, ScalarsAndEmptyValuesByKind) {
  // The same empty or null value reads differently by field. A required text takes "~" as the
  // character itself, an optional text takes it as absent, and a list accepts a value left blank
  // although the table above refuses "run: ~".
  auto spec = decode_spec(
      "version: 4294967295\ntype: tauri-android\napp: ~\nbranch: 1\n"
      "stages:\n  checks:\n    run:\n    runs-on: ~\n    working-directory:\n"
      "  build:\n    enabled: True\n    runs-on: 'linux:x'\n    working-directory: null\n"
      "versioning:\n  source: ~\n");
  ASSERT_TRUE(spec) << spec.error().message;
  // The largest 32-bit unsigned number. One more, 4294967296, is among the refused documents.
  EXPECT_EQ(spec->version, 4294967295u);
  EXPECT_EQ(spec->type, Kind::tauri_android);
  EXPECT_EQ(spec->app, "~");
  // An unquoted number is fine where a text is wanted and keeps its spelling.
  EXPECT_EQ(spec->branch, "1");
  EXPECT_TRUE(spec->stages.checks.run.empty());
  EXPECT_FALSE(spec->stages.checks.runs_on);
  EXPECT_FALSE(spec->stages.checks.working_directory);
  // "True" with a capital counts as a boolean, while "yes" is refused as a string.
  EXPECT_TRUE(spec->stages.build.enabled);
  EXPECT_EQ(spec->stages.build.runs_on, "linux:x");
  EXPECT_FALSE(spec->stages.build.working_directory);
  EXPECT_FALSE(spec->versioning.source);

  // The key app is present, so it is not missing, and its blank value reads as an empty text. A
  // blank stages gives the defaults, unlike a written null.
  auto empty_app = decode_spec("version: 1\ntype: library\napp:\nstages:\n");
  ASSERT_TRUE(empty_app) << empty_app.error().message;
  EXPECT_EQ(empty_app->app, "");
  EXPECT_EQ(empty_app->branch, "main");
  EXPECT_EQ(empty_app->stages, Stages{});
}

TEST(PipelineDecode, AnAliasReadsAsACopyOfItsNode) {
  auto spec = decode_spec(with_head(
      "stages:\n  checks: &same\n    enabled: true\n    run: [pnpm lint, pnpm test]\n  tests: *same\n"));
  ASSERT_TRUE(spec) << spec.error().message;
  EXPECT_EQ(spec->stages.tests, spec->stages.checks);
  // Two empty stages would also be equal, so the size shows that the list really came through the
  // alias.
  EXPECT_EQ(spec->stages.tests.run.size(), 2u);
}

TEST(PipelineDecode, AliasesThatMultiplyAreStopped) {
  // One list of 300 lines and 300 apps that each name it: few bytes, many reads.
  std::string text = "version: 1\ntype: library\napp: x\nbranch: &b main\nstages:\n  checks:\n    run: &lines [";
  // Each entry is itself an alias, so even the single list is made of 300 repeated reads.
  for (int i = 0; i < 300; ++i) text += i ? ", *b" : "*b";
  text += "]\napps:\n  - &one {id: a, folder: b, checks: *lines}\n";
  // With the anchored app this makes 301 apps of 300 lines each, 90300 lines to read from a text
  // of a few thousand bytes.
  for (int i = 0; i < 300; ++i) text += "  - *one\n";
  auto spec = decode_spec(text);
  ASSERT_FALSE(spec);
  EXPECT_NE(spec.error().message.find("aliases repeat too often"), std::string::npos) << spec.error().message;
  // The same document with a handful of copies reads.
  std::string small = text.substr(0, text.find("  - *one\n")) + "  - *one\n  - *one\n";
  // The cut falls before the first repeated app, so the text keeps the anchored one and gets two
  // copies. That is 3 apps of 300 lines, 900 in all, which stays under the limit.
  auto read = decode_spec(small);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->apps.size(), 3u);
  EXPECT_EQ(read->apps[2].checks.size(), 300u);
}

}  // namespace
}  // namespace rez::pipeline
