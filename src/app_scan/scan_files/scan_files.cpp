#include "app_scan/scan_files/scan_files.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filesys/regular_file.hpp"
#include "base/filesys/replace.hpp"
#include "base/hash/hash.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/jsonl.hpp"
#include "base/paths/paths.hpp"
#include "base/random/random.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::scan_files {

const json::Record<SymbolPrint>& SymbolPrint::json_record() {
  using S = SymbolPrint;
  static const auto r = json::record<S>("SymbolPrint", json::field("kind", &S::kind), json::field("name", &S::name),
                                        json::field("signature", &S::signature), json::field("exported", &S::exported),
                                        json::field<json::Usize>("lines", &S::lines));
  return r;
}

const json::Record<Fingerprint>& Fingerprint::json_record() {
  using F = Fingerprint;
  static const auto r = json::record<F>(
      "Fingerprint", json::field("contentHash", &F::content_hash), json::field("structural", &F::structural),
      json::field("symbols", &F::symbols), json::field("imports", &F::imports), json::field("exports", &F::exports));
  return r;
}

const json::Record<ScanState>& ScanState::json_record() {
  using S = ScanState;
  static const auto r = json::record<S>(
      "ScanState", json::field("version", &S::version).defaulted(), json::field("commits", &S::commits).defaulted(),
      json::field("prints", &S::prints).defaulted(), json::field("symbols", &S::symbols).defaulted(),
      json::field("savedAt", &S::saved_at).defaulted(), json::field("generation", &S::generation).defaulted(),
      json::field("archPrints", &S::arch_prints).defaulted());
  return r;
}

const json::Record<CachedStructure>& CachedStructure::json_record() {
  using C = CachedStructure;
  static const auto r = json::record<C>("CachedStructure", json::field("hash", &C::hash),
                                        json::field("structure", &C::structure));
  return r;
}

const json::Record<StructCache>& StructCache::json_record() {
  static const auto r = json::record<StructCache>("StructCache", json::field("files", &StructCache::files).defaulted());
  return r;
}

const json::Record<Profile>& Profile::json_record() {
  using P = Profile;
  static const auto r = json::record<P>(
      "Profile", json::field("scans", &P::scans).defaulted(), json::field("inputPerByte", &P::input_per_byte).defaulted(),
      json::field("outputPerFile", &P::output_per_file).defaulted(),
      json::field("passesInput", &P::passes_input).defaulted(), json::field("passesOutput", &P::passes_output).defaulted());
  return r;
}

namespace {

// A run file's bytes in one read of the size the file has (more reads
// when it grows meanwhile); none when it cannot be opened or read.
std::optional<std::string> slurp_scan_files(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string out;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  while (true) {
    if (have == out.size()) out.resize(std::max<std::size_t>(4096, out.size() * 2));
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

// Lexically inside: the relative form climbs no "..".
std::optional<fs::path> inside_scan_files(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_normal().lexically_relative(root);
  if (rel.empty()) return std::nullopt;
  if (rel == ".") return fs::path();
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  return rel;
}

bool in_scope_scan_files(const Source& s, const fs::path& rel) {
  if (s.scope.empty()) return true;
  for (const auto& sc : s.scope) {
    const fs::path base = fs::path(sc).lexically_normal();
    auto r = rel.lexically_relative(base);
    if (!r.empty() && *r.begin() != "..") return true;
  }
  return false;
}

// The file open on `fd` is the one at `lexical` (an absolute path free of
// "." and ".."), reached through no link: the kernel's name for the open
// file is that path. Where the kernel does not tell, the folder is resolved
// instead.
bool opened_at_scan_files(int fd, const fs::path& lexical) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string_view(buf, static_cast<std::size_t>(n)) == lexical.native();
  std::error_code ec;
  const fs::path parent = fs::canonical(lexical.parent_path(), ec);
  return !ec && parent == lexical.parent_path();
}

// Whether `abs` is the root, one "/" and a path of plain parts (none empty,
// "." or ".."), as the walk of the sources makes them: then it is its own
// lexical form inside the root and needs no path arithmetic.
bool plainly_below_scan_files(const std::string& root, const std::string& abs) {
  if (root.empty() || root.back() == '/' || abs.size() <= root.size() + 1 || !abs.starts_with(root) ||
      abs[root.size()] != '/')
    return false;
  std::string_view rest = std::string_view(abs).substr(root.size() + 1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The file opened with no link on the way: refused by the open itself where
// the kernel can, else opened without following a last link and checked by
// the kernel's name for it.
std::optional<filesys::RegularFile> open_source_scan_files(const fs::path& lexical) {
  auto f = filesys::RegularFile::open_without_links(lexical);
  if (f) return std::move(*f);
  if (f.error() != ENOSYS) return std::nullopt;
  auto g = filesys::RegularFile::open(lexical, /*no_links=*/true);
  if (!g || !opened_at_scan_files(g->fd(), lexical)) return std::nullopt;
  return std::move(*g);
}

}  // namespace

fs::path state_dir(std::string_view project_id) {
  return state_dir_in(paths::env_or_home("XDG_DATA_HOME", ".local/share"), project_id);
}

fs::path state_dir_in(const fs::path& data_home, std::string_view project_id) {
  return data_home / "rez-platform" / "app-scan" / std::string(project_id);
}

std::string new_scan_id() {
  std::array<std::uint8_t, 6> b{};
  if (!random::random_bytes(b)) {
    auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (auto& x : b) {
      x = static_cast<std::uint8_t>(ns & 0xff);
      ns >>= 8;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "scan_";
  for (auto x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}

Status write_json_atomic(const fs::path& path, const json::Value& value) { return write_text_atomic(path, json::write(value)); }

namespace {

std::string os_text_scan_files(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

Status write_text_atomic(const fs::path& path, std::string_view text) {
  const RunFileText one{path, text};
  return write_texts_atomic(std::span<const RunFileText>(&one, 1));
}

Status write_texts_atomic(std::span<const RunFileText> files, std::size_t* renamed) {
  if (renamed) *renamed = 0;
  auto staged = StagedRunFiles::stage(files);
  if (!staged) return fail(staged.error().message);
  return staged->put(renamed);
}

Result<StagedRunFiles> StagedRunFiles::stage(std::span<const RunFileText> files) {
  auto& fsys = filesys::current();
  struct Staged {
    fs::path tmp;
    int fd;
  };
  std::vector<Staged> staged;
  const auto abandon = [&](std::string why) {
    for (const auto& s : staged) {
      fsys.close(s.fd);
      (void)fsys.remove(s.tmp);
    }
    return fail(std::move(why));
  };
  for (const auto& [path, text] : files) {
    std::error_code ec;
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) return abandon(ec.message());
    }
    fs::path tmp = path;
    tmp.replace_extension("tmp");
    // A temporary file a stopped scan left is this folder's own (one scan
    // writes it at a time): it is replaced by a new file. A folder in its
    // place is no temporary of ours and stays.
    if (struct stat st{}; fsys.stat(tmp, st, /*follow_links=*/false) == 0 && !S_ISDIR(st.st_mode))
      (void)fsys.remove(tmp);
    filesys::StageOptions o;
    o.mode = 0666;
    o.exact_mode = false;
    o.flush = false;  // all of them together below
    auto s = filesys::stage_open(tmp, text, o);
    if (!s) return abandon("cannot write " + tmp.string() + ": " + os_text_scan_files(s.error().error));
    staged.push_back({std::move(tmp), s->fd});
  }
  // The bytes reach the disk before any rename, so a crash right after one
  // never leaves a file of the right name and no content; one flush of the
  // file system serves every file.
  // Every write-back is started first (only a hint), then each is waited for.
  for (const auto& s : staged) (void)::sync_file_range(s.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  std::optional<std::pair<std::size_t, int>> unflushed;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (!unflushed)
      if (const int e = fsys.fsync(staged[i].fd)) unflushed = {i, e};
    fsys.close(staged[i].fd);
  }
  if (unflushed) {
    for (const auto& s : staged) (void)fsys.remove(s.tmp);
    return fail("cannot write " + staged[unflushed->first].tmp.string() + ": " + os_text_scan_files(unflushed->second));
  }
  StagedRunFiles out;
  for (std::size_t i = 0; i < staged.size(); ++i) out.files_.push_back({std::move(staged[i].tmp), files[i].path});
  return out;
}

Status StagedRunFiles::put(std::size_t* renamed) {
  auto& fsys = filesys::current();
  if (renamed) *renamed = 0;
  const std::vector<File> files = std::move(files_);
  files_.clear();
  // Renamed in order; the first that fails ends it, and the files after it
  // keep their old content.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (auto c = filesys::commit(files[i].tmp, files[i].target); !c) {
      for (std::size_t j = i + 1; j < files.size(); ++j) (void)fsys.remove(files[j].tmp);
      return fail(os_text_scan_files(c.error().error));
    } else if (renamed) {
      ++*renamed;
    }
  std::vector<fs::path> folders;
  for (const auto& f : files)
    if (std::find(folders.begin(), folders.end(), f.target.parent_path()) == folders.end())
      folders.push_back(f.target.parent_path());
  for (const auto& d : folders) filesys::sync_folder(d);
  return {};
}

StagedRunFiles::~StagedRunFiles() {
  for (const auto& f : files_) (void)filesys::current().remove(f.tmp);
}

void append_journal(const fs::path& dir, const json::Value& event) {
  // One write of the whole line in append mode: a run's end and the next
  // run's start may be appended at once, and a buffered stream would split
  // a long line into writes another's could land between.
  jsonl::append_line(dir / "journal.jsonl", json::write(event));
}

std::vector<json::Value> read_journal(const fs::path& dir) {
  std::vector<json::Value> out;
  const auto text = slurp_scan_files(dir / "journal.jsonl");
  if (!text) return out;
  std::size_t at = 0;
  while (at < text->size()) {
    auto nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    auto v = json::parse(std::string_view(*text).substr(at, nl - at));
    if (v && v->is_object()) out.push_back(std::move(*v));
    at = nl + 1;
  }
  return out;
}

std::vector<json::Value> scan_history(const fs::path& dir, std::size_t n) {
  std::vector<json::Value> ends;
  for (auto& e : read_journal(dir)) {
    const auto* ev = e.find("event");
    if (ev && ev->is_string() && ev->as_string() == "end") ends.push_back(std::move(e));
  }
  if (ends.size() > n) ends.erase(ends.begin(), ends.end() - static_cast<std::ptrdiff_t>(n));
  return ends;
}

ScanState read_state(const fs::path& path) { return state_of_text(slurp_scan_files(path)); }

StructCache read_structures(const fs::path& path) { return structures_of_text(slurp_scan_files(path)); }

json::Object read_object_file(const fs::path& path) { return object_of_text(slurp_scan_files(path)); }

std::optional<std::string> read_run_text(const fs::path& path) { return slurp_scan_files(path); }

ScanState state_of_text(const std::optional<std::string>& text) {
  if (!text) return {};
  auto s = json::read<ScanState>(*text);
  return s ? std::move(*s) : ScanState{};
}

StructCache structures_of_text(const std::optional<std::string>& text) {
  if (!text) return {};
  auto s = json::read<StructCache>(*text);
  return s ? std::move(*s) : StructCache{};
}

json::Object object_of_text(const std::optional<std::string>& text) {
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  return std::move(v->as_object());
}

std::string run_text_digest(const std::optional<std::string>& text) {
  if (!text) return "none";
  char buf[17];
  return std::string(hash::to_hex16(hash::hash_bytes(*text), buf));
}

std::string sha256_hex(std::string_view bytes) { return graph_util::sha256_hex(bytes); }

Fingerprint file_print(std::string_view text, const std::optional<structure::FileStructure>& s) {
  return print_with_hash(sha256_hex(text), s);
}

Fingerprint print_with_hash(std::string content_hash, const std::optional<structure::FileStructure>& s) {
  Fingerprint f;
  f.content_hash = std::move(content_hash);
  if (!s) return f;
  f.structural = true;
  for (const auto& sym : s->symbols)
    f.symbols.push_back({sym.kind, sym.name, sym.signature, sym.exported,
                         sym.end_line < sym.line ? 1 : sym.end_line - sym.line + 1});
  std::sort(f.symbols.begin(), f.symbols.end());
  f.imports = s->imports;
  std::sort(f.imports.begin(), f.imports.end());
  f.imports.erase(std::unique(f.imports.begin(), f.imports.end()), f.imports.end());
  f.exports = s->exports;
  std::sort(f.exports.begin(), f.exports.end());
  f.exports.erase(std::unique(f.exports.begin(), f.exports.end()), f.exports.end());
  return f;
}

std::optional<std::string> read_source_file(const std::vector<Source>& sources, const fs::path& abs) {
  for (const auto& s : sources) {
    fs::path lexical;
    if (s.scope.empty() && plainly_below_scan_files(s.root.native(), abs.native())) {
      lexical = abs;
    } else {
      const auto rel = inside_scan_files(s.root, abs);
      if (!rel || rel->empty() || !in_scope_scan_files(s, *rel)) continue;
      lexical = (s.root / *rel).lexically_normal();
    }
    // Every folder on the way is a real folder of the source: no link leads elsewhere.
    auto f = open_source_scan_files(lexical);
    if (!f) return std::nullopt;
    if (f->size() > kMaxFileBytes) return std::nullopt;
    auto bytes = f->read_at(0, kMaxFileBytes + 1);
    if (!bytes || bytes->size() > kMaxFileBytes) return std::nullopt;
    return std::move(*bytes);
  }
  return std::nullopt;
}

std::optional<std::string> source_relative_path(const std::vector<Source>& sources, std::string_view map_path) {
  for (const auto& s : sources) {
    if (s.name.empty()) return std::string(map_path);
    const std::string prefix = s.name + "/";
    if (map_path.starts_with(prefix)) return std::string(map_path.substr(prefix.size()));
  }
  return std::nullopt;
}

namespace {

std::string top_folder_scan_files(const std::string& p) {
  const auto slash = p.find('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// Why a file whose content changed counts as a structural change; none:
// only its comments or formatting changed. A symbol is known by its kind
// and name; symbols of one kind and name pair up in their order.
std::vector<std::string> structural_reasons_scan_files(const Fingerprint& a, const Fingerprint& b) {
  if (!a.structural || !b.structural) return {"no structure was read for this file: a change of content counts as structural"};
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<const SymbolPrint*>> old, now;
  for (const auto& s : a.symbols) old[{s.kind, s.name}].push_back(&s);
  std::vector<std::string> out;
  for (const auto& y : b.symbols) {
    auto& seen = now[{y.kind, y.name}];
    seen.push_back(&y);
    auto it = old.find({y.kind, y.name});
    if (it == old.end() || it->second.size() < seen.size()) {
      out.push_back("new " + y.kind + ": " + y.name);
      continue;
    }
    const SymbolPrint& x = *it->second[seen.size() - 1];
    if (x.signature != y.signature) out.push_back("signature changed: " + y.name);
    if (x.exported != y.exported) out.push_back("export status changed: " + y.name);
    if (x.lines > 0) {
      const double ratio = static_cast<double>(y.lines) / static_cast<double>(x.lines);
      if (ratio < 0.5 || ratio > 1.5)
        out.push_back("significant size change: " + y.name + " (" + std::to_string(x.lines) + " -> " +
                      std::to_string(y.lines) + " lines)");
    }
  }
  for (const auto& [k, list] : old) {
    auto it = now.find(k);
    for (std::size_t i = it == now.end() ? 0 : it->second.size(); i < list.size(); ++i)
      out.push_back("removed " + k.first + ": " + k.second);
  }
  if (a.imports != b.imports) out.push_back("imports changed");
  if (a.exports != b.exports) out.push_back("exports changed");
  return out;
}

}  // namespace

ChangePlan classify_changes(const std::map<std::string, Fingerprint>& stored,
                            const std::map<std::string, Fingerprint>& current, const ChangeLimits& limits) {
  ChangePlan p;
  for (const auto& [path, print] : current) {
    auto it = stored.find(path);
    if (it == stored.end()) {
      p.new_files.push_back(path);
      continue;
    }
    if (it->second.content_hash == print.content_hash) {
      ++p.unchanged;
      continue;
    }
    auto reasons = structural_reasons_scan_files(it->second, print);
    if (reasons.empty()) {
      p.cosmetic_files.push_back(path);
      continue;
    }
    p.structural_files.push_back(path);
    p.file_reasons.emplace(path, std::move(reasons));
  }
  for (const auto& [path, _] : stored)
    if (!current.contains(path)) p.deleted_files.push_back(path);
  const std::size_t changed = p.new_files.size() + p.deleted_files.size() + p.structural_files.size();
  if (changed == 0) {
    p.action = 0;
    p.reason = p.cosmetic_files.empty()
                   ? "no changes"
                   : std::to_string(p.cosmetic_files.size()) + " file(s) changed in comments or formatting only";
    return p;
  }
  std::set<std::string> top_old, top_new;
  for (const auto& [k, _] : stored)
    if (auto t = top_folder_scan_files(k); !t.empty()) top_old.insert(std::move(t));
  for (const auto& [k, _] : current)
    if (auto t = top_folder_scan_files(k); !t.empty()) top_new.insert(std::move(t));
  const bool too_many = changed > limits.full;
  const double before = static_cast<double>(std::max<std::size_t>(stored.size(), 1));
  if (too_many || static_cast<double>(changed) / before > limits.share) {
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.0f", limits.share * 100);
    p.action = 3;
    p.reason = std::to_string(changed) + " files changed structurally (" +
               (too_many ? "more than " + std::to_string(limits.full) : "more than " + std::string(pct) + "% of the files") +
               "): a full rebuild";
  } else if (top_old != top_new) {
    p.action = 2;
    p.reason = "a top folder came or went (" + std::to_string(p.new_files.size()) + " new, " +
               std::to_string(p.deleted_files.size()) + " deleted files): the architecture passes run again";
  } else if (changed > limits.partial) {
    p.action = 2;
    p.reason = std::to_string(changed) + " files changed structurally (more than " + std::to_string(limits.partial) +
               "): the architecture passes run again";
  } else {
    p.action = 1;
    p.reason = std::to_string(changed) + " file(s) changed structurally (" + std::to_string(p.new_files.size()) +
               " new, " + std::to_string(p.deleted_files.size()) + " deleted, " +
               std::to_string(p.structural_files.size()) + " modified)";
    return p;
  }
  p.rerun_architecture = p.rerun_tour = true;
  return p;
}

void record_cost_profile(const fs::path& dir, std::uint64_t files, std::uint64_t bytes, const SpendTotals& scan,
                         const SpendTotals& passes) {
  if (scan.calls == 0) return;
  Profile p;
  if (auto text = slurp_scan_files(dir / "profile.json"))
    if (auto old = json::read<Profile>(*text)) p = *old;
  const double n = static_cast<double>(p.scans);
  auto fold = [&](double mean, double value) { return (mean * n + value) / (n + 1); };
  const double file_in = static_cast<double>(scan.input_tokens - std::min(scan.input_tokens, passes.input_tokens));
  const double file_out = static_cast<double>(scan.output_tokens - std::min(scan.output_tokens, passes.output_tokens));
  if (bytes) p.input_per_byte = fold(p.input_per_byte, file_in / static_cast<double>(bytes));
  if (files) p.output_per_file = fold(p.output_per_file, file_out / static_cast<double>(files));
  p.passes_input = fold(p.passes_input, static_cast<double>(passes.input_tokens));
  p.passes_output = fold(p.passes_output, static_cast<double>(passes.output_tokens));
  if (p.scans < std::numeric_limits<std::uint32_t>::max()) ++p.scans;
  (void)write_json_atomic(dir / "profile.json", json::to_value(p));
}

json::Value plan_action_name(std::optional<int> action) {
  if (!action) return nullptr;
  switch (*action) {
    case 0: return "SKIP";
    case 1: return "PARTIAL";
    case 2: return "ARCHITECTURE";
    default: return "FULL";
  }
}

}  // namespace rez::scan_files
