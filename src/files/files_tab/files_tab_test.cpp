// The Files tab's name rule, media types, byte ranges and download names,
// and its changes on a real plain project folder (files.json).
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "files/files_tab/files_tab.hpp"

namespace ft = rez::files_tab;
namespace fs = std::filesystem;

// Each row goes through check_name once: ok says which side of the result is expected, and out is
// compared with either the name or the message. The length limit is inclusive, since 200 letters
// pass and 201 are refused. The bytes c2 85 are the UTF-8 form of the control character U+0085, so
// a check of single bytes below 0x20 would miss that row, while é, also two bytes, has to pass.
TEST(FilesTab, TheNameRule) {
  struct Case {
    std::string raw;
    std::string out;  // the trimmed name, or the refusal
    bool ok;
  } cases[] = {
      {"  Designs ", "Designs", true},
      {std::string(200, 'a'), std::string(200, 'a'), true},
      {std::string(201, 'a'), "that name is too long", false},
      {"   ", "a name is required", false},
      {"a/b", "a name cannot contain a slash — use folders for nesting", false},
      {"a\\b", "a name cannot contain a slash — use folders for nesting", false},
      {"..", "'..' is not a name", false},
      {".", "'.' is not a name", false},
      {"a\tb", "a name cannot contain control characters", false},
      {"a\x7f", "a name cannot contain control characters", false},
      {"a\xc2\x85z", "a name cannot contain control characters", false},
      {"café.png", "café.png", true},
  };
  for (const auto& c : cases) {
    auto r = ft::check_name(c.raw);
    ASSERT_EQ(r.has_value(), c.ok) << c.raw;
    EXPECT_EQ(r ? *r : r.error().message, c.out);
  }
  // The extension is matched without regard to case and taken after the last dot, so notes.tar.md
  // counts as md; an unknown or absent extension falls back to the generic type.
  EXPECT_EQ(ft::media_type_for_name("A.PNG"), "image/png");
  EXPECT_EQ(ft::media_type_for_name("notes.tar.md"), "text/markdown");
  EXPECT_EQ(ft::media_type_for_name("big.bin"), "application/octet-stream");
  EXPECT_EQ(ft::media_type_for_name("noext"), "application/octet-stream");
}

// The rows fix three outcomes: a header that cannot be understood is ignored and the whole file is
// due, one that is understood but covers no byte gives 416, and the rest give inclusive positions.
// An open end is capped at 2 MiB, so bytes=0- of 5000000 stops at 2097151, and an end past the
// file is cut to its last byte, 49 for a size of 50. Of several ranges the first one counts.
TEST(FilesTab, ByteRangesAgainstASize) {
  struct Case {
    std::string header;
    std::uint64_t total;
    std::string want;  // "whole", "416", or "first-last"
  } cases[] = {
      {"bytes=0-9", 5242880, "0-9"},
      {"bytes=0-", 5000000, "0-2097151"},
      {"bytes=-100", 50, "0-49"},
      {"bytes=-10", 50, "40-49"},
      {"bytes=50-", 50, "416"},
      {"bytes=9-3", 50, "416"},
      {"bytes=0-0", 0, "416"},
      {"bytes=-0", 50, "416"},
      {"bytes=x-3", 50, "whole"},
      {"items=0-3", 50, "whole"},
      {"bytes=2-4, 6-8", 50, "2-4"},
      {"bytes=+2-+4", 50, "2-4"},
      {"bytes=2-1000", 50, "2-49"},
      {"bytes=99999999999999999999-", 50, "whole"},
      {"bytes=5", 50, "whole"},
      {"bytes=0-3\x01", 50, "whole"},
  };
  for (const auto& c : cases) {
    const auto r = ft::parse_byte_range(c.header, c.total);
    // ignored is looked at first, then unsatisfiable; first and last are read only when neither is
    // set.
    std::string got = r.ignored ? "whole" : r.unsatisfiable ? "416" : std::to_string(r.first) + "-" + std::to_string(r.last);
    EXPECT_EQ(got, c.want) << c.header << " of " << c.total;
  }
}

// The name ends up inside a quoted header value, so quotes, backslashes and line breaks are
// dropped; a kept CR LF would start a new header. The é is two bytes in UTF-8, hence two
// underscores in the plain filename, with the exact name percent-encoded in filename* beside it.
TEST(FilesTab, DownloadNamesCarryNoQuotesOrControlBytes) {
  struct Case {
    std::string name;
    std::string header;
  } cases[] = {
      {"a.png", "inline; filename=\"a.png\""},
      {"say \"hi\".txt", "inline; filename=\"say hi.txt\""},
      {"a\r\nSet-Cookie: x", "inline; filename=\"aSet-Cookie: x\""},
      {"back\\slash", "inline; filename=\"backslash\""},
      {"café.png", "inline; filename=\"caf__.png\"; filename*=UTF-8''caf%C3%A9.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(ft::content_disposition(c.name), c.header) << c.name;
}

// The steps build on each other: ids made early are used by the later renames, the move and the
// removal, so their order matters. A project folder without a files.json loads as an empty tree
// and not as an error.
TEST(FilesTab, TheTreeOfAPlainProjectFolder) {
  rez::testing::TempDir root;
  fs::create_directories(root.path() / "p");
  auto empty = ft::load(root.path(), "p");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());

  auto docs = ft::create_folder(root.path(), "p", std::nullopt, " Docs ");
  ASSERT_TRUE(docs) << docs.error().message;
  EXPECT_EQ(docs->name, "Docs");
  // Names are compared without case, so docs collides with the Docs made just before.
  EXPECT_EQ(ft::create_folder(root.path(), "p", std::nullopt, "docs").error().message, "'docs' already exists here");
  EXPECT_EQ(ft::create_folder(root.path(), "p", "nope", "x").error().message, "no such folder: nope");
  auto inner = ft::create_folder(root.path(), "p", docs->id, "Inner");
  ASSERT_TRUE(inner);

  auto a = ft::add_upload_entry(root.path(), "p", std::nullopt, "a.png", "first");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(a->created);
  EXPECT_EQ(a->file.key, "projects/p/" + a->file.id);
  EXPECT_EQ(a->file.mime, "image/png");
  // The same name in any case is the same entry.
  auto again = ft::add_upload_entry(root.path(), "p", std::nullopt, "A.PNG", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->file.id, a->file.id);
  EXPECT_EQ(again->file.note, "first");
  // Files and folders share one set of names within a folder, so an upload cannot take a folder's
  // name either.
  EXPECT_EQ(ft::add_upload_entry(root.path(), "p", std::nullopt, "DOCS", std::nullopt).error().message,
            "a folder here is already called 'DOCS'");
  auto b = ft::add_upload_entry(root.path(), "p", inner->id, "b.txt", std::nullopt);
  ASSERT_TRUE(b);
  // The size is set apart from the entry; the reloaded tree below must show the 42.
  ASSERT_TRUE(ft::set_entry_bytes(root.path(), "p", b->file.id, 42));

  // Renames: another entry's name is taken; a case change of its own is not.
  EXPECT_EQ(ft::rename(root.path(), "p", a->file.id, "docs").error().message, "'docs' already exists here");
  ASSERT_TRUE(ft::rename(root.path(), "p", a->file.id, "A.png"));
  // The new extension changes the media type too, from image/png to the text/markdown checked
  // after the reload.
  ASSERT_TRUE(ft::rename(root.path(), "p", a->file.id, "a.md"));
  EXPECT_EQ(ft::rename(root.path(), "p", "zz", "x").error().message, "no such file or folder: zz");

  // A move into a folder, and the written tree as its JSON.
  auto moved = ft::move_file(root.path(), "p", a->file.id, docs->id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->folder_id, docs->id);
  auto tree = ft::load(root.path(), "p");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->files.size(), 2u);
  EXPECT_EQ(tree->files[0].name, "a.md");
  EXPECT_EQ(tree->files[0].mime, "text/markdown");
  EXPECT_EQ(tree->files[1].bytes, 42u);
  EXPECT_TRUE(rez::json::parse(rez::testing::read_file(root.path() / "p/files.json")));

  // The folder goes with everything below it.
  auto gone = ft::remove_folder(root.path(), "p", docs->id);
  ASSERT_TRUE(gone);
  // Two files go: a.md lies in Docs itself and b.txt one level down in Inner, which is removed as
  // well.
  EXPECT_EQ(gone->size(), 2u);
  tree = ft::load(root.path(), "p");
  EXPECT_TRUE(tree->files.empty());
  EXPECT_TRUE(tree->folders.empty());
  EXPECT_EQ(ft::remove_entry(root.path(), "p", a->file.id).error().message, "no such file: " + a->file.id);
}

// An upload has two halves: plan_upload picks the entry and its id without saving, then
// commit_upload saves it with its size, or drop_upload gives it up.
TEST(FilesTab, AnUploadIsInTheTreeOnlyOnceItsBytesAreStored) {
  rez::testing::TempDir root;
  fs::create_directories(root.path() / "p");
  auto a = ft::plan_upload(root.path(), "p", std::nullopt, "a.bin", std::nullopt);
  auto b = ft::plan_upload(root.path(), "p", std::nullopt, "b.bin", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->created);
  EXPECT_NE(a->file.id, b->file.id) << "two uploads in flight never share an id";
  // Nothing is saved while the bytes are on their way.
  EXPECT_TRUE(ft::load(root.path(), "p")->files.empty());
  auto saved = ft::commit_upload(root.path(), "p", *a, 7);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->bytes, 7u);
  ft::drop_upload("p", *b);  // its storing failed: nothing of it stays
  auto tree = ft::load(root.path(), "p");
  ASSERT_EQ(tree->files.size(), 1u);
  EXPECT_EQ(tree->files[0].id, a->file.id);
  // The same name again is the same entry, its size replaced at the commit.
  auto again = ft::plan_upload(root.path(), "p", std::nullopt, "A.BIN", "new note");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->file.id, a->file.id);
  // Planning a replacement leaves the saved entry alone, so the old size of 7 stands until the
  // commit writes 9.
  EXPECT_EQ(ft::load(root.path(), "p")->files[0].bytes, 7u);
  ASSERT_TRUE(ft::commit_upload(root.path(), "p", *again, 9));
  EXPECT_EQ(ft::load(root.path(), "p")->files[0].bytes, 9u);
  EXPECT_EQ(ft::load(root.path(), "p")->files[0].note, "new note");
  // A name another upload took meanwhile is refused at the commit.
  auto c1 = ft::plan_upload(root.path(), "p", std::nullopt, "c.bin", std::nullopt);
  // Both plans succeed because neither is saved yet; the first commit takes the name, and the
  // second must then be refused and not merged into it.
  auto c2 = ft::plan_upload(root.path(), "p", std::nullopt, "c.bin", std::nullopt);
  ASSERT_TRUE(ft::commit_upload(root.path(), "p", *c1, 1));
  EXPECT_EQ(ft::commit_upload(root.path(), "p", *c2, 1).error().message, "'c.bin' already exists here");
}
