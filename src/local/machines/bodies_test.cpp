// The machine routes' bodies as they are read: keys refused and skipped,
// what null and absent keys give, the array forms, and the reader's
// sentences for wrong types and ranges.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "local/machines/bodies.hpp"

namespace rez::machines {
namespace {

// Reduces a read to one string, so accepted and refused inputs fit the same table: the error's
// message, or "read" when the text was accepted.
template <class T>
std::string refusal(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? std::string("read") : r.error().message;
}

// The rows compare whole messages, so adding, renaming or reordering a field of a body means
// editing the key lists here. They also fix that keys match by case ("Project" is unknown) and
// where the range of cpus ends: 4294967295 reads, and 4294967296, one past the largest 32-bit
// value, is refused.
TEST(MachineBodies, RefusalsNameTheKeyOrValue) {
  struct Case {
    // Each row picks its body type by pointing at an instantiation of refusal, which lets one
    // array mix the types.
    std::string (*read)(std::string_view);
    const char* text;
    const char* want;
  } cases[] = {
      {&refusal<CreateBody>, R"({"Project":"p"})",
       "unknown field `Project`, expected one of `project`, `kind`, `image`, `title`, `backend`, `limits`, `network`, "
       "`lifetime`, `labels`, `start`, `wait`, `waitSecs`"},
      // The read stops at the key, whatever follows it.
      {&refusal<CreateBody>, R"({"colour":[})", "unknown field `colour`, expected one of `project`, `kind`, `image`, "
                                               "`title`, `backend`, `limits`, `network`, `lifetime`, `labels`, `start`, "
                                               "`wait`, `waitSecs`"},
      {&refusal<CreateBody>, R"({"start":null})", "invalid type: null, expected a boolean"},
      {&refusal<CloneBody>, R"({"start":null})", "invalid type: null, expected a boolean"},
      {&refusal<CreateBody>, R"({"labels":null})", "invalid type: null, expected a map"},
      {&refusal<CreateBody>, R"({"labels":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {&refusal<CreateBody>, R"({"limits":{"cpu":1}})",
       "unknown field `cpu`, expected one of `cpus`, `memoryMiB`, `diskGiB`, `processes`"},
      {&refusal<CreateBody>, R"({"limits":{"cpus":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {&refusal<CreateBody>, R"({"limits":{"memoryMiB":-1}})", "invalid value: integer `-1`, expected u64"},
      {&refusal<CreateBody>, R"({"limits":{"diskGiB":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {&refusal<CreateBody>, R"({"limits":[1,2,3]})", "invalid length 3, expected struct LimitsPatch with 4 elements"},
      {&refusal<CreateBody>, R"({"network":{"allow":["a"]}})", "missing field `egress`"},
      {&refusal<CreateBody>, R"({"network":{"egress":"Deny"}})", "unknown variant `Deny`, expected `deny` or `allow`"},
      {&refusal<CreateBody>, R"({"network":{"egress":null}})", "expected value"},
      {&refusal<ExecBody>, R"({"cwd":"/"})", "missing field `argv`"},
      {&refusal<ExecBody>, R"({"argv":"ls"})", "invalid type: string \"ls\", expected a sequence"},
      {&refusal<ExecBody>, "[]", "invalid length 0, expected struct ExecReq with 5 elements"},
      {&refusal<EditBody>, R"({"kind":"vm"})", "unknown field `kind`, expected one of `title`, `lifetime`, `limits`, `network`"},
      {&refusal<CreateBody>, R"({"limits":{"cpus":4294967295}})", "read"},
  };
  // The input is added to the failure text because the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;
}

TEST(MachineBodies, AbsentNullAndArrayForms) {
  auto empty = json::read<CreateBody>("{}");
  ASSERT_TRUE(empty);
  // These test whether the optionals hold a value, not the value itself: a wait that held false
  // would fail here too.
  EXPECT_FALSE(empty->project || empty->limits || empty->network || empty->wait || empty->waitSecs);
  EXPECT_TRUE(empty->labels.empty());
  EXPECT_FALSE(empty->start);
  auto arr = json::read<CreateBody>("[]");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->project || arr->limits || arr->start);

  // One input covers several rules: null leaves an optional unset, an unknown key inside network
  // is skipped although the body itself refuses such keys, and of two labels with the same key the
  // later one wins.
  auto c = json::read<CreateBody>(
      R"({"wait":null,"limits":null,"network":{"egress":"deny","extra":5},"labels":{"a":"1","a":"2"},"start":true})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->wait || c->limits);
  ASSERT_TRUE(c->network);
  EXPECT_EQ(c->network->egress, Egress::Deny);
  EXPECT_TRUE(c->network->allow.empty());
  EXPECT_EQ(c->labels.at("a"), "2");
  EXPECT_TRUE(c->start);

  // An empty object gives a patch that is present with nothing set in it, unlike null, which
  // leaves limits itself unset.
  auto l = json::read<EditBody>(R"({"limits":{}})");
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->limits);
  EXPECT_FALSE(l->limits->cpus || l->limits->memoryMiB || l->limits->diskGiB || l->limits->processes);
  // The array form, with the one-key object form of the egress.
  auto fine = json::read<EditBody>(R"([null,"stop",[null,2,null,null],{"egress":{"allow":null}}])");
  // By position these are a null title, the lifetime "stop", the limits and the network.
  ASSERT_TRUE(fine) << fine.error().text();
  ASSERT_TRUE(fine->network);
  EXPECT_EQ(fine->network->egress, Egress::Allow);
  // The 2 stands second among the limits, which is the place of memoryMiB.
  EXPECT_EQ(fine->limits->memoryMiB, 2u);

  // The outer array is the body and the inner one is argv, its first field.
  auto e = json::read<ExecBody>(R"([["echo","hi"]])");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->argv, (std::vector<std::string>{"echo", "hi"}));
  EXPECT_FALSE(e->cwd || e->stdin_text || e->timeoutSecs);
  EXPECT_TRUE(e->env.empty());
  // An empty argv still counts as given, so the required key is satisfied.
  auto named = json::read<ExecBody>(R"({"argv":[],"stdin":"x","env":{"K":"v"},"timeoutSecs":5})");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->argv.empty());  // refusing an empty command is the route's
  EXPECT_EQ(named->stdin_text, "x");
  EXPECT_EQ(named->env.at("K"), "v");
}

}  // namespace
}  // namespace rez::machines
