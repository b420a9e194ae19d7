/*
 * Drives patch_settings with JSON text and checks both outcomes: the sentence of a refusal, and
 * the merged settings together with the model_changed flag. Refusals are tried against default
 * settings. The merge test feeds its first accepted result in as the current settings of later
 * patches, so those checks mean something only once the first patch has gone through.
 */
#include "kg/kg_api/settings_patch.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez::kg_api {
namespace {

// The parse result is dereferenced unchecked, so `text` must be valid JSON; an error seen by a
// test then comes from patch_settings and not from the parser.
Result<PatchedSettings> patch_text(const std::string& text, const embed::KgSettings& current = {}) {
  return patch_settings(current, *json::parse(text));
}

TEST(KgSettingsPatch, RefusalsNameTheKey) {
  struct Case {
    const char* patch;
    const char* error;
  } cases[] = {
      {"[]", "the settings patch must be a JSON object"},
      {"{\"model\":3}", "model must be a string"},
      {"{\"model\":\"x\"}",
       "unknown embedding model 'x' \u2014 choose one of: bge-small-en-v1.5, bge-base-en-v1.5, nomic-embed-text-v1.5, "
       "jina-embeddings-v2-base-code, all-MiniLM-L6-v2"},
      {"{\"watch\":false,\"autoIndex\":\"yes\"}", "autoIndex must be a boolean"},
      {"{\"embed\":1}", "embed must be a boolean"},
      {"{\"remote\":{\"url\":\"ftp://h\",\"model\":\"m\",\"keyRef\":\"\"}}",
       "remote.url must start with http:// or https:// \u2014 got 'ftp://h'"},
      {"{\"remote\":{\"url\":\"http://embed.example/v1\",\"model\":\"m\",\"keyRef\":\"k\"}}",
       "remote.url sends the key in the clear: use https:// (http:// only to a loopback host) \u2014 got "
       "'http://embed.example/v1'"},
      {"{\"razud\":[]}", "razud must be an object"},
      {"{\"razud\":{\"fileCap\":0}}", "razud.fileCap must be at least 1"},
      {"{\"razud\":{\"deepProvider\":\"OpenAI\"}}",
       "'OpenAI' is not a known razud.deepProvider \u2014 use 'openai', 'anthropic', 'litellm' or 'orcarouter'"},
  };
  for (const auto& c : cases) {
    auto r = patch_text(c.patch);
    // Ends the test at the first patch that is accepted, because r.error() below needs a refusal.
    // A wrong sentence alone is recorded and the loop goes on.
    ASSERT_FALSE(r) << c.patch;
    EXPECT_EQ(r.error().message, c.error) << c.patch;
  }
  // An absent keyRef is refused, while the empty one in the ftp case above gets as far as the URL
  // check. Only the start of the message is compared.
  auto missing = patch_text("{\"remote\":{\"url\":\"https://h\",\"model\":\"m\"}}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("remote: missing field `keyRef`")) << missing.error().message;
  auto list = patch_text("{\"sourcesDisabled\":[1]}");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message.starts_with("sourcesDisabled: ")) << list.error().message;
}

TEST(KgSettingsPatch, AcceptedKeysMerge) {
  embed::KgSettings cur;
  // Set in a razud field the patch leaves out, so a merge that replaced the whole razud object
  // would lose "m1" and fail below.
  cur.razud.deepModel = "m1";
  // The plain http URL is accepted here because its host is loopback and keyRef is empty; the
  // unknown key "other" causes no refusal.
  auto r = patch_text(
      "{\"model\":\"bge-base-en-v1.5\",\"watch\":false,\"remote\":{\"url\":\"http://127.0.0.1:9/v1/\","
      "\"model\":\"stub-embed\",\"keyRef\":\"\"},\"razud\":{\"push\":false},\"other\":1}",
      cur);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->model_changed);
  EXPECT_EQ(r->settings.model, "bge-base-en-v1.5");
  EXPECT_FALSE(r->settings.watch);
  EXPECT_TRUE(r->settings.autoIndex);
  ASSERT_TRUE(r->settings.remote);
  EXPECT_EQ(r->settings.remote->model, "stub-embed");
  EXPECT_FALSE(r->settings.razud.push);
  EXPECT_EQ(r->settings.razud.deepModel, "m1");

  // Naming the model that is already current is accepted but does not count as a change.
  auto same = patch_text("{\"model\":\"bge-small-en-v1.5\"}");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->model_changed);
  // Starts from settings that do have a remote, so its absence afterwards proves that null clears
  // it.
  auto cleared = patch_text("{\"remote\":null}", r->settings);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->settings.remote);
  auto empty = patch_text("{}", r->settings);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->settings, r->settings);
}

}  // namespace
}  // namespace rez::kg_api
