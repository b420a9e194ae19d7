// Which store the vault is on, and what it remembers of OpenBao once the
// contract file is gone. OpenBao cannot run here: the server is a loopback
// HTTP stub (fake_openbao.hpp) that answers as the server does.
#include "secrets/vault/vault.hpp"

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"
#include "secrets/openbao/fake_openbao.hpp"
#include "secrets/openbao/openbao.hpp"

namespace rez::vault {
namespace {

namespace fs = std::filesystem;
namespace fb = rez::fake_openbao;

std::string record_member(const char* key) {
  auto v = json::parse(testing::read_file(paths::rez_config_dir() / "vault-backend.json"));
  const json::Value* m = v ? v->find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string("-");
}

TEST(VaultBackend, OpenBaoIsRecordedAndItsLossNoticedOnce) {
  testing::TempDir t;
  rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "a").c_str());
  ASSERT_EQ(reopen_backend()->name(), "local");
  EXPECT_FALSE(switched_back()) << "never on OpenBao: nothing to notice";

  fb::FakeOpenBao bao;
  bao.write_contract(t.path() / "a");
  ASSERT_TRUE(reopen_backend()->as_openbao());
  EXPECT_EQ(record_member("backend"), "openbao");
  EXPECT_EQ(record_member("addr"), bao.addr());
  EXPECT_FALSE(switched_back());

  // The contract goes while OpenBao is open: the notice holds the live
  // back end, so what was written there can still be read.
  fs::remove_all(t.path() / "a/tarnwell");
  ASSERT_EQ(reopen_backend()->name(), "local");
  auto notice = switched_back();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->addr.value_or(""), bao.addr());
  ASSERT_TRUE(notice->backend && notice->backend->as_openbao());
  const std::string since = notice->since;
  ASSERT_EQ(reopen_backend()->name(), "local");
  EXPECT_EQ(switched_back()->since, since) << "made once, kept";
  EXPECT_EQ(record_member("backend"), "openbao") << "the record keeps saying where the vault was";

  // OpenBao back: the notice goes.
  bao.write_contract(t.path() / "a");
  ASSERT_TRUE(reopen_backend()->as_openbao());
  EXPECT_FALSE(switched_back());
  fs::remove_all(t.path() / "a/tarnwell");
  (void)reopen_backend();

  // A later run that finds only the record: the notice without a back end,
  // since the record's time.
  rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "b").c_str());
  testing::write_file(paths::rez_config_dir() / "vault-backend.json",
                      R"({"backend":"openbao","addr":"https://bao.example:8200","at":"2026-01-02T03:04:05Z"})");
  ASSERT_EQ(reopen_backend()->name(), "local");
  notice = switched_back();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->addr.value_or(""), "https://bao.example:8200");
  EXPECT_EQ(notice->since, "2026-01-02T03:04:05Z");
  EXPECT_FALSE(notice->backend);

  // A record that says local, or cannot be read, makes none.
  int n = 0;
  for (const char* record : {R"({"backend":"local","at":"2026-01-02T03:04:05Z"})", "{not json"}) {
    rez::env::set_process("XDG_CONFIG_HOME", (t.path() / ("c" + std::to_string(n++))).c_str());
    testing::write_file(paths::rez_config_dir() / "vault-backend.json", record);
    ASSERT_EQ(reopen_backend()->name(), "local");
    EXPECT_FALSE(switched_back()) << record;
  }
}

}  // namespace
}  // namespace rez::vault

namespace rez::vault {
namespace {

TEST(VaultFields, TheFirstNamedFieldDecidesEvenWhenEmpty) {
  const std::map<std::string, std::string> both{{"token", "t1"}, {"value", "v1"}};
  const std::map<std::string, std::string> empty_token{{"token", ""}, {"value", "v1"}};
  const std::map<std::string, std::string> value_only{{"value", "v1"}, {"account_id", ""}};
  EXPECT_EQ(first_field(both, {"token", "value"}), "t1");
  EXPECT_EQ(first_field(empty_token, {"token", "value"}), std::nullopt);  // the later name is not looked at
  EXPECT_EQ(first_field(value_only, {"token", "value"}), "v1");
  EXPECT_EQ(first_field(value_only, {"account_id"}), std::nullopt);
  EXPECT_EQ(first_field({}, {"token", "value"}), std::nullopt);
}

}  // namespace
}  // namespace rez::vault
