// The shares file, its validation and lock, the token check, the limits
// and the public lookup, on real folders.
#include "kg/share/share.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"
#include "kg/share/refs.hpp"

namespace {

using namespace rez;
namespace fs = std::filesystem;

// Gives each test its own temporary root with two minimal projects, p1 and p2. Neither starts with
// a kg folder, which lets a test see whether a refused call created one.
struct Root {
  rez::testing::TempDir dir;
  Root() {
    for (const char* p : {"p1", "p2"})
      rez::testing::write_file(dir / p / "project.json", std::string("{\"meta\":{\"id\":\"") + p + "\",\"title\":\"" + p + "\",\"domain\":\"coding\"}}");
  }
  fs::path root() const { return dir.path(); }
};

TEST(ShareRecords, Cases) {
  rez::testing::RecordCases cases;
  cases.add<share::Share>("Share");
  // The floor on the count keeps a shortened case file from passing by running too little.
  EXPECT_GE(cases.run("src/kg/share/testdata/records.txt"), 9);
}

TEST(Shares, CreateStoresTheHashAndAnswersTheTokenOnce) {
  Root r;
  // The last two arguments are the lens and the rate per minute. Leaving out the rate gives the
  // default of 20.
  auto made = share::create_share(r.root(), "p1", "  Docs  ", std::string("code"), std::nullopt);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->share.name, "Docs");
  EXPECT_EQ(made->share.ratePerMin, 20u);
  EXPECT_EQ(made->share.maxAnswerChars, 4000u);
  EXPECT_EQ(made->share.id.size(), 11u);
  EXPECT_TRUE(made->share.id.starts_with("sh_"));
  // The 52 characters are the 4 of the prefix and 48 hex digits. The search below starts at index
  // 4 because the prefix itself holds letters that are not hex.
  EXPECT_EQ(made->token.size(), 52u);
  EXPECT_TRUE(made->token.starts_with("kgs_"));
  EXPECT_EQ(made->token.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  const std::string file = rez::testing::read_file(r.dir / "p1/kg/shares.json");
  // Only the hash may reach the disk, so the token in the create result cannot be read back from
  // the file later.
  EXPECT_EQ(file.find(made->token), std::string::npos);
  EXPECT_NE(file.find("\"tokenHash\""), std::string::npos);
  EXPECT_NE(file.back(), '\n');
  auto list = share::load_shares(r.root(), "p1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(share::token_matches(list->at(0), made->token));
  // A token with one extra digit must fail, which shows that the whole text is compared and not
  // just a matching beginning.
  EXPECT_FALSE(share::token_matches(list->at(0), made->token + "0"));
  EXPECT_FALSE(share::token_matches(list->at(0), ""));
}

TEST(Shares, RefusalsLeaveTheFileAsItWas) {
  Root r;
  struct Case {
    std::string name;
    std::optional<std::string> lens;
    const char* error;
  } cases[] = {
      {"   ", std::nullopt, "a share name must be 1-80 characters"},
      {std::string(81, 'a'), std::nullopt, "a share name must be 1-80 characters"},
      {"ok", std::string("Code"), "lens must be one of all, knowledge, code \u2014 got 'Code'"},
  };
  // A refusal has to come before anything is written: the kg folder must not exist after these
  // three. The lens is matched by case, so "Code" is refused.
  for (const auto& c : cases) EXPECT_EQ(share::create_share(r.root(), "p1", c.name, c.lens, {}).error().message, c.error);
  EXPECT_FALSE(fs::exists(r.dir / "p1/kg"));
  std::string eighty;
  // Each of these letters takes two bytes in UTF-8, so the name is 160 bytes but 80 characters. It
  // is accepted only if the limit counts characters.
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";
  auto wide = share::create_share(r.root(), "p1", eighty, std::nullopt, 500);
  ASSERT_TRUE(wide) << wide.error().message;
  EXPECT_EQ(wide->share.lens, "all");
  // A rate out of range is pulled to the nearest limit instead of being refused: 500 becomes 120
  // here, and 0 becomes 1 in the patch below.
  EXPECT_EQ(wide->share.ratePerMin, 120u);
  const std::string before = rez::testing::read_file(r.dir / "p1/kg/shares.json");
  EXPECT_EQ(share::delete_share(r.root(), "p1", "sh_00000000").error().message, "no such share: sh_00000000");
  // The blank name is invalid too, but the answer is about the missing share, so the lookup comes
  // before the checks of the fields.
  EXPECT_EQ(share::patch_share(r.root(), "p1", "sh_00000000", {.name = std::string(" ")}).error().message,
            "no such share: sh_00000000");
  // A patch applies whole or not at all. Switching the share off would be valid alone, but the bad
  // lens stops it, and enabled is still true afterwards.
  EXPECT_EQ(share::patch_share(r.root(), "p1", wide->share.id, {.enabled = false, .lens = std::string("x")}).error().message,
            "lens must be one of all, knowledge, code \u2014 got 'x'");
  EXPECT_EQ(rez::testing::read_file(r.dir / "p1/kg/shares.json"), before);
  auto zero = share::patch_share(r.root(), "p1", wide->share.id, {.ratePerMin = 0u});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->ratePerMin, 1u);
  EXPECT_TRUE(zero->enabled);
  rez::testing::write_file(r.dir / "p2/kg/shares.json", "[]");
  EXPECT_TRUE(share::load_shares(r.root(), "p2")->empty());
  // Broken JSON must be an error and not an empty list, or a following write could replace the
  // shares that are still in the file.
  rez::testing::write_file(r.dir / "p2/kg/shares.json", "{nope");
  EXPECT_TRUE(share::load_shares(r.root(), "p2").error().message.starts_with("parse "));
}

TEST(Shares, AWriteNeverMakesADeletedProjectAgain) {
  Root r;
  auto made = share::create_share(r.root(), "p1", "x", {}, {});
  ASSERT_TRUE(made);
  // With the folder gone, a patch, a create and a recorded use each get a chance to bring it back,
  // and the last check shows that none did. The call to record_use has no result examined here, so
  // that check is its only test.
  fs::remove_all(r.dir / "p1");
  EXPECT_NE(share::patch_share(r.root(), "p1", made->share.id, {.enabled = false}).error().message.find("no such"),
            std::string::npos);
  EXPECT_EQ(share::create_share(r.root(), "p1", "y", {}, {}).error().message, "no such project: p1");
  share::record_use(r.root(), "p1", made->share.id);
  EXPECT_FALSE(fs::exists(r.dir / "p1"));
}

TEST(Shares, ConcurrentCreatesAndUsesLoseNothing) {
  Root r;
  auto first = share::create_share(r.root(), "p1", "first", {}, {});
  ASSERT_TRUE(first);
  std::vector<std::thread> ts;
  // The odd turns 1, 3, 5 and 7 create a share and the even turns 0, 2, 4 and 6 record a use. That
  // makes 1 + 4 = 5 shares and 4 uses. All of them change the same file, so an update made without
  // the lock could overwrite another and lower a count.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      if (i % 2)
        (void)share::create_share(r.root(), "p1", "s" + std::to_string(i), {}, {});
      else
        share::record_use(r.root(), "p1", first->share.id);
    });
  for (auto& t : ts) t.join();
  auto list = share::load_shares(r.root(), "p1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 5u);
  // The first share stays at index 0 because later ones are added after it.
  EXPECT_EQ(list->at(0).uses, 4u);
  EXPECT_TRUE(list->at(0).lastUsedAt.has_value());
}

TEST(PublicAsk, BearerTokenForms) {
  struct Case {
    std::optional<std::string_view> header;
    const char* token;
  } cases[] = {{std::nullopt, ""},          {"Bearer  kgs_1 ", "kgs_1"}, {"bearer kgs_1", ""},
               {"Bearer", ""},              {"Basic abc", ""},           {"Bearer kgs_\x01", ""},
               {"Bearer \tkgs_2", "kgs_2"}};
  // An empty string stands for every refused form, including a missing header. The scheme must be
  // spelled "Bearer", spaces and tabs around the token are dropped, and a control byte spoils the
  // whole token.
  for (const auto& c : cases) EXPECT_EQ(share::bearer_token(c.header), c.token) << (c.header ? *c.header : "none");
}

TEST(PublicAsk, BucketsCutsAndEngineSentences) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  // The bucket starts with two tokens and refills by its capacity each minute. Times are passed
  // in, so nothing has to sleep. One second after both are taken only 2/60 of a token is back;
  // after 31 seconds it is 62/60, enough for one more question.
  share::TokenBucket b{2, t0};
  EXPECT_TRUE(b.take(2, t0));
  EXPECT_TRUE(b.take(2, t0));
  EXPECT_FALSE(b.take(2, t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(b.take(2, t0 + std::chrono::seconds(31)));
  EXPECT_FALSE(b.take(1, t0 + std::chrono::seconds(31)));  // capped to the lower capacity
  // The buckets are kept per share id and outlive the call, so the second question is refused
  // while another id still has its own allowance.
  EXPECT_TRUE(share::allow_question("sh_test0001", 1));
  EXPECT_FALSE(share::allow_question("sh_test0001", 1));
  EXPECT_TRUE(share::allow_question("sh_test0002", 1));

  // The ellipsis counts towards the limit: twelve letters cut to 10 leave nine and the mark.
  // Lengths are in characters, so the two-byte letters below are not split.
  EXPECT_EQ(share::cut_answer("abcdefghijkl", 10), "abcdefghi\u2026");
  EXPECT_EQ(share::cut_answer("abc", 3), "abc");
  EXPECT_EQ(share::cut_answer("abc", 0), "");
  EXPECT_EQ(share::cut_answer("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");

  // The engine's busy sentence names a job, so readers get a general one with 409 instead. Other
  // sentences pass through unchanged as 400.
  auto busy = share::engine_error("ask job ask_000001 is already running for this project");
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(busy.text(), "a question is already in progress for this share \u2014 wait a moment and try again");
  auto bad = share::engine_error("the question is empty \u2014 nothing to ask");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.text(), "the question is empty \u2014 nothing to ask");
}

TEST(PublicAsk, LookupFindsCachesAndRefusesAlike) {
  Root r;
  // The share is made in p2 so that the lookup, which is given no project, has to find the right
  // one itself.
  auto a = share::create_share(r.root(), "p2", "x", {}, {});
  ASSERT_TRUE(a);
  auto ok = share::authorize(r.root(), a->share.id, a->token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->project_id, "p2");
  EXPECT_EQ(share::cached_project(a->share.id), "p2");
  EXPECT_EQ(share::authorize(r.root(), a->share.id, "kgs_wrong").error().status(), 404);
  ASSERT_TRUE(share::patch_share(r.root(), "p2", a->share.id, {.enabled = false}));
  EXPECT_FALSE(share::cached_project(a->share.id));  // a change empties the project's entries
  // The right token on a disabled share gets the same status as a wrong token or an unknown id.
  auto off = share::authorize(r.root(), a->share.id, a->token);
  EXPECT_EQ(off.error().status(), 404);
  EXPECT_EQ(off.error().text(), "no such share, or it needs a valid token");
  EXPECT_EQ(share::authorize(r.root(), "sh_ffffffff", a->token).error().status(), 404);
}

TEST(PublicAsk, RefsCarryTitleKindAndWhereTheNodeIs) {
  // The node's properties include text on purpose: the result below must carry only path, line and
  // endLine from them.
  share::NodeProps props = [](const std::string& id) -> std::optional<json::Object> {
    if (id != "symbol:src/a.rs#run") return std::nullopt;
    return json::parse(R"({"path":"src/a.rs","line":10,"endLine":12,"text":"secret chunk"})")->as_object();
  };
  auto known = share::public_ref(json::parse(R"({"title":"run","kind":"symbol","nodeId":"symbol:src/a.rs#run"})").value(), props);
  EXPECT_EQ(json::write(known), R"({"title":"run","kind":"symbol","path":"src/a.rs","line":10,"endLine":12})");
  // A title that is not a string and a missing kind both become empty strings, and a node without
  // properties adds no path or line keys.
  auto unknown = share::public_ref(json::parse(R"({"title":7,"nodeId":"x"})").value(), props);
  EXPECT_EQ(json::write(unknown), R"({"title":"","kind":""})");
  EXPECT_EQ(json::write(share::public_refs("/nowhere", "p1", {json::Value(json::Object{})})), "[]");
}

}  // namespace
