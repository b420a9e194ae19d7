// The vault's JSON forms: the scope every reader shares and an entry as
// vault.json keeps it.
#include "secrets/vault/records.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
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
  EXPECT_TRUE(again.conflict.is_null());

  // An older entry without tags, sync or remote reads as local and untagged;
  // a conflict is kept and written back.
  auto old = json::read<StoredEntry>(
      R"({"id":"v-2","name":"N","service":"s","scope":{"type":"global"},"createdAt":"a","updatedAt":"b",)"
      R"("ciphertext":"c","nonce":"n","conflict":{"by":"m2"}})");
  ASSERT_TRUE(old) << old.error().text();
  const VaultEntry o = entry_of(std::move(*old));
  EXPECT_EQ(o.sync, "local");
  EXPECT_TRUE(o.tags.empty());
  EXPECT_FALSE(o.project);
  EXPECT_NE(json::write(json::to_value(stored_form(o))).find(R"("conflict":{"by":"m2"})"), std::string::npos);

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
  b.remote = *json::parse(R"({"updatedAt":"u","by":"m","nested":{"list":[1,{"k":[]}],"empty":{}}})");
  b.conflict = *json::parse(R"({"ciphertext":"c2","nonce":"n2","updatedAt":"u2","by":"m2"})");
  entries.push_back(b);
  VaultEntry c = a;
  c.id = "v-c";
  c.remote = json::Value(json::Array{});
  c.conflict = json::Value("odd");
  entries.push_back(c);
  json::Array values;
  for (const auto& e : entries) values.push_back(json::to_value(stored_form(e)));
  EXPECT_EQ(file_text(entries), json::write_pretty(json::Value(std::move(values))));
}

}  // namespace
}  // namespace rez::vault
