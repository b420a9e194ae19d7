// The bundle jobs' records as they are stored and answered: the folder's
// export state read strictly and written compactly, the export body's
// defaults, and the export answer and signer in their key order.
#include <gtest/gtest.h>

#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "data_sync/bundles/records.hpp"

namespace rez::bundles {
namespace {

TEST(BundleRecords, ExportStateReadsStrictlyAndWritesCompactly) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    std::string written;
  } cases[] = {
      {R"({"seq":2,"last":{"b":"2","a":"1"},"chain":"ch_1","other":[1,{"x":null}]})", "",
       R"({"chain":"ch_1","seq":2,"last":{"a":"1","b":"2"}})"},
      {R"({"chain":"ch_1","seq":0,"last":{}})", "", R"({"chain":"ch_1","seq":0,"last":{}})"},
      {R"({"chain":"c","seq":1,"last":{"a":"1","a":"2"}})", "", R"({"chain":"c","seq":1,"last":{"a":"2"}})"},
      {R"(["c",3,{"p":"x"}])", "", R"({"chain":"c","seq":3,"last":{"p":"x"}})"},
      {R"({"chain":"c","seq":1})", "missing field `last`", ""},
      {R"({"seq":1,"last":{}})", "missing field `chain`", ""},
      {R"({"chain":"c","seq":-1,"last":{}})", "invalid value", ""},
      {R"({"chain":"c","seq":1.5,"last":{}})", "invalid", ""},
      {R"({"chain":"c","seq":18446744073709551616,"last":{}})", "invalid", ""},
      {R"({"chain":"c","seq":1,"last":{"a":1}})", "invalid type", ""},
      {R"({"chain":"c","chain":"d","seq":1,"last":{}})", "duplicate field `chain`", ""},
      {R"(["c",3])", "struct ExportState with 3 elements", ""},
  };
  for (const auto& c : cases) {
    auto r = json::read<ExportState>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(json::to_json(*r), c.written) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << ": " << r.error().message;
    }
  }
  EXPECT_EQ(json::to_json(ExportState{}), R"({"chain":"","seq":0,"last":{}})");
}

TEST(BundleRecords, TheBodyTheAnswerAndTheSigner) {
  auto body = json::read<ExportBody>(R"({"to":"/x"})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->to, "/x");
  EXPECT_FALSE(body->projects);
  EXPECT_FALSE(body->kind);
  EXPECT_FALSE(body->folder);
  auto none = json::read<ExportBody>(R"({"projects":[]})");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("missing field `to`"), std::string::npos);

  BundleExport a{"/t/0001-full.duzozir", "b_1", 1, "ch_1", "full", 10, {}};
  a.projects["b"] = {std::nullopt, "2", 1, 0, 5};
  a.projects["a"] = {std::string("0"), "1", 2, 0, 6};
  EXPECT_EQ(json::to_json(a),
            R"({"path":"/t/0001-full.duzozir","bundleId":"b_1","seq":1,"chain":"ch_1","kind":"full","bytes":10,)"
            R"("projects":{"a":{"from":"0","to":"1","commits":2,"blobs":0,"bytes":6},)"
            R"("b":{"from":null,"to":"2","commits":1,"blobs":0,"bytes":5}}})");
  BundleExport empty;
  EXPECT_EQ(json::to_json(empty), R"({"path":"","bundleId":"","seq":0,"chain":"","kind":"","bytes":0,"projects":{}})");
  const Signer signer{"21fe31df", "Ann's REZ (21fe31df)", "ed25519:x", "a-b-c-d"};
  const std::string signed_by =
      "{\"device\":\"21fe31df\",\"name\":\"Ann's REZ (21fe31df)\",\"publicKey\":\"ed25519:x\",\"fingerprint\":\"a-b-c-d\"}";
  EXPECT_EQ(json::to_json(signer), signed_by);
}

}  // namespace
}  // namespace rez::bundles
