/*
 * Exercises the blob store against real temporary folders, with the temp folder serving as the
 * blob root and the project files below it. The first test moves files between plain and pointer
 * form and checks what is on disk after each step. The second builds a pointer by hand and takes
 * its blob from absent to damaged to restored. The last covers the parsing and classification
 * rules, mostly without a store.
 */
#include "store/blob/blob.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "store/digest/digest.hpp"
#include "store/text/names.hpp"

using namespace rez::store::blob;
namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {
// Needs n of at least 6, because index 5 is written. The NUL there makes the content binary under
// an unlisted name too; with .png or .bin the extension decides.
std::string png(std::size_t n) {
  std::string s(n, 'p');
  s[0] = '\x89';
  s[5] = '\0';
  return s;
}
}  // namespace

TEST(Blobs, LargeBinaryBecomesBlobAndPointerSmallStaysInPlace) {
  rez::testing::TempDir t;
  // The sizes below assume the default thresholds, so REZ_BLOB_BINARY_BYTES or REZ_BLOB_ANY_BYTES
  // set to other values in the environment would change the results.
  BlobStore store(t.path());
  fs::path cover = t / "proj/assets/cover.png";
  std::string big = png(300000);
  auto d = store.write(cover, big);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(*d);
  const std::string digest = rez::store::digest::sha256_hex(big);
  EXPECT_EQ(**d, digest);
  EXPECT_FALSE(fs::exists(cover));
  EXPECT_EQ(read_file(rez::store::layout::blob_path(t.path(), digest)), big);
  // Compared as exact text, so member order, indentation and the final newline are all pinned.
  EXPECT_EQ(read_file(t / "proj/assets/cover.png.ptr.json"),
            "{\n  \"rezBlob\": 1,\n  \"sha256\": \"" + digest +
                "\",\n  \"size\": 300000,\n  \"mime\": \"image/png\",\n  \"name\": \"cover.png\"\n}\n");
  EXPECT_EQ(*store.read(cover), big);
  EXPECT_EQ(store.local_file(cover), rez::store::layout::blob_path(t.path(), digest));

  struct Case {
    const char* name;
    std::string bytes;
    bool blob;
  };
  // The first two sit on either side of the binary limit of 262144, which is itself still allowed.
  // The .md files show that text passes that limit and is moved out just above 4194304.
  const Case cases[] = {
      {"edge.png", png(262144), false},
      {"over.png", png(262145), true},
      {"notes.md", std::string(300000, 'm'), false},
      {"huge.md", std::string(5000000, 'm'), true},
  };
  for (const auto& c : cases) {
    auto r = store.write(t / "proj" / c.name, c.bytes);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->has_value(), c.blob) << c.name;
    EXPECT_EQ(fs::exists(t / "proj" / c.name), !c.blob) << c.name;
    // Reading gives the same bytes in both forms, so callers need not know which one was chosen.
    EXPECT_EQ(*store.read(t / "proj" / c.name), c.bytes) << c.name;
  }

  // Changing form removes the other one.
  ASSERT_TRUE(store.write(cover, "tiny"));
  EXPECT_EQ(read_file(cover), "tiny");
  EXPECT_FALSE(fs::exists(pointer_path(cover)));
  ASSERT_TRUE(store.write(cover, big));
  EXPECT_FALSE(fs::exists(cover));
  // At this point just the pointer exists, so this also shows that removing an absent plain file
  // is no error.
  ASSERT_TRUE(store.remove(cover));
  EXPECT_FALSE(store.exists(cover));
  EXPECT_TRUE(fs::exists(rez::store::layout::blob_path(t.path(), digest)));  // blobs stay
}

TEST(Blobs, ReadFailuresAndDamagedBlobs) {
  rez::testing::TempDir t;
  BlobStore store(t.path());
  fs::path p = t / "proj/a.bin";
  std::string bytes = png(300000);
  const std::string digest = rez::store::digest::sha256_hex(bytes);
  Pointer ptr{1, digest, bytes.size(), "application/octet-stream", "a.bin"};
  // The pointer is written without its blob, the state of a machine that has the project folder
  // but not yet the large file.
  write_file(pointer_path(p), render_pointer(ptr));
  auto r = store.read(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a.bin is a large file this machine has not fetched yet (blob " + digest +
                                  "); it arrives with sync");

  fs::path blob_file = rez::store::layout::blob_path(t.path(), digest);
  std::string damaged = bytes;
  // Flips one bit, turning a 'p' into a 'q'. The length stays 300000, so put() cannot notice the
  // damage by size and has to compare the hash.
  damaged[100] ^= 1;
  write_file(blob_file, damaged);
  r = store.read(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the cached blob " + digest + " does not match its hash");
  EXPECT_EQ(read_file(blob_file), damaged);  // reading changes nothing
  ASSERT_TRUE(store.put(bytes));  // a damaged blob is written again
  EXPECT_EQ(read_file(blob_file), bytes);
  EXPECT_EQ(*store.read(p), bytes);

}

TEST(Blobs, PointerRulesThresholdsAndTypes) {
  // Has the right shape but is not the hash of any content used here; parsing checks the form
  // alone.
  const std::string digest(64, 'a');
  Pointer p{1, digest, 3, "image/png", "x.png"};
  EXPECT_EQ(parse_pointer(render_pointer(p)), p);
  EXPECT_EQ(parse_pointer("[1, \"" + digest + "\", 3, \"image/png\", \"x.png\"]"), p);
  EXPECT_EQ(parse_pointer(render_pointer({2, digest, 3, "m", "n"})), std::nullopt);
  // The same length in uppercase hex is refused.
  EXPECT_EQ(parse_pointer(render_pointer({1, std::string(64, 'A'), 3, "m", "n"})), std::nullopt);
  // The repeated member is refused even though both values agree.
  EXPECT_EQ(parse_pointer("{\"rezBlob\":1,\"rezBlob\":1,\"sha256\":\"" + digest +
                          "\",\"size\":3,\"mime\":\"m\",\"name\":\"n\"}"),
            std::nullopt);
  // Here "name" is left out, and a pointer lacking a member is not accepted.
  EXPECT_EQ(parse_pointer("{\"rezBlob\":1,\"sha256\":\"" + digest + "\",\"size\":3,\"mime\":\"m\"}"), std::nullopt);
  EXPECT_EQ(parse_pointer("{\"extra\":[{}],\"name\":\"x.png\",\"rezBlob\":1,\"sha256\":\"" + digest +
                          "\",\"size\":3,\"mime\":\"image/png\"}"),
            p);  // other members ignored, any order

  rez::testing::TempDir t;
  BlobStore store(t.path());
  // A pointer file is on disk but its digest is invalid, so read() reports the project file as
  // missing and not as unfetched.
  write_file(pointer_path(t / "x.png"), render_pointer({1, std::string(64, 'A'), 3, "m", "x.png"}));
  auto r = store.read(t / "x.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (t / "x.png").string() + " does not exist");

  EXPECT_EQ(threshold_value("+1000", 7), 1000u);
  EXPECT_EQ(threshold_value("1e6", 7), 7u);
  EXPECT_EQ(threshold_value("-5", 7), 7u);
  EXPECT_EQ(threshold_value("", 7), 7u);
  // Twenty nines exceed the 64-bit maximum of about 1.8e19, so the fallback is returned.
  EXPECT_EQ(threshold_value("99999999999999999999", 7), 7u);
  EXPECT_TRUE(is_binary("archive.tar.GZ", "text"));
  EXPECT_FALSE(is_binary("Makefile", "all:\n"));
  // The explicit length 3 is needed, as a plain literal would end at the NUL and leave just "a".
  EXPECT_TRUE(is_binary("Makefile", std::string("a\0b", 3)));
  EXPECT_FALSE(is_binary("x.json", std::string("a\0b", 3)));
  EXPECT_EQ(mime_for("A.JPEG"), "image/jpeg");
  EXPECT_EQ(mime_for("noext"), "application/octet-stream");
}
