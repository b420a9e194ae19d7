// The command-line installer against a loopback stand-in serving a script.
#include "memory/dodezidov/cli_install.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::dodezidov {
namespace {

namespace fs = std::filesystem;

// Serves one body to every GET.
struct Site {
  // The body is captured by value, so the reply does not depend on the constructor's argument
  // outliving it.
  explicit Site(std::string body)
      : stub([body](const testing::HttpStub::Seen&) { return testing::HttpStub::Reply{200, "text/x-sh", body}; }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(stub.port()) + "/install.sh"; }
  // Counts the requests received, which lets a test prove that nothing was fetched.
  std::size_t hits() const { return stub.seen().size(); }
  testing::HttpStub stub;
};

// The function under test sits in an unnamed namespace of its own source, so the test computes the
// pin itself, in the same lower-case hex.
std::string sha256_of(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) out += std::string{hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

// Points the process's folders into a temporary directory for one test. The members are
// initialized before the constructor body runs, so old_home holds the real HOME; the destructor
// body puts it back before dir is destroyed.
struct Home {
  testing::TempDir dir;
  std::string old_home = env::raw("HOME").value_or("");
  Home() {
    env::set_process("HOME", dir.path().string());
    env::set_process("XDG_CONFIG_HOME", (dir / "config").string());
    env::set_process("REZ_DODEZIDOV_HOME", (dir / "engine").string());
    env::set_process("REZ_KEYCHAIN", "memory");
  }
  ~Home() {
    env::set_process("HOME", old_home);
    for (const char* v : {"XDG_CONFIG_HOME", "REZ_DODEZIDOV_HOME", "REZ_KEYCHAIN"}) env::unset_process(v);
    env::unset_process("REZ_DODEZIDOV_CLI_URL");
    env::unset_process("REZ_DODEZIDOV_CLI_SHA256");
  }
};

// The installer puts the program where it is told and says who ran it.
const std::string kScript =
    "#!/bin/bash\nprintf '#!/bin/sh\\necho dodezidov 1.0\\n' > \"$INSTALL_DIR/dodezidov\"\n"
    "chmod +x \"$INSTALL_DIR/dodezidov\"\necho \"[$REZ_API_TOKEN]\" > \"$HOME/seen\"\n";

// Three states in one home, in an order that matters: no pin, a wrong pin, the right pin. Once the
// last has installed the program, the early return would hide the first two.
TEST(DodezidovCli, TheInstallerRunsOnlyWhenItsPinMatches) {
  Home h;
  Site site(kScript);
  auto unpinned = install_cli();
  ASSERT_FALSE(unpinned);
  EXPECT_NE(unpinned.error().message.find("REZ_DODEZIDOV_CLI_URL"), std::string::npos);
  EXPECT_NE(unpinned.error().message.find("REZ_DODEZIDOV_CLI_SHA256"), std::string::npos);
  EXPECT_EQ(site.hits(), 0u);

  env::set_process("REZ_DODEZIDOV_CLI_URL", site.url());
  env::set_process("REZ_DODEZIDOV_CLI_SHA256", std::string(64, '0'));
  auto wrong = install_cli();
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("not the pinned " + std::string(64, '0') + "; nothing was run"), std::string::npos)
      << wrong.error().message;
  EXPECT_FALSE(fs::exists(h.dir / ".local/bin/dodezidov"));

  env::set_process("REZ_DODEZIDOV_CLI_SHA256", sha256_of(kScript));
  // Set around this one call so that the script can write what it sees of the variable, between
  // brackets, into the file "seen".
  env::set_process("REZ_API_TOKEN", "secret-token");
  auto done = install_cli();
  env::unset_process("REZ_API_TOKEN");
  ASSERT_TRUE(done) << done.error().message;
  // The profile is null because this home's vault was given no tenant key.
  EXPECT_EQ(json::write(*done), R"({"path":")" + (h.dir / ".local/bin/dodezidov").string() + R"(","installed":true,"ran":true,"profile":null})");
  EXPECT_EQ(testing::read_file(h.dir / "seen"), "[]\n");  // the service's credential stays with it
  // Present already: nothing is fetched.
  const std::size_t before = site.hits();
  auto again = install_cli();
  ASSERT_TRUE(again);
  EXPECT_EQ(json::write(*again->find("ran")), "false");
  EXPECT_EQ(site.hits(), before);
}

// Keeps the nine permission bits and drops the file type. A path that cannot be read gives 0,
// which fails a comparison with 0600 or 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The profile follows the engine's key on every call, the program being
// there already; without a key there is none to write.
TEST(DodezidovCli, EveryCallPointsTheProfileAtThisEngineWithItsTenantKey) {
  Home h;
  const fs::path program = h.dir / ".local/bin/dodezidov";
  fs::create_directories(program.parent_path());
  testing::write_file(program, "#!/bin/sh\n");
  // The execute bit is what makes install_cli take the early return; without it the call would
  // fail for want of a pin, as none is set here.
  fs::permissions(program, fs::perms::owner_all);

  auto bare = install_cli();
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(json::write(*bare->find("profile")), "null");
  EXPECT_FALSE(fs::exists(profile_path()));

  ASSERT_TRUE(vault::put_secret(std::nullopt, "dodezidov", "tenant_api_key", "k-one"));
  auto first = install_cli();
  ASSERT_TRUE(first) << first.error().message;
  const fs::path file = h.dir / "config/dodezidov/profiles/rez-zevireru.json";
  EXPECT_EQ(json::write(*first->find("profile")), "\"" + file.string() + "\"");
  EXPECT_EQ(json::write(*first->find("ran")), "false");
  // The whole text is compared, so the order of the members, the indentation and the closing
  // newline are fixed along with the values.
  EXPECT_EQ(testing::read_file(file),
            "{\n  \"name\": \"rez-zevireru\",\n  \"apiUrl\": \"http://127.0.0.1:18888\",\n  \"apiKey\": \"k-one\"\n}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // The file now exists with the first key in it, so finding the second shows that the profile is
  // rewritten and not merely created when absent.
  ASSERT_TRUE(vault::put_secret(std::nullopt, "dodezidov", "tenant_api_key", "k-two"));
  ASSERT_TRUE(install_cli());
  EXPECT_NE(testing::read_file(file).find("\"apiKey\": \"k-two\""), std::string::npos);
}

}  // namespace
}  // namespace rez::dodezidov
