/*
 * Turns a repository file into a FileIndex with its hash, line count, imports, pieces, symbols and
 * the names those symbols refer to. index_file reads the bytes once and passes them to index_read,
 * which derives both text and hash from them and leaves the rest to index_text. for_each_file
 * spreads numbered work over threads, and the reader count is a process-wide atomic setting.
 */
#include "kg/code_source/code_source.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/filesys/regular_file.hpp"
#include "base/text/text.hpp"
#include "zid/chunk/chunk.hpp"

namespace rez::code_source {

namespace fs = std::filesystem;

std::string_view language_code(tree::Language l) {
  switch (l) {
    case tree::Language::TypeScript: return "typescript";
    case tree::Language::Tsx: return "tsx";
    case tree::Language::JavaScript: return "javascript";
    case tree::Language::Rust: return "rust";
    case tree::Language::Python: return "python";
    case tree::Language::Go: return "go";
  }
  return "";
}

// A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2, and empty text
// gives 0.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  auto n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

namespace {

void code_sorted_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Takes one leading plus sign and then digits only; empty text, any other character or a value
// above 4294967295 gives nothing. The limit is tested after each digit, so the 64-bit sum cannot
// overflow however long the text is.
std::optional<std::uint32_t> code_parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 4294967295ull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::string_view code_drop_ls(std::string_view s) {
  while (s.starts_with('L')) s.remove_prefix(1);
  return s;
}

}  // namespace

// If parsing fails, the file still gets its lines, hash and pieces, but no symbols, imports or
// calls.
FileIndex index_text(std::string_view path, std::string_view text, std::optional<tree::Language> language,
                     std::string hash, const tree::ExistsFn& exists) {
  FileIndex out;
  out.path = std::string(path);
  out.lines = count_lines(text);
  out.hash = std::move(hash);
  out.language = language;
  tree::FileSymbols found;
  // One parse serves the symbols, the imports and the pieces.
  std::optional<tree::SourceTree> parsed;
  if (language) {
    if (auto t = tree::SourceTree::parse(*language, text)) parsed.emplace(std::move(*t));
  }
  if (parsed) {
    if (auto got = tree::extract_symbols(*parsed)) found = std::move(*got);
    for (const auto& spec : tree::extract_imports(*parsed)) {
      if (auto r = tree::resolve_import(*language, fs::path(std::string(path)), spec, exists)) {
        std::string p = r->generic_string();
        std::replace(p.begin(), p.end(), '\\', '/');
        out.resolved.push_back(std::move(p));
      } else {
        out.unresolved.push_back(spec);
      }
    }
    code_sorted_unique(out.resolved);
    code_sorted_unique(out.unresolved);
  }

  std::vector<std::pair<std::string, std::string>> pairs{{"path", std::string(path)}};
  if (language) pairs.emplace_back("lang", std::string(language_code(*language)));
  const std::string header = chunk::context_header("file", path, pairs);
  if (language) {
    // Without a tree, the pieces are cut from the raw text for the same language.
    auto cut = parsed ? chunk::chunk_code(*parsed, kPieceChars) : chunk::chunk_code(text, *language, kPieceChars);
    for (auto& c : cut)
      out.pieces.push_back(Piece{header + c.text, c.start_line, c.end_line});
  } else {
    // Plain text pieces carry no line numbers, which 0, 0 stands for.
    for (auto& c : chunk::chunk_text(text, kPieceChars)) out.pieces.push_back(Piece{header + c, 0, 0});
  }

  std::map<std::string, int> seen;
  for (const auto& s : found.symbols) ++seen[s.name];
  for (auto& s : found.symbols) {
    std::string id = std::string(path) + "#" + s.name;
    if (seen[s.name] > 1) id += "#" + std::to_string(s.start_line);
    out.symbols.push_back(SymbolEntry{std::move(id), std::move(s)});
  }
  for (const auto& r : found.references) {
    // Names of one or two characters are left out of the calls.
    if (text::char_count(r.name) <= 2) continue;
    const SymbolEntry* inner = nullptr;
    for (const auto& s : out.symbols) {
      if (r.line < s.symbol.start_line || r.line > s.symbol.end_line) continue;
      if (!inner || s.symbol.end_line - s.symbol.start_line < inner->symbol.end_line - inner->symbol.start_line)
        inner = &s;
    }
    if (inner) out.calls.emplace_back(inner->id, r.name);
  }
  return out;
}

Result<std::string> read_source(const fs::path& repo, const walk::FileEntry& entry) {
  // One open and one read of a regular file; a link or anything else put in
  // the file's place since the walk is not read.
  auto raw = filesys::read_from(repo / entry.path, 0);
  if (!raw) return fail("code: could not read " + entry.path.generic_string());
  return std::move(*raw);
}

FileIndex index_read(const fs::path& repo, const walk::FileEntry& entry, std::string_view raw) {
  // The hash is of the bytes the text was made from, not of a second read.
  const std::string text = text::lossy_utf8(raw);
  // Import candidates are looked up relative to the repository, and an error while checking one
  // counts as not there.
  auto exists = [&](const fs::path& candidate) {
    std::error_code ec;
    return fs::is_regular_file(repo / candidate, ec);
  };
  return index_text(entry.path.generic_string(), text, entry.language, walk::sha256_hex_of(raw), exists);
}

Result<FileIndex> index_file(const fs::path& repo, const walk::FileEntry& entry) {
  auto raw = read_source(repo, entry);
  if (!raw) return std::unexpected(raw.error());
  return index_read(repo, entry, *raw);
}

namespace {
std::atomic<std::size_t> code_readers{0};
}  // namespace

std::size_t reader_count() {
  // Zero means no override. The clamp also covers hardware_concurrency returning 0 when the number
  // is unknown, which gives 1.
  if (auto n = code_readers.load()) return n;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

void set_reader_count(std::size_t n) { code_readers.store(n); }

// Threads claim indexes from one shared counter, so each index is handed out at most once, in no
// fixed order of completion; work must therefore bear being called from several threads at once.
void for_each_file(std::size_t n, std::size_t workers, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failed_mu;
  std::exception_ptr failed;
  auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard lock(failed_mu);
        if (!failed) failed = std::current_exception();
        // Moves the counter to the end so that no new index is claimed after a failure. Items
        // already under way still finish, and only the first exception is kept.
        next.store(n);
      }
    }
  };
  // The calling thread works too, so 4 workers and 2 files start one extra thread, and 0 workers
  // leave all the work to the caller.
  const std::size_t extra = std::min(workers, n) > 1 ? std::min(workers, n) - 1 : 0;
  {
    std::vector<std::jthread> pool;
    pool.reserve(extra);
    for (std::size_t t = 0; t < extra; ++t) {
      try {
        pool.emplace_back(drain);
      } catch (const std::system_error&) {
        break;  // fewer threads; the calling one still takes every file left
      }
    }
    drain();
  }  // joined
  // The inner block has joined every thread by now, so failed can be read without the lock.
  if (failed) std::rethrow_exception(failed);
}

// "L10-L20" gives {10, 20}, "L7" gives {7, 7} and "10-" gives {10, 10}, as an unreadable end takes
// the start's value. Text without a readable number gives {0, 0}.
std::pair<std::uint32_t, std::uint32_t> parse_line_range(std::string_view text) {
  std::string_view rest = code_drop_ls(text);
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    auto n = code_parse_u32(rest);
    return n ? std::make_pair(*n, *n) : std::make_pair(0u, 0u);
  }
  std::uint32_t first = code_parse_u32(code_drop_ls(rest.substr(0, dash))).value_or(0);
  std::uint32_t last = code_parse_u32(code_drop_ls(rest.substr(dash + 1))).value_or(first);
  return {first, last};
}

}  // namespace rez::code_source
