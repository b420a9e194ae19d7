/*
 * Checks the secrets file through its public calls: the environment against the file, the
 * rewriting done by set(), the refusal of files it cannot use, and fingerprints. The tests work on
 * path() itself and on the process's real environment, both of which outlive a single assertion. A
 * variable left set would win over the file in later lookups, so a test unsets what it has set.
 */
#include "base/env/env.hpp"
#include "secrets/secrets_json/secrets_json.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/testing/testing.hpp"

namespace rez::secrets_json {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  // A failed stat gives 07777, which a result masked with 0777 can never equal, so a missing file
  // fails the mode checks.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
}

TEST(SecretsJson, TheEnvironmentWinsUnlessBlankAndValuesComeAsStored) {
  testing::write_file(path(), R"({"DATABASE_URL":"  from-file  ","R2_BUCKET":7,"OTHER":"x"})");
  rez::env::unset_process("DATABASE_URL");
  EXPECT_EQ(lookup("DATABASE_URL"), "  from-file  ");
  rez::env::set_process("DATABASE_URL", " \t");
  EXPECT_EQ(lookup("DATABASE_URL"), "  from-file  ") << "a blank variable hides nothing";
  // The blank test does not trim what is returned: " env " comes back with both its spaces.
  rez::env::set_process("DATABASE_URL", " env ");
  EXPECT_EQ(lookup("DATABASE_URL"), " env ");
  EXPECT_EQ(stored_value("DATABASE_URL"), "  from-file  ") << "the file alone";
  rez::env::unset_process("DATABASE_URL");
  EXPECT_FALSE(lookup("R2_BUCKET")) << "a number is not a credential";
  EXPECT_EQ(lookup("OTHER"), "x") << "any name is looked up";
  EXPECT_FALSE(is_set("NOT_THERE"));
  rez::env::set_process("NOT_THERE", "y");
  EXPECT_TRUE(is_set("NOT_THERE"));
  rez::env::unset_process("NOT_THERE");
}

TEST(SecretsJson, SetTrimsSortsKeepsTheRestAndRefusesUnknownNames) {
  rez::env::unset_process("GITHUB_TOKEN");
  auto refused = set("NOPE", "v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unknown secret 'NOPE'");
  // This needs a folder with no secrets file when the test starts; a leftover file would fail it
  // even though set() wrote nothing.
  EXPECT_FALSE(fs::exists(path())) << "nothing written";

  ASSERT_TRUE(set("GITHUB_TOKEN", "   "));
  EXPECT_EQ(testing::read_file(path()), "{}\n") << "a blank value on no file makes an empty object";
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(mode_of(path().parent_path()), 0700u);

  testing::write_file(path(), R"({"zeta":{"kept":true},"R2_BUCKET":"b","MACHINE_TOKEN":"t"})");
  ASSERT_TRUE(set("DATABASE_URL", "  postgres://x  "));
  // The seeded members come back in sorted order, and "zeta", an object and so no credential, must
  // survive the rewrite.
  EXPECT_EQ(testing::read_file(path()),
            "{\n  \"DATABASE_URL\": \"postgres://x\",\n  \"MACHINE_TOKEN\": \"t\",\n  \"R2_BUCKET\": \"b\",\n"
            "  \"zeta\": {\n    \"kept\": true\n  }\n}\n");
  EXPECT_EQ(lookup("DATABASE_URL"), "postgres://x");
  ASSERT_TRUE(set("DATABASE_URL", ""));
  EXPECT_FALSE(lookup("DATABASE_URL"));
  EXPECT_EQ(lookup("MACHINE_TOKEN"), "t");
}

TEST(SecretsJson, AChangedFileIsSeenAtOnceAndAnUnusableOneIsNeverOverwritten) {
  rez::env::unset_process("MACHINE_TOKEN");
  // The same size, written twice within one clock tick.
  for (const char* v : {"aaaa", "bbbb", "cccc"}) {
    testing::write_file(path(), std::string(R"({"MACHINE_TOKEN":")") + v + "\"}");
    // A cache that compared only size and a coarse time could still answer "aaaa" in the second
    // round.
    EXPECT_EQ(lookup("MACHINE_TOKEN"), v);
  }
  fs::remove(path());
  // The cached "cccc" must not outlive the file it came from.
  EXPECT_FALSE(lookup("MACHINE_TOKEN"));

  struct Case {
    std::string content;
    std::string error;  // after the file's name
  } cases[] = {
      {"{\"MACHINE_TOKEN\": \"ab", " is not JSON ("},
      {"[1,2]", " is not a JSON object; it is left as it is"},
  };
  for (const auto& c : cases) {
    testing::write_file(path(), c.content);
    EXPECT_FALSE(lookup("MACHINE_TOKEN"));
    auto s = set("MACHINE_TOKEN", "new");
    ASSERT_FALSE(s);
    // Only the start is compared, so the parser's own words after "(" may change freely.
    EXPECT_TRUE(s.error().message.starts_with(path().string() + c.error)) << s.error().message;
    EXPECT_EQ(testing::read_file(path()), c.content);
  }
  // A link is not followed, read or replaced.
  testing::TempDir elsewhere;
  testing::write_file(elsewhere / "real.json", R"({"MACHINE_TOKEN":"linked"})");
  fs::remove(path());
  fs::create_symlink(elsewhere / "real.json", path());
  // The link's target is a usable file, so following it would return "linked". A rewrite that
  // renamed a new file over the link would be caught by the is_symlink check below.
  EXPECT_FALSE(lookup("MACHINE_TOKEN"));
  EXPECT_FALSE(set("MACHINE_TOKEN", "new"));
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(testing::read_file(elsewhere / "real.json"), R"({"MACHINE_TOKEN":"linked"})");
}

TEST(SecretsJson, TheCatalogueNamesTheDatabaseUrlsAndTheToken) {
  std::vector<std::string> names;
  for (const auto& c : catalogue()) names.emplace_back(c.name);
  for (const char* n : {"DATABASE_URL", "DATABASE_URL_NEXT", "DATABASE_URL_PREVIOUS", "MACHINE_TOKEN"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  // Adding or removing a catalogue entry means changing this count too.
  EXPECT_EQ(names.size(), 12u);
}

}  // namespace
}  // namespace rez::secrets_json

TEST(SecretsJsonFingerprint, FingerprintsAndPresence) {
  EXPECT_EQ(rez::secrets_json::fingerprint_of(""), "cbf29ce4");
  EXPECT_EQ(rez::secrets_json::fingerprint_of("abc"), "e71fa219");
  rez::env::set_process("REZ_TEST_FP_CRED", "   ");
  EXPECT_FALSE(rez::secrets_json::env_is_set("REZ_TEST_FP_CRED"));
  rez::env::set_process("REZ_TEST_FP_CRED", "abc");
  EXPECT_TRUE(rez::secrets_json::env_is_set("REZ_TEST_FP_CRED"));
  // fingerprint() hashes what lookup() finds, here the variable's "abc", so it must match
  // fingerprint_of("abc") above.
  EXPECT_EQ(rez::secrets_json::fingerprint("REZ_TEST_FP_CRED"), "e71fa219");
  rez::env::unset_process("REZ_TEST_FP_CRED");
}
