/*
 * Holds the rules the repository hosts share: provider names, the mapping of failures to HTTP
 * statuses and JSON bodies, checks on names and paths coming from outside, and the shaping of file
 * contents. The functions keep no state beyond the JSON records, which are built on first use. A
 * failure travels as an Error value, and status_of and error_body turn it into an answer at the
 * end. File contents that arrive as Base64 go through decode_base64 before file_from_bytes decides
 * whether they are text.
 */
#include "repo/hosting/hosting.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::hosting {

std::string_view segment(Provider p) {
  switch (p) {
    case Provider::GitHub: return "github";
    case Provider::Artifacts: return "artifacts";
    case Provider::Forgejo: return "forgejo";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new provider is not handled.
  return "github";
}

std::string_view label(Provider p) {
  switch (p) {
    case Provider::GitHub: return "GitHub";
    case Provider::Artifacts: return "Ruz Irazuzaru";
    case Provider::Forgejo: return "Git server";
  }
  return "GitHub";
}

// Compares against segment() instead of a second table, so the two directions cannot drift apart.
// A provider missing from kProviders would not be found. Case matters: "GitHub" gives none.
std::optional<Provider> provider_of(std::string_view s) {
  for (auto p : kProviders)
    if (segment(p) == s) return p;
  return std::nullopt;
}

std::string unknown_provider_text(std::string_view s) {
  // The names are written out by hand here and have to be extended together with kProviders and
  // segment().
  return "unknown provider '" + std::string(s) + "' — one of github, artifacts, forgejo";
}

// The sentence stays empty because not_connected_text builds it from the provider's label.
Error not_connected(Provider p) { return Error{ErrorKind::NotConnected, {}, p}; }

std::string not_connected_text(const Error& e) {
  if (e.kind != ErrorKind::NotConnected && !e.sentence.empty()) return e.sentence;
  return std::string(label(e.provider)) + " is not connected";
}

// The kind alone decides the status. A refused token shares 424 with a failed dependency, so a
// client cannot tell these two apart by status.
std::uint16_t status_of(const Error& e) {
  switch (e.kind) {
    case ErrorKind::NotConnected: return 412;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Dependency: return 424;
    case ErrorKind::TokenRefused: return 424;
    case ErrorKind::Upstream: return 502;
    case ErrorKind::BadRequest: return 400;
    case ErrorKind::Exists: return 409;
  }
  return 502;
}

json::Value error_body(const Error& e, std::string (*redact)(std::string_view)) {
  auto sentence = not_connected_text(e);
  // Runs before the sentence goes into the object, so the body holds just the redacted text.
  // Provider and hint need no such step, being built from fixed names.
  if (redact) sentence = redact(sentence);
  json::Object o;
  o.push_back("error", std::move(sentence));
  if (e.kind == ErrorKind::NotConnected) {
    o.push_back("provider", std::string(segment(e.provider)));
    o.push_back("hint", "Connect " + std::string(label(e.provider)) + " in Settings → Repositories.");
  }
  return json::Value(std::move(o));
}

// Cheap checks on the whole name come first, then single characters, then the parts between
// slashes. It checks spelling only; whether the ref exists is for the host or git to say.
bool is_valid_ref_name(std::string_view ref) {
  if (ref.empty() || ref.size() > 255 || ref == "@" || ref.starts_with('-') || ref.starts_with('/') || ref.ends_with('/') ||
      ref.ends_with('.'))
    return false;
  if (ref.find("..") != std::string_view::npos || ref.find("//") != std::string_view::npos ||
      ref.find("@{") != std::string_view::npos)
    return false;
  // Read as unsigned char so that bytes from 0x80 up are not negative and mistaken for control
  // characters; names with UTF-8 letters pass.
  for (unsigned char c : ref)
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\' || c == '#' || c == '%')
      return false;
  // Walks the parts because a leading "." or a trailing ".lock" is refused in any of them:
  // "feature/.tmp" passes the checks above and fails here on its second part.
  std::size_t start = 0;
  while (start <= ref.size()) {
    auto slash = ref.find('/', start);
    auto part = ref.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.starts_with('.') || part.ends_with(".lock")) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string bad_ref_text(std::string_view ref) {
  return "'" + std::string(ref) + "' is not a branch, tag or commit name";
}

// Length and characters are counted in bytes, so a letter outside ASCII is refused. "." and ".."
// consist of allowed characters and need their own test.
bool is_repository_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

// Splits at the first slash. In "a/b/c" the name would be "b/c", which is_repository_name refuses
// because of its slash, so exactly one slash can pass.
std::expected<RepoId, Error> parse_repository_id(std::string_view id) {
  auto slash = id.find('/');
  if (slash != std::string_view::npos && is_repository_name(id.substr(0, slash)) &&
      is_repository_name(id.substr(slash + 1)))
    return RepoId{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
  return std::unexpected(
      Error{ErrorKind::BadRequest, "'" + std::string(id) + "' is not a repository id — expected owner/name"});
}

// White space goes first and slashes second, so " /src/ " becomes "src". An empty text or "/"
// becomes an empty path, which is accepted. Doubled slashes inside the path are kept as they are.
std::expected<std::string, Error> repository_path(std::string_view path) {
  auto t = path;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  while (t.starts_with('/')) t.remove_prefix(1);
  while (t.ends_with('/')) t.remove_suffix(1);
  const Error refused{ErrorKind::BadRequest, "that path is not inside the repository"};
  if (t.find('\0') != std::string_view::npos || t.find('\\') != std::string_view::npos) return std::unexpected(refused);
  std::size_t start = 0;
  while (true) {
    auto slash = t.find('/', start);
    auto part = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Compares whole parts, so "a..b" or "..." is an ordinary name while "a/../b" is refused.
    if (part == "." || part == "..") return std::unexpected(refused);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(t);
}

const json::Record<LocalCheckout>& LocalCheckout::json_record() {
  // skip_if_empty leaves projectId out when there is none; the records below write an absent value
  // as null instead.
  static const auto r = json::record<LocalCheckout>(
      "LocalCheckout", json::field("projectId", &LocalCheckout::project_id).skip_if_empty(),
      json::field("path", &LocalCheckout::path));
  return r;
}

const json::Record<Repo>& Repo::json_record() {
  static const auto r = json::record<Repo>(
      "Repo", json::field("provider", &Repo::provider), json::field("id", &Repo::id),
      json::field("name", &Repo::name), json::field("namespace", &Repo::namespace_),
      json::field("description", &Repo::description), json::field("private", &Repo::private_),
      json::field("defaultBranch", &Repo::default_branch), json::field("updatedAt", &Repo::updated_at),
      json::field("pushedAt", &Repo::pushed_at), json::field("webUrl", &Repo::web_url),
      json::field("cloneUrl", &Repo::clone_url), json::field("sshUrl", &Repo::ssh_url),
      json::field("readOnly", &Repo::read_only), json::field("fork", &Repo::fork),
      json::field("archived", &Repo::archived), json::field("empty", &Repo::empty),
      json::field("stars", &Repo::stars), json::field("language", &Repo::language),
      json::field("sizeKb", &Repo::size_kb), json::field("local", &Repo::local));
  return r;
}

const json::Record<CommitRow>& CommitRow::json_record() {
  static const auto r = json::record<CommitRow>(
      "CommitRow", json::field("sha", &CommitRow::sha), json::field("short", &CommitRow::short_sha),
      json::field("subject", &CommitRow::subject), json::field("author", &CommitRow::author),
      json::field("date", &CommitRow::date), json::field("webUrl", &CommitRow::web_url));
  return r;
}

const json::Record<BranchRow>& BranchRow::json_record() {
  static const auto r = json::record<BranchRow>(
      "BranchRow", json::field("name", &BranchRow::name), json::field("sha", &BranchRow::sha),
      json::field("default", &BranchRow::is_default), json::field("protected", &BranchRow::protected_));
  return r;
}

const json::Record<EntryRow>& EntryRow::json_record() {
  static const auto r = json::record<EntryRow>(
      "EntryRow", json::field("name", &EntryRow::name), json::field("path", &EntryRow::path),
      json::field("kind", &EntryRow::kind), json::field("size", &EntryRow::size));
  return r;
}

// Links and submodules sort among the files, as only "dir" counts as a folder. Folder "Z" with
// files "B" and "a" gives Z, a, B. The stable sort matters for names equal but for case, such as
// "README" and "readme".
void sort_entries(std::vector<EntryRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const EntryRow& a, const EntryRow& b) {
    const bool ad = a.kind == "dir", bd = b.kind == "dir";
    if (ad != bd) return ad;
    return text::ascii_lower(a.name) < text::ascii_lower(b.name);
  });
}

const json::Record<RepoFile>& RepoFile::json_record() {
  static const auto r = json::record<RepoFile>(
      "RepoFile", json::field("path", &RepoFile::path), json::field("ref", &RepoFile::ref),
      json::field("content", &RepoFile::content), json::field("binary", &RepoFile::binary),
      json::field("truncated", &RepoFile::truncated), json::field("size", &RepoFile::size));
  return r;
}

// Decides on binary first, then cuts, then corrects the size. With 300,000 bytes of text, content
// holds the first 262,144, truncated is true and size is 300,000.
RepoFile file_from_bytes(std::string path, std::string ref, std::string_view bytes,
                         std::optional<std::uint64_t> reported) {
  // The values follow the order of the members in RepoFile: content, binary, truncated, size.
  // Reordering the struct means changing this line and file_too_large.
  RepoFile f{std::move(path), std::move(ref), std::nullopt, false, false, bytes.size()};
  if (bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
    f.binary = true;
    return f;
  }
  // Taken from the raw bytes before conversion, since replacing invalid bytes can change the
  // length of the text.
  const bool cut = bytes.size() > kFileTextLimit;
  std::string text = text::lossy_utf8(bytes.substr(0, kFileTextLimit));
  if (cut) {
    // A character split by the cut leaves replacement characters at the end.
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    while (text.ends_with(kReplacement)) text.resize(text.size() - kReplacement.size());
  }
  f.content = std::move(text);
  f.truncated = cut;
  // A host may send part of a file and report its full size: 3 bytes with 10 reported gives size
  // 10 and truncated. A smaller or equal report is ignored.
  if (reported && *reported > bytes.size()) {
    f.size = *reported;
    f.truncated = true;
  }
  return f;
}

RepoFile file_too_large(std::string path, std::string ref, std::optional<std::uint64_t> size) {
  return RepoFile{std::move(path), std::move(ref), std::nullopt, false, true, size};
}

// Collects 6 bits per character and writes a byte whenever 8 are there. For "aG" the values 26 and
// 6 make 1670 in 12 bits; shifted right by 4 that is 104, the letter "h", and 4 bits wait for the
// next character. Empty input gives an empty string, not a failure.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  // An estimate to save reallocations; unpadded input can need a little more, and the string then
  // grows.
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0, digits = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else return std::nullopt;
    if (pad) return std::nullopt;  // nothing after the padding
    ++digits;
    // Old bits run off the top of the unsigned value without harm, because at most the lowest 12
    // are still in use.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Padding may be missing, but if present it must fill the last group of four. A remainder of 1
  // is refused because one character holds 6 bits, too few for a byte.
  if (pad > 2 || (digits + pad) % 4 == 1 || (pad && (digits + pad) % 4 != 0)) return std::nullopt;
  return out;
}

}  // namespace rez::hosting

REZ_JSON_RECORD(rez::hosting::LocalCheckout);
REZ_JSON_RECORD(rez::hosting::Repo);
REZ_JSON_RECORD(rez::hosting::CommitRow);
REZ_JSON_RECORD(rez::hosting::BranchRow);
REZ_JSON_RECORD(rez::hosting::EntryRow);
REZ_JSON_RECORD(rez::hosting::RepoFile);
