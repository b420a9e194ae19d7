#pragma once
// Host keys on record. The system writes only its own known_hosts file (in
// its configuration folder); the person's files are only read. Lines have
// OpenSSH's form: patterns, a blank, the key type, a blank, the Base64 key.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::ssh {

struct KnownHostsFiles {
  std::filesystem::path own;                  // the one file written
  std::vector<std::filesystem::path> others;  // read only, in order
  // The own file, then the others.
  std::vector<std::filesystem::path> all() const;
};

// The key one host showed in its handshake.
struct HostKeySeen {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
  std::string fingerprint;  // "SHA256:" and unpadded Base64
  std::string openssh;      // "type base64", empty when it could not be encoded
  // The algorithm without a leading "ssh-", a blank, the fingerprint.
  std::string short_text() const;
};

struct HostKeyVerdict {
  enum class Kind { Known, Unknown, Changed };
  Kind kind = Kind::Unknown;
  std::filesystem::path file;  // Changed: the file of the other key
  std::size_t line = 0;        // its 1-based line; 0 when the file could not be read
  bool operator==(const HostKeyVerdict&) const = default;
};

namespace known_hosts {

// "host" for port 22, "[host]:port" for any other.
std::string host_pattern(std::string_view host, std::uint16_t port);

// OpenSSH's pattern match: '*' any run, '?' one character, ASCII case ignored.
bool glob(std::string_view pattern, std::string_view text);

// Whether a line's pattern field names host and port: plain and wildcard
// patterns ('*', '?'), negations ('!') and hashed entries ("|1|salt|hash",
// HMAC-SHA1 of the host pattern).
bool patterns_match(std::string_view field, std::string_view host, std::uint16_t port);

// What the files say of `algorithm` + `blob` (Base64) for host and port, the
// files in order: a file holding this very key makes it Known; a file holding
// another key of the same algorithm (and not this one) stops at once with
// Changed at that line; a file that exists but cannot be read stops with
// Changed at line 0; a file holding the host only with keys of other
// algorithms gives, the first time, a Changed candidate kept to the end.
// A missing file is skipped. A @revoked line for this key is Changed.
HostKeyVerdict verdict(const std::vector<std::filesystem::path>& files, std::string_view host, std::uint16_t port,
                       std::string_view algorithm, std::string_view blob);

// The algorithms of the keys the files hold for host and port, each once,
// in the order found.
std::vector<std::string> algorithms_for(const std::vector<std::filesystem::path>& files, std::string_view host,
                                        std::uint16_t port);

// Records `openssh` ("type base64") as trusted for host and port in the own
// file, refusing a key the files say has changed.
Status learn(const KnownHostsFiles& files, std::string_view host, std::uint16_t port, std::string_view openssh);

// Removes every line of the own file whose patterns hold host and port
// exactly (hashed entries never match); the number removed.
Result<std::size_t> forget(const std::filesystem::path& own, std::string_view host, std::uint16_t port);

}  // namespace known_hosts
}  // namespace rez::ssh
