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
  EXPECT_FALSE(find_entry(std::nullopt, "acp", "openai"));
  EXPECT_FALSE(setting_value("acp", "openai"));
  EXPECT_EQ(testing::read_file(vault_file()), before) << "the local file is left as it was";

  EXPECT_EQ(error_status(stored.error().message), 503u);
  std::filesystem::remove(openbao::contract_path());
  ASSERT_EQ(reopen_backend()->name(), "local");
  ASSERT_TRUE(find_entry(std::nullopt, "acp", "openai"));
  EXPECT_EQ(*reveal_value(*find_entry(std::nullopt, "acp", "openai")), "sk-local-0123456789");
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

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "secrets/openbao/fake_openbao.hpp"

namespace rez::vault {
namespace {

std::string copyback_value(const std::string& service, const std::string& name,
                           const std::optional<std::string>& project = std::nullopt) {
  auto e = find_entry(project, service, name);
  if (!e) return "-";
  auto v = reveal_value(*e);
  return v ? *v : "!" + v.error().message;
}

std::string copyback_texts(const json::Value& result, const char* member) {
  const json::Value* a = result.find(member);
  std::string out;
  if (a && a->is_array())
    for (const auto& v : a->as_array()) out += (out.empty() ? "" : "|") + (v.is_string() ? v.as_string() : "?");
  return out;
}

// The entries written to OpenBao while the vault was there come back into
// the local file through the back end the notice keeps: new ones made
// local, equal ones counted, differing ones left alone unless asked (then
// the file is kept first and the entry keeps its sync state), a server that
// fails half-way ends the run with what was copied so far kept.
TEST(VaultCopyBack, EntriesWrittenToOpenBaoComeBackIntoTheLocalFile) {
  namespace fb = rez::fake_openbao;
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "a").c_str());
  ASSERT_EQ(reopen_backend()->name(), "local");
  auto none = copy_back(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the vault has not gone back to the local file: there is nothing to copy");
  EXPECT_EQ(error_status(none.error().message), 400u);

  ASSERT_TRUE(store_entry("github", "SAME", "same-value-1", std::nullopt, {}));
  auto diff = store_entry("gitlab", "DIFF", "local-value-2", std::nullopt, {});
  ASSERT_TRUE(diff);
  ASSERT_TRUE(share_entry(diff->id, true));

  fb::FakeOpenBao bao;
  bao.write_contract(t.path() / "a");
  const auto backend = reopen_backend();
  const auto client = backend->as_openbao();
  ASSERT_TRUE(client);
  ASSERT_TRUE(store_entry("github", "SAME", "same-value-1", std::nullopt, {}));
  ASSERT_TRUE(store_entry("gitlab", "DIFF", "bao-value-2", std::nullopt, {}));
  ASSERT_TRUE(store_entry("stripe", "NEW", "bao-value-3", std::string("p1"), {"billing"}));
  // An entry described on the server without a value.
  auto custom = openbao::custom_metadata("aws", "EMPTY", {}, "local", "rez-platform");
  ASSERT_TRUE(custom);
  ASSERT_TRUE(openbao::write_metadata(*client, "global/aws/EMPTY", *custom));
  openbao::invalidate(*client);

  std::filesystem::remove_all(t.path() / "a/tarnwell");
  ASSERT_EQ(reopen_backend()->name(), "local");
  ASSERT_TRUE(switched_back() && switched_back()->backend);
  const std::string file_before = testing::read_file(vault_file());

  auto first = copy_back(false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->find("copied")->as_uint(), 1u);
  EXPECT_EQ(first->find("same")->as_uint(), 1u);
  EXPECT_EQ(copyback_texts(*first, "differs"), "gitlab/DIFF");
  EXPECT_EQ(copyback_texts(*first, "failed"), "aws/EMPTY: it has no value in OpenBao");
  EXPECT_FALSE(first->find("overwrite")->as_bool());
  EXPECT_FALSE(first->find("backup")) << "nothing overwritten, nothing kept";
  EXPECT_EQ(copyback_value("gitlab", "DIFF"), "local-value-2");
  EXPECT_EQ(copyback_value("stripe", "NEW", std::string("p1")), "bao-value-3");
  EXPECT_EQ(find_entry(std::string("p1"), "stripe", "NEW")->sync, "local");
  EXPECT_EQ(find_entry(std::string("p1"), "stripe", "NEW")->tags, std::vector<std::string>{"billing"});
  const std::string text = json::write(*first);
  EXPECT_EQ(text.find("value-"), std::string::npos) << "no value in the result: " << text;
  const json::Value status = switched_back_status();
  const json::Value* sb = status.find("switchedBack");
  ASSERT_TRUE(sb);
  EXPECT_EQ(json::write(*sb->find("copied")), text) << "the notice keeps the last result";

  const std::string file_mid = testing::read_file(vault_file());
  auto second = copy_back(true);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->find("copied")->as_uint(), 1u);
  EXPECT_EQ(second->find("same")->as_uint(), 2u);
  EXPECT_EQ(copyback_texts(*second, "differs"), "");
  ASSERT_TRUE(second->find("backup"));
  const std::string backup = second->find("backup")->as_string();
  EXPECT_TRUE(backup.starts_with(vault_file() + ".before-copy-back-")) << backup;
  EXPECT_EQ(testing::read_file(backup), file_mid);
  EXPECT_EQ(vault_mode(backup), 0600u);
  EXPECT_EQ(copyback_value("gitlab", "DIFF"), "bao-value-2");
  EXPECT_EQ(find_entry(std::nullopt, "gitlab", "DIFF")->sync, "shared") << "a replaced entry keeps its state";
  EXPECT_NE(file_before, file_mid);

  // The server stops answering after four value reads: the fifth entry's
  // read ends the run; the fourth's copy stays and the notice keeps the
  // last whole result.
  for (const char* name : {"A", "B"}) {
    auto c = openbao::custom_metadata("zz", name, {}, "local", "rez-platform");
    ASSERT_TRUE(openbao::write_value(*client, std::string("global/zz/") + name, std::string("zz-") + name, *c));
  }
  openbao::invalidate(*client);
  bao.fail_kv_after_reads(4, 503);
  auto broken = copy_back(false);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("vault backend")) << broken.error().message;
  EXPECT_EQ(copyback_value("zz", "A"), "zz-A");
  EXPECT_EQ(copyback_value("zz", "B"), "-");
  EXPECT_EQ(json::write(*switched_back_status().find("switchedBack")->find("copied")), json::write(*second));

  // A later run knows of OpenBao only from vault-backend.json.
  rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "b").c_str());
  testing::write_file(t.path() / "b/rez-zevireru/vault-backend.json",
                      R"({"backend":"openbao","addr":"https://bao.example:8200","at":"2026-01-02T03:04:05Z"})");
  ASSERT_EQ(reopen_backend()->name(), "local");
  auto restarted = copy_back(true);
  ASSERT_FALSE(restarted);
  EXPECT_NE(restarted.error().message.find(openbao::contract_path().string()), std::string::npos)
      << restarted.error().message;
  EXPECT_EQ(error_status(restarted.error().message), 400u);
}

}  // namespace
}  // namespace rez::vault

namespace rez::vault {
namespace {

std::string observed_names(const Result<std::vector<VaultEntry>>& listed) {
  if (!listed) return "!" + listed.error().message;
  std::string out;
  for (const auto& e : *listed) out += (out.empty() ? "" : ",") + e.service + "/" + e.name;
  return out;
}

// The same calls on the local file and on OpenBao: one service's entries of
// one scope, and an observed value mirrored in state never — written once
// for one value, again for a new one, and taking over a shared entry's
// place without its tags. An unusable OpenBao answers its reason.
TEST(VaultBackends, ServiceListingsAndObservedValuesAnswerAlikeOnEitherBackEnd) {
  namespace fb = rez::fake_openbao;
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  fb::FakeOpenBao bao;
  for (const bool on_openbao : {false, true}) {
    SCOPED_TRACE(on_openbao ? "openbao" : "local");
    bao.use_home(t.path(), on_openbao);
    ASSERT_EQ(static_cast<bool>(reopen_backend()->as_openbao()), on_openbao);
    ASSERT_TRUE(store_entry("neon", "API", "n-1", std::nullopt, {}));
    ASSERT_TRUE(store_entry("neon", "DB", "n-2", std::nullopt, {}));
    ASSERT_TRUE(store_entry("neon", "API", "n-3", std::string("p1"), {}));
    ASSERT_TRUE(store_entry("github", "API", "g-1", std::nullopt, {}));
    EXPECT_EQ(observed_names(list_service_entries(std::nullopt, "neon")), "neon/API,neon/DB");
    EXPECT_EQ(observed_names(list_service_entries(std::string("p1"), "neon")), "neon/API");
    EXPECT_EQ(observed_names(list_service_entries(std::string("p2"), "neon")), "");
    // OpenBao checks the folder's name before it asks; the file just finds none.
    EXPECT_EQ(observed_names(list_service_entries(std::nullopt, "a/b")).rfind(on_openbao ? "!a vault " : "", 0), 0u);

    auto versions = [&] {
      std::size_t n = 0;
      if (on_openbao)
        for (const auto& s : bao.to("/v1/rez/data/global/convex/URL")) n += s.method == "POST";
      return n;
    };
    ASSERT_TRUE(put_secret(std::nullopt, "convex", "URL", "c-1"));
    auto e = find_entry(std::nullopt, "convex", "URL");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sync, "never");
    const std::string file = on_openbao ? "" : testing::read_file(vault_file());
    const auto seen = versions();
    ASSERT_TRUE(put_secret(std::nullopt, "convex", "URL", "c-1"));
    EXPECT_EQ(versions(), seen) << "the same value is not written again";
    if (!on_openbao) EXPECT_EQ(testing::read_file(vault_file()), file);
    ASSERT_TRUE(put_secret(std::nullopt, "convex", "URL", "c-2"));
    EXPECT_EQ(*reveal_value(*find_entry(std::nullopt, "convex", "URL")), "c-2");

    auto shared = store_entry("convex", "KEY", "k-1", std::nullopt, {"deploy"});
    ASSERT_TRUE(shared);
    ASSERT_TRUE(share_entry(shared->id, true));
    ASSERT_TRUE(put_secret(std::nullopt, "convex", "KEY", "k-2"));
    auto taken = find_entry(std::nullopt, "convex", "KEY");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, shared->id);
    EXPECT_EQ(taken->sync, "never");
    EXPECT_TRUE(taken->tags.empty());
    EXPECT_FALSE(share_entry(taken->id, true)) << "an observed entry is never shared";
    EXPECT_EQ(put_secret(std::nullopt, "convex", "a/b", "x").error().message, "a vault service or name cannot contain '/'");
  }
  rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "broken").c_str());
  testing::write_file(openbao::contract_path(), "{not a contract");
  const auto reason = *reopen_backend()->unavailable_reason();
  EXPECT_EQ(observed_names(list_service_entries(std::nullopt, "neon")), "!" + reason);
  EXPECT_EQ(put_secret(std::nullopt, "convex", "URL", "c-1").error().message, reason);
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
}

}  // namespace

// The stamp values kept from the vault are keyed by: on the local file it
// moves with writes only; on OpenBao, where another program's writes leave
// no trace here, it also moves with each 30-second period.
TEST(VaultStamp, MovesWithWritesAndOnOpenBaoWithTheClock) {
  namespace fb = rez::fake_openbao;
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  fb::FakeOpenBao bao;
  const auto period = std::chrono::system_clock::time_point(std::chrono::seconds(30 * 56'000'000));
  for (const bool on_openbao : {false, true}) {
    SCOPED_TRACE(on_openbao ? "openbao" : "local");
    bao.use_home(t.path(), on_openbao);
    ASSERT_EQ(static_cast<bool>(reopen_backend()->as_openbao()), on_openbao);
    const auto first = change_stamp_at(period);
    EXPECT_EQ(change_stamp_at(period + std::chrono::seconds(29)), first);
    EXPECT_EQ(change_stamp_at(period + std::chrono::seconds(30)) != first, on_openbao);
    ASSERT_TRUE(store_entry("neon", "API", "n-1", std::nullopt, {}));
    EXPECT_NE(change_stamp_at(period), first);
  }
  rez::env::set_process("XDG_CONFIG_HOME", (t.path() / "local").c_str());
  (void)reopen_backend();
}

}  // namespace rez::vault
