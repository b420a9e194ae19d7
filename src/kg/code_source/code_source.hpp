#pragma once
// The built-in code source's reading of one repository file: its line
// count and content hash, its symbols with their ids (path#name, or
// path#name#line when the file has the name more than once), its imports
// resolved to repository files or kept as texts, its pieces of text with
// the context header and their lines, and the calls from its symbols.
// Turning this into graph nodes, links and chunks is the caller's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "kg/walk/walk.hpp"
#include "zid/tree/tree.hpp"

namespace rez::code_source {

inline constexpr std::size_t kPieceChars = 1600;

// "typescript", "tsx", "javascript", "rust", "python", "go".
std::string_view language_code(tree::Language l);

struct SymbolEntry {
  std::string id;  // path#name[#line]; the node id is "symbol:" + id
  tree::Symbol symbol;
};

struct Piece {
  std::string text;            // the context header, then the piece
  std::uint64_t line = 0;      // 0: the piece carries no lines
  std::uint64_t end_line = 0;
};

struct FileIndex {
  std::string path;
  std::uint64_t lines = 0;
  std::string hash;  // SHA-256 of the file's bytes; empty when the second read failed
  std::optional<tree::Language> language;
  std::vector<std::string> resolved;    // repository paths, sorted, each once
  std::vector<std::string> unresolved;  // import texts, sorted, each once
  std::vector<SymbolEntry> symbols;     // in the parser's order
  std::vector<Piece> pieces;
  std::vector<std::pair<std::string, std::string>> calls;  // (symbol id, referenced name)
};

// Lines of a text: a last line without a line feed counts; an empty text has 0.
std::uint64_t count_lines(std::string_view text);

// One text as the code source reads it; `exists` answers whether a
// repository-relative path is a file of the repository.
FileIndex index_text(std::string_view path, std::string_view text, std::optional<tree::Language> language,
                     std::string hash, const tree::ExistsFn& exists);

// The file of a walk entry under the repository: read, hashed and indexed.
// "code: could not read <path>" when it cannot be read.
Result<FileIndex> index_file(const std::filesystem::path& repo, const walk::FileEntry& entry);
// The two halves of index_file: the file's bytes read once ("code: could
// not read <path>"), and the index of bytes already read.
Result<std::string> read_source(const std::filesystem::path& repo, const walk::FileEntry& entry);
FileIndex index_read(const std::filesystem::path& repo, const walk::FileEntry& entry, std::string_view raw);

// How many files a reindex reads and parses at once: the machine's cores,
// at most 8 (two jobs may run side by side), unless set_reader_count chose.
std::size_t reader_count();
// Sets how many files a reindex reads at once (1: one after another); 0
// gives back the machine's choice.
void set_reader_count(std::size_t n);

// Calls work(i) for every i below n on at most `workers` threads (the
// calling one among them) and returns once every call has ended. Each i is
// taken once, in no set order: a caller that keeps its results by i gets
// them in its own order whatever the timing. An exception a call throws is
// thrown again here once the others have ended.
void for_each_file(std::size_t n, std::size_t workers, const std::function<void(std::size_t)>& work);

// "L12-L34" (12, 34), "12" (12, 12), "L7-x" (7, 7), "x-9" (0, 9), "x" (0, 0).
std::pair<std::uint32_t, std::uint32_t> parse_line_range(std::string_view text);

}  // namespace rez::code_source
