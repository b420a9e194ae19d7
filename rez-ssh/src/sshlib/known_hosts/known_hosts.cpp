/*
 * Decides whether a host's key agrees with what known_hosts files record, appends newly learned
 * keys to the own file and removes entries from it. Lookups load a file with read_all, cut it into
 * entries with each_entry and test each pattern field with patterns_match, which hands hashed
 * names to hashed_match and the rest to glob. host_pattern gives the one spelling of host and port
 * that lookups, appended lines and removals share. learn asks verdict first and writes nothing
 * when the answer is Changed. No state is kept between calls, so each call reads the files anew.
 */
#include "sshlib/known_hosts/known_hosts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/paths/paths.hpp"

namespace rez::ssh {

namespace fs = std::filesystem;

// The order matters to verdict, which stops at the first conflict: with the own file in front, its
// line is the one reported. An empty own path is left out, so the list may be empty.
std::vector<fs::path> KnownHostsFiles::all() const {
  std::vector<fs::path> out;
  out.reserve(others.size() + 1);
  if (!own.empty()) out.push_back(own);
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

// "ssh-ed25519" is shortened to "ed25519", while "ecdsa-sha2-nistp256" has no such prefix and
// stays whole.
std::string HostKeySeen::short_text() const {
  std::string_view alg = algorithm;
  if (alg.starts_with("ssh-")) alg.remove_prefix(4);
  return std::string(alg) + " " + fingerprint;
}

namespace known_hosts {
namespace {

// One entry of a known_hosts file.
struct Entry {
  // Counted from 1 over all lines of the file, comments and empty ones included.
  std::size_t line = 0;
  std::string marker;  // "@revoked", "@cert-authority" or empty
  std::string patterns;
  std::string algorithm;
  std::string blob;
};

// Splits at runs of blanks and tabs. The views point into the given line, so they live no longer
// than its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Gives nothing for empty lines, comments and lines with too few fields, so callers see only
// complete entries. The key text is not checked here.
std::optional<Entry> entry_of(std::string_view line, std::size_t number) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto f = fields_of(line);
  if (f.empty() || f[0].starts_with("#")) return std::nullopt;
  Entry e;
  e.line = number;
  std::size_t at = 0;
  if (f[0].starts_with("@")) {
    e.marker = std::string(f[0]);
    at = 1;
  }
  // Three fields must follow the marker, if there is one: "@revoked h ssh-ed25519 AAAA" has at = 1
  // and needs four. Further fields, such as a key's comment, are ignored.
  if (f.size() < at + 3) return std::nullopt;
  e.patterns = std::string(f[at]);
  e.algorithm = std::string(f[at + 1]);
  e.blob = std::string(f[at + 2]);
  return e;
}

// Strict about length: text that is empty or not a multiple of four characters gives nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off by hand. A 20-byte
  // hash is 28 characters ending in one "=": n is 21 and len becomes 20.
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("==")) len -= 2;
  else if (text.ends_with("=")) len -= 1;
  out.resize(len);
  return out;
}

// "|1|salt|hash": HMAC-SHA1 of the host pattern keyed by the salt.
bool hashed_match(std::string_view entry, std::string_view pattern) {
  // The caller must have seen the leading "|1|"; these three characters are dropped unchecked.
  entry.remove_prefix(3);
  const auto bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(entry.substr(0, bar));
  auto hash = base64_decode(entry.substr(bar + 1));
  // 20 bytes is the length of a SHA-1 digest. The test also keeps the memcmp below from reading
  // past the end of a shorter hash.
  if (!salt || !hash || hash->size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(pattern.data()), pattern.size(), mac, &mac_len))
    return false;
  return mac_len == 20 && std::memcmp(mac, hash->data(), 20) == 0;
}

// Reads the whole file; nullopt with exists=false when it is not there.
// Only a regular file is read (a FIFO there would never answer).
std::optional<std::string> read_all(const fs::path& path, bool& exists, std::string& reason) {
  exists = true;
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, so that the
  // type check below is reached.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot be there either.
    // Other errors, such as denied access, leave exists true, and verdict then answers Changed.
    if (errno == ENOENT || errno == ENOTDIR) exists = false;
    reason = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it took any data; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may set errno itself.
      reason = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Calls f for each line that holds an entry, in file order. The Entry lives only during the call,
// so f must copy what it wants to keep.
template <class F>
void each_entry(std::string_view text, F&& f) {
  std::size_t number = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Counted before the line is parsed, so skipped lines count too and the number fits what an
    // editor shows.
    ++number;
    if (auto e = entry_of(line, number)) f(*e);
  }
}

}  // namespace

// Works without recursion by remembering only the last '*' and where its run began. Brackets are
// plain characters here, which lets "[*.lan]:2200" match "[db.lan]:2200".
bool glob(std::string_view pat, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  while (t < text.size()) {
    if (p < pat.size() && (pat[p] == '?' || lower(pat[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pat.size() && pat[p] == '*') {
      // The star first stands for an empty run; mark is where the text after that run begins.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star: let the star take one character more and try again behind it.
      // With "*.lan" and "a.b.lan" the first ".", at 1, matches but "b" is not "l", so the search
      // resumes at 2 and succeeds from 3.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::string host_pattern(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

bool patterns_match(std::string_view field, std::string_view host, std::uint16_t port) {
  const std::string want = host_pattern(host, port);
  bool matched = false;
  while (!field.empty()) {
    const auto comma = field.find(',');
    std::string_view one = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
    if (one.empty()) continue;
    if (one.starts_with("|1|")) {
      if (hashed_match(one, want)) matched = true;
      // Hashed names go no further, as their text is neither a wildcard pattern nor a negation.
      continue;
    }
    const bool negated = one.starts_with("!");
    if (negated) one.remove_prefix(1);
    if (glob(one, want)) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

// Within one file the order of precedence is: revoked, this very key, another key of the same
// algorithm, a key of another algorithm. Line order does not matter between these, because the
// whole file is gathered before anything is decided.
HostKeyVerdict verdict(const std::vector<fs::path>& files, std::string_view host, std::uint16_t port,
                       std::string_view algorithm, std::string_view blob) {
  bool known = false;
  std::optional<HostKeyVerdict> candidate;
  for (const auto& file : files) {
    bool exists = true;
    std::string reason;
    auto text = read_all(file, exists, reason);
    if (!text) {
      if (!exists) continue;
      // An unreadable file might hold a conflicting key, so it is not passed over as a missing one
      // is. This also makes learn refuse.
      return {HostKeyVerdict::Kind::Changed, file, 0};
    }
    bool here = false;
    std::optional<std::size_t> same_type_other, revoked, other_type;
    each_entry(*text, [&](const Entry& e) {
      // Such a line names the key of a certificate authority, not the host's own key, so comparing
      // it would report false changes.
      if (e.marker == "@cert-authority") return;
      if (!patterns_match(e.patterns, host, port)) return;
      const bool same_key = e.algorithm == algorithm && e.blob == blob;
      if (e.marker == "@revoked") {
        // A @revoked line for some other key says nothing about this one and is not counted as a
        // key on record.
        if (same_key && !revoked) revoked = e.line;
        return;
      }
      if (!e.marker.empty()) return;
      if (same_key) here = true;
      else if (e.algorithm == algorithm) { if (!same_type_other) same_type_other = e.line; }
      else if (!other_type) other_type = e.line;
    });
    if (revoked) return {HostKeyVerdict::Kind::Changed, file, *revoked};
    if (here) {
      known = true;
      // The search goes on after a match: a later file that revokes this key, or holds only a
      // different one of its algorithm, still gives Changed.
      continue;
    }
    if (same_type_other) return {HostKeyVerdict::Kind::Changed, file, *same_type_other};
    if (other_type && !candidate) candidate = HostKeyVerdict{HostKeyVerdict::Kind::Changed, file, *other_type};
  }
  // Known comes before the candidate, so an ecdsa line in one file does not spoil an ed25519 match
  // in another.
  if (known) return {HostKeyVerdict::Kind::Known, {}, 0};
  if (candidate) return *candidate;
  return {HostKeyVerdict::Kind::Unknown, {}, 0};
}

std::vector<std::string> algorithms_for(const std::vector<fs::path>& files, std::string_view host,
                                        std::uint16_t port) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    bool exists = true;
    std::string reason;
    auto text = read_all(file, exists, reason);
    // Unlike verdict, this passes over unreadable files as well as missing ones.
    if (!text) continue;
    each_entry(*text, [&](const Entry& e) {
      if (!e.marker.empty() || !patterns_match(e.patterns, host, port)) return;
      for (const auto& a : out)
        if (a == e.algorithm) return;
      out.push_back(e.algorithm);
    });
  }
  return out;
}

Status learn(const KnownHostsFiles& files, std::string_view host, std::uint16_t port, std::string_view openssh) {
  const auto blank = openssh.find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank + 1 >= openssh.size())
    return fail("cannot write " + files.own.string() + ": the key has no OpenSSH text");
  const std::string_view algorithm = openssh.substr(0, blank);
  std::string_view blob = openssh.substr(blank + 1);
  // Cuts off a trailing comment, so that the comparison and the written line use the Base64 key
  // alone.
  if (const auto more = blob.find(' '); more != std::string_view::npos) blob = blob.substr(0, more);
  const auto v = verdict(files.all(), host, port, algorithm, blob);
  if (v.kind == HostKeyVerdict::Kind::Changed)
    return fail("the key of " + std::string(host) + ":" + std::to_string(port) + " has changed (" + v.file.string() +
                " line " + std::to_string(v.line) + "); it is not recorded");
  const std::string where = "cannot write " + files.own.string() + ": ";
  if (auto made = paths::create_dirs(files.own.parent_path(), true); !made) return fail(where + made.error().message);
  // Reading is needed for the look at the last byte, O_APPEND puts the write at the file's end,
  // and O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
  const int fd = ::open(files.own.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(where + std::strerror(errno));
  std::string line;
  struct stat st {};
  // Without a newline at its end, the last entry would run together with the new one. An empty or
  // new file needs no such check.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) {
      const int e = errno;
      ::close(fd);
      return fail(where + std::strerror(e));
    }
    if (last != '\n') line += '\n';
  }
  line += host_pattern(host, port) + " " + std::string(algorithm) + " " + std::string(blob) + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before fchmod and close can change it. The fchmod is there because the mode given to
  // open counts only when the file is created.
  const int e = errno;
  ::fchmod(fd, 0600);
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return fail(where + (n < 0 ? std::strerror(e) : "short write"));
  return {};
}

// Walks the raw lines instead of using each_entry, because comments, empty lines and incomplete
// entries have to be kept. A missing file counts as nothing to remove.
Result<std::size_t> forget(const fs::path& own, std::string_view host, std::uint16_t port) {
  bool exists = true;
  std::string reason;
  auto text = read_all(own, exists, reason);
  if (!text) {
    if (!exists) return std::size_t{0};
    return fail("cannot read " + own.string() + ": " + reason);
  }
  const std::string want = host_pattern(host, port);
  std::string kept;
  std::size_t removed = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool drop = false;
    if (!line.empty() && line[0] != '#') {
      auto f = fields_of(line);
      std::string_view field = f.empty() ? std::string_view{} : f[0];
      while (!field.empty() && !drop) {
        const auto comma = field.find(',');
        // Compares whole patterns, case included, so "[h]:22220" and "*" both stay when "[h]:2222"
        // is forgotten. One equal pattern drops the whole line, with the other names on it.
        if (field.substr(0, comma) == want) drop = true;
        field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
      }
    }
    if (drop) {
      ++removed;
      continue;
    }
    kept.append(line);
    // Kept lines all end in a bare newline, so a rewrite turns CRLF into LF and completes an
    // unfinished last line.
    kept.push_back('\n');
  }
  // Nothing matched, so the file is not rewritten and keeps its bytes, line endings included.
  if (removed == 0) return std::size_t{0};
  // A temporary sibling of its own per call: two forgets never share one.
  if (auto w = paths::write_atomic(own, kept, 0600); !w) return fail("cannot write " + own.string() + ": " + w.error().message);
  return removed;
}

}  // namespace known_hosts
}  // namespace rez::ssh
