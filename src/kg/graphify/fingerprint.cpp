/*
 * Decides by name what is kept away from Graphify and reduces a source folder to one SHA-256 hex
 * string. The fingerprint first collects the paths, then sorts them, then feeds each entry's
 * relative name, size and time or content digest into a single running hash; equal trees give
 * equal strings whatever order the file system lists them in. The byte layout fed to the hash is
 * the contract: any change to it makes every earlier fingerprint differ. The exclusion patterns
 * are not used by the fingerprint, which has a shorter skip list of its own.
 */
#include "kg/graphify/fingerprint.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "base/filesys/filesys.hpp"

namespace rez::graphify {

namespace {

// Owns one SHA-256 context, started in the constructor. finish_raw ends the hash and may be called
// once, with no feed after it; it returns the 32 raw bytes, not hex.
struct FingerprintDigest {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  FingerprintDigest() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void feed(const void* p, std::size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  std::string finish_raw() {
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }
};

// Two lower-case digits a byte, high half first: 0xAF becomes "af", so a digest gives 64
// characters.
std::string fingerprint_hex(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) out += kHex[c >> 4], out += kHex[c & 15];
  return out;
}

// Writes the low byte first whatever the machine's own order, so 0x0102 is fed as 02 01 and six
// zero bytes.
void fingerprint_u64(FingerprintDigest& d, std::uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  d.feed(b, 8);
}

}  // namespace

// Entries without a star match a whole name only, which is why both ".env" and ".env.*" are
// listed: the second needs the dot after "env" and misses the plain file. Matching is
// case-sensitive, and an entry applies to files and folders alike.
std::vector<std::string> default_excludes() {
  return {"node_modules", ".git", "target", "dist", "build", ".venv", "venv", "__pycache__", ".next", ".nuxt",
          ".svelte-kit", ".turbo", ".gradle", "Pods", ".dart_tool", ".env", ".env.*", "*.pem", "*.key", "*.p12",
          "*.pfx", "*.p8", "*.ppk", "*.kdbx", "*.jks", "*.keystore", "*.tfvars", "*.tfstate", "id_rsa*",
          "id_ed25519*", "id_ecdsa*", "id_dsa*", "service-account*", "*secret*", ".dev.vars", ".npmrc", ".netrc",
          ".pgpass", ".htpasswd", ".git-credentials", ".pypirc", "credentials.json", "credentials", ".ssh", ".aws",
          ".gnupg", ".kube"};
}

// Only a star at either end is special; one in the middle is compared literally. "*.pem" becomes
// an ends-with test on ".pem", "id_rsa*" a starts-with test and "*secret*" a search. The size test
// keeps a lone "*" from being stripped twice: it counts as leading only, leaves an empty core and
// matches every name.
bool matches_exclude(std::string_view p, std::string_view name) {
  const bool lead = p.starts_with('*'), trail = p.size() > 1 && p.ends_with('*');
  std::string_view core = p.substr(lead ? 1 : 0);
  if (trail) core.remove_suffix(1);
  if (lead && trail) return name.find(core) != std::string_view::npos;
  if (lead) return name.ends_with(core);
  if (trail) return name.starts_with(core);
  return name == p;
}

// A folder that cannot be opened fails the whole fingerprint. Directories are walked but not
// hashed themselves, so an added empty folder changes nothing.
Result<std::string> source_fingerprint(const std::filesystem::path& folder, bool by_content) {
  namespace fs = std::filesystem;
  std::vector<fs::path> stack{folder}, entries;
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::unexpected(to_error(dir.string() + ": " + filesys::os_error(ec)));
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      // symlink_status does not follow links, so a link to a folder lands among the entries and
      // cannot lead the walk out of the tree or round in a loop.
      const auto st = it->symlink_status(e2);
      if (e2) continue;
      if (fs::is_directory(st)) {
        const std::string name = it->path().filename().string();
        // Exact names, at any depth. Other excluded folders such as dist or build do take part, so
        // a change in them alters the result.
        if (name == ".git" || name == "target" || name == "node_modules") continue;
        stack.push_back(it->path());
      } else {
        entries.push_back(it->path());
      }
    }
  }
  std::sort(entries.begin(), entries.end());  // component by component
  FingerprintDigest d;
  for (const auto& e : entries) {
    // Relative to the folder, so where the tree lies on disk does not enter the hash.
    const std::string rel = e.lexically_relative(folder).string();
    d.feed(rel.data(), rel.size());
    // Ends the name; a path cannot hold a zero byte, so the name cannot run into the size bytes
    // that follow.
    d.feed("\0", 1);
    struct stat st {};
    // An entry that has vanished since the listing still counts by its name; likewise an
    // unreadable file below counts by name and size.
    if (::lstat(e.c_str(), &st) != 0) continue;
    fingerprint_u64(d, static_cast<std::uint64_t>(st.st_size));
    // Links and other special entries fall through to the time branch even when contents are asked
    // for.
    if (by_content && S_ISREG(st.st_mode)) {
      std::ifstream in(e, std::ios::binary);
      if (!in) continue;
      // Each file gets a digest of its own, so a fixed 32 bytes enter the outer hash whatever the
      // file's length.
      FingerprintDigest file;
      char buf[65536];
      while (in.read(buf, sizeof buf) || in.gcount() > 0) file.feed(buf, static_cast<std::size_t>(in.gcount()));
      const std::string raw = file.finish_raw();
      d.feed(raw.data(), raw.size());
    } else if (st.st_mtim.tv_sec >= 0) {
      // Computed in 128 bits and fed as two words, low then high; for present-day times the high
      // word is zero but still part of the layout.
      const unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                   static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
      fingerprint_u64(d, static_cast<std::uint64_t>(ns));
      fingerprint_u64(d, static_cast<std::uint64_t>(ns >> 64));
    }
  }
  return fingerprint_hex(d.finish_raw());
}

}  // namespace rez::graphify
