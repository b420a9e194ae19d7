/*
 * Checks matching, weighing, the order words and the limits through the public functions, against
 * literal expected values. The verdict and evaluation cases lean on the entries of the built-in
 * default document, so editing that document can mean editing them too. The later tests pin the
 * wording of failures and set the strict OrderLists reader against from_json, which fills in a
 * missing list.
 */
#include "governance/standing_order/standing_order.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"

namespace rez {
namespace {

using standing_order::StandingOrder;
using standing_order::Verdict;

TEST(StandingOrder, VerdictsOfTheBuiltInOrders) {
  const auto& def = standing_order::default_order();
  struct Case {
    const StandingOrder* order;
    std::string kind;
    Verdict want;
  };
  const StandingOrder open = standing_order::open_order(), empty{};
  // Both lists match every kind here, so the answer shows that never is consulted before alone.
  const StandingOrder never_all{{"*"}, {}, {"*"}};
  // A star inside an entry is plain text: "read:x" does not match it, the literal "re*d:x" does.
  const StandingOrder inner{{"re*d:x"}, {}, {}};
  const Case cases[] = {
      {&def, "propose:skill", Verdict::Alone},     {&def, "propose:schedule", Verdict::Ask},
      {&def, "send:webhook", Verdict::Ask},        {&def, "delete:repo", Verdict::Never},
      {&def, "machine:delete", Verdict::Unlisted}, {&def, "agent:start", Verdict::Alone},
      {&def, "agent:spawn", Verdict::Unlisted},    {&def, "read:", Verdict::Alone},
      {&def, "shell:run", Verdict::Unlisted},      {&open, "anything:at-all", Verdict::Alone},
      {&empty, "read:project", Verdict::Unlisted}, {&never_all, "read:project", Verdict::Never},
      {&inner, "read:x", Verdict::Unlisted},       {&inner, "re*d:x", Verdict::Alone},
  };
  for (const auto& c : cases) EXPECT_EQ(standing_order::verdict(*c.order, c.kind), c.want) << c.kind;
  // The counts notice an entry added to or dropped from the default document that no case above
  // touches.
  EXPECT_EQ(def.alone.size(), 19u);
  EXPECT_EQ(def.ask.size(), 14u);
  EXPECT_EQ(def.never.size(), 5u);
}

// "shell:run" is unlisted in the default order. It weighs 2 in an ordinary request and is named
// because "merge:main" does not outweigh it; when the request only reads it weighs 0, giving Alone
// with no kind. The empty list never enters the loop and ends as Alone too.
TEST(StandingOrder, EvaluationWeighsTheKinds) {
  const auto& def = standing_order::default_order();
  struct Case {
    std::vector<std::string> kinds;
    bool reads_only;
    Verdict want;
    std::string kind;
  } cases[] = {
      {{"git:branch", "delete:data"}, false, Verdict::Never, "delete:data"},
      {{"shell:run", "merge:main"}, false, Verdict::Ask, "shell:run"},
      {{"shell:run"}, true, Verdict::Alone, ""},
      {{"git:commit", "read:project"}, false, Verdict::Alone, ""},
      {{}, false, Verdict::Alone, ""},
  };
  for (const auto& c : cases) {
    auto e = standing_order::evaluate(def, c.kinds, c.reads_only);
    EXPECT_EQ(e.verdict, c.want);
    EXPECT_EQ(e.kind, c.kind);
  }
}

TEST(StandingOrder, WordsListsAndLimits) {
  auto read = [](std::string_view text) { return json::read<standing_order::OrderLists>(text); };
  EXPECT_EQ(standing_order::resolve(std::nullopt)->empty(), true);
  EXPECT_EQ(*standing_order::resolve(std::string("open")), standing_order::open_order());
  EXPECT_EQ(*standing_order::resolve(std::string("default")), standing_order::default_order());
  EXPECT_EQ(standing_order::resolve(std::string("always")).error().message,
            "standingOrder 'always': use default, open, none or the lists {alone, ask, never}");
  auto lists = read(R"({"alone":["read:*"],"other":1,"ask":[],"never":[]})");
  ASSERT_TRUE(lists);
  EXPECT_EQ(*standing_order::resolve(*lists), (StandingOrder{{"read:*"}, {}, {}}));
  // Three lists in an array are accepted as well as the object form; an array of two is refused
  // below, as is an object short of a list.
  EXPECT_TRUE(read(R"([["read:*"],[],[]])"));
  EXPECT_FALSE(read(R"({"alone":[],"alone":[]})"));
  // Short of a list, it is no standing order; as a grant's member it is
  // neither form.
  EXPECT_EQ(read(R"({"alone":["read:*"],"ask":[]})").error().message, "missing field `never`");
  EXPECT_FALSE(read(R"([["read:*"],[]])"));
  auto spec = [](std::string_view text) {
    return json::read<standing_order::OrderSpec, standing_order::SpecCodec>(text);
  };
  // Through SpecCodec the same missing list gives another message: neither the word nor the lists
  // fit, so the error speaks of the enum and not of the field.
  EXPECT_EQ(spec(R"({"alone":[],"ask":[]})").error().message,
            "data did not match any variant of untagged enum OrderSpec");
  EXPECT_TRUE(spec(R"("open")"));
  EXPECT_FALSE(spec("3"));

  StandingOrder o;
  // 500 is the largest size allowed, and the equal entries pass because validate does not look for
  // repeats. One more tips it over.
  o.ask.assign(500, "x:y");
  EXPECT_TRUE(standing_order::validate(o));
  o.ask.push_back("x:y");
  EXPECT_EQ(standing_order::validate(o).error().message, "standing order 'ask' has more than 500 entries");
  // 128 bytes is the longest entry allowed; the empty text and the space fail for length and
  // character set.
  for (auto [entry, ok] : {std::pair{std::string(128, 'a'), true}, {std::string(129, 'a'), false},
                           {std::string(), false}, {std::string("a b"), false}}) {
    StandingOrder n{{}, {}, {entry}};
    EXPECT_EQ(bool(standing_order::validate(n)), ok) << entry;
  }
  // The alone list passes first, so the sentence names never, the list that holds the bad entry.
  EXPECT_EQ(standing_order::validate(StandingOrder{{"ok"}, {}, {"a b"}}).error().message,
            "standing order 'never': \"a b\" is not an action kind (verb:scope), a prefix* pattern or a tool name");

  // A grant's member: a word reads as no order; a missing list is empty.
  EXPECT_FALSE(standing_order::from_json(json::Value("open")));
  auto partial = standing_order::from_json(*json::parse(R"({"alone":["a:b"],"ask":["c:d"]})"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (StandingOrder{{"a:b"}, {"c:d"}, {}}));
}

// The lists' messages name the standing order.
TEST(StandingOrder, RecordName) {
  EXPECT_EQ(json::read<standing_order::OrderLists>("5").error().text(), "invalid type: integer `5`, expected struct StandingOrder at line 1 column 1");
  // Column 21 is the closing brace: only when the object ends is it known that `never` is missing.
  EXPECT_EQ(json::read<standing_order::OrderLists>(R"({"alone":[],"ask":[]})").error().text(),
            "missing field `never` at line 1 column 21");
}

}  // namespace
}  // namespace rez
