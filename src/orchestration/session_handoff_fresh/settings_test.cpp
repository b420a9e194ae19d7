/*
 * Takes hand-off settings from JSON text to a verdict: reading fills in defaults and refuses
 * malformed bodies, writing puts out the full set of keys in a fixed order, and a separate range
 * check answers with one sentence or nothing. A body can read well and still be out of range,
 * which is why the range cases first assert that the read succeeded. The last test covers two
 * request bodies with looser rules of their own.
 */
#include "seats/handoff_settings/settings.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"

namespace {

namespace hf = rez::session_handoff_fresh;
namespace json = rez::json;

TEST(HandoffSettings, DefaultsAndWrittenForm) {
  auto empty = json::read<hf::HandoffSettings>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, hf::HandoffSettings{});
  EXPECT_EQ(hf::settings_of(std::nullopt), hf::HandoffSettings{});
  // Every key written, an empty perTier too; the table's order.
  EXPECT_EQ(json::write(json::to_value(hf::HandoffSettings{})),
            R"({"percent":50,"perTier":{},"window":200000,"agents":"auto","people":"offer","preCompact":true,"waitSecs":180,)"
            R"("leadMargin":5,"leadWaitSecs":900,"leadMinGrowth":15,"leadMinSecs":600})");
  // The agents mode is spelled here as an object with a null member, and it must read the same as
  // the plain word.
  auto tiers = json::read<hf::HandoffSettings>(R"({"perTier":{"heavy":70},"percent":40,"agents":{"off":null}})");
  ASSERT_TRUE(tiers);
  EXPECT_EQ(tiers->agents, hf::HandoffMode::Off);
  // The first 43 characters end inside the "window" key, just far enough to show percent written
  // ahead of perTier although the input had them the other way round.
  EXPECT_EQ(json::write(json::to_value(*tiers)).substr(0, 43), R"({"percent":40,"perTier":{"heavy":70},"windo)");
  EXPECT_EQ(hf::threshold_for_tier(*tiers, "heavy"), 70);
  EXPECT_EQ(hf::threshold_for_tier(*tiers, "light"), 40);
  EXPECT_EQ(hf::threshold_for_tier(*tiers, std::nullopt), 40);
}

TEST(HandoffSettings, ReaderRefuses) {
  struct Case {
    const char* body;
    const char* part;  // a piece of the reader's sentence
  } cases[] = {
      {R"({"leadWaitSec":60})", "leadWaitSec"},
      {R"({"percent":300})", "percent"},
      {R"({"percent":50,"percent":40})", "duplicate field `percent`"},
      {R"({"percent":95.5})", "percent"},
      {R"({"people":null})", "people"},
      {R"({"PERCENT":5})", "PERCENT"},
  };
  // 300 is refused by the reader while 96 in the range cases gets through it, so the limit of 95
  // is not the reader's to enforce.
  for (const auto& c : cases) {
    auto r = json::read<hf::HandoffSettings>(c.body);
    ASSERT_FALSE(r) << c.body;
    // The field's name may stand in the message or in the path, so both are joined before the
    // search.
    EXPECT_NE((r.error().text() + " " + r.error().path_text()).find(c.part), std::string::npos)
        << c.body << " -> " << r.error().text();
  }
  // The offer word reads for agents: the range check refuses it, not the reader.
  EXPECT_TRUE(json::read<hf::HandoffSettings>(R"({"agents":"offer"})"));
}

// One sentence comes back even when several values are bad: percent 0 with window 5 reports only
// percent, and perTier names "a" although "b" is written first and is out of range too.
TEST(HandoffSettings, RangeChecksFirstFailureWins) {
  struct Case {
    const char* body;
    const char* sentence;  // empty: valid
  } cases[] = {
      {R"({"percent":95,"window":2000000})", ""},
      {R"({"percent":96})", "ai.handoff.percent: 96 is not a percent from 1 to 95"},
      {R"({"percent":0,"window":5})", "ai.handoff.percent: 0 is not a percent from 1 to 95"},
      {R"({"window":9999})", "ai.handoff.window: from 10000 to 2000000 tokens"},
      {R"({"perTier":{"b":99,"a":0}})", "ai.handoff.perTier.a: 0 is not a percent from 1 to 95"},
      {R"({"agents":"offer"})", "ai.handoff.agents: auto or off (nobody is there to take an offer)"},
      {R"({"people":"offer","agents":"off"})", ""},
      {R"({"waitSecs":9})", "ai.handoff.waitSecs: from 10 to 3600"},
      {R"({"waitSecs":3601})", "ai.handoff.waitSecs: from 10 to 3600"},
      {R"({"leadMargin":30,"leadMinGrowth":50,"leadMinSecs":0,"leadWaitSecs":60})", ""},
      {R"({"leadMargin":31})", "ai.handoff.leadMargin: 31 is not from 0 to 30 points"},
      {R"({"leadWaitSecs":59})", "ai.handoff.leadWaitSecs: from 60 to 7200"},
      {R"({"leadMinGrowth":51})", "ai.handoff.leadMinGrowth: 51 is not from 0 to 50 points"},
      {R"({"leadMinSecs":7201})", "ai.handoff.leadMinSecs: 7201 is not from 0 to 7200"},
  };
  // Each body goes through both entrances, the typed settings and the raw stored JSON, and they
  // must agree word for word.
  for (const auto& c : cases) {
    auto s = json::read<hf::HandoffSettings>(c.body);
    ASSERT_TRUE(s) << c.body;
    EXPECT_EQ(hf::validate(*s).value_or(""), c.sentence) << c.body;
    EXPECT_EQ(hf::validate_stored(*json::parse(c.body)).value_or(""), c.sentence) << c.body;
  }
  // Nothing stored counts as valid, while a stored key that the reader does not know comes back as
  // a sentence naming it.
  EXPECT_EQ(hf::validate_stored(std::nullopt), std::nullopt);
  EXPECT_NE(hf::validate_stored(*json::parse(R"({"nope":1})")).value_or("").find("nope"), std::string::npos);
}

TEST(HandoffSettings, Bodies) {
  auto none = json::read<hf::PutBody>(R"({"settings":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->settings);
  EXPECT_FALSE(json::read<hf::PutBody>(R"({"settings":{},"x":1})"));
  // A fractional percent is accepted here though the settings refuse it, and 5 seconds reads
  // although their range starts at 10.
  auto c = json::read<hf::ContinueBody>(R"({"percent":95.5,"waitSecs":5})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->percent, 95.5);
  EXPECT_EQ(c->wait_secs, 5u);
  EXPECT_FALSE(json::read<hf::ContinueBody>(R"({"tab":"t","project":"p","extra":1})"));
}

}  // namespace
