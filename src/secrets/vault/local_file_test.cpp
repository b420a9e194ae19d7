#include "base/env/env.hpp"
#include "secrets/vault/local_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "hosted_sign_in.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/vault/vault.hpp"

namespace rez::vault {
namespace {

unsigned vault_mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(VaultFile, ValuesAreSealedAtRestAndEntriesReplacedInPlace) {
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  EXPECT_TRUE(load_entries()->empty());
  auto a = store_entry("acp", "openai", "sk-test-0123456789abcdef", std::nullopt, {"acp", "api-key"});
  ASSERT_TRUE(a) << a.error().message;
  auto b = store_entry("acp", "openai", "sk-test-0123456789abcdef", std::string("p1"), {});
  ASSERT_TRUE(b);
  EXPECT_NE(a->id, b->id);
  auto again = store_entry("acp", "openai", "sk-new-value-000000", std::nullopt, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a->id);
  EXPECT_EQ(again->created_at, a->created_at);
  EXPECT_TRUE(again->tags.empty());
  const std::string file = testing::read_file(vault_file());
  EXPECT_EQ(file.find("sk-"), std::string::npos) << file;
  EXPECT_EQ(vault_mode(vault_file()), 0600u);
  EXPECT_EQ(vault_mode(t.path() / "rez-zevireru"), 0700u);
  auto entries = load_entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].id, a->id);  // replaced in place
  EXPECT_EQ(*reveal_value((*entries)[0]), "sk-new-value-000000");
  // Two sealings of one value differ; a value under another entry's nonce
  // does not open.
  auto key = master_key();
  ASSERT_TRUE(key);
  auto s1 = encrypt_value(*key, "same"), s2 = encrypt_value(*key, "same");
  EXPECT_NE(s1->nonce, s2->nonce);
  EXPECT_EQ(decrypt_value(*key, s1->ciphertext, s2->nonce).error().message.rfind("vault: decrypt failed (wrong key, or corrupt entry)", 0), 0u);
  EXPECT_EQ(decrypt_value(*key, s1->ciphertext, "AAAAAAAAAAAAAAAA").error().message, "vault: nonce is not 24 bytes");
  EXPECT_EQ(encrypt_value(*key, "")->ciphertext.size(), 24u);
  EXPECT_EQ(store_entry("a/b", "x", "v", std::nullopt, {}).error().message, "a vault service or name cannot contain '/'");
  EXPECT_FALSE(remove_entry((*entries)[1]));
  EXPECT_EQ(load_entries()->size(), 1u);
  testing::write_file(vault_file(), R"([{"id":"v-1"}])");
  EXPECT_EQ(load_entries().error().message.rfind("vault: parse ", 0), 0u);
  testing::write_file(vault_file(), "  \n");
  EXPECT_TRUE(load_entries()->empty());
}

}  // namespace
}  // namespace rez::vault

namespace rez::vault {
namespace {

// While the contract file names OpenBao the local file answers for nothing:
// a contract that cannot be used refuses every write and read with its
// reason, and nothing lands in vault.json; without the contract the local
// file is the vault again.
TEST(VaultFile, AConfiguredOpenBaoIsNeverStoodInForByTheLocalFile) {
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  auto local = store_entry("acp", "openai", "sk-local-0123456789", std::nullopt, {});
  ASSERT_TRUE(local) << local.error().message;
  const std::string before = testing::read_file(vault_file());

  testing::write_file(openbao::contract_path(), "{not a contract");
  ASSERT_TRUE(reopen_backend()->unavailable_reason());
  const auto stored = store_entry("acp", "groq", "gsk-0123456789abcdef", std::nullopt, {});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message.rfind("vault backend unavailable", 0), 0u) << stored.error().message;
  EXPECT_EQ(list_entries(std::nullopt).error().message, stored.error().message);
  EXPECT_EQ(reveal_value(*local).error().message, stored.error().message);
  EXPECT_EQ(remove_entry(*local).value_or(""), stored.error().message);
  EXPECT_FALSE(find_entry("acp", "openai", std::nullopt));
  EXPECT_FALSE(setting_value("acp", "openai"));
  EXPECT_EQ(testing::read_file(vault_file()), before) << "the local file is left as it was";

  EXPECT_EQ(error_status(stored.error().message), 503u);
  std::filesystem::remove(openbao::contract_path());
  ASSERT_EQ(reopen_backend()->name(), "local");
  ASSERT_TRUE(find_entry("acp", "openai", std::nullopt));
  EXPECT_EQ(*reveal_value(*find_entry("acp", "openai", std::nullopt)), "sk-local-0123456789");
}

}  // namespace
}  // namespace rez::vault

namespace rez::vault {
namespace {

TEST(VaultErrors, TheOpeningWordsChooseTheStatus) {
  const std::pair<const char*, int> cases[] = {
      {"no such vault entry: 'v-1'", 404},
      {"vault backend unavailable: OpenBao at https://bao:8200 does not answer", 503},
      {"vault backend error: OpenBao refused the write (403)", 502},
      {"cannot share vault entry 'k' (svc)", 409},
      {"a vault service or name cannot contain '/'", 400},
      {"Vault backend unavailable", 400},  // the words are compared exactly
  };
  for (const auto& [sentence, status] : cases) EXPECT_EQ(error_status(sentence), static_cast<unsigned>(status)) << sentence;
}

}  // namespace
}  // namespace rez::vault

namespace rez::vault {
namespace {

// Processes writing one vault at once, each with its own keychain client on
// one real Secret Service (GNOME Keyring on a private bus): the first write
// of each makes or reads the master key, and every one reads, changes and
// saves the file. Afterwards every entry is there and every value opens
// under the one key that was made.
TEST(VaultFile, ProcessesWritingAtOnceLoseNothingAndMakeOneKey) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  testing::TempDir t;
  kivd_fixture::HostedSignIn keyring(t / "kr");
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  rez::env::unset_process("REZ_KEYCHAIN");
  rez::env::set_process("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  rez::env::set_process("XDG_CONFIG_HOME", (t / "cfg").c_str());
  ::umask(0);  // the files' modes do not lean on the umask
  constexpr int kProcesses = 4, kEach = 6;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "K" + std::to_string(p) + "_" + std::to_string(i);
        if (!store_entry("svc", name, "value-" + name, std::nullopt, {})) ++failed;
      }
      std::_Exit(failed);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writes failed in a child: " << status;
  }
  ::umask(022);
  auto entries = load_entries();
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(entries->size(), static_cast<std::size_t>(kProcesses * kEach));
  for (const auto& e : *entries) {
    auto v = reveal_value(e);
    ASSERT_TRUE(v) << e.name << ": " << v.error().message;
    EXPECT_EQ(*v, "value-" + e.name);
  }
  EXPECT_EQ(vault_mode(vault_file()), 0600u);
  EXPECT_EQ(vault_mode(vault_file() + ".lock"), 0600u);
  EXPECT_EQ(vault_mode(t / "cfg/rez-zevireru"), 0700u);
  rez::env::unset_process("DBUS_SESSION_BUS_ADDRESS");
}

// The age seed key is handed over once elsewhere, never revealed; the same
// names in a project are an ordinary entry.
TEST(VaultFile, TheSeedKeyIsNotRevealed) {
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  auto seed = store_entry("seed", "age-key", "AGE-SECRET-KEY-1XYZ", std::nullopt, {});
  ASSERT_TRUE(seed);
  EXPECT_EQ(reveal_value(*seed).error().message,
            "the age seed key cannot be revealed here: it is handed over once, from Settings > Test accounts (Export "
            "once)");
  auto in_project = store_entry("seed", "age-key", "AGE-SECRET-KEY-1ABC", std::string("p1"), {});
  ASSERT_TRUE(in_project);
  EXPECT_EQ(*reveal_value(*in_project), "AGE-SECRET-KEY-1ABC");
}

}  // namespace
}  // namespace rez::vault
