#include "base/filesys/filesys.hpp"
#include "sync/bundle/check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text/text.hpp"
#include "store/text/names.hpp"
#include "sync/bundle/archive.hpp"
#include "sync/bundle/format.hpp"
#include "sync/bundle/signature.hpp"

namespace rez::bundle {

namespace fs = std::filesystem;
using filesys::os_error;
using Kind = ImportError::Kind;

namespace {

std::unexpected<ImportError> refuse_check(Kind k, std::string message) {
  return std::unexpected(ImportError::of(k, std::move(message)));
}

// A drive ("C:"), share or other prefix in a name, on every system, so a
// bundle checks alike everywhere.
bool has_prefix(std::string_view s) {
  return (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) ||
         s.starts_with("\\\\") || s.starts_with("//");
}

std::optional<std::vector<std::string>> entry_components(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.starts_with('\\') || has_prefix(name)) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const auto cut = name.find_first_of("/\\", at);
    std::string_view part = name.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at);
    if (part.empty() || part.starts_with('.') || part.find(':') != std::string_view::npos) return std::nullopt;
    parts.emplace_back(part);
    if (cut == std::string_view::npos) break;
    at = cut + 1;
  }
  if (parts.size() > 3) return std::nullopt;
  return parts;
}

Result<fs::path, ImportError> unpack_folder(const fs::path& work) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return refuse_check(Kind::Unreadable, os_error(ec));
  const fs::path dir = work / ("import-" + std::to_string(::getpid()) + "-" + new_id("u"));
  if (::mkdir(dir.c_str(), 0700) != 0) return refuse_check(Kind::Unreadable, os_error(errno));
  return dir;
}

Result<void, ImportError> unpack_archive(const fs::path& source, const fs::path& dir) {
  auto reader = ArchiveReader::open(source);
  if (!reader) return refuse_check(Kind::Unreadable, reader.error().message);
  std::uint64_t entries = 0, total = 0;
  std::vector<char> buf(262144);
  for (;;) {
    auto entry = reader->next();
    if (!entry) {
      if (!reader->started()) return refuse_check(Kind::Unreadable, source.string() + " is not a .duzozir file: " + entry.error().message);
      return refuse_check(Kind::Unreadable, "the archive is damaged: " + entry.error().message);
    }
    if (!*entry) return {};
    const ArchiveEntry& e = **entry;
    if (++entries > kMaxEntries) return refuse_check(Kind::Invalid, "the archive has too many entries");
    if (e.type != '0' && e.type != '\0')
      return refuse_check(Kind::Invalid, "the archive holds something that is not a plain file (a link or a special file)");
    auto parts = entry_components(e.name);
    if (!parts) return refuse_check(Kind::Invalid, "the archive has an entry with a name it should not: " + e.name);
    std::string rel;
    for (const auto& p : *parts) rel += (rel.empty() ? "" : "/") + p;
    const fs::path target = dir / rel;
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
      return refuse_check(Kind::Invalid, "the archive has " + rel + " twice");
    fs::create_directories(target.parent_path(), ec);
    if (ec) return refuse_check(Kind::Unreadable, os_error(ec));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return refuse_check(Kind::Unreadable, os_error(errno ? errno : EIO));
    std::uint64_t allowed = kMaxBytes + 1 - total;
    for (;;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), allowed));
      if (want == 0) break;
      auto n = reader->read(buf.data(), want);
      if (!n) return refuse_check(Kind::Unreadable, "the archive is damaged: " + n.error().message);
      if (*n == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(*n));
      if (!out) return refuse_check(Kind::Unreadable, os_error(errno ? errno : EIO));
      total += *n;
      allowed -= *n;
    }
    if (total > kMaxBytes) return refuse_check(Kind::Invalid, "the archive is larger than REZ will unpack");
    out.close();
    if (!out) return refuse_check(Kind::Unreadable, os_error(errno ? errno : EIO));
  }
}

Result<void, ImportError> unpack_tree(const fs::path& source, const fs::path& dir) {
  struct Item {
    fs::path from, to;
    int depth;
  };
  std::vector<Item> stack{{source, dir, 0}};
  std::uint64_t entries = 0, total = 0;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::create_directories(item.to, ec);
    if (ec) return refuse_check(Kind::Unreadable, os_error(ec));
    std::vector<fs::directory_entry> list;
    fs::directory_iterator it(item.from, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) list.push_back(*it);
    if (ec) return refuse_check(Kind::Unreadable, "could not read " + item.from.string() + ": " + os_error(ec));
    for (const auto& entry : list) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with('.')) continue;
      if (++entries > kMaxEntries) return refuse_check(Kind::Invalid, "the folder has too many entries");
      const auto st = entry.symlink_status(ec);
      if (st.type() == fs::file_type::directory && item.depth < 2) {
        stack.push_back({entry.path(), item.to / name, item.depth + 1});
        continue;
      }
      if (st.type() != fs::file_type::regular)
        return refuse_check(Kind::Invalid, "the folder holds " + name + ", which is not a plain file");
      const auto size = entry.file_size(ec);
      total += ec ? 0 : size;
      if (total > kMaxBytes) return refuse_check(Kind::Invalid, "the bundle is larger than REZ will take in");
      fs::copy_file(entry.path(), item.to / name, fs::copy_options::none, ec);
      if (ec) return refuse_check(Kind::Unreadable, "could not read " + name + ": " + os_error(ec));
    }
  }
  return {};
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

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
      return "this is bundle " + std::to_string(seq) + " of chain " + chain + " but the last one imported here is " +
             std::to_string(last) + ": import bundle " + std::to_string(last + 1) + " first, or ask for a full bundle";
    case Kind::NeedsFull:
      return project + ": " + message + ": ask for a full bundle";
    default:
      return message;
  }
}

std::string_view kind_name(ImportError::Kind k) {
  static constexpr std::string_view names[] = {"Unreadable", "Invalid",  "TooNew",    "Checksum", "BadSignature", "Untrusted",
                                               "KeyChanged", "ChainGap", "NeedsFull", "Git",      "Other"};
  return names[static_cast<int>(k)];
}

UnpackedBundle::~UnpackedBundle() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<UnpackedBundle, ImportError> unpack(const fs::path& source, const fs::path& work) {
  std::error_code ec;
  const bool folder = fs::is_directory(source, ec);
  auto dir = unpack_folder(work);
  if (!dir) return std::unexpected(dir.error());
  UnpackedBundle owned(*dir);
  auto done = folder ? unpack_tree(source, *dir) : unpack_archive(source, *dir);
  if (!done) return std::unexpected(done.error());
  return owned;
}

Result<CheckedBundle, ImportError> check(const fs::path& dir, std::string_view version) {
  using sync::records::Manifest;
  auto text = read_text(dir / "manifest.json");
  if (!text || !text::valid_utf8(*text)) return refuse_check(Kind::Unreadable, "the bundle has no manifest.json");
  auto manifest = json::read<Manifest>(*text);
  if (!manifest) return refuse_check(Kind::Unreadable, "manifest.json cannot be read: " + manifest.error().text());
  const Manifest& m = *manifest;
  if (m.duzozir > 1)
    return refuse_check(Kind::TooNew, "this bundle is format " + std::to_string(m.duzozir) +
                                    " and this REZ reads format 1: update REZ to import it");
  if (m.layout > 2 || m.requires_.layout > 2)
    return refuse_check(Kind::TooNew, "this bundle uses data layout " + std::to_string(std::max(m.layout, m.requires_.layout)) +
                                    ", newer than this REZ's 2: update REZ to import it");
  if (std::string_view need = m.requires_.rez; need.starts_with(">=")) {
    need.remove_prefix(2);
    if (read_version(version) < read_version(need))
      return refuse_check(Kind::TooNew, "this bundle needs REZ " + std::string(need) + " or newer and this is " +
                                      std::string(version) + ": update REZ to import it");
  }
  auto key = keys::parse_public_text(m.created_by.public_key);
  if (!key) return refuse_check(Kind::BadSignature, "the signer's key is not a key");
  if (keys::device_id(*key) != m.created_by.device)
    return refuse_check(Kind::BadSignature, "the signer's device id is not the one its key makes");
  for (const auto& [id, entry] : m.projects)
    if (!store::is_valid_slug(id))
      return refuse_check(Kind::Invalid, "the bundle names a project " + id + ", which is not a project id");
  if (!is_safe_id(m.bundle_id) || !is_safe_id(m.chain))
    return refuse_check(Kind::Invalid, "the bundle's id or chain has characters it should not");
  auto sums = read_text(dir / "SHA256SUMS");
  if (!sums) return refuse_check(Kind::Unreadable, "the bundle has no SHA256SUMS");
  auto sig = read_text(dir / "SHA256SUMS.sig");
  if (!sig) return refuse_check(Kind::Unreadable, "the bundle has no SHA256SUMS.sig");
  if (auto ok = verify_signature(*key, *sums, text::lossy_utf8(*sig)); !ok)
    return refuse_check(Kind::BadSignature, ok.error().message);

  std::map<std::string, std::string> listed;
  const std::string decoded = text::lossy_utf8(*sums);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\v\f") == std::string_view::npos) continue;
    const auto gap = line.find("  ");
    if (gap == std::string_view::npos) return refuse_check(Kind::Unreadable, "SHA256SUMS has a line it cannot read");
    listed[std::string(line.substr(gap + 2))] = std::string(line.substr(0, gap));
  }
  for (const auto& [name, digest] : listed) {
    if (name.empty() || name.find("..") != std::string::npos || name.starts_with('/') || name.starts_with('\\') ||
        has_prefix(name))
      return refuse_check(Kind::Checksum, name);
    struct stat st{};
    const fs::path file = dir / name;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse_check(Kind::Checksum, name);
    auto got = sha256_file(file);
    if (!got) return refuse_check(Kind::Unreadable, got.error().message);
    if (*got != digest) return refuse_check(Kind::Checksum, name);
  }
  if (!listed.contains("manifest.json")) return refuse_check(Kind::Checksum, "manifest.json (not covered by the signature)");
  for (const auto& [id, entry] : m.projects)
    if (!listed.contains("repos/" + id + ".bundle"))
      return refuse_check(Kind::Checksum, "repos/" + id + ".bundle (not covered by the signature)");
  CheckedBundle out;
  out.manifest = std::move(*manifest);
  out.key = *key;
  out.signer = {out.manifest.created_by.device, out.manifest.created_by.name, out.manifest.created_by.public_key,
                key_fingerprint(*key)};
  return out;
}

}  // namespace rez::bundle
