/*
 * Supplies the default answers for the operations a kind of target may lack, so a kind overrides
 * just the ones it has. Most defaults are an unsupported error, but take_lease succeeds with
 * nothing in it. The file also holds two plain helpers for byte streams: TextSource hands out a
 * string in pieces, and read_all drains a source until it reports 0 bytes.
 */
#include "sync/target/target.hpp"

#include <algorithm>
#include <cstring>

namespace rez::sync {
namespace {
constexpr const char* kNoBlobs = "this target holds no blobs";
}

TargetResult<std::string> SyncTarget::join_code() {
  return std::unexpected(SyncError::unsupported(describe().kind + " has no pairing: it needs no join code"));
}

TargetResult<std::map<std::string, std::string>> SyncTarget::all_heads() {
  return std::unexpected(SyncError::unsupported("this target answers one project at a time"));
}

TargetResult<std::optional<TargetLease>> SyncTarget::take_lease(const std::string&, std::chrono::milliseconds) {
  // Success without a lease: callers have to look inside the optional before using it.
  return std::optional<TargetLease>();
}

TargetResult<bool> SyncTarget::put_blob(const std::string&, ByteSource&) {
  return std::unexpected(SyncError::unsupported(kNoBlobs));
}

TargetResult<std::unique_ptr<ByteSource>> SyncTarget::open_blob(const std::string&) {
  return std::unexpected(SyncError::unsupported(kNoBlobs));
}

TargetResult<std::optional<std::uint64_t>> SyncTarget::blob_size(const std::string&) {
  return std::unexpected(SyncError::unsupported(kNoBlobs));
}

TargetResult<std::vector<std::string>> SyncTarget::missing_blobs(const std::vector<std::string>&) {
  return std::unexpected(SyncError::unsupported(kNoBlobs));
}

TargetResult<std::unique_ptr<TargetNotifier>> SyncTarget::open_notifier(const std::optional<std::string>&) {
  return std::unexpected(SyncError::unsupported("this target has no notifier: REZ looks for changes on the schedule"));
}

TargetResult<std::vector<std::string>> SyncTarget::members() {
  return std::unexpected(SyncError::unsupported("this target has no members"));
}

Result<std::size_t, std::string> TextSource::read(std::span<char> into) {
  // at_ never passes the end of the text, so the subtraction cannot wrap. Ten bytes read through a
  // four-byte buffer come as 4, 4, 2 and then 0, the end mark.
  const std::size_t n = std::min(into.size(), text_.size() - at_);
  std::memcpy(into.data(), text_.data() + at_, n);
  at_ += n;
  return n;
}

Result<std::string, std::string> read_all(ByteSource& source) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = source.read(buf);
    // A failure part way drops the bytes gathered so far.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace rez::sync
