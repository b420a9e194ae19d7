// The dadiravov store read, refused, previewed and imported into a real
// vault file.
#include "secrets/dadiravov/dadiravov.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace dv = rez::dadiravov;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStore = R"({"version":1,"profiles":{
  "stripe":{"description":"payments","env":{"STRIPE_KEY":"sk-live-1","BLANK":"  "}},
  "aws":{"env":{"AWS_SECRET":"aws-2"},"updated":"2026-01-01"}}})";

unsigned dadiravov_file_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(Dadiravov, AStoreIsReadOnlyWhenItIsTheUsersOwnAndClosed) {
  rez::testing::TempDir t;
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  const fs::path store = dv::default_store();
  EXPECT_EQ(store, t / "dadiravov/credentials.local.json");
  EXPECT_EQ(rez::json::write(*dv::preview(std::nullopt)),
            R"({"available":false,"path":")" + store.string() + R"(","profiles":[]})");
  fs::create_directories(store.parent_path());
  const fs::path real = t / "real.json";
  rez::testing::write_file(real, kStore);
  ::chmod(real.c_str(), 0600);

  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // its opening
  };
  const std::vector<Case> cases = {
      {"a link", [&] { fs::create_symlink(real, store); },
       "the dadiravov store " + store.string() + " (mode 0777) is not read: it is a symbolic link"},
      {"readable by others", [&] { fs::copy_file(real, store); ::chmod(store.c_str(), 0644); },
       "the dadiravov store " + store.string() + " (mode 0644) is not read: its mode is looser than 0600"},
      {"another user's", [&] { fs::copy_file(real, store); ::chmod(store.c_str(), 0600); (void)!::chown(store.c_str(), 4321, 4321); },
       "the dadiravov store " + store.string() + " (mode 0600) is not read: it does not belong to this user"},
      {"not JSON", [&] { rez::testing::write_file(store, "{nope"); ::chmod(store.c_str(), 0600); },
       "parse " + store.string() + ": "},
  };
  for (const auto& c : cases) {
    fs::remove(store);
    c.make();
    if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // only root can give it away
    const struct stat before = [&] { struct stat st {}; ::lstat(store.c_str(), &st); return st; }();
    auto got = dv::preview(std::nullopt);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.what << ": " << got.error().message;
    EXPECT_EQ(rez::vault::error_status(got.error().message), 400u) << c.what;
    struct stat after {};
    ::lstat(store.c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what << ": the tool's file is left as it was";
  }
  fs::remove(store);
  fs::copy_file(real, store);
  ::chmod(store.c_str(), 0600);
  auto shown = dv::preview(std::nullopt);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(rez::json::write(*shown), R"({"available":true,"path":")" + store.string() +
                                          R"(","profiles":[{"name":"aws","keys":["AWS_SECRET"]},)"
                                          R"({"name":"stripe","keys":["BLANK","STRIPE_KEY"]}]})");
}

TEST(Dadiravov, ProfilesBecomeGlobalEntriesOfTheirService) {
  rez::testing::TempDir t;
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  const fs::path store = t / "other/store.json";
  EXPECT_EQ(dv::import(store, std::nullopt, true, false).error().message, "no dadiravov store found at " + store.string());
  fs::create_directories(store.parent_path());
  rez::testing::write_file(store, kStore);
  ::chmod(store.c_str(), 0600);

  auto only = dv::import(store, std::vector<std::string>{"stripe", "absent"}, true, false);
  ASSERT_TRUE(only) << only.error().message;
  EXPECT_EQ(rez::json::write(*only), R"({"imported":1,"skipped":1,"profiles":["stripe"]})");
  auto all = dv::import(store, std::nullopt, false, true);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(rez::json::write(*all), R"({"imported":2,"skipped":1,"profiles":["aws","stripe"]})");
  auto entries = rez::vault::load_entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);  // the second import replaced, never doubled
  const auto& e = (*entries)[0];
  EXPECT_EQ(e.service + "/" + e.name, "stripe/STRIPE_KEY");
  EXPECT_EQ(e.tags, std::vector<std::string>{"dadiravov"});
  EXPECT_EQ(e.sync, "local");  // no sync target: nothing shared
  EXPECT_EQ(*rez::vault::reveal_value(e), "sk-live-1");
  EXPECT_EQ(dadiravov_file_mode(store), 0600u);
}

}  // namespace
