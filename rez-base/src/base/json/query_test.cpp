// Query records read from query strings: the pairs, the types' rules and
// the refusals' sentences.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace rez::json {
namespace {

// One field for each rule under test: optionals that may be absent, fields with a default, a Flag,
// and integers of three widths. The key staleMin differs from its member's name stale_min, so a
// lookup by the member's name would show up in the tests.
struct LogQuery {
  std::optional<std::string> level;
  std::optional<std::uint64_t> limit;
  bool subtree = false;
  Flag refresh;
  std::uint8_t expand = 2;
  std::optional<std::int64_t> stale_min;
  std::string rev;
  // The record is built on the first call and shared afterwards. The order of the fields here is
  // the order in which to_json() writes them, as the last test spells out.
  static const Record<LogQuery>& json_record() {
    static const auto r = record<LogQuery>("LogQuery", field("level", &LogQuery::level),
                                           field("limit", &LogQuery::limit), field("subtree", &LogQuery::subtree).defaulted(),
                                           field("refresh", &LogQuery::refresh).defaulted(),
                                           field("expand", &LogQuery::expand).defaults_to(2),
                                           field("staleMin", &LogQuery::stale_min),
                                           field("rev", &LogQuery::rev).defaults_to("worktree"));
    return r;
  }
};

// Two required strings and an optional one. The order of the fields matters: when both required
// ones are missing, projectId is the one named.
struct NeedsRepo {
  std::string projectId;
  std::string repo;
  std::optional<std::string> path;
  static const Record<NeedsRepo>& json_record() {
    static const auto r = record<NeedsRepo>("NeedsRepo", field("projectId", &NeedsRepo::projectId),
                                            field("repo", &NeedsRepo::repo), field("path", &NeedsRepo::path));
    return r;
  }
};

}  // namespace
}  // namespace rez::json

// Invoked at global scope, between two openings of the namespace. The qualified names still reach
// the types, because members of an unnamed namespace are visible through the namespace around it.
REZ_QUERY_RECORD(rez::json::LogQuery);
REZ_QUERY_RECORD(rez::json::NeedsRepo);

namespace rez::json {
namespace {

// Gives "ok" for a query that is accepted, so one table can hold a limit's last good value beside
// its first bad one.
std::string refusal(std::string_view q) {
  auto r = read_query<LogQuery>(q);
  return r ? std::string("ok") : r.error().message;
}

TEST(QueryRecord, AbsentFieldsTakeTheirDefaultsOrNone) {
  // No pairs at all, empty pairs, and unknown keys. The third query shows that a broken escape
  // under an unknown key is no failure, and that neither Level nor stale_min matches a field.
  for (std::string_view q : {"", "&&", "zz=%ZZ&Level=x&stale_min=5"}) {
    auto r = read_query<LogQuery>(q);
    ASSERT_TRUE(r) << q << ": " << r.error().message;
    EXPECT_EQ(r->level, std::nullopt);
    EXPECT_EQ(r->limit, std::nullopt);
    EXPECT_FALSE(r->subtree);
    EXPECT_FALSE(r->refresh.on);
    EXPECT_EQ(r->expand, 2);
    EXPECT_EQ(r->stale_min, std::nullopt);
    EXPECT_EQ(r->rev, "worktree");
  }
}

TEST(QueryRecord, ValuesDecodeAsFormFields) {
  // %2B is a real plus sign, so limit reads "+007" and gives 7; a bare plus would have become a
  // space. The staleMin and expand values sit on the edge of their types.
  auto r = read_query<LogQuery>("level=a+b%20c&rev=&limit=%2B007&staleMin=-9223372036854775808&expand=255");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->level, "a b c");
  EXPECT_EQ(r->rev, "");  // given empty: the empty text, not the default
  EXPECT_EQ(r->limit, 7u);
  EXPECT_EQ(r->stale_min, INT64_MIN);
  EXPECT_EQ(r->expand, 255);
  // A bare key is an empty value; ill-formed UTF-8 reads as U+FFFD; a '%'
  // without two hex digits stays.
  auto bare = read_query<LogQuery>("level&rev=%FF%zz");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->level, "");
  EXPECT_EQ(bare->rev, "\xEF\xBF\xBD%zz");
}

TEST(QueryRecord, RefusalsNameTheFirstFailure) {
  struct Case {
    std::string_view query, why;
  };
  // A raw plus decodes to a space, so "limit=+" fails on a space and "staleMin=+-1" on " -1".
  // 18446744073709551616 is 2^64, one more than limit can hold.
  const Case cases[] = {
      {"limit=", "cannot parse integer from empty string"},
      {"limit=+", "invalid digit found in string"},
      {"limit=-1", "invalid digit found in string"},
      {"limit=1 ", "invalid digit found in string"},
      {"limit=1_000", "invalid digit found in string"},
      {"limit=18446744073709551616", "number too large to fit in target type"},
      {"limit=18446744073709551615", "ok"},
      {"expand=256", "number too large to fit in target type"},
      {"expand=++1", "invalid digit found in string"},
      {"staleMin=-", "invalid digit found in string"},
      {"staleMin=+-1", "invalid digit found in string"},
      {"staleMin=9223372036854775808", "number too large to fit in target type"},
      {"staleMin=-99999999999999999999", "number too small to fit in target type"},
      {"staleMin=", "cannot parse integer from empty string"},
      {"subtree=1", "provided string was not `true` or `false`"},
      {"subtree=True", "provided string was not `true` or `false`"},
      {"subtree=", "provided string was not `true` or `false`"},
      {"subtree=false", "ok"},
      {"level=a&level=a", "duplicate field `level`"},
      {"limit=5&limit=5", "duplicate field `limit`"},
      {"limit=ten&limit=5", "invalid digit found in string"},  // the first value fails first
      {"limit=5&limit=ten", "duplicate field `limit`"},        // the duplicate is found before the value is read
      {"refresh=whatever&refresh=", "duplicate field `refresh`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.query), c.why) << c.query;
}

TEST(QueryRecord, FlagIsLenientAndNeverRefuses) {
  // Case is ignored and white space around the word is dropped: "%20On%20" is " On ", "+yes+" is "
  // yes ", and %E2%80%83 is the em space U+2003.
  for (std::string_view v : {"1", "on", "YES", "True", "%20On%20", "+yes+", "%E2%80%83true"}) {
    auto r = read_query<LogQuery>("refresh=" + std::string(v));
    ASSERT_TRUE(r) << v;
    EXPECT_TRUE(r->refresh.on) << v;
  }
  // Other texts mean off rather than an error, near misses such as "truee" and ill-formed UTF-8
  // included.
  for (std::string_view v : {"", "0", "no", "off", "truee", "y", "%FF"}) {
    auto r = read_query<LogQuery>("refresh=" + std::string(v));
    ASSERT_TRUE(r) << v;
    EXPECT_FALSE(r->refresh.on) << v;
  }
}

TEST(QueryRecord, MissingRequiredFieldsInDeclarationOrder) {
  auto none = read_query<NeedsRepo>("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "missing field `projectId`");
  auto no_repo = read_query<NeedsRepo>("path=a&projectId=p");
  ASSERT_FALSE(no_repo);
  EXPECT_EQ(no_repo.error().message, "missing field `repo`");
  // Keys match in their declared case only; a failure earlier than the
  // missing field wins.
  auto wrong_case = read_query<NeedsRepo>("projectid=q&projectId=p&Repo=r");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().message, "missing field `repo`");
  // repo is missing here too, but the repeated key is met while the pairs are read and so is
  // reported first.
  auto dup = read_query<NeedsRepo>("projectId=p&projectId=p");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `projectId`");
  // A required field given empty counts as given.
  auto ok = read_query<NeedsRepo>("projectId=p&repo=");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->repo, "");
  EXPECT_EQ(ok->path, std::nullopt);
}

TEST(QueryRecord, WritesAsJsonWithAbsentOptionalsAsNull) {
  auto r = read_query<LogQuery>("refresh=on&level=x");
  ASSERT_TRUE(r);
  // Defaults are written like given values, and the Flag as a plain boolean. The text "worktree"
  // can only come from the record, since the member itself starts empty.
  EXPECT_EQ(to_json(*r),
            R"({"level":"x","limit":null,"subtree":false,"refresh":true,"expand":2,"staleMin":null,"rev":"worktree"})");
}

}  // namespace
}  // namespace rez::json
