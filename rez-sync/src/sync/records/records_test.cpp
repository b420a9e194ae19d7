// The records' reading rules and written forms.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "sync/records/records.hpp"

namespace rez::sync::records {
namespace {

// One text that packs many reading cases together: createdBy as an array in key order, an unknown
// key extra, scope without workspace, seq at 2^64-1, z listed before a, and from left out in z but
// null in a. ReadingErrors cuts exact substrings from it, so a change of spacing or key order here
// breaks that test too.
const char* kManifest =
    R"({"duzozir":1,"kind":"full","bundleId":"b1","seq":18446744073709551615,"chain":"c","createdAt":"t",)"
    R"("createdBy":["d","n","ed25519:k"],"scope":{"projects":["p"]},"layout":2,"extra":{"x":[1,{"y":2}]},)"
    R"("projects":{"z":{"to":"2","commits":1,"blobs":2,"bytes":3},"a":{"from":null,"to":"1","commits":0,"blobs":0,"bytes":0}},)"
    R"("requires":{"rez":">=1","layout":2}})";

TEST(SyncRecords, ManifestReadsAndWritesBack) {
  auto m = json::read<Manifest>(kManifest);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->seq, 18446744073709551615ull);
  EXPECT_EQ(m->created_by.public_key, "ed25519:k");
  EXPECT_FALSE(m->scope.workspace);
  EXPECT_FALSE(m->projects.at("a").from);
  // Writing normalises the record: extra is gone, createdBy is an object, the defaulted workspace
  // appears as false, and a comes before z although the input had them the other way round.
  EXPECT_EQ(json::to_json(*m),
            R"({"duzozir":1,"kind":"full","bundleId":"b1","seq":18446744073709551615,"chain":"c","createdAt":"t",)"
            R"("createdBy":{"device":"d","name":"n","publicKey":"ed25519:k"},"scope":{"projects":["p"],"workspace":false},)"
            R"("layout":2,"projects":{"a":{"from":null,"to":"1","commits":0,"blobs":0,"bytes":0},)"
            R"("z":{"from":null,"to":"2","commits":1,"blobs":2,"bytes":3}},"requires":{"rez":">=1","layout":2}})");
}

TEST(SyncRecords, ReadingErrors) {
  struct Case {
    std::string text;
    const char* want;  // the message before " at line"
  };
  // The trailing comma in the search text matters: the layout inside requires is followed by a
  // brace, so only the top-level one can match. The 11 is the length of the removed text, as are
  // 14 and 27 below.
  std::string no_layout = kManifest;
  no_layout.replace(no_layout.find("\"layout\":2,"), 11, "");
  // With two required keys gone, the error names kind, the earlier one in table order, so the test
  // pins which of several is reported.
  std::string no_kind_seq = kManifest;
  no_kind_seq.replace(no_kind_seq.find("\"kind\":\"full\","), 14, "");
  no_kind_seq.replace(no_kind_seq.find("\"seq\":18446744073709551615,"), 27, "");
  const Case cases[] = {
      {no_layout, "missing field `layout`"},
      {no_kind_seq, "missing field `kind`"},
      {R"({"chains":{},"chains":{}})", "duplicate field `chains`"},
      {"{}", "missing field `chains`"},
      {R"({"chains":{"a":1.0}})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"chains":{"a":1e3}})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"chains":{}} {})", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"\"x\"", "invalid type: string \"x\", expected struct ImportState"},
  };
  for (const auto& c : cases) {
    auto r = json::read<ImportState>(c.text);
    auto m = json::read<Manifest>(c.text);
    // Each text goes through both readers, but only one result counts: texts that begin with the
    // duzozir key are judged as a Manifest, the others as an ImportState. An empty string stands
    // for a successful read, so an unexpected success shows up as a mismatch.
    const std::string got = c.text.starts_with(R"({"duzozir")") ? (m ? "" : m.error().message)
                                                                  : (r ? "" : r.error().message);
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(json::read<CreatedBy>(R"(["d","n"])").error().message,
            "invalid length 2, expected struct CreatedBy with 3 elements");
  // A negative expiresMs is accepted because the field is signed, and a missing pid falls back to
  // 0.
  auto lease = json::read<LeaseFile>(R"({"nonce":"n","by":"aaaaaaaa","expiresMs":-5})");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->pid, 0u);
  EXPECT_EQ(json::read<LeaseFile>(R"({"nonce":"n","by":"b","expiresMs":1,"pid":-1})").error().message.substr(0, 14),
            "invalid value:");
  // 4294967296 is 2^32, one more than a 32-bit pid can hold; it is refused, not wrapped to 0.
  EXPECT_FALSE(json::read<LeaseFile>(R"({"nonce":"n","by":"b","expiresMs":1,"pid":4294967296})"));
  // A short array is accepted when the values it lacks have defaults, unlike the two-element
  // CreatedBy above.
  auto scope = json::read<Scope>(R"([["p"]])");
  ASSERT_TRUE(scope);
  EXPECT_FALSE(scope->workspace);
}

TEST(SyncRecords, ConflictLines) {
  merge::Conflict c;
  c.kind = merge::ConflictKind::DeleteEdit;
  c.path = "tasks/t1.md";
  c.kept = merge::Side::Theirs;
  EXPECT_EQ(write_conflict(c), R"({"kind":"delete-edit","path":"tasks/t1.md","kept":"theirs"})");
  c.field = "title";
  // A control character and a quote in one value check both kinds of escape in the written line.
  c.live = "a\u0001\"b";
  EXPECT_EQ(write_conflict(c),
            R"({"kind":"delete-edit","path":"tasks/t1.md","field":"title","kept":"theirs","live":"a\u0001\"b"})");
  EXPECT_EQ(*read_conflict(write_conflict(c)), c);
  // An enum value may also come as an object with the variant's name as its key and null as its
  // content.
  auto obj = read_conflict(R"({"kind":{"body":null},"path":"p","kept":"ours"})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->kind, merge::ConflictKind::Body);
  EXPECT_EQ(read_conflict(R"({"kind":"Body","path":"p","kept":"ours"})").error().message,
            "unknown variant `Body`, expected one of `body`, `field`, `delete-edit`, `id-collision`, `parse`");
  EXPECT_EQ(read_conflict(R"({"kind":"body","path":"p","kept":"mine"})").error().message,
            "unknown variant `mine`, expected `ours` or `theirs`");
}

TEST(SyncRecords, JournalAckAndEvents) {
  auto f = json::read<JournalFile>(R"({"path":"a"})");
  ASSERT_TRUE(f);
  // Here absent optionals are written as null, whereas a conflict line leaves them out.
  EXPECT_EQ(json::to_json(*f), R"({"path":"a","old":null,"new":null})");
  Ack a{"b", "c", 3, "dev", "ed25519:k", {{"z", "1"}, {"a", "2"}}, "t", "sig"};
  // The public key and the signature itself stay outside the signed bytes, and heads are in
  // ascending order whatever order they were given in.
  EXPECT_EQ(ack_signed_bytes(a), R"({"bundleId":"b","chain":"c","seq":3,"importer":"dev","heads":{"a":"2","z":"1"},"at":"t"})");
  FileEvent e{"moved", "p", "data", "main", "abc", "aaaaaaaa", "2026-01-01T00:00:00.000Z"};
  EXPECT_EQ(json::to_json(e),
            R"({"t":"moved","project":"p","repo":"data","ref":"main","sha":"abc","by":"aaaaaaaa","at":"2026-01-01T00:00:00.000Z"})");
}

}  // namespace
}  // namespace rez::sync::records
