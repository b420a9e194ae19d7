// The vault's JSON forms: the scope every reader shares and an entry as
// vault.json keeps it.
#include "secrets/vault/records.hpp"

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::vault {
namespace {

TEST(VaultRecords, TheScopeIsOneTaggedObject) {
  struct Case {
    const char* text;
    std::optional<std::string> project;  // when read
    std::string error;                   // the start of the message when refused
  };
  const std::vector<Case> cases = {
      {R"({"type":"global"})", std::nullopt, ""},
      {R"({"type":"global","id":"ignored"})", std::nullopt, ""},
      {R"({"id":"p1","type":"project"})", "p1", ""},
      {R"(["project","p2"])", "p2", ""},
      {R"("global")", std::nullopt, "invalid type: string \"global\", expected internally tagged enum Scope"},
      {R"({})", std::nullopt, "missing field `type`"},
      {R"({"type":"team"})", std::nullopt, "unknown variant `team`, expected `global` or `project`"},
      {R"({"type":"project"})", std::nullopt, "missing field `id`"},
      {R"({"type":"global","type":"project"})", std::nullopt, "duplicate field `type`"},
      {R"({"type":"project","id":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = json::read<Scope, ScopeCodec>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_EQ(project_of(*read), c.project) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().message.starts_with(c.error)) << c.text << ": " << read.error().message;
    }
  }
  EXPECT_EQ(json::write(scope_json(std::nullopt)), R"({"type":"global"})");
  EXPECT_EQ(json::write(scope_json(std::string("p1"))), R"({"type":"project","id":"p1"})");
}

TEST(VaultRecords, AnEntryKeepsTheFilesOrderAndDefaults) {
  VaultEntry e;
  e.id = "v-1";
  e.name = "TOKEN";
  e.service = "github";
  e.project = "p1";
  e.tags = {"ci"};
  e.created_at = e.updated_at = "2027-01-01T00:00:00Z";
  e.ciphertext = "c";
  e.nonce = "n";
  e.sync = "pending";
  const std::string written = json::write(json::to_value(stored_form(e)));
  EXPECT_EQ(written,
            R"({"id":"v-1","name":"TOKEN","service":"github","scope":{"type":"project","id":"p1"},"tags":["ci"],)"
            R"("createdAt":"2027-01-01T00:00:00Z","updatedAt":"2027-01-01T00:00:00Z","ciphertext":"c","nonce":"n",)"
            R"("sync":"pending","remote":null})");
  auto back = json::read<StoredEntry>(written);
  ASSERT_TRUE(back) << back.error().text();
  const VaultEntry again = entry_of(std::move(*back));
  EXPECT_EQ(again.project, e.project);
  EXPECT_EQ(again.sync, "pending");
  EXPECT_EQ(again.tags, e.tags);
  EXPECT_FALSE(again.conflict);

  // An older entry without tags, sync or remote reads as local and untagged;
  // a conflict is kept and written back.
  auto old = json::read<StoredEntry>(
      R"({"id":"v-2","name":"N","service":"s","scope":{"type":"global"},"createdAt":"a","updatedAt":"b",)"
      R"("ciphertext":"c","nonce":"n","conflict":{"ciphertext":"c2","nonce":"n2","updatedAt":"u2","by":"m2"}})");
  ASSERT_TRUE(old) << old.error().text();
  const VaultEntry o = entry_of(std::move(*old));
  EXPECT_EQ(o.sync, "local");
  EXPECT_TRUE(o.tags.empty());
  EXPECT_FALSE(o.project);
  EXPECT_FALSE(o.remote);
  EXPECT_NE(json::write(json::to_value(stored_form(o)))
                .find(R"("remote":null,"conflict":{"ciphertext":"c2","nonce":"n2","updatedAt":"u2","by":"m2"})"),
            std::string::npos);

  for (const char* bad : {R"({"id":"v-3","name":"N","service":"s","scope":{"type":"global"},"createdAt":"a",)"
                          R"("updatedAt":"b","ciphertext":"c","nonce":"n","sync":"lost"})",
                          R"({"id":"v-4","name":"N","service":"s","createdAt":"a","updatedAt":"b","ciphertext":"c",)"
                          R"("nonce":"n"})"})
    EXPECT_FALSE(json::read<StoredEntry>(bad)) << bad;
}

// The file's text written straight from the entries is the pretty form of
// their record values, whatever they hold.
TEST(VaultRecords, TheFileTextIsThePrettyFormOfTheRecords) {
  std::vector<VaultEntry> entries;
  EXPECT_EQ(file_text(entries), json::write_pretty(json::Value(json::Array{})));
  VaultEntry a;
  a.id = "v-a";
  a.name = "quote\"and\\slash";
  a.service = "caf\u00e9";
  a.created_at = a.updated_at = "t";
  a.ciphertext = "c";
  a.nonce = "n";
  entries.push_back(a);
  VaultEntry b = a;
  b.id = "v-b";
  b.project = "p\n1";
  b.tags = {"x", ""};
  b.sync = "conflict";
  b.remote = RemoteStamp{"u", "m\u00e9\"", "fp"};
  b.conflict = ConflictShadow{"c2", "n2", "u2", "m2"};
  entries.push_back(b);
  VaultEntry c = a;
  c.id = "v-c";
  c.remote = RemoteStamp{"", "", ""};
  entries.push_back(c);
  json::Array values;
  for (const auto& e : entries) values.push_back(json::to_value(stored_form(e)));
  EXPECT_EQ(file_text(entries), json::write_pretty(json::Value(std::move(values))));
}

// vault.json with an entry in conflict (its stamp and the shadow) reads and
// is written back byte for byte; a stamp or shadow of another shape makes
// the entry unreadable, naming the record.
TEST(VaultRecords, TheStampAndShadowOfAnEntryRoundTripAndRefuseOtherShapes) {
  const std::string file =
      "[\n  {\n    \"id\": \"v-1\",\n    \"name\": \"KEY\",\n    \"service\": \"stripe\",\n"
      "    \"scope\": {\n      \"type\": \"global\"\n    },\n    \"tags\": [],\n"
      "    \"createdAt\": \"2027-01-01T00:00:00Z\",\n    \"updatedAt\": \"2027-01-02T00:00:00Z\",\n"
      "    \"ciphertext\": \"Y2lw\",\n    \"nonce\": \"bm9u\",\n    \"sync\": \"conflict\",\n"
      "    \"remote\": {\n      \"updatedAt\": \"2027-01-03T00:00:00Z\",\n      \"by\": \"machine-b\",\n"
      "      \"fingerprint\": \"sha256:ab\"\n    },\n"
      "    \"conflict\": {\n      \"ciphertext\": \"b3RoZXI=\",\n      \"nonce\": \"bm9uMg==\",\n"
      "      \"updatedAt\": \"2027-01-03T00:00:00Z\",\n      \"by\": \"machine-b\"\n    }\n  }\n]";
  auto read = json::read<std::vector<StoredEntry>>(file);
  ASSERT_TRUE(read) << read.error().text();
  std::vector<VaultEntry> entries;
  for (auto& e : *read) entries.push_back(entry_of(std::move(e)));
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].remote && entries[0].conflict);
  EXPECT_EQ(entries[0].remote->fingerprint, "sha256:ab");
  EXPECT_EQ(entries[0].conflict->ciphertext, "b3RoZXI=");
  EXPECT_EQ(file_text(entries), file);
  // What leaves the vault shows the stamp whole and of the shadow only when
  // and by whom; its sealed value stays in the file.
  EXPECT_EQ(json::write(*entry_meta(entries[0]).find("conflict")),
            R"({"updatedAt":"2027-01-03T00:00:00Z","by":"machine-b"})");
  EXPECT_EQ(json::write(*entry_meta(entries[0]).find("remote")),
            R"({"updatedAt":"2027-01-03T00:00:00Z","by":"machine-b","fingerprint":"sha256:ab"})");

  // The same forms from a parsed value, the array form in key order.
  auto stamp = json::from_value<RemoteStamp>(*json::parse(R"(["t","m","f"])"));
  ASSERT_TRUE(stamp) << stamp.error().text();
  EXPECT_EQ(stamp->by, "m");

  const std::string head =
      R"([{"id":"v-1","name":"N","service":"s","scope":{"type":"global"},"createdAt":"a","updatedAt":"b",)"
      R"("ciphertext":"c","nonce":"n",)";
  const std::pair<const char*, const char*> bad[] = {
      {R"("remote":"yesterday"})", "expected struct RemoteStamp"},
      {R"("remote":{"updatedAt":"t","by":"m"}})", "fingerprint"},
      {R"("remote":["t","m"]})", "struct RemoteStamp with 3 elements"},
      {R"("remote":{"updatedAt":"t","by":7,"fingerprint":"f"}})", "invalid type"},
      {R"("conflict":[]})", "struct ConflictShadow with 4 elements"},
      {R"("conflict":{"by":"m2"}})", "ciphertext"},
      {R"("conflict":true})", "expected struct ConflictShadow"},
  };
  for (const auto& [tail, why] : bad) {
    auto got = json::read<std::vector<StoredEntry>>(head + tail + "]");
    ASSERT_FALSE(got) << tail;
    EXPECT_NE(got.error().text().find(why), std::string::npos) << tail << ": " << got.error().text();
  }
  // Null and a missing member both mean none.
  for (const char* tail : {R"("remote":null,"conflict":null})", R"("sync":"shared"})"}) {
    auto got = json::read<std::vector<StoredEntry>>(head + tail + "]");
    ASSERT_TRUE(got) << tail << ": " << got.error().text();
    EXPECT_FALSE((*got)[0].remote || (*got)[0].conflict) << tail;
  }
}

// The file's entries read element by element answer as the array of stored
// forms does, entries and failures alike (the failure's path and place
// too), for texts small and large, pretty and packed tighter than the room
// taken for them; and load_entries reads the same from the file.
TEST(VaultRecords, TheFileIsReadAsTheArrayOfStoredFormsIs) {
  const std::string one =
      R"({"id":"v-1","name":"N","service":"s","scope":{"type":"global"},"createdAt":"a","updatedAt":"b",)"
      R"("ciphertext":"c","nonce":"n"})";
  auto many = [&](int n, const std::string& sep) {
    std::string t = "[";
    for (int i = 0; i < n; ++i) t += (i ? sep : "") + one;
    return t + "]";
  };
  std::vector<VaultEntry> pretty(300);
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    pretty[i].id = "v-" + std::to_string(i);
    pretty[i].name = "N" + std::to_string(i);
    pretty[i].service = "svc";
    if (i % 3 == 0) pretty[i].project = "p";
    if (i % 5 == 0) pretty[i].remote = RemoteStamp{"u", "m", "f"};
    if (i % 7 == 0) pretty[i].conflict = ConflictShadow{"c2", "n2", "u2", "m2"};
    pretty[i].ciphertext = std::string(40 + i % 50, 'c');
  }
  const std::string broken = many(5, ",");
  const std::vector<std::string> texts = {
      "[]",
      " [ ] ",
      many(1, ","),
      many(5000, ","),  // ~130 bytes an entry: the room taken is outgrown
      file_text(pretty),
      "{}",
      "[1]",
      "[" + one + "," + one + ",2]",
      many(3, ";"),
      many(2, ",") + " x",
      broken.substr(0, broken.size() - 1),
      broken.substr(0, broken.size() / 2),
      "[" + one.substr(0, one.find(R"("nonce")")) + R"("nonce":7}])",
  };
  testing::TempDir t;
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  ASSERT_FALSE(save_file({}));
  for (const auto& text : texts) {
    const std::string label = text.substr(0, 80);
    auto want = json::read<std::vector<StoredEntry>>(text);
    auto got = read_file_text(text);
    testing::write_file(vault_file(), text);
    auto loaded = load_entries();
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << label;
    ASSERT_EQ(static_cast<bool>(loaded), static_cast<bool>(want)) << label;
    if (!want) {
      EXPECT_EQ(got.error().detail(), want.error().detail()) << label;
      EXPECT_EQ(loaded.error().message, "vault: parse " + vault_file() + ": " + want.error().text()) << label;
      continue;
    }
    std::vector<VaultEntry> entries;
    for (auto& e : *want) entries.push_back(entry_of(std::move(e)));
    EXPECT_EQ(file_text(*got), file_text(entries)) << label;
    EXPECT_EQ(file_text(*loaded), file_text(entries)) << label;
  }
}

}  // namespace
}  // namespace rez::vault
