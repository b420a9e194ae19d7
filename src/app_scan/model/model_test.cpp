#include "app_scan/model/model.hpp"

#include <gtest/gtest.h>

#include "ai/spend/ledger.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace rez::model {
namespace {

TEST(ScanModel, ExtractJson) {
  struct Case {
    const char* in;
    const char* out;  // "null" for none
  };
  const Case cases[] = {
      {"see ```json\n{\"a\":1}\n``` ok", R"({"a":1})"},
      {"[1,2]", "null"},
      {"```[1]``` then {\"b\":2}", R"({"b":2})"},
      {"words {\"c\": [1]} more", R"({"c":[1]})"},
      {"no json at all", "null"},
      {"} backwards {", "null"},
  };
  for (const auto& c : cases) {
    const auto v = extract_json(c.in);
    EXPECT_EQ(v ? json::write(*v) : std::string("null"), c.out) << c.in;
  }
}

TEST(ScanModel, FakeModelAndTierCheck) {
  {
    testing::ScopedEnv on("REZ_APP_SCAN_MODEL", "fake");
    testing::ScopedEnv delay("REZ_APP_SCAN_FAKE_DELAY_MS", "+0");
    auto m = client_for_tier("sonnet-4.5", nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->model_id(), "claude-sonnet-4-5");
    EXPECT_EQ((*m)->gateway(), "fake");
    ScanModelRequest r{"sys", "x <request>{\"fileIds\":[\"file:src/routes/a.ts\",\"file:src/db/b.ts\"]}</request>",
                       "layers", 100};
    auto a = (*m)->complete(r);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->text.starts_with("```json\n"));
    EXPECT_TRUE(a->text.ends_with("\n```"));
    EXPECT_EQ(a->input_tokens, (3 + r.prompt.size()) / 4);
    const auto v = extract_json(a->text);
    ASSERT_TRUE(v);
    const auto& layers = v->find("layers")->as_array();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(*layers[0].find("name"), json::Value("Interface"));
    EXPECT_EQ(*layers[1].find("name"), json::Value("Core"));
  }
  for (const char* v : {"Fake", "fake "}) {
    testing::ScopedEnv on("REZ_APP_SCAN_MODEL", v);
    auto m = client_for_tier("gpt-4o", nullptr);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message,
              "the scan's model passes speak Anthropic's API, and the tier's model 'gpt-4o' is not a Claude model: set "
              "the light tier to a Claude model, or run a deterministic scan (free)");
  }
  struct Delay {
    const char* in;
    std::uint64_t out;
  };
  for (const auto& d : {Delay{"250", 250}, Delay{"+250", 250}, Delay{"-5", 0}, Delay{"abc", 0}, Delay{"", 0},
                        Delay{"99999999999999999999999", 0}})
    EXPECT_EQ(parse_delay(d.in), d.out) << d.in;
  struct Family {
    const char* in;
    const char* out;
  };
  for (const auto& f : {Family{"opus-4.1", "claude-opus-4-1"}, Family{"sonnet-4.5", "claude-sonnet-4-5"},
                        Family{"haiku-10.20", "claude-haiku-10-20"}, Family{"fable-1.0", "claude-fable-1-0"},
                        Family{"claude-3-haiku", "claude-3-haiku"}, Family{"opus-4", "opus-4"},
                        Family{"opus-.1", "opus-.1"}, Family{"opus-4.", "opus-4."}, Family{"opus-4.x", "opus-4.x"},
                        Family{"opus4.1", "opus4.1"}, Family{"haiku-4.5.1", "haiku-4.5.1"},
                        Family{"Opus-4.1", "Opus-4.1"}, Family{"gpt-4o", "gpt-4o"}, Family{"", ""}})
    EXPECT_EQ(family_of(f.in), f.out) << f.in;
}

TEST(ScanModel, FakeAnswers) {
  json::Array ids;
  for (int i = 0; i < 8; ++i) ids.emplace_back("file:f" + std::to_string(i));
  const auto tour = fake_answer("tour", json::Object{{"nodeIds", ids}});
  ASSERT_EQ(tour.find("steps")->as_array().size(), 6u);
  EXPECT_EQ(*tour.find("steps")->as_array()[5].find("title"), json::Value("Stop 6"));
  const auto none = fake_answer("layers", json::Object{});
  EXPECT_TRUE(none.find("layers")->as_array().empty());
  const auto fa = fake_answer("file-analysis", *json::parse(R"({"files":[{"path":"a.ts","symbols":["f"],"imports":["b.ts"]}]})"));
  EXPECT_EQ(json::write(fa),
            R"({"files":[{"path":"a.ts","summary":"What a.ts does, as the fake model says it.","tags":["fake","scanned"],)"
            R"("complexity":"simple","symbols":[{"name":"f","summary":"f in a.ts."}],)"
            R"("edges":[{"target":"b.ts","type":"depends_on","description":"uses it"}]}]})");
  const auto feats = fake_answer("features", json::Object{{"fileIds", json::Array{"a", "b", "c"}}});
  EXPECT_EQ(feats.find("areas")->as_array().size(), 2u);
  EXPECT_TRUE(fake_answer("business-logic", json::Object{}).find("domains")->as_array().empty());
  EXPECT_TRUE(fake_answer("other", nullptr).as_object().empty());
}

TEST(ScanModel, MeterCallPricesEvenWhenTheMeterFails) {
  testing::TempDir t;
  auto m = fake_model("claude-sonnet-4-5", 0);
  {
    testing::ScopedEnv db("REZ_SPEND_DB", (t / "spend.sqlite").string());
    const auto r = meter_call(*m, {"scan_abc", "app"}, "file-analysis:0", 1000, 500);
    EXPECT_FALSE(r.warning);
    EXPECT_GT(r.usd, 0.0);
  }
  {
    // A meter that cannot be opened: a warning, and the call still costs.
    testing::write_file(t / "blocked", "x");
    testing::ScopedEnv db("REZ_SPEND_DB", (t / "blocked/spend.sqlite").string());
    const auto r = meter_call(*m, {"scan_abc", "app"}, "file-analysis:1", 1000, 500);
    ASSERT_TRUE(r.warning);
    EXPECT_TRUE(r.warning->starts_with("a scan call could not be written to the spend meter: "));
    EXPECT_GT(r.usd, 0.0);
  }
}

}  // namespace
}  // namespace rez::model
