#pragma once
// Taking a bundle in safely. The check reads only the three signed heads
// ("manifest.json", "SHA256SUMS", "SHA256SUMS.sig") into memory and verifies
// the manifest, the signer's key and the signature; nothing is written
// before it passes. The unpack then writes only the git bundles the signed
// list names, each at most the size its manifest entry gives and hashed as
// it is written, into a private folder (plain files only, names that stay
// inside).
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "sync/keys/keys.hpp"
#include "sync/records/records.hpp"

namespace rez::bundle {

struct Signer {
  std::string device;
  std::string name;
  std::string public_key;
  std::string fingerprint;
  bool operator==(const Signer&) const = default;
};

// Why a bundle was not taken in; text() is the sentence shown.
struct ImportError {
  enum class Kind { Unreadable, Invalid, TooNew, Checksum, BadSignature, Untrusted, KeyChanged, ChainGap, NeedsFull, Git, Other };
  Kind kind = Kind::Other;
  std::string message;  // the message, member description, or git's text
  Signer signer;        // Untrusted
  std::vector<std::string> projects;  // Untrusted
  std::string device;   // KeyChanged
  std::string chain;    // ChainGap
  std::uint64_t seq = 0, last = 0;  // ChainGap
  std::string project;  // NeedsFull
  std::string text() const;

  static ImportError of(Kind k, std::string message) {
    ImportError e;
    e.kind = k;
    e.message = std::move(message);
    return e;
  }
};
std::string_view kind_name(ImportError::Kind k);

// The unpack folder; removed (with everything in it) when the value goes.
class UnpackedBundle {
 public:
  explicit UnpackedBundle(std::filesystem::path dir) : dir_(std::move(dir)) {}
  UnpackedBundle(UnpackedBundle&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  UnpackedBundle& operator=(UnpackedBundle&&) = delete;
  UnpackedBundle(const UnpackedBundle&) = delete;
  ~UnpackedBundle();
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

inline constexpr std::uint64_t kMaxEntries = 50000;
inline constexpr std::uint64_t kMaxBytes = 4294967296ull;

// The largest head (manifest, checksum list, signature) a bundle may have.
inline constexpr std::uint64_t kMaxHeadBytes = 8u << 20;

struct CheckedBundle {
  sync::records::Manifest manifest;
  Signer signer;
  keys::PublicKey key{};
  // The git bundle members and their signed SHA-256 digests.
  std::map<std::string, std::string> members;
};
// Checks a bundle file or folder from its heads alone; writes nothing.
Result<CheckedBundle, ImportError> check(const std::filesystem::path& source, std::string_view version);

// The members `checked` names, brought into "import-<pid>-u_…" under `work`;
// a member longer than its manifest entry says, or one whose bytes do not
// match its digest, is refused as it is written.
Result<UnpackedBundle, ImportError> unpack(const std::filesystem::path& source, const std::filesystem::path& work,
                                           const CheckedBundle& checked);

struct OpenedBundle {
  CheckedBundle checked;
  UnpackedBundle unpacked;
};
// The check, then the unpack.
Result<OpenedBundle, ImportError> open(const std::filesystem::path& source, const std::filesystem::path& work,
                                       std::string_view version);

}  // namespace rez::bundle
