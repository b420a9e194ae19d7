/*
 * Pins what the component lock accepts, how it refuses bad text, and the exact layout it is
 * written back in. The first test hands strings straight to parse_lock and compares status,
 * message and details. The second works through a temporary folder: read_lock loads the file,
 * record_in_lock changes the result in memory, and lock_text shows what would be saved.
 */
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {
namespace {

// `extra` is pasted in raw after the path value, so it has to bring its own leading comma, as in
// `,"files":[...]`. Nothing is escaped, so the arguments must hold no quotes or backslashes.
std::string entry(std::string_view set, std::string_view name, std::string_view path, std::string_view extra = "") {
  return "{\"set\":\"" + std::string(set) + "\",\"name\":\"" + std::string(name) +
         "\",\"libraryHash\":\"h\",\"copiedAt\":\"t\",\"path\":\"" + std::string(path) + "\"" + std::string(extra) + "}";
}

TEST(ProjectComponentLock, ReadsAndRefuses) {
  const std::string lp(kLockPath);
  struct Case {
    std::string text;
    std::uint16_t status;  // 0: reads
    std::string starts;
  } cases[] = {
      {R"({"format":1,"components":[]})", 0, ""},
      {R"({"format":2,"components":[]})", 422, lp + " has format 2; this build reads format 1"},
      {"not json", 422, lp + " is not a component lock ("},
      {"", 422, lp + " is not a component lock ("},
      {R"({"components":[]})", 422, lp + " is not a component lock (missing field `format`"},
      {"{\"format\":1,\"components\":[{\"set\":\"web\",\"name\":\"B\",\"libraryHash\":\"h\",\"path\":\"src/components/web/B\"}]}",
       422, lp + " is not a component lock (missing field `copiedAt`"},
      {"{\"format\":1,\"components\":[" + entry("web", "Button", "src/components/web/Button") + "]}", 0, ""},
  };
  for (const auto& c : cases) {
    auto lock = parse_lock(c.text);
    if (c.status == 0) {
      EXPECT_TRUE(lock.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(lock.has_value()) << c.text;
    EXPECT_EQ(lock.error().status, c.status);
    // Compared as a prefix, since the text after the opening parenthesis is detail from the parser
    // that the cases leave open.
    EXPECT_TRUE(lock.error().message.starts_with(c.starts)) << lock.error().message;
    ASSERT_TRUE(lock.error().details.has_value());
    EXPECT_EQ(lock.error().details->find("path")->as_string(), lp);
  }
  // `src/componentsX/...` shares the letters of the allowed folder but not its slash, and
  // `src/components/../secrets` starts correctly and then climbs out, so a plain prefix test would
  // not be enough.
  for (auto bad_path : {"src/components/../secrets", "/src/components/web/Button", "src/componentsX/web/Button",
                        "src/components//web/Button", "src/components/./x", "lib/web/Button"}) {
    auto lock = parse_lock("{\"format\":1,\"components\":[" + entry("web", "Button", bad_path) + "]}");
    ASSERT_FALSE(lock.has_value()) << bad_path;
    EXPECT_EQ(lock.error().message,
              lp + " has an entry for web/Button that names a path outside src/components/; fix or remove the file");
  }
  // The entry's own path is valid here, so the refusal has to come from its `files` list.
  auto bad_file = parse_lock("{\"format\":1,\"components\":[" +
                             entry("web", "Button", "src/components/web/Button", ",\"files\":[\"src/other/x.ts\"]") + "]}");
  ASSERT_FALSE(bad_file.has_value());
  auto bad_set = parse_lock("{\"format\":1,\"components\":[" + entry("Web", "Button", "src/components/web/Button") + "]}");
  ASSERT_FALSE(bad_set.has_value());
  EXPECT_NE(bad_set.error().message.find("entry for Web/Button"), std::string::npos);
}

TEST(ProjectComponentLock, FileFormAndTakingAgain) {
  testing::TempDir dir;
  // A project without a lock reads as an empty format 1 lock, not as an error, and reading must
  // not create the .rez folder.
  auto empty = read_lock(dir.path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->format, 1u);
  EXPECT_TRUE(empty->components.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / ".rez"));

  testing::write_file(dir / ".rez/components.lock.json",
                      "{\"format\":1,\"components\":[" + entry("web", "Button", "src/components/web/Button") + "]}");
  auto lock = read_lock(dir.path());
  ASSERT_TRUE(lock.has_value());
  // `copyHash` may be absent and reads as empty, whereas a missing `copiedAt` refuses the whole
  // lock.
  EXPECT_EQ(lock->components[0].copy_hash, "");
  EXPECT_EQ(lock_text(*lock),
            "{\n  \"format\": 1,\n  \"components\": [\n    {\n      \"set\": \"web\",\n      \"name\": \"Button\",\n"
            "      \"libraryHash\": \"h\",\n      \"copiedAt\": \"t\",\n      \"path\": \"src/components/web/Button\",\n"
            "      \"copyHash\": \"\",\n      \"files\": []\n    }\n  ]\n}\n");
  LockEntry again = lock->components[0];
  again.copied_at = "later";
  again.required_by = {"web/Card"};
  LockEntry other = again;
  other.name = "Card";
  // web/Card is new and adds an entry; web/Button is there already and is replaced, so two records
  // on a lock of one entry end at two, not three.
  record_in_lock(*lock, other);
  record_in_lock(*lock, again);
  ASSERT_EQ(lock->components.size(), 2u);
  EXPECT_EQ(lock->components.back().copied_at, "later");
  EXPECT_NE(lock_text(*lock).find("\"requiredBy\""), std::string::npos);

  // These bytes are not valid UTF-8, and read_lock answers 500 for them, unlike the 422 parse_lock
  // gives for text it cannot accept.
  testing::write_file(dir / ".rez/components.lock.json", "\xff\xfe");
  auto bad = read_lock(dir.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 500);
}

}  // namespace
}  // namespace rez::project_components
