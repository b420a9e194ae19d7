/*
 * Keeps the current storage in one lock-guarded shared pointer and does the reads, writes and
 * deletes of project files through it. Each operation takes its own reference from configured(),
 * so a switch by install in the middle of a read or upload does not pull the store away.
 * LocalStore turns keys into paths with local_path and stages long uploads beside their target
 * until complete renames them. put_stream chooses between one put and an upload in parts, and
 * describe joins the current storage with the state of the stored credentials.
 */
#include "files/file_storage/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/filesys/leftovers.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "secrets/secrets_json/secrets_json.hpp"

namespace rez::file_storage {

namespace fs = std::filesystem;

namespace {

std::string os_text(int e) { return std::strerror(e); }

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, perhaps after it had been reused. A negative value means none, so the result of a failed
// open can be wrapped first and tested afterwards.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may take only some of the bytes: of 10, a return of 6 leaves 4 for the next
// turn. On false, errno still holds the cause, and the bytes already written stay in the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class LocalUpload final : public Upload {
 public:
  LocalUpload(fs::path target, fs::path staged, int fd) : target_(std::move(target)), staged_(std::move(staged)), fd_(fd) {}
  // An upload dropped before complete succeeds takes its staged file with it. The error_code
  // overload keeps a failed removal from throwing out of the destructor; fd_ closes after this
  // body.
  ~LocalUpload() override {
    if (fd_.fd >= 0 && !done_) {
      std::error_code ec;
      fs::remove(staged_, ec);
    }
  }
  StoreResult<void> part(std::string_view bytes) override {
    if (!write_all(fd_.fd, bytes)) return std::unexpected(StoreError{"write " + staged_.string() + ": " + os_text(errno)});
    return {};
  }
  StoreResult<void> complete() override {
    // Synced before the rename, or a crash could leave the final name on a file whose bytes never
    // reached the disk. The rename replaces an older object in one step. done_ is set only after
    // both, so a failure of either leaves the staged file to the destructor.
    if (::fsync(fd_.fd) != 0) return std::unexpected(StoreError{"sync " + staged_.string() + ": " + os_text(errno)});
    if (::rename(staged_.c_str(), target_.c_str()) != 0)
      return std::unexpected(StoreError{"rename " + target_.string() + ": " + os_text(errno)});
    done_ = true;
    return {};
  }

 private:
  fs::path target_;
  fs::path staged_;
  Fd fd_;
  bool done_ = false;
};

class LocalStore final : public ObjectStore {
 public:
  explicit LocalStore(fs::path folder) : folder_(std::move(folder)) {}

  StoreResult<void> put(std::string_view key, std::string_view bytes) override {
    auto at = place(key, true);
    if (!at) return std::unexpected(at.error());
    if (auto w = paths::write_atomic(*at, bytes, 0600); !w) return std::unexpected(StoreError{w.error().message});
    return {};
  }

  StoreResult<std::string> get(std::string_view key) override {
    // The huge count is cut down to the object's size by get_range.
    auto s = get_range(key, 0, UINT64_MAX);
    if (!s) return std::unexpected(s.error());
    return std::move(s->bytes);
  }

  StoreResult<Slice> get_range(std::string_view key, std::uint64_t first, std::uint64_t count) override {
    auto at = place(key, false);
    if (!at) return std::unexpected(at.error());
    // O_NOFOLLOW refuses a symbolic link as the last path component. Type and size are then read
    // from the open descriptor, so they describe the very file that is read.
    Fd f(::open(at->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) {
      // errno is saved because it is used twice and building the text in between could change it.
      // Only ENOENT counts as missing; a permission failure, for one, does not.
      const int e = errno;
      return std::unexpected(StoreError{"read " + std::string(key) + ": " + os_text(e), e == ENOENT});
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(StoreError{"read " + std::string(key) + ": not a stored file"});
    Slice out;
    out.total = static_cast<std::uint64_t>(st.st_size);
    // This return also keeps the subtraction below from wrapping. With a total of 10, first 8 and
    // count 5, n is 2.
    if (first >= out.total) return out;
    const std::uint64_t n = std::min<std::uint64_t>(count, out.total - first);
    out.bytes.resize(static_cast<std::size_t>(n));
    std::uint64_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(f.fd, out.bytes.data() + got, static_cast<std::size_t>(n - got),
                                static_cast<off_t>(first + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(StoreError{"read " + std::string(key) + ": " + os_text(errno)});
      // The file can shrink after its size was taken; the resize below then cuts the unread tail
      // off.
      if (r == 0) break;
      got += static_cast<std::uint64_t>(r);
    }
    out.bytes.resize(static_cast<std::size_t>(got));
    return out;
  }

  StoreResult<void> remove(std::string_view key) override {
    auto at = place(key, false);
    if (!at) return std::unexpected(at.error());
    if (::unlink(at->c_str()) != 0 && errno != ENOENT)
      return std::unexpected(StoreError{"remove " + std::string(key) + ": " + os_text(errno)});
    return {};
  }

  StoreResult<std::unique_ptr<Upload>> open_upload(std::string_view key) override {
    auto at = place(key, true);
    if (!at) return std::unexpected(at.error());
    const fs::path staged = filesys::staging_sibling(*at);
    // O_EXCL makes the create fail if the staged name is already there, so two uploads cannot
    // write into one file. place has made the parent folder by now.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(StoreError{"create " + staged.string() + ": " + os_text(errno)});
    return std::unique_ptr<Upload>(new LocalUpload(*at, staged, fd));
  }

 private:
  // Each operation of the store resolves its key here. Only put and open_upload ask for the parent
  // folder, so reads and removals create nothing.
  StoreResult<fs::path> place(std::string_view key, bool make_folder) const {
    fs::path at = local_path(folder_, key);
    if (at.empty()) return std::unexpected(StoreError{"'" + std::string(key) + "' is not a storage key"});
    if (make_folder) {
      if (auto made = paths::create_dirs(at.parent_path()); !made)
        return std::unexpected(StoreError{made.error().message});
    }
    return at;
  }
  fs::path folder_;
};

// Guards the pointer, not the Storage behind it: readers copy the pointer under a shared lock and
// use the store after releasing it.
std::shared_mutex g_lock;
std::shared_ptr<const Storage> g_current;

// These texts open with a blank line because explain_error appends them straight after the
// failure's own text.
constexpr std::string_view kExplain401 =
    "\n\nR2 answers 401 for several different problems and will not say which:\n"
    "- the token has a client-IP filter that this machine is outside of;\n"
    "- the token was rolled or deleted;\n"
    "- the bucket does not exist, or is outside the token's scope (the common case on a first run: R2 answers 401 "
    "rather than 404 to a caller that may not be entitled to know);\n"
    "- the Secret Access Key is wrong: for a token made through the Cloudflare API it is the SHA-256 of the token "
    "value, 64 hexadecimal characters.";
constexpr std::string_view kExplain403 =
    "\n\nR2 returns 403 when the credentials are valid but not allowed to do this — check the token has Object Read "
    "*and* Write, and that this bucket is inside its scope if you limited it to specific buckets.";
constexpr std::string_view kExplain404 =
    "\n\nThat bucket does not exist in this account. Check the name, and that the account id is the one the bucket "
    "lives in.";

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// Walks the key part by part and skips empty parts, so "projects//a" and "/projects/a" both give
// <folder>/projects/a. A key of slashes alone yields no part and so the empty path.
fs::path local_path(const fs::path& files_folder, std::string_view key) {
  fs::path out = files_folder;
  bool any = false;
  std::size_t at = 0;
  while (at <= key.size()) {
    const std::size_t slash = key.find('/', at);
    const std::string_view part = key.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty()) {
      // Parts are compared whole, so "a..b" passes while ".." does not. The NUL needs its explicit
      // length: without it the search word would be empty, which is found in every text, and every
      // key would be turned down.
      if (part == "." || part == ".." || has(part, std::string_view("\0", 1)) || has(part, "\\")) return {};
      out /= std::string(part);
      any = true;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return any ? out : fs::path{};
}

// Only builds the Storage; the caller installs it. is_r2 keeps its default of false, which
// describe reports as "disk".
Result<Storage> open_local(const fs::path& projects_root) {
  const fs::path folder = projects_root / ".files";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("create " + folder.string() + ": " + ec.message());
  if (!fs::is_directory(folder, ec)) return fail("could not use " + folder.string() + ": not a folder");
  Storage s;
  s.label = folder.string();
  s.store = std::make_shared<LocalStore>(folder);
  return s;
}

void install(Storage s) {
  // Built before the lock is taken, so readers do not wait for the allocation.
  auto next = std::make_shared<const Storage>(std::move(s));
  std::unique_lock lock(g_lock);
  g_current = std::move(next);
}

void uninstall() {
  std::unique_lock lock(g_lock);
  g_current.reset();
}

Result<std::shared_ptr<const Storage>> configured() {
  std::shared_lock lock(g_lock);
  if (!g_current) return fail("file storage is not configured");
  return g_current;
}

std::string explain_error(std::string_view text) {
  std::string out = "could not write to storage: " + std::string(text);
  // The first match wins, and the words are looked for anywhere in the text: one holding both
  // "403" and "404" gets the 403 paragraph.
  if (has(text, "401") || has(text, "Unauthorized"))
    out += kExplain401;
  else if (has(text, "403") || has(text, "Forbidden"))
    out += kExplain403;
  else if (has(text, "404") || has(text, "NoSuchBucket"))
    out += kExplain404;
  return out;
}

std::string project_key(std::string_view project, std::string_view file) {
  return "projects/" + std::string(project) + "/" + std::string(file);
}

// Chunks gather in buffer until it reaches kPartBytes. Chunks of 5 MiB, three in all, give a part
// of 10 MiB and a last one of 5. A source that ends at once stores an empty object and returns 0.
Result<std::uint64_t> put_stream(const Storage& storage, std::string_view key, const Source& source) {
  std::string buffer;
  std::unique_ptr<Upload> upload;
  std::uint64_t total = 0;
  while (auto item = source()) {
    // Returning here destroys an upload that was begun without completing it.
    if (!*item) return fail("upload interrupted: " + item->error().message);
    total += (*item)->size();
    buffer += **item;
    if (buffer.size() >= kPartBytes) {
      if (!upload) {
        auto opened = storage.store->open_upload(key);
        if (!opened) return fail("could not start a multipart upload: " + opened.error().text);
        upload = std::move(*opened);
      }
      if (auto p = upload->part(buffer); !p) return fail("could not upload part: " + p.error().text);
      buffer.clear();
    }
  }
  if (upload) {
    // The buffer is empty when the stream ended just as a part went up, as with exactly 8 MiB in
    // all.
    if (!buffer.empty()) {
      if (auto p = upload->part(buffer); !p) return fail("could not upload the last part: " + p.error().text);
    }
    if (auto c = upload->complete(); !c) return fail("could not finish the upload: " + c.error().text);
    return total;
  }
  if (auto p = storage.store->put(key, buffer); !p) return fail("could not store the file: " + p.error().text);
  return total;
}

Result<std::uint64_t> put_stream(std::string_view key, const Source& source) {
  auto storage = configured();
  if (!storage) return std::unexpected(storage.error());
  return put_stream(**storage, key, source);
}

Result<std::string> get_project_file(std::string_view project, std::string_view file) {
  auto storage = configured();
  if (!storage) return std::unexpected(storage.error());
  const std::string key = project_key(project, file);
  auto got = (*storage)->store->get(key);
  if (!got) {
    if (got.error().missing) return fail("read " + key + ": No such file or directory");
    return fail("could not read the file: " + got.error().text);
  }
  return std::move(*got);
}

Status read_project_file(std::string_view project, std::string_view file, std::uint64_t slice,
                         const std::function<bool(std::string_view)>& take) {
  auto storage = configured();
  if (!storage) return std::unexpected(storage.error());
  const std::string key = project_key(project, file);
  std::uint64_t at = 0, total = 0;
  // The test comes last so that an empty file still reaches take once. Ten bytes with a slice of 4
  // arrive as 4, 4 and 2.
  do {
    auto got = (*storage)->store->get_range(key, at, slice);
    if (!got) {
      if (got.error().missing) return fail("read " + key + ": No such file or directory");
      return fail("could not read the file: " + got.error().text);
    }
    total = got->total;
    // Without this, an empty slice before the end would leave at unchanged and repeat the same
    // read forever. A slice of 0 on a file with bytes ends here too.
    if (got->bytes.empty() && at < total) return fail("could not read the file: it ended after " + std::to_string(at) + " bytes");
    at += got->bytes.size();
    if (!take(got->bytes)) return {};
  } while (at < total);
  return {};
}

Status delete_project_file(std::string_view project, std::string_view file) {
  auto storage = configured();
  if (!storage) return std::unexpected(storage.error());
  auto gone = (*storage)->store->remove(project_key(project, file));
  // LocalStore already reports a missing file as removed; the missing flag covers a store that
  // returns it as an error.
  if (!gone && !gone.error().missing) return fail("could not delete the file: " + gone.error().text);
  return {};
}

const json::Record<R2Field>& R2Field::json_record() {
  static const auto r = json::record<R2Field>("R2Field", json::field("name", &R2Field::name),
                                              json::field("label", &R2Field::label), json::field("set", &R2Field::set));
  return r;
}

const json::Record<StorageInfo>& StorageInfo::json_record() {
  static const auto r = json::record<StorageInfo>(
      "StorageInfo", json::field("backend", &StorageInfo::backend), json::field("location", &StorageInfo::location),
      json::field("accountId", &StorageInfo::accountId), json::field("bucket", &StorageInfo::bucket),
      json::field("r2Configured", &StorageInfo::r2Configured), json::field("r2Fields", &StorageInfo::r2Fields));
  return r;
}

// The storage in use and the stored credentials are read independently, so backend can be "disk"
// while r2Configured is true, as after a successful storage_test.
StorageInfo describe() {
  StorageInfo info;
  info.backend = "none";
  if (auto s = configured()) {
    info.backend = (*s)->is_r2 ? "r2" : "disk";
    info.location = (*s)->label;
  }
  info.accountId = secrets_json::lookup("R2_ACCOUNT_ID").value_or("");
  info.bucket = secrets_json::lookup("R2_BUCKET").value_or("");
  static constexpr std::array<std::string_view, 4> kNames = {"R2_ACCOUNT_ID", "R2_BUCKET", "R2_ACCESS_KEY_ID",
                                                            "R2_SECRET_ACCESS_KEY"};
  // Starts true and is cleared by the first credential that is not set, so it holds only when all
  // four are.
  info.r2Configured = true;
  for (std::string_view name : kNames) {
    R2Field f;
    f.name = std::string(name);
    // A name without a catalogue entry keeps an empty label.
    for (const auto& c : secrets_json::catalogue())
      if (c.name == name) f.label = std::string(c.help);
    f.set = secrets_json::is_set(name);
    info.r2Configured = info.r2Configured && f.set;
    info.r2Fields.push_back(std::move(f));
  }
  return info;
}

}  // namespace rez::file_storage
