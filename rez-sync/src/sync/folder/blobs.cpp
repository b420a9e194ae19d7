// Blobs of the folder target: blobs/<first two>/<sha256>, immutable, named
// by the SHA-256 of their bytes, published only once whole and checked.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "store/digest/digest.hpp"
#include "sync/folder/folder.hpp"

namespace rez::sync::folder {

using git::GitFailureKind;

namespace {

// Bytes put_blob copies per read, so its memory use does not grow with the blob.
constexpr std::size_t kBuffer = 65536;

std::unexpected<SyncError> offline(std::string m) {
  return std::unexpected(SyncError::failed(std::move(m), GitFailureKind::Offline));
}
std::unexpected<SyncError> local(std::string m) {
  return std::unexpected(SyncError::failed(std::move(m), GitFailureKind::Local));
}
std::string err_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Neither a slash nor a dot passes, so an accepted name cannot lead out of blobs/. Uppercase is
// refused, which leaves one spelling per digest.
bool valid_name(std::string_view n) {
  if (n.size() != 64) return false;
  for (char c : n)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One write may take fewer bytes than asked, so this goes on until all n are out. An interrupted
// call is repeated; a result of 0 counts as failure, so the loop cannot spin.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Hands out the blob's bytes and checks them against the name at the end.
class VerifyingBlobReader : public ByteSource {
 public:
  // Takes over fd, which the destructor closes.
  VerifyingBlobReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~VerifyingBlobReader() override { ::close(fd_); }
  Result<std::size_t, std::string> read(std::span<char> into) override {
    ssize_t n;
    do n = ::read(fd_, into.data(), into.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(err_text(errno));
    if (n > 0) {
      if (due_) sha_.update(std::string_view(into.data(), static_cast<std::size_t>(n)));
      return static_cast<std::size_t>(n);
    }
    // A read of 0 bytes means the end of the file, so into must not be empty. The hash is compared
    // here, after all bytes were handed out: a caller may rely on them only once read has returned
    // 0.
    if (due_) {
      due_ = false;
      const std::string got = store::digest::hex(sha_.finish());
      if (got != name_) return std::unexpected("the blob " + name_ + " is damaged: its bytes hash to " + got);
    }
    return std::size_t{0};
  }

 private:
  int fd_;
  std::string name_;
  store::digest::Sha256 sha_;
  // True until the check has run, since sha_ can be finished just once; later reads at the end
  // return 0, even for a damaged blob.
  bool due_ = true;
};

}  // namespace

TargetResult<fs::path> FolderTarget::blob_path(const std::string& name) const {
  if (!valid_name(name)) return local("a blob is named by the SHA-256 of its bytes, in lowercase hex");
  return root_ / "blobs" / name.substr(0, 2) / name;
}

// Answers true when the blob was there already and false when this call stored it.
TargetResult<bool> FolderTarget::put_blob(const std::string& name, ByteSource& source) {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  auto path = blob_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (fs::is_regular_file(*path, ec)) return true;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return offline("could not make " + path->parent_path().string() + ": " + ec.message());
  // Staged inside blobs/, so that link and rename stay on one file system; the random part keeps
  // simultaneous writers apart.
  const fs::path tmp = root_ / "blobs" / (".tmp-" + random_hex16());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return offline("could not write in " + root_.string() + ": " + err_text(errno));
  // The error argument is built before this runs, so its errno text is taken before close or
  // unlink can change errno.
  auto fail = [&](std::unexpected<SyncError> e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  store::digest::Sha256 sha;
  std::string buf(kBuffer, '\0');
  for (;;) {
    auto n = source.read(std::span<char>(buf.data(), buf.size()));
    if (!n) return fail(local("reading the blob failed: " + n.error()));
    if (*n == 0) break;
    sha.update(std::string_view(buf.data(), *n));
    if (!write_all(fd, buf.data(), *n)) return fail(offline("could not write the blob: " + err_text(errno)));
  }
  // The bytes must reach the disk before the final name exists, or a crash could leave a published
  // blob without its contents.
  if (::fsync(fd) != 0) return fail(offline("could not write the blob: " + err_text(errno)));
  ::close(fd);
  const std::string got = store::digest::hex(sha.finish());
  if (got != name) {
    ::unlink(tmp.c_str());
    return local("the bytes hash to " + got + ", not to " + name + ": the blob is refused");
  }
  bool was_there = false;
  // Unlike rename, link fails when the name exists, so of several writers of one blob just one is
  // told it stored it.
  if (::link(tmp.c_str(), path->c_str()) != 0) {
    if (errno == EEXIST || fs::is_regular_file(*path, ec)) {
      was_there = true;
    } else if (::rename(tmp.c_str(), path->c_str()) != 0) {  // a file system without hard links
      const int e = errno;
      ::unlink(tmp.c_str());
      return offline("could not store the blob: " + err_text(e));
    }
  }
  ::unlink(tmp.c_str());  // gone already after the rename
  return was_there;
}

TargetResult<std::unique_ptr<ByteSource>> FolderTarget::open_blob(const std::string& name) {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  auto path = blob_path(name);
  if (!path) return std::unexpected(path.error());
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return local("the target has no blob " + name);
    return offline("could not read " + path->string() + ": " + err_text(errno));
  }
  return std::unique_ptr<ByteSource>(std::make_unique<VerifyingBlobReader>(fd, name));
}

TargetResult<std::optional<std::uint64_t>> FolderTarget::blob_size(const std::string& name) {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  auto path = blob_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Does not follow a link, so a link under a blob's name is seen as itself and counts as no blob
  // below.
  const auto st = fs::symlink_status(*path, ec);
  if (ec || !fs::exists(st)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::optional<std::uint64_t>();
    return offline("could not read " + path->string() + ": " + ec.message());
  }
  if (fs::is_directory(st) || fs::is_symlink(st)) return std::optional<std::uint64_t>();
  const auto size = fs::file_size(*path, ec);
  if (ec) return offline("could not read " + path->string() + ": " + ec.message());
  return std::optional<std::uint64_t>(size);
}

// Keeps the order and the duplicates of names; the first bad name or read error ends the whole
// call.
TargetResult<std::vector<std::string>> FolderTarget::missing_blobs(const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const auto& n : names) {
    auto size = blob_size(n);
    if (!size) return std::unexpected(size.error());
    if (!*size) missing.push_back(n);
  }
  return missing;
}

}  // namespace rez::sync::folder
