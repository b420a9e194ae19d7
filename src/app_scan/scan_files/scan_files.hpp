#pragma once
// The scan folder of an application and the run files one scan hands to the
// next: where the folder lies, scan ids, whole-file JSON writes, the event
// journal and its readers, the state with every file's print, the guarded
// reader of source files, file prints and the change plan between scans.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_scan/structure/structure.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::scan_files {

namespace fs = std::filesystem;

// XDG_DATA_HOME (else ~/.local/share) / rez-platform / app-scan / <project id>.
fs::path state_dir(std::string_view project_id);
// The same under a given per-user data folder in XDG_DATA_HOME's place.
fs::path state_dir_in(const fs::path& data_home, std::string_view project_id);
// "scan_" and 12 lowercase hexadecimal digits.
std::string new_scan_id();

// Compact JSON written to <path with extension "tmp">, flushed to disk, then
// renamed over path (the folder flushed after), so a crash leaves the old
// file or the new one whole, never an empty or cut one.
Status write_json_atomic(const fs::path& path, const json::Value& value);
// The same for a text already written (a record's JSON straight from it).
Status write_text_atomic(const fs::path& path, std::string_view text);
// Several run files replaced in one go: each staged in its temporary, all
// flushed to disk together, then renamed in their order (the first rename
// that fails ends it; the files after it keep their old content) and their
// folders flushed. The first failure's text, as write_text_atomic gives it;
// `renamed` learns how many of them are in place.
struct RunFileText {
  fs::path path;
  std::string_view text;
};
Status write_texts_atomic(std::span<const RunFileText> files, std::size_t* renamed = nullptr);
// The same in two steps, for run files written before it is known whether
// they are wanted: stage writes and flushes each beside its target; put
// renames them in their order and flushes their folders (what
// write_texts_atomic does after its flush); a value dropped unput removes
// its temporaries.
class StagedRunFiles {
 public:
  static Result<StagedRunFiles> stage(std::span<const RunFileText> files);
  Status put(std::size_t* renamed = nullptr);
  StagedRunFiles(StagedRunFiles&& o) noexcept : files_(std::move(o.files_)) { o.files_.clear(); }
  StagedRunFiles& operator=(StagedRunFiles&&) = delete;
  StagedRunFiles(const StagedRunFiles&) = delete;
  ~StagedRunFiles();

 private:
  StagedRunFiles() = default;
  struct File {
    fs::path tmp, target;
  };
  std::vector<File> files_;  // none left once put or dropped
};
// One compact line appended to <dir>/journal.jsonl; failures are dropped.
void append_journal(const fs::path& dir, const json::Value& event);
// The last n "end" events of the journal, oldest first.
std::vector<json::Value> scan_history(const fs::path& dir, std::size_t n);
// Every event object of the journal in file order (lines that are not JSON skipped).
std::vector<json::Value> read_journal(const fs::path& dir);

struct SymbolPrint {
  std::string kind;
  std::string name;
  std::string signature;
  bool exported = false;
  std::uint64_t lines = 0;
  auto operator<=>(const SymbolPrint&) const = default;
  static const json::Record<SymbolPrint>& json_record();
};

struct Fingerprint {
  std::string content_hash;
  bool structural = false;
  std::vector<SymbolPrint> symbols;
  std::vector<std::string> imports;
  std::vector<std::string> exports;
  bool operator==(const Fingerprint&) const = default;
  static const json::Record<Fingerprint>& json_record();
};

struct ScanState {
  std::uint64_t version = 0;
  std::map<std::string, std::string> commits;
  std::map<std::string, Fingerprint> prints;
  std::vector<std::string> symbols;
  std::string saved_at;
  std::optional<std::uint64_t> generation;
  std::map<std::string, Fingerprint> arch_prints;
  static const json::Record<ScanState>& json_record();
};
// Version 0 and nothing stored when the file is missing or does not parse.
ScanState read_state(const fs::path& path);

// One cached structure of structures.json.
struct CachedStructure {
  std::string hash;
  structure::FileStructure structure;
  static const json::Record<CachedStructure>& json_record();
};
struct StructCache {
  std::map<std::string, CachedStructure> files;
  static const json::Record<StructCache>& json_record();
};
StructCache read_structures(const fs::path& path);

// A JSON object file read as its members (analysis.json); empty when
// missing or not an object.
json::Object read_object_file(const fs::path& path);

// The same three readers over a run file's bytes already read (none: the
// file is missing), for a caller that also keeps the bytes' digest.
std::optional<std::string> read_run_text(const fs::path& path);
ScanState state_of_text(const std::optional<std::string>& text);
StructCache structures_of_text(const std::optional<std::string>& text);
json::Object object_of_text(const std::optional<std::string>& text);
// A run file's bytes told apart from any other bytes, cheaply (sixteen
// hexadecimal digits; "none" for a missing file). Not a defence against a
// forger: only a check that a file is still the one written.
std::string run_text_digest(const std::optional<std::string>& text);

std::string sha256_hex(std::string_view bytes);
Fingerprint file_print(std::string_view text, const std::optional<structure::FileStructure>& s);
// The same print for a text whose content hash (sha256_hex of it) the caller already has.
Fingerprint print_with_hash(std::string content_hash, const std::optional<structure::FileStructure>& s);

// One folder of the sources, as the reader and the walk see it.
struct Source {
  std::string name;  // empty for the only, unnamed source
  fs::path root;     // canonical
  std::vector<std::string> scope;  // relative sub-paths; empty: the whole root
  std::optional<std::string> commit;
};

inline constexpr std::uint64_t kMaxFileBytes = 524'288;

// The bytes of a regular file inside the sources (within a scope when the
// source has one), reached through no link on the way and not itself a
// link, of at most 512 KiB; none otherwise.
std::optional<std::string> read_source_file(const std::vector<Source>& sources, const fs::path& abs);

// The map path's path inside its source, or none.
std::optional<std::string> source_relative_path(const std::vector<Source>& sources, std::string_view map_path);

// What past model scans cost, learned scan by scan (profile.json): input
// tokens per byte read, output tokens per file, and the architecture
// passes' tokens, each the mean over the scans that made calls.
struct Profile {
  std::uint32_t scans = 0;
  double input_per_byte = 0;
  double output_per_file = 0;
  double passes_input = 0;
  double passes_output = 0;
  static const json::Record<Profile>& json_record();
};
struct SpendTotals {
  double usd = 0;
  std::uint64_t input_tokens = 0, output_tokens = 0, calls = 0;
};
// Folds one scan into profile.json when it made a call; failures are dropped.
void record_cost_profile(const fs::path& dir, std::uint64_t files, std::uint64_t bytes, const SpendTotals& scan,
                         const SpendTotals& passes);

// What changed between the stored prints and this scan's.
struct ChangePlan {
  // 0 SKIP, 1 PARTIAL, 2 ARCHITECTURE, 3 FULL (nothing stored and files now:
  // every file is new, more than the share of at least one file, so FULL).
  std::optional<int> action;
  std::string reason;
  std::vector<std::string> new_files, deleted_files, structural_files, cosmetic_files;
  // Why each structural file counts as one.
  std::map<std::string, std::vector<std::string>> file_reasons;
  std::uint64_t unchanged = 0;
  bool rerun_architecture = false;
  bool rerun_tour = false;
};
struct ChangeLimits {
  std::size_t partial = 10;
  std::size_t full = 30;
  double share = 0.5;
};
ChangePlan classify_changes(const std::map<std::string, Fingerprint>& stored,
                            const std::map<std::string, Fingerprint>& current, const ChangeLimits& limits = {});
// "SKIP", "PARTIAL", "ARCHITECTURE", "FULL"; null for none.
json::Value plan_action_name(std::optional<int> action);

}  // namespace rez::scan_files
