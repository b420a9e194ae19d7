// The release routes' bodies: the start body's defaults, its second key
// for the bench note and its plain boolean push; the publish body's
// channels kept apart from an absent key.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "shipping/releases/publish.hpp"
#include "shipping/releases/start.hpp"

namespace rez::releases {
namespace {

template <class T>
std::string read_as(std::string_view text) {
  auto got = json::read<T>(text);
  if (!got) return "error: " + got.error().text();
  return json::write(json::to_value(*got));
}

TEST(ReleaseBodies, StartAndPublish) {
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string text, want;
  };
  const std::string none = R"({"bump":null,"version":null,"notes":null,"push":false,"benchNote":null})";
  const Case cases[] = {
      {&read_as<ReleaseStartBody>, "{}", none},
      {&read_as<ReleaseStartBody>, "[]", none},
      {&read_as<ReleaseStartBody>, R"({"notes":null})", none},
      {&read_as<ReleaseStartBody>, R"({"push":null})", "error: invalid type: null, expected a boolean at line 1 column 12"},
      {&read_as<ReleaseStartBody>, R"({"bench_note":"red on CI only"})",
       R"({"bump":null,"version":null,"notes":null,"push":false,"benchNote":"red on CI only"})"},
      {&read_as<ReleaseStartBody>, R"({"benchNote":"a","bench_note":"b"})", "error: duplicate field `benchNote` at line 1 column 29"},
      {&read_as<ReleaseStartBody>, R"({"bench_note":"a","bench_note":"b"})", "error: duplicate field `benchNote` at line 1 column 30"},
      {&read_as<ReleasePublishBody>, "{}", R"({"channels":null,"dryRun":false})"},
      {&read_as<ReleasePublishBody>, R"({"channels":[]})", R"({"channels":[],"dryRun":false})"},
      {&read_as<ReleasePublishBody>, R"({"channels":null})", R"({"channels":null,"dryRun":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace rez::releases
