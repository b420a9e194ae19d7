#pragma once
// The code traversals: callers (who calls, imports, references … a symbol,
// or what it reaches), impact (the symbols a change touches, what depends on
// them and the open work on their files), a file's outline and the map of
// the busiest folders. They read the project's in-memory graph and its store
// through a host the service provides.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/graph/graph.hpp"
#include "zid/graph_store/graph_store.hpp"

namespace rez::traverse {

// "calls", "imports", "references", "implements", "extends", "uses",
// "depends_on".
const std::vector<std::string>& code_relations();
// "touched", "about", "mentions", "implements", "specifies", "attached_to".
const std::vector<std::string>& work_links();
// "task", "stage", "check", "adr", "comment", "note", "handoff".
const std::vector<std::string>& work_kinds();

// An open project graph: its store and its in-memory graph.
struct GraphHandle {
  std::shared_ptr<graph_store::GraphStore> store;
  std::shared_ptr<const graph::Graph> graph;
};

// What the traversals need from the service.
class TraverseHost {
 public:
  virtual ~TraverseHost() = default;
  virtual Result<GraphHandle> open_graph(std::string_view project) = 0;
  virtual std::optional<std::filesystem::path> repo_folder(std::string_view project) = 0;
  // git diff --no-color --unified=0 [base] in the folder.
  virtual Result<std::string> git_diff(const std::filesystem::path& folder, const std::optional<std::string>& base) = 0;
  // The repository-relative path to use, or the refusal.
  virtual Result<std::string> normalise_path(std::string_view project, std::string_view path) = 0;
  // Razud's standard output as JSON, or none when it is not usable here.
  virtual std::optional<json::Value> run_razud(std::string_view project, const std::filesystem::path& folder,
                                               const std::vector<std::string>& args, unsigned seconds) = 0;
};

// ------------------------------------------------------------------- walk

// Its texts and pointers are the walked graph's own: valid while it lives.
struct WalkHit {
  std::string_view id, rel;
  std::uint8_t depth = 1;
  std::string_view via;
  // The confidence text of the link that reached it (none: its edge has
  // none) and the node reached.
  const std::string* confidence = nullptr;
  const graph::NodeLite* node = nullptr;
  bool inferred = false;  // that confidence says the link is inferred
  const std::vector<graph::Link>* links = nullptr;  // the node's links the walk's way
};
struct WalkOut {
  std::vector<WalkHit> hits;
  std::size_t ambiguous = 0;
  bool truncated = false;
};
// The directed code walk from the start ids, level by level.
WalkOut walk(const graph::Graph& g, std::vector<std::string> starts, bool outgoing,
             const std::vector<std::string>& rels, bool depth_limited, std::uint8_t depth, std::size_t limit,
             bool include_inferred, bool include_ambiguous);

// ---------------------------------------------------------------- records

struct Hit {
  // The graph's own node, shared with the graph it was found in (which the
  // hit keeps alive): a walk's thousands of hits copy no node.
  std::shared_ptr<const graph::NodeLite> node;
  std::string rel;
  std::uint64_t depth = 1;
  std::optional<std::string> confidence;
  std::string via;
  static const json::Record<Hit>& json_record();
};
// One walk entry as a hit; none when its id is no longer a node.
std::optional<Hit> hit(const std::shared_ptr<const graph::Graph>& g, const WalkHit& h, bool outgoing);

struct Omitted {
  std::uint64_t ambiguous = 0;
  static const json::Record<Omitted>& json_record();
};

struct CallerMatch {
  json::Value symbol;  // the node's NodeLite members, then path, line, endLine
  std::vector<Hit> hits;
  static const json::Record<CallerMatch>& json_record();
};

struct CallersOut {
  std::string query;
  std::vector<CallerMatch> matches;
  Omitted omitted;
  static const json::Record<CallersOut>& json_record();
};

struct CallersRequest {
  std::optional<std::string> symbol, id, path;
  std::size_t limit = 200;
  bool outgoing = false;
  bool depth_limited = true;
  std::uint8_t depth = 1;
  bool include_inferred = true;
  bool include_ambiguous = false;
};

struct ImpactRequest {
  std::vector<std::string> paths;
  std::optional<std::string> base;
  bool include_work = true;
  bool include_inferred = false;
  bool include_ambiguous = false;
  std::uint8_t depth = 2;
};

struct DirCount {
  std::string dir;
  std::uint64_t count = 0;
  static const json::Record<DirCount>& json_record();
};
struct ScopeCount {
  std::string scope;
  std::uint64_t count = 0;
  static const json::Record<ScopeCount>& json_record();
};
struct WorkItem {
  graph::NodeLite node;
  std::string rel, via_file;
  static const json::Record<WorkItem>& json_record();
};

struct ImpactOut {
  std::vector<graph::NodeLite> seeds;
  std::vector<Hit> affected;
  std::vector<DirCount> by_dir;
  std::vector<ScopeCount> by_scope;
  std::vector<WorkItem> work;
  Omitted omitted;
  static const json::Record<ImpactOut>& json_record();
};

// ------------------------------------------------------------- operations

// Up to 5 symbol ids named `name` (exactly, else case-insensitively),
// narrowed to origin paths under `prefix`, in id order.
Result<std::vector<std::string>> resolve_symbol(const GraphHandle& h, const std::string& name,
                                                const std::optional<std::string>& prefix);
Result<CallersOut> callers(std::string_view project, TraverseHost& host, const CallersRequest& req);
// The line ranges a unified diff adds, per new file name.
std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> diff_ranges(std::string_view diff);
std::set<std::string> touched_symbols(const graph::Graph& g, const std::optional<std::filesystem::path>& repo,
                                      TraverseHost& host, const ImpactRequest& req);
Result<ImpactOut> impact(std::string_view project, TraverseHost& host, const ImpactRequest& req);

// ---------------------------------------------------------------- outline
//
// The code map's records. They are read from Razud's JSON answers (an
// answer that does not read is no answer: the map or the outline is then
// built from the graph in the same records). Reading takes an object's keys
// in order: a key a record does not have is skipped with its value, one it
// has given twice refuses the record, and a missing key without a default
// refuses it too; a count is a whole number from 0 up, `dropped` any signed
// 64-bit whole number.

// One definition of a file; `span` is "L<first>-L<last>".
struct SkeletonEntry {
  std::string name, kind, span, signature;
  static const json::Record<SkeletonEntry>& json_record();
};
// A file's outline; its entries in line order (see sort_entries).
struct SkeletonOut {
  std::string file;
  std::vector<SkeletonEntry> entries;
  static const json::Record<SkeletonOut>& json_record();
};
// A symbol many others point to.
struct Hub {
  std::string name, kind, path, span;
  std::uint64_t in_degree = 0;
  static const json::Record<Hub>& json_record();
};
// One folder: languages and hubs default to none.
struct RazudDirLike {
  std::string path;
  std::uint64_t files = 0, symbols = 0;
  std::vector<std::string> languages;
  std::vector<Hub> hubs;
  static const json::Record<RazudDirLike>& json_record();
};
struct RazudTotals {
  std::uint64_t files = 0, symbols = 0, edges = 0;
  std::vector<std::string> languages;
  static const json::Record<RazudTotals>& json_record();
};
// One scope of Razud's map: its folders and how many it left out.
struct RazudScope {
  std::string scope;
  std::vector<RazudDirLike> dirs;
  std::int64_t dropped = 0;
  static const json::Record<RazudScope>& json_record();
};
// Razud's map as read: the totals are required, folders and scopes default
// to none.
struct RazudMapShape {
  RazudTotals totals;
  std::vector<RazudDirLike> dirs;
  std::vector<RazudScope> scopes;
  static const json::Record<RazudMapShape>& json_record();
};
// The map as answered: Razud's folders with those of its scopes after
// them, and each scope as {scope, dropped}; built from the graph, no
// scopes.
struct MapShape {
  RazudTotals totals;
  std::vector<RazudDirLike> dirs;
  std::vector<json::Value> scopes;
  static const json::Record<MapShape>& json_record();
};

// The first line of a span: leading "L"s dropped, the text up to the first
// "-", an optional "+" then decimal digits only; 0 when that is empty, a
// lone sign, holds any other character or does not fit.
std::int64_t span_start_line(std::string_view span);
// Orders entries by span_start_line of their spans, keeping the order of
// equal ones.
void sort_entries(std::vector<SkeletonEntry>& entries);

std::string symbol_name(const json::Object& props, const std::string& title);
std::string symbol_kind(const json::Object& props);
std::pair<std::int64_t, SkeletonEntry> skeleton_entry(const model::Node& n);
// The file's symbols: those its file node contains, else those whose origin
// path is the path; in the order found.
Result<std::vector<std::pair<std::int64_t, SkeletonEntry>>> store_outline(std::string_view project,
                                                                          TraverseHost& host,
                                                                          const std::string& path);
Result<SkeletonOut> skeleton(std::string_view project, TraverseHost& host, std::string_view path);
MapShape razud_map(RazudMapShape m);
Result<MapShape> map(std::string_view project, TraverseHost& host, std::uint64_t max_dirs);

}  // namespace rez::traverse
