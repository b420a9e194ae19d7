// The local disk store on a real folder, the streamed store's puts and
// parts, the switch between stores and the sentences of a refused write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/testing/testing.hpp"
#include "files/file_storage/storage.hpp"

namespace fst = rez::file_storage;
namespace fs = std::filesystem;

namespace {

// An object store that records what it was asked; the upload's second part
// fails when asked to.
struct Recording final : fst::ObjectStore {
  // Calls in the order they came, with byte counts, which the tests compare whole. get, get_range
  // and remove add nothing to it.
  std::vector<std::string> asked;
  bool fail_second_part = false;
  std::map<std::string, std::string> objects;
  struct Up final : fst::Upload {
    // Not owned: the upload writes into this store's log and objects, so the store must outlive
    // it.
    Recording* r;
    std::string key;
    std::string bytes;
    int parts = 0;
    fst::StoreResult<void> part(std::string_view b) override {
      ++parts;
      // Logged before the failure is decided, so a refused part still shows in `asked` although
      // its bytes are not kept.
      r->asked.push_back("part " + std::to_string(b.size()));
      if (r->fail_second_part && parts == 2) return std::unexpected(fst::StoreError{"HTTP 500: slow down"});
      bytes += b;
      return {};
    }
    fst::StoreResult<void> complete() override {
      r->asked.push_back("complete");
      // The object appears only here, so an upload that is not completed leaves no key in the
      // store.
      r->objects[key] = bytes;
      return {};
    }
  };
  fst::StoreResult<void> put(std::string_view key, std::string_view b) override {
    asked.push_back("put " + std::to_string(b.size()));
    objects[std::string(key)] = std::string(b);
    return {};
  }
  fst::StoreResult<std::string> get(std::string_view key) override {
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return std::unexpected(fst::StoreError{"gone", true});
    return it->second;
  }
  fst::StoreResult<fst::Slice> get_range(std::string_view, std::uint64_t, std::uint64_t) override { return fst::Slice{}; }
  fst::StoreResult<void> remove(std::string_view key) override {
    objects.erase(std::string(key));
    return {};
  }
  fst::StoreResult<std::unique_ptr<fst::Upload>> open_upload(std::string_view key) override {
    asked.push_back("open");
    auto u = std::make_unique<Up>();
    u->r = this;
    u->key = std::string(key);
    return std::unique_ptr<fst::Upload>(std::move(u));
  }
};

// A source that gives one string of 'x' per size and then nullopt for the end. `fail_at` counts
// calls from 0 and is checked before the end, so an index equal to the number of sizes fails after
// the last chunk.
fst::Source chunks(std::vector<std::size_t> sizes, std::optional<std::size_t> fail_at = std::nullopt) {
  // The position sits behind a shared pointer because the lambda's own captures are const, and so
  // that copies of the source go on from the same place.
  auto i = std::make_shared<std::size_t>(0);
  return [sizes = std::move(sizes), i, fail_at]() -> std::optional<rez::Result<std::string>> {
    if (fail_at && *i == *fail_at) {
      ++*i;
      return rez::Result<std::string>(rez::fail("the client went away"));
    }
    if (*i >= sizes.size()) return std::nullopt;
    return rez::Result<std::string>(std::string(sizes[(*i)++], 'x'));
  };
}

constexpr std::size_t MiB = 1024 * 1024;

}  // namespace

// Chunks gather until at least 8 MiB are held and then go out as one part; a source that ends
// earlier becomes a single put. Three chunks of 5 MiB show it: the first two make a part of
// 10485760 bytes, and the last 5242880 go out as a smaller final part.
TEST(FileStorage, StreamedStoresPutSmallAndSendLargeInParts) {
  struct Case {
    std::vector<std::size_t> chunks;
    std::vector<std::string> asked;
  } cases[] = {
      {{}, {"put 0"}},
      {{8 * MiB - 1}, {"put 8388607"}},
      {{8 * MiB}, {"open", "part 8388608", "complete"}},
      {{3 * MiB, 3 * MiB, 3 * MiB}, {"open", "part 9437184", "complete"}},
      {{5 * MiB, 5 * MiB, 5 * MiB}, {"open", "part 10485760", "part 5242880", "complete"}},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<Recording>();
    fst::Storage s{"rec", store, false};
    auto total = fst::put_stream(s, "projects/p/f1", chunks(c.chunks));
    ASSERT_TRUE(total) << total.error().message;
    std::size_t want = 0;
    for (auto n : c.chunks) want += n;
    EXPECT_EQ(*total, want);
    EXPECT_EQ(store->asked, c.asked);
    EXPECT_EQ(store->objects["projects/p/f1"].size(), want);
  }
  // A failing part ends the run with its sentence; the upload is left open.
  auto store = std::make_shared<Recording>();
  store->fail_second_part = true;
  fst::Storage s{"rec", store, false};
  // Each chunk is over 8 MiB by itself, so each becomes its own part and the second one is
  // refused.
  auto r = fst::put_stream(s, "k", chunks({9 * MiB, 9 * MiB}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not upload part: HTTP 500: slow down");
  // The refused part is in the log, and no "complete" follows it.
  EXPECT_EQ(store->asked, (std::vector<std::string>{"open", "part 9437184", "part 9437184"}));
  // A source that fails names it.
  auto broken = fst::put_stream(s, "k2", chunks({10, 10}, 1));
  ASSERT_FALSE(broken);
  // Call 1 fails when only 10 bytes have been read. The prefix tells a broken source from a store
  // that refused a part.
  EXPECT_EQ(broken.error().message, "upload interrupted: the client went away");
}

TEST(FileStorage, TheLocalDiskStoreOnARealFolder) {
  rez::testing::TempDir root;
  auto s = fst::open_local(root.path());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->label, (root.path() / ".files").string());
  EXPECT_FALSE(s->is_r2);
  auto& st = *s->store;
  ASSERT_TRUE(st.put("projects/p/f1", "hello world"));
  const fs::path at = root.path() / ".files/projects/p/f1";
  EXPECT_EQ(rez::testing::read_file(at), "hello world");
  // The word `struct` is needed, since `stat` also names the function called below.
  struct stat info {};
  ASSERT_EQ(::stat(at.c_str(), &info), 0);
  // st_mode also holds the file type, so it is masked to the permission bits: the owner may read
  // and write, others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto whole = st.get("projects/p/f1");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "hello world");
  // `count` is a length, not a last offset. In the 11 bytes of "hello world", 6 with 100 is cut to
  // the 5 bytes that are left, while 11 and 40 start at or past the end and succeed with no bytes.
  struct Range {
    std::uint64_t first, count;
    std::string bytes;
  } ranges[] = {{0, 5, "hello"}, {6, 100, "world"}, {11, 4, ""}, {40, 1, ""}};
  for (const auto& r : ranges) {
    auto got = st.get_range("projects/p/f1", r.first, r.count);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, r.bytes) << r.first;
    // The size of the whole file, even when the slice is empty.
    EXPECT_EQ(got->total, 11u);
  }
  auto missing = st.get("projects/p/none");
  ASSERT_FALSE(missing);
  // The flag lets a caller tell an absent key from a read that failed for another reason.
  EXPECT_TRUE(missing.error().missing);
  // An upload is readable only once it is complete, and leaves no staging file.
  auto up = st.open_upload("projects/p/big");
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->part("abc"));
  ASSERT_TRUE((*up)->part("def"));
  EXPECT_FALSE(fs::exists(root.path() / ".files/projects/p/big"));
  ASSERT_TRUE((*up)->complete());
  EXPECT_EQ(rez::testing::read_file(root.path() / ".files/projects/p/big"), "abcdef");
  // Counts f1 and big; a staging file left in this folder would make it three.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(root.path() / ".files/projects/p")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
  // An upload dropped half-way leaves nothing behind.
  {
    // The upload dies at the end of this scope without complete(), so its destruction has to clear
    // what part() wrote.
    auto dropped = st.open_upload("projects/p/half");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE((*dropped)->part("abc"));
  }
  files = 0;
  for (const auto& e : fs::directory_iterator(root.path() / ".files/projects/p")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
  // Removing twice is fine.
  EXPECT_TRUE(st.remove("projects/p/f1"));
  EXPECT_TRUE(st.remove("projects/p/f1"));
  EXPECT_FALSE(fs::exists(at));
  // A link in the file's place is never followed.
  fs::create_symlink("/etc/hostname", root.path() / ".files/projects/p/link");
  // The link leads out of the store, so following it would let a key read files elsewhere on the
  // machine.
  EXPECT_FALSE(st.get("projects/p/link"));
}

// Extra slashes at the start, the end or in between are dropped. A "." or ".." step, a backslash,
// a NUL byte or a key with no steps at all gives an empty path, which means refused.
TEST(FileStorage, KeysThatAreNotPlacesOnDisk) {
  const fs::path top = "/x/.files";
  struct Case {
    // The key with a NUL is built with its length, 12, because a plain literal would stop at the
    // NUL and become the valid key "projects/p".
    std::string key;
    std::string place;  // "" refused
  } cases[] = {
      {"projects/p/f1", "/x/.files/projects/p/f1"},
      {"/projects//p/f1/", "/x/.files/projects/p/f1"},
      {"projects/../../etc/passwd", ""},
      {"projects/./p", ""},
      {"projects/p\\..\\x", ""},
      {std::string("projects/p\0x", 12), ""},
      {"", ""},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fst::local_path(top, c.key).string(), c.place) << c.key;
}

TEST(FileStorage, TheStoreInUseAndStoredProjectFiles) {
  // The store in use is shared by the whole process, so the test clears it first and again at its
  // end, to keep other tests apart from it.
  fst::uninstall();
  EXPECT_EQ(fst::configured().error().message, "file storage is not configured");
  EXPECT_EQ(fst::get_project_file("p", "f1").error().message, "file storage is not configured");
  EXPECT_EQ(fst::delete_project_file("p", "f1").error().message, "file storage is not configured");
  EXPECT_EQ(fst::describe().backend, "none");
  EXPECT_EQ(fst::describe().location, "");
  EXPECT_EQ(fst::describe().r2Fields.size(), 4u);

  rez::testing::TempDir root;
  fst::install(*fst::open_local(root.path()));
  EXPECT_EQ(fst::describe().backend, "disk");
  // This form names no store and writes to the installed one, under the key that get_project_file
  // reads back.
  auto stored = fst::put_stream(fst::project_key("p", "f1"), chunks({3}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*fst::get_project_file("p", "f1"), "xxx");
  // The end of the sentence is the system's own text for a file that does not exist.
  EXPECT_EQ(fst::get_project_file("p", "f2").error().message, "read projects/p/f2: No such file or directory");
  EXPECT_TRUE(fst::delete_project_file("p", "f1"));
  EXPECT_TRUE(fst::delete_project_file("p", "f1"));
  fst::uninstall();
}

TEST(FileStorage, ARefusedWriteIsExplainedByItsStatusWords) {
  struct Case {
    std::string error;
    std::string tail_start;  // "" for no paragraph
  } cases[] = {
      {"HTTP 401: Unauthorized", "\n\nR2 answers 401 for several different problems"},
      {"Unauthorized", "\n\nR2 answers 401"},
      {"HTTP 403: Forbidden", "\n\nR2 returns 403 when the credentials are valid"},
      {"HTTP 404: NoSuchBucket", "\n\nThat bucket does not exist in this account."},
      {"NoSuchBucket", "\n\nThat bucket does not exist"},
      {"disk full", ""},
  };
  for (const auto& c : cases) {
    const std::string head = "could not write to storage: " + c.error;
    const std::string got = fst::explain_error(c.error);
    // Must stop the test on failure: substr below throws when `got` is shorter than `head`.
    ASSERT_TRUE(got.starts_with(head)) << got;
    EXPECT_TRUE(got.substr(head.size()).starts_with(c.tail_start)) << got;
    // Every string starts with "", so this comparison is what shows that no paragraph was added.
    if (c.tail_start.empty()) EXPECT_EQ(got, head);
  }
}
