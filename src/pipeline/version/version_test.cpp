#include "pipeline/version/version.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"

namespace rez::version {
namespace {

namespace fs = std::filesystem;
using pipeline::PipelineSpec;
using pipeline::VersionRef;

TEST(PipelineVersion, ValuesAtDottedKeysOfJsonAndToml) {
  testing::TempDir repo;
  testing::write_file(repo / "package.json", R"({"name":"shop","version":"1.2.3","n":{"code":1002003,"on":true,"o":{}}})");
  testing::write_file(repo / "src-tauri/Cargo.toml", "[package]\nname = \"shop\"\nversion = \"1.2.4\"\n[x]\ncode = 7\n");
  testing::write_file(repo / "broken.json", "{\"version\": ");
  testing::write_file(repo / "broken.toml", "[package\n");
  struct Case {
    std::string file, key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"package.json", "version", "1.2.3"},
      {"package.json", "n.code", "1002003"},
      {"package.json", "n.on", "true"},
      {"package.json", "n.o", std::nullopt},
      {"package.json", "n.code.deeper", std::nullopt},
      {"package.json", "nope", std::nullopt},
      {"src-tauri/Cargo.toml", "package.version", "1.2.4"},
      {"src-tauri/Cargo.toml", "x.code", "7"},
      {"src-tauri/Cargo.toml", "package.none", std::nullopt},
      {"missing.json", "version", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_value(repo.path(), VersionRef{c.file, c.key});
    ASSERT_TRUE(got) << c.file << " " << c.key << ": " << got.error().message;
    EXPECT_EQ(*got, c.value) << c.file << " " << c.key;
  }
  for (std::string file : {"broken.json", "broken.toml"}) {
    auto got = read_value(repo.path(), VersionRef{file, "version"});
    ASSERT_FALSE(got) << file;
    EXPECT_EQ(got.error().message.rfind(file + ": ", 0), 0u) << got.error().message;
  }
}

// A version file reached through a link is read only when the link stays
// inside the checkout.
TEST(PipelineVersion, FilesLinkedOutOfTheCheckoutReadAsMissing) {
  testing::TempDir repo, outside;
  testing::write_file(outside / "secret.json", R"({"version":"9.9.9"})");
  testing::write_file(repo / "real/package.json", R"({"version":"1.0.0"})");
  fs::create_symlink(outside / "secret.json", repo / "out.json");
  fs::create_directory_symlink(outside.path(), repo / "outdir");
  fs::create_symlink("real/package.json", repo / "in.json");
  EXPECT_EQ(*read_value(repo.path(), VersionRef{"out.json", "version"}), std::nullopt);
  EXPECT_EQ(*read_value(repo.path(), VersionRef{"outdir/secret.json", "version"}), std::nullopt);
  EXPECT_EQ(*read_value(repo.path(), VersionRef{"real/../../" + outside.path().filename().string() + "/secret.json", "version"}),
            std::nullopt);
  EXPECT_EQ(*read_value(repo.path(), VersionRef{"in.json", "version"}), "1.0.0");

  // Through a link to the checkout itself the files are still its own.
  testing::TempDir links;
  fs::create_directory_symlink(repo.path(), links / "checkout");
  EXPECT_EQ(*read_value(links / "checkout", VersionRef{"in.json", "version"}), "1.0.0");
  EXPECT_EQ(*read_value(links / "checkout", VersionRef{"out.json", "version"}), std::nullopt);
}

TEST(PipelineVersion, VersionCodes) {
  struct Case {
    std::string version;
    std::optional<std::uint64_t> code;
  };
  const Case cases[] = {{"1.2.3", 1002003},   {"0.0.1", 1},          {"10.999.999", 10999999}, {"1.2.3-beta.1", 1002003},
                        {"1.1000.0", {}},     {"1.0.1000", {}},      {"1.2", {}},              {"v1.2.3", {}},
                        {"1.2.3.4", {}},      {"01.2.3", {}},        {"", {}},                 {"1.2.3-", {}}};
  for (const Case& c : cases) {
    auto got = code_from_semver(c.version);
    if (c.code) {
      ASSERT_TRUE(got) << c.version;
      EXPECT_EQ(*got, *c.code) << c.version;
    } else {
      EXPECT_FALSE(got) << c.version;
    }
  }
}

TEST(PipelineVersion, DriftNamesEveryFileThatDisagrees) {
  testing::TempDir repo;
  testing::write_file(repo / "package.json", R"({"version":"1.2.3"})");
  testing::write_file(repo / "src-tauri/Cargo.toml", "[package]\nversion = \"1.2.2\"\n");
  testing::write_file(repo / "src-tauri/tauri.conf.json", R"({"version":"1.2.3","android":{"versionCode":1002002}})");
  testing::write_file(repo / "app/build.json", R"({"code":1002003})");
  PipelineSpec spec;
  spec.app = "shop";
  EXPECT_TRUE(drift(repo.path(), spec).empty());

  spec.versioning.source = VersionRef{"package.json", "version"};
  spec.versioning.also = {{"src-tauri/Cargo.toml", "package.version"},
                          {"src-tauri/tauri.conf.json", "version"},
                          {"missing.json", "version"}};
  spec.versioning.version_code = {{"src-tauri/tauri.conf.json", "android.versionCode"},
                                  {"app/build.json", "code"},
                                  {"gone.json", "code"}};
  const std::vector<std::string> want = {
      "src-tauri/Cargo.toml package.version is 1.2.2, the source says 1.2.3",
      "missing.json has no version",
      "src-tauri/tauri.conf.json android.versionCode is 1002002, 1.2.3 makes it 1002003",
  };
  EXPECT_EQ(drift(repo.path(), spec), want);

  spec.versioning.source = VersionRef{"package.json", "nope"};
  EXPECT_EQ(drift(repo.path(), spec), std::vector<std::string>{"package.json (the source) has no nope"});
}

}  // namespace
}  // namespace rez::version
