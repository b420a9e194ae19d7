/*
 * Checks a bundle, given either as one archive or as a folder, and copies its git bundles into a
 * private working folder. A check reads three small head files, verifies the signature over the
 * checksum list, and then ties the manifest and each project's git bundle to that list. Unpacking
 * needs the result of that check: it reads the source a second time and holds each copied member
 * to the size and digest the check recorded, so a member that changed in between is refused.
 * Failures travel as ImportError values, and a half-filled working folder is removed when its
 * owner goes out of scope.
 */
#include "base/filesys/filesys.hpp"
#include "sync/bundle/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/text/text.hpp"
#include "store/digest/digest.hpp"
#include "store/text/names.hpp"
#include "sync/bundle/archive.hpp"
#include "sync/bundle/format.hpp"
#include "sync/bundle/signature.hpp"

namespace rez::bundle {

namespace fs = std::filesystem;
using filesys::os_error;
using Kind = ImportError::Kind;

namespace {

// The unexpected value converts to a Result of whatever value type the caller returns, so one
// helper serves functions that yield paths, descriptors, maps or nothing.
std::unexpected<ImportError> refuse_check(Kind k, std::string message) {
  return std::unexpected(ImportError::of(k, std::move(message)));
}

// A drive ("C:"), share or other prefix in a name, on every system, so a
// bundle checks alike everywhere.
bool has_prefix(std::string_view s) {
  return (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) ||
         s.starts_with("\\\\") || s.starts_with("//");
}

// Splits at both kinds of slash, so a name means the same on each system: "repos\abc.bundle" and
// "repos/abc.bundle" both give {"repos", "abc.bundle"}. The result is empty when the name is
// refused.
std::optional<std::vector<std::string>> entry_components(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.starts_with('\\') || has_prefix(name)) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const auto cut = name.find_first_of("/\\", at);
    std::string_view part = name.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at);
    // An empty part comes from a doubled or trailing slash, as in "a//b" or "a/". Refusing a
    // leading dot covers "." and ".." as well as hidden names, so the joined path cannot climb out
    // of the target folder.
    if (part.empty() || part.starts_with('.') || part.find(':') != std::string_view::npos) return std::nullopt;
    parts.emplace_back(part);
    if (cut == std::string_view::npos) break;
    at = cut + 1;
  }
  // Three parts allow a file at most two folders deep, the same depth unpack_tree accepts.
  if (parts.size() > 3) return std::nullopt;
  return parts;
}

// Makes a fresh folder below `work`, creating `work` itself when it is missing. The caller has to
// take charge of removing the folder.
Result<fs::path, ImportError> unpack_folder(const fs::path& work) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return refuse_check(Kind::Unreadable, os_error(ec));
  const fs::path dir = work / ("import-" + std::to_string(::getpid()) + "-" + new_id("u"));
  // mkdir fails when the name already exists, so a folder is never shared with an earlier import;
  // mode 0700 keeps other users out of it.
  if (::mkdir(dir.c_str(), 0700) != 0) return refuse_check(Kind::Unreadable, os_error(errno));
  return dir;
}

constexpr std::string_view kHeadNames[] = {"manifest.json", "SHA256SUMS", "SHA256SUMS.sig"};

// Compares the whole relative name, so a "manifest.json" inside a subfolder is not a head.
bool is_head(std::string_view rel) {
  return std::find(std::begin(kHeadNames), std::end(kHeadNames), rel) != std::end(kHeadNames);
}

struct Heads {
  std::map<std::string, std::string, std::less<>> text;  // by head name; a missing head is absent
  // Counting is enough because both readers insert under names from kHeadNames only, and a map
  // holds each name once.
  bool complete() const { return text.size() == std::size(kHeadNames); }
};

// The rules every archive entry meets, on both passes over the archive: the
// count, plain files only, harmless names, each name once. The relative
// name, components joined by "/".
struct EntryRules {
  std::uint64_t entries = 0;
  std::set<std::string> seen;
  // The counter and the set of names last for one pass, so each pass over an archive needs its own
  // EntryRules.
  Result<std::string, ImportError> admit(const ArchiveEntry& e) {
    if (++entries > kMaxEntries) return refuse_check(Kind::Invalid, "the archive has too many entries");
    // Both bytes mark a plain file in a tar header; folders, links and devices carry other values
    // and are refused.
    if (e.type != '0' && e.type != '\0')
      return refuse_check(Kind::Invalid, "the archive holds something that is not a plain file (a link or a special file)");
    auto parts = entry_components(e.name);
    if (!parts) return refuse_check(Kind::Invalid, "the archive has an entry with a name it should not: " + e.name);
    std::string rel;
    for (const auto& p : *parts) rel += (rel.empty() ? "" : "/") + p;
    // The joined form is what gets compared, so two entries that differ only in their kind of
    // slash count as the same name.
    if (!seen.insert(rel).second) return refuse_check(Kind::Invalid, "the archive has " + rel + " twice");
    return rel;
  }
};

Result<ArchiveReader, ImportError> open_archive(const fs::path& source) {
  auto reader = ArchiveReader::open(source);
  if (!reader) return refuse_check(Kind::Unreadable, reader.error().message);
  return std::move(*reader);
}

// An empty optional means the archive ended in good order. An error is worded by whether the
// reader had started: before that the source is reported as not being a bundle at all, afterwards
// as damaged.
Result<std::optional<ArchiveEntry>, ImportError> next_entry(ArchiveReader& reader, const fs::path& source) {
  auto entry = reader.next();
  if (entry) return std::move(*entry);
  if (!reader.started()) return refuse_check(Kind::Unreadable, source.string() + " is not a .duzozir file: " + entry.error().message);
  return refuse_check(Kind::Unreadable, "the archive is damaged: " + entry.error().message);
}

// Bytes passed over without being written still count against the limit,
// so a stream of filler cannot keep the reader busy without end.
Status count_passed(std::uint64_t& total, std::uint64_t size) {
  total += size;
  if (total > kMaxBytes) return fail("the archive is larger than REZ will unpack");
  return {};
}

// Streams `size` bytes from `read` into a new file at `target` while hashing
// them; the hex digest.
Result<std::string, ImportError> write_member(const fs::path& target, std::uint64_t size,
                                              const std::function<Result<std::size_t>(char*, std::size_t)>& read) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return refuse_check(Kind::Unreadable, os_error(ec));
  // O_EXCL makes the open fail if anything is already at `target`, so an existing file is never
  // overwritten.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refuse_check(Kind::Unreadable, os_error(errno));
  store::digest::Sha256 hash;
  std::vector<char> buf(262144);
  std::uint64_t done = 0;
  std::optional<ImportError> failed;
  while (done < size && !failed) {
    // Asks for no more than what is left, so the read cannot run into the next entry: 300000 bytes
    // are asked for as at most 262144 and then, if that came in full, 37856. With size 0 the loop
    // is skipped, and the result is an empty file and the digest of no bytes.
    auto n = read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done)));
    if (!n) failed = ImportError::of(Kind::Unreadable, n.error().message);
    else if (*n == 0) failed = ImportError::of(Kind::Unreadable, "the archive is damaged: " + target.filename().string() + " ends early");
    else if (const int w = filesys::real().write_all(fd, std::string_view(buf.data(), *n)); w != 0)
      failed = ImportError::of(Kind::Unreadable, os_error(w));
    else {
      hash.update(std::string_view(buf.data(), *n));
      done += *n;
    }
  }
  // Some file systems report a failed write only at close, so its result counts too, unless an
  // earlier error is already held.
  if (::close(fd) != 0 && !failed) failed = ImportError::of(Kind::Unreadable, os_error(errno));
  if (failed) return std::unexpected(std::move(*failed));
  return store::digest::hex(hash.finish());
}

// The heads of a bundle file: its entries are read until the three heads
// are in (the writer puts them first), each at most kMaxHeadBytes; other
// entries before them are passed over, not written.
Result<Heads, ImportError> archive_heads(const fs::path& source) {
  auto reader = open_archive(source);
  if (!reader) return std::unexpected(reader.error());
  EntryRules rules;
  Heads heads;
  std::uint64_t total = 0;
  while (!heads.complete()) {
    auto entry = next_entry(*reader, source);
    if (!entry) return std::unexpected(entry.error());
    // The archive ended before the three heads were found. The partial result is still returned,
    // and check names the head that is missing.
    if (!*entry) break;
    auto rel = rules.admit(**entry);
    if (!rel) return std::unexpected(rel.error());
    const std::uint64_t size = (*entry)->size;
    if (!is_head(*rel)) {
      if (auto c = count_passed(total, size); !c) return refuse_check(Kind::Invalid, c.error().message);
      continue;
    }
    // Must come before the string is made, because the size is the archive's own claim and sets
    // how much memory is taken.
    if (size > kMaxHeadBytes) return refuse_check(Kind::Invalid, "the bundle's " + *rel + " is larger than REZ reads");
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      auto n = reader->read(text.data() + got, text.size() - got);
      if (!n) return refuse_check(Kind::Unreadable, "the archive is damaged: " + n.error().message);
      if (*n == 0) return refuse_check(Kind::Unreadable, "the archive is damaged: " + *rel + " ends early");
      got += *n;
    }
    heads.text.emplace(*rel, std::move(text));
  }
  return heads;
}

// Fills `text` from the descriptor; 0, or the errno (EIO when the file
// became shorter).
int check_read_fd(int fd, std::string& text) {
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = ::read(fd, text.data() + got, text.size() - got);
    // A signal can interrupt a read before any byte arrives; that is not a failure, so the read is
    // tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? errno : EIO;
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

// A plain file of a bundle folder (never through a link), opened for reading.
Result<int, ImportError> open_plain(const fs::path& file, std::uint64_t& size) {
  // O_NONBLOCK keeps the open from waiting forever on a named pipe that has no writer. Such a pipe
  // is then turned away by the type test below.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return refuse_check(Kind::Unreadable, "could not read " + file.filename().string() + ": " + os_error(errno));
  struct stat st{};
  // The type and size come from the open descriptor, not the path, so they belong to the very file
  // that will be read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse_check(Kind::Invalid, "the folder holds " + file.filename().string() + ", which is not a plain file");
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

Result<Heads, ImportError> folder_heads(const fs::path& source) {
  Heads heads;
  for (std::string_view name : kHeadNames) {
    const fs::path file = source / name;
    std::error_code ec;
    // A missing head is left out of the map and not treated as an error here, so check reports it
    // in the same way for folders and archives.
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) continue;
    std::uint64_t size = 0;
    auto fd = open_plain(file, size);
    if (!fd) return std::unexpected(fd.error());
    if (size > kMaxHeadBytes) {
      ::close(*fd);
      return refuse_check(Kind::Invalid, "the bundle's " + std::string(name) + " is larger than REZ reads");
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    const int got = check_read_fd(*fd, text);
    ::close(*fd);
    if (got != 0) return refuse_check(Kind::Unreadable, "could not read " + std::string(name) + ": " + os_error(got));
    heads.text.emplace(std::string(name), std::move(text));
  }
  return heads;
}

// An error counts as "not a folder", so a path that does not exist is treated as an archive and
// the failure is reported when it is opened.
bool is_folder(const fs::path& source) {
  std::error_code ec;
  return fs::is_directory(source, ec);
}

// The size a member may have: its manifest entry's.
std::uint64_t member_bound(const CheckedBundle& checked, const std::string& rel) {
  // Cuts off 6 characters in front and 7 behind: "repos/abc.bundle" has 16, so 3 are kept from
  // position 6, giving "abc". `rel` must have this shape, or the subtraction wraps around; check
  // puts only such names into `members`.
  const std::string id = rel.substr(6, rel.size() - 6 - 7);  // "repos/" id ".bundle"
  auto it = checked.manifest.projects.find(id);
  return it == checked.manifest.projects.end() ? 0 : it->second.bytes;
}

Result<void, ImportError> unpack_archive(const fs::path& source, const fs::path& dir, const CheckedBundle& checked) {
  auto reader = open_archive(source);
  if (!reader) return std::unexpected(reader.error());
  EntryRules rules;
  std::uint64_t total = 0;
  std::set<std::string> written;
  // Runs to the end of the archive even after the last member is written, so the entry rules and
  // the byte limit hold for trailing entries too.
  for (;;) {
    auto entry = next_entry(*reader, source);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    auto rel = rules.admit(**entry);
    if (!rel) return std::unexpected(rel.error());
    const std::uint64_t size = (*entry)->size;
    auto listed = checked.members.find(*rel);
    // The three heads also end up here, since check does not put them in `members`; they are
    // counted but not written.
    if (listed == checked.members.end()) {
      if (auto c = count_passed(total, size); !c) return refuse_check(Kind::Invalid, c.error().message);
      continue;
    }
    // The size has to equal the manifest's figure and is compared before anything is written, so a
    // wrong entry costs no disk space.
    if (size != member_bound(checked, *rel)) return refuse_check(Kind::Checksum, *rel);
    if (auto c = count_passed(total, size); !c) return refuse_check(Kind::Invalid, c.error().message);
    auto digest = write_member(dir / *rel, size, [&](char* out, std::size_t n) -> Result<std::size_t> {
      auto got = reader->read(out, n);
      if (!got) return fail("the archive is damaged: " + got.error().message);
      return *got;
    });
    if (!digest) return std::unexpected(digest.error());
    if (*digest != listed->second) return refuse_check(Kind::Checksum, *rel);
    written.insert(*rel);
  }
  // The loop above looks only at entries that are present; this finds members the archive never
  // delivered.
  for (const auto& [name, digest] : checked.members)
    if (!written.contains(name)) return refuse_check(Kind::Checksum, name);
  return {};
}

// A bundle folder keeps the shape of a bundle (plain files, at most two
// folders deep); only its listed git bundles are copied.
Result<void, ImportError> unpack_tree(const fs::path& source, const fs::path& dir, const CheckedBundle& checked) {
  struct Item {
    fs::path from;
    int depth;
  };
  std::vector<Item> stack{{source, 0}};
  std::uint64_t entries = 0;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::vector<fs::directory_entry> list;
    fs::directory_iterator it(item.from, ec);
    // The entries are gathered first and the error tested afterwards, because a failing increment
    // also ends the loop and would otherwise look like a shorter folder.
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) list.push_back(*it);
    if (ec) return refuse_check(Kind::Unreadable, "could not read " + item.from.string() + ": " + os_error(ec));
    for (const auto& entry : list) {
      const std::string name = entry.path().filename().string();
      // Hidden names are skipped before the count, and a hidden folder is not entered. No member
      // can be lost this way, as their paths start with "repos/" and a project id.
      if (name.starts_with('.')) continue;
      if (++entries > kMaxEntries) return refuse_check(Kind::Invalid, "the folder has too many entries");
      const auto st = entry.symlink_status(ec);
      // The source is depth 0, so folders at depths 0 and 1 are entered. For a/b/c, a and b are
      // walked, while a folder c inside b falls through and is refused as not plain. The status is
      // that of a link itself, so a link to a folder is refused too.
      if (st.type() == fs::file_type::directory && item.depth < 2) {
        stack.push_back({entry.path(), item.depth + 1});
        continue;
      }
      if (st.type() != fs::file_type::regular)
        return refuse_check(Kind::Invalid, "the folder holds " + name + ", which is not a plain file");
    }
  }
  for (const auto& [rel, listed] : checked.members) {
    std::uint64_t size = 0;
    auto fd = open_plain(source / rel, size);
    // Whatever kept the file from opening, a listed member that is missing or not plain is
    // reported as not matching its checksum.
    if (!fd) return refuse_check(Kind::Checksum, rel);
    if (size != member_bound(checked, rel)) {
      ::close(*fd);
      return refuse_check(Kind::Checksum, rel);
    }
    auto digest = write_member(dir / rel, size, [&](char* out, std::size_t n) -> Result<std::size_t> {
      for (;;) {
        const ssize_t r = ::read(*fd, out, n);
        // A result of 0 is passed on as it is; write_member turns it into the "ends early" error
        // if bytes are still due.
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return fail("could not read " + rel + ": " + os_error(errno));
      }
    });
    ::close(*fd);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != listed) return refuse_check(Kind::Checksum, rel);
  }
  return {};
}

}  // namespace

// What `message` holds depends on the kind. For Checksum it is just the name of the file, as in
// "repos/abc.bundle", and the sentence is built around it; kinds without a case of their own carry
// the complete sentence.
std::string ImportError::text() const {
  switch (kind) {
    case Kind::Checksum:
      return message + " does not match its checksum: the bundle is damaged or was changed, nothing was imported";
    case Kind::BadSignature:
      return "the bundle's signature is not good (" + message + "): nothing was imported";
    case Kind::Untrusted:
      return "this bundle is signed by " + signer.name + " (" + signer.device + ", key " + signer.fingerprint +
             "), which this machine does not trust yet";
    case Kind::KeyChanged:
      return "device " + device +
             " is trusted here with a different key than this bundle's: nothing was imported. If that machine was "
             "reinstalled and its new key is the one you expect, remove the old one under Trusted sources and import "
             "again";
    case Kind::ChainGap:
      // With `last` 4 and `seq` 7 the text asks for bundle 5, the next one in the chain, not for
      // the one just before 7.
      return "this is bundle " + std::to_string(seq) + " of chain " + chain + " but the last one imported here is " +
             std::to_string(last) + ": import bundle " + std::to_string(last + 1) + " first, or ask for a full bundle";
    case Kind::NeedsFull:
      return project + ": " + message + ": ask for a full bundle";
    default:
      return message;
  }
}

std::string_view kind_name(ImportError::Kind k) {
  // Indexed by the enum's numeric value, so the names must stay in the order of the Kind
  // enumerators, and a new kind needs its name at the same position.
  static constexpr std::string_view names[] = {"Unreadable", "Invalid",  "TooNew",    "Checksum", "BadSignature", "Untrusted",
                                               "KeyChanged", "ChainGap", "NeedsFull", "Git",      "Other"};
  return names[static_cast<int>(k)];
}

UnpackedBundle::~UnpackedBundle() {
  // An empty path means there is no folder to remove. File errors during removal go into `ec` and
  // are dropped, since a destructor has no way to report them.
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// `checked` must come from check on the same source: it supplies the names, sizes and digests that
// decide what is copied.
Result<UnpackedBundle, ImportError> unpack(const fs::path& source, const fs::path& work, const CheckedBundle& checked) {
  const bool folder = is_folder(source);
  auto dir = unpack_folder(work);
  if (!dir) return std::unexpected(dir.error());
  // Takes ownership before the first byte is unpacked, so the early return below removes a partly
  // filled folder.
  UnpackedBundle owned(*dir);
  auto done = folder ? unpack_tree(source, *dir, checked) : unpack_archive(source, *dir, checked);
  if (!done) return std::unexpected(done.error());
  return owned;
}

// The check comes first and writes nothing, so a bundle it refuses leaves no trace in `work`.
Result<OpenedBundle, ImportError> open(const fs::path& source, const fs::path& work, std::string_view version) {
  auto checked = check(source, version);
  if (!checked) return std::unexpected(checked.error());
  auto unpacked = unpack(source, work, *checked);
  if (!unpacked) return std::unexpected(unpacked.error());
  return OpenedBundle{std::move(*checked), std::move(*unpacked)};
}

// The manifest has to be parsed before anything is verified, because it holds the key the
// signature is tested with. Its values are therefore only claims until its own checksum has
// matched. Success shows that the bundle agrees with the key it names; whether this machine trusts
// that key is not decided here, and the signer is returned for that purpose.
Result<CheckedBundle, ImportError> check(const fs::path& source, std::string_view version) {
  auto heads = is_folder(source) ? folder_heads(source) : archive_heads(source);
  if (!heads) return std::unexpected(heads.error());
  // The pointer refers into `heads` and is null for a head that was not found.
  auto head = [&](std::string_view name) -> const std::string* {
    auto it = heads->text.find(name);
    return it == heads->text.end() ? nullptr : &it->second;
  };
  using sync::records::Manifest;
  const std::string* text = head("manifest.json");
  if (!text || !text::valid_utf8(*text)) return refuse_check(Kind::Unreadable, "the bundle has no manifest.json");
  auto manifest = json::read<Manifest>(*text);
  if (!manifest) return refuse_check(Kind::Unreadable, "manifest.json cannot be read: " + manifest.error().text());
  const Manifest& m = *manifest;
  // Format and version limits come before the key and signature, so a newer bundle is answered
  // with advice to update and not with a signature error.
  if (m.duzozir > 1)
    return refuse_check(Kind::TooNew, "this bundle is format " + std::to_string(m.duzozir) +
                                    " and this REZ reads format 1: update REZ to import it");
  // Either number can refuse the bundle, and the message names the larger: layout 1 with a
  // required layout of 3 is reported as 3.
  if (m.layout > 2 || m.requires_.layout > 2)
    return refuse_check(Kind::TooNew, "this bundle uses data layout " + std::to_string(std::max(m.layout, m.requires_.layout)) +
                                    ", newer than this REZ's 2: update REZ to import it");
  // Only text beginning with ">=" is compared: ">=1.4" leaves "1.4" for read_version. Any other
  // form sets no limit here.
  if (std::string_view need = m.requires_.rez; need.starts_with(">=")) {
    need.remove_prefix(2);
    if (read_version(version) < read_version(need))
      return refuse_check(Kind::TooNew, "this bundle needs REZ " + std::string(need) + " or newer and this is " +
                                      std::string(version) + ": update REZ to import it");
  }
  auto key = keys::parse_public_text(m.created_by.public_key);
  if (!key) return refuse_check(Kind::BadSignature, "the signer's key is not a key");
  // The device id is computed from the key, so a manifest cannot pair one machine's id with
  // another machine's key.
  if (keys::device_id(*key) != m.created_by.device)
    return refuse_check(Kind::BadSignature, "the signer's device id is not the one its key makes");
  // Project ids become part of member paths, "repos/" + id + ".bundle", so they are checked before
  // any path is built from them.
  for (const auto& [id, entry] : m.projects)
    if (!store::is_valid_slug(id))
      return refuse_check(Kind::Invalid, "the bundle names a project " + id + ", which is not a project id");
  if (!is_safe_id(m.bundle_id) || !is_safe_id(m.chain))
    return refuse_check(Kind::Invalid, "the bundle's id or chain has characters it should not");
  const std::string* sums = head("SHA256SUMS");
  if (!sums) return refuse_check(Kind::Unreadable, "the bundle has no SHA256SUMS");
  const std::string* sig = head("SHA256SUMS.sig");
  if (!sig) return refuse_check(Kind::Unreadable, "the bundle has no SHA256SUMS.sig");
  // The signature is verified over the raw bytes of SHA256SUMS, ahead of the decoding below, which
  // may replace bytes that are not valid UTF-8.
  if (auto ok = verify_signature(*key, *sums, text::lossy_utf8(*sig)); !ok)
    return refuse_check(Kind::BadSignature, ok.error().message);

  std::map<std::string, std::string> listed;
  const std::string decoded = text::lossy_utf8(*sums);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a final newline `nl` is npos, so the last line takes all that remains and `rest`
    // becomes empty, which ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\v\f") == std::string_view::npos) continue;
    const auto gap = line.find("  ");
    if (gap == std::string_view::npos) return refuse_check(Kind::Unreadable, "SHA256SUMS has a line it cannot read");
    // The line "ab12  repos/abc.bundle" has its gap at 4, so the digest is "ab12" and the name
    // starts at 6. When a name is listed twice, the later line replaces the earlier one.
    listed[std::string(line.substr(gap + 2))] = std::string(line.substr(0, gap));
  }
  CheckedBundle out;
  for (const auto& [name, digest] : listed) {
    if (name.empty() || name.find("..") != std::string::npos || name.starts_with('/') || name.starts_with('\\') ||
        has_prefix(name))
      return refuse_check(Kind::Checksum, name);
    if (name == "manifest.json") {
      // The digest covers the same text the manifest was parsed from, and the two are compared as
      // plain strings, so upper and lower case must agree.
      if (store::digest::sha256_hex(*text) != digest) return refuse_check(Kind::Checksum, name);
      continue;
    }
    // Only the manifest's own git bundles are taken: each has a size to
    // hold it to.
    const bool member = name.starts_with("repos/") && name.ends_with(".bundle") && name.size() > 13 &&
                        m.projects.contains(name.substr(6, name.size() - 13));
    if (!member) return refuse_check(Kind::Invalid, "SHA256SUMS lists " + name + ", which this bundle's manifest does not name");
    out.members.emplace(name, digest);
  }
  // The signature reaches the manifest only through its line in SHA256SUMS; without that line the
  // key and sizes used here would be unsigned.
  if (!listed.contains("manifest.json")) return refuse_check(Kind::Checksum, "manifest.json (not covered by the signature)");
  // The loop above showed that each listed bundle has a project; this shows the reverse. Together
  // they make `members` and the manifest's projects match one to one, which member_bound builds
  // on.
  for (const auto& [id, entry] : m.projects)
    if (!listed.contains("repos/" + id + ".bundle"))
      return refuse_check(Kind::Checksum, "repos/" + id + ".bundle (not covered by the signature)");
  // `m` refers to the object moved from here, so the lines that follow read from out.manifest
  // instead.
  out.manifest = std::move(*manifest);
  out.key = *key;
  out.signer = {out.manifest.created_by.device, out.manifest.created_by.name, out.manifest.created_by.public_key,
                key_fingerprint(*key)};
  return out;
}

}  // namespace rez::bundle
