// Memory notes: the record read from a value, the file written and read back.
#include "memory/memory/note.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace json = rez::json;
namespace memory = rez::memory;

namespace {

// First a full trip from value to file and back, then the refusals with their exact sentences.
TEST(MemoryNote, FileRoundTripAndRefusals) {
  // Chosen for what front matter can get wrong: a colon inside a title, a null, a list of objects,
  // and a blank line within the body.
  auto v = json::parse(R"({"id":"m1","title":"Title: with colon","kind":"fact","tags":["a","b"],"confidence":0.5,
    "supersededBy":null,"links":[{"to":"m2"}],"body":"line one\n\nline two"})");
  ASSERT_TRUE(v);
  auto n = memory::note_from_value(*v);
  ASSERT_TRUE(n) << n.error();
  rez::testing::TempDir dir;
  // The memory folder does not exist yet, so this also covers its creation.
  ASSERT_TRUE(memory::write_note(dir.path() / "memory", *n));
  auto text = rez::testing::read_file(dir.path() / "memory" / "m1.md");
  EXPECT_EQ(text, memory::note_text(*n));
  auto back = memory::parse_note(text);
  ASSERT_TRUE(back) << back.error();
  // Compared as JSON, since note_to_value takes in every part of the record in a fixed key order.
  EXPECT_EQ(json::write(memory::note_to_value(*back)), json::write(memory::note_to_value(*n)));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "memory" / "m1.md.tmp"));

  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {R"({"title":"x"})", "missing field `id`"},
      {R"({"id":3})", "id: invalid type: expected a string"},
      {R"({"id":"m","title":5})", "title: invalid type: expected a string"},
      {R"({"id":"m","tags":"a"})", "tags: invalid type: expected a sequence"},
      {R"([1])", "invalid type: expected struct Note"},
  };
  // Each value is well-formed JSON, so only the note rules can refuse it.
  for (const auto& c : cases) {
    auto r = memory::note_from_value(*json::parse(c.value));
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error(), c.error);
  }
  memory::NoteRecord bad;
  // Joined to the folder, this id would lead out of it.
  bad.id = "../x";
  EXPECT_FALSE(memory::write_note(dir.path(), bad)) << "an id is never a path";
}

}  // namespace
