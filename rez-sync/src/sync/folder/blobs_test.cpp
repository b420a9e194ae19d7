// Blobs in a real folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.hpp"
#include "store/digest/digest.hpp"
#include "sync/folder/folder.hpp"

namespace rez::sync::folder {
namespace {

using git::GitFailureKind;
using testing::read_file;
using testing::write_file;

// The SHA-256 of the three bytes "abc".
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A source that must not be read, or that fails part-way.
class Refusing : public ByteSource {
 public:
  // With true, the first read gives one byte and the second fails; with false, the first read
  // fails already.
  explicit Refusing(bool first_chunk) : give_(first_chunk) {}
  Result<std::size_t, std::string> read(std::span<char> into) override {
    if (give_) {
      give_ = false;
      into[0] = 'x';
      return std::size_t{1};
    }
    return std::unexpected(std::string("the pipe broke"));
  }
  bool give_;
};

// A newly prepared target for each test. t stands before f because f is made inside it, and make
// is true because the usb folder does not exist yet.
struct Folder {
  testing::TempDir t;
  FolderTarget f = *prepare(t / "usb", "USB", "aaaaaaaa", true);
  // Counts leftover temporary files as well, so an exact count also shows that put_blob removed
  // its own.
  std::size_t files_in_blobs() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(t / "usb/blobs"))
      if (e.is_regular_file()) ++n;
    return n;
  }
};

TEST(FolderBlobs, StoreOnceReadChecked) {
  Folder d;
  TextSource abc("abc");
  auto put = d.f.put_blob(kAbc, abc);
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_FALSE(*put);
  EXPECT_EQ(read_file(d.t / "usb/blobs/ba" / kAbc), "abc");
  Refusing never(false);
  EXPECT_TRUE(*d.f.put_blob(kAbc, never));  // there already: the source is not read
  EXPECT_EQ(d.f.blob_size(kAbc)->value_or(0), 3u);

  auto r = d.f.open_blob(kAbc);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_all(**r).value_or("?"), "abc");

  // An empty source is a blob too.
  const std::string empty = store::digest::sha256_hex("");
  TextSource none("");
  EXPECT_FALSE(*d.f.put_blob(empty, none));
  EXPECT_EQ(d.f.blob_size(empty)->value_or(99), 0u);

  // A large one streams through in pieces.
  std::string big(300'000, 'q');
  // Varying every seventh byte makes a lost or swapped piece show in the hash. The 300,000 bytes
  // need at least five rounds of put_blob's 65,536-byte buffer.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const std::string big_name = store::digest::sha256_hex(big);
  TextSource bs(big);
  EXPECT_FALSE(*d.f.put_blob(big_name, bs));
  EXPECT_EQ(read_all(**d.f.open_blob(big_name)).value_or(""), big);

  // The name of 64 e's is well formed but was never stored, so it is the one reported.
  EXPECT_EQ(*d.f.missing_blobs({kAbc, std::string(64, 'e'), empty}), (std::vector<std::string>{std::string(64, 'e')}));
  EXPECT_TRUE(d.f.missing_blobs({})->empty());
  EXPECT_EQ(d.files_in_blobs(), 3u);
}

TEST(FolderBlobs, RefusalsLeaveNothing) {
  Folder d;
  // One name too short, one too long, one uppercase and one with a letter past f. The last has 3 +
  // 61 = 64 characters, so it passes the length test and fails on its dots.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g",
                          std::string("../") + std::string(61, 'a')}) {
    TextSource s("abc");
    auto r = d.f.put_blob(bad, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "a blob is named by the SHA-256 of its bytes, in lowercase hex");
    EXPECT_EQ(r.error().failure, GitFailureKind::Local);
    EXPECT_FALSE(d.f.blob_size(bad));
  }
  // A malformed name fails the whole list and is not reported as missing.
  EXPECT_FALSE(d.f.missing_blobs({kAbc, "nope"}));

  // The source is read to its end before the hash can show the mismatch, so a temporary file
  // existed and had to be removed.
  TextSource wrong("abd");
  auto r = d.f.put_blob(kAbc, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the bytes hash to " + store::digest::sha256_hex("abd") + ", not to " + kAbc +
                                   ": the blob is refused");
  // Breaks after one byte has already gone to the temporary file, which takes the other cleanup
  // path.
  Refusing broken(true);
  r = d.f.put_blob(kAbc, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reading the blob failed: the pipe broke");
  EXPECT_EQ(d.files_in_blobs(), 0u);

  auto missing = d.f.open_blob(kAbc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the target has no blob " + kAbc);
  EXPECT_EQ(missing.error().failure, GitFailureKind::Local);
  EXPECT_FALSE(*d.f.blob_size(kAbc));
  fs::create_directories(d.t / "usb/blobs/ba" / kAbc);  // a folder under a blob's name is no blob
  EXPECT_FALSE(*d.f.blob_size(kAbc));
}

TEST(FolderBlobs, ADamagedBlobFailsAtTheEndOnce) {
  Folder d;
  TextSource abc("abc");
  ASSERT_TRUE(d.f.put_blob(kAbc, abc));
  // As long as the original three bytes, so only the hash can tell the difference.
  write_file(d.t / "usb/blobs/ba" / kAbc, "abx");
  auto r = d.f.open_blob(kAbc);
  ASSERT_TRUE(r);
  char buf[16];
  // The damaged bytes are handed out first; the error comes with the read that meets the end.
  EXPECT_EQ((*r)->read(buf).value_or(0), 3u);
  auto end = (*r)->read(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "the blob " + kAbc + " is damaged: its bytes hash to " + store::digest::sha256_hex("abx"));
  // The verdict is given once, after which the end reads as a plain 0.
  EXPECT_EQ((*r)->read(buf).value_or(9), 0u);
}

TEST(FolderBlobs, WritersOfOneBlobAtOnce) {
  Folder d;
  // Several buffers long, which gives the eight writers time to overlap.
  std::string bytes(200'000, 'z');
  const std::string name = store::digest::sha256_hex(bytes);
  std::vector<std::thread> ts;
  std::atomic<int> stored{0}, present{0}, failed{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      TextSource s(bytes);
      auto r = d.f.put_blob(name, s);
      (r ? (*r ? present : stored) : failed)++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stored, 1);  // the first link wins; the others find it there
  // Covers writers that saw the file before reading their source and those that lost at the link.
  EXPECT_EQ(present, 7);
  // Every loser has removed its temporary file.
  EXPECT_EQ(d.files_in_blobs(), 1u);
  EXPECT_EQ(read_all(**d.f.open_blob(name)).value_or(""), bytes);
}

}  // namespace
}  // namespace rez::sync::folder
