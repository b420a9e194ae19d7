#pragma once
// The read side of the record collections: resolving a collection name,
// reading one record, listing a collection, the task list's pages, ids and
// index view with its counts, and the export fragment. Every answer is a
// record envelope (views.hpp) or an object of them; failures are record
// errors (NotFound, Store, ...) that routes answer through
// api::store_error_response.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "project/collections/fields.hpp"
#include "v2/project_records/records.hpp"

namespace rez::collections {

namespace fs = std::filesystem;
using api::RecordError;

template <class T>
using Read = Result<T, RecordError>;

// One of the six built-in collections, or a declaration the project serves.
struct Builtin {
  std::string name;
};
using Resolved = std::variant<Builtin, project::CollectionSpec>;
// The declarations a project serves: its own (inherited false), else its
// type family's seed preset's (inherited true), upgraded and normalised as
// readers need them, the preset approvals no longer human-only.
struct Served {
  std::vector<project::CollectionSpec> specs;
  bool inherited = false;
};
Served served_specs(const fs::path& root, const project::Project& p);
// The built-in name as is; else the project's declaration of that exact
// name; else NotFound "no collection '<name>' — this build serves: ...".
Read<Resolved> resolve(const fs::path& root, std::string_view project_id, std::string_view name);

// The query of GET /api/projects/:id/c/:col: `index` as the view asks for
// rows without their bodies, a page (size and first row, in document
// order), and record ids separated by commas for those records whole.
struct CollectionListQuery {
  std::optional<std::string> view;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> ids;
  static constexpr bool kQuery = true;
  static const json::Record<CollectionListQuery>& json_record();
};

// What a list reads of its query: the view, the page, and up to 500 ids
// (split on ",", trimmed, empty pieces dropped).
struct ListParams {
  std::optional<std::string> view;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::vector<std::string>> ids;
  bool any() const { return view || limit || offset || ids; }
};
inline constexpr std::size_t kMaxIds = 500;
std::vector<std::string> parse_ids(std::string_view text);
ListParams list_params(const CollectionListQuery& q);

Read<json::Value> get(const fs::path& root, std::string_view project_id, std::string_view collection,
                      std::string_view record_id);
Read<json::Array> list(const fs::path& root, std::string_view project_id, std::string_view collection);
// How many records the project holds in the collection: a built-in one as
// listed, any other from its records file, whether the project declares it
// or inherits it (no file: 0). A store that cannot be read, or a records
// file that does not parse, is the failure sentence.
Result<std::uint64_t> record_count(const fs::path& root, std::string_view project_id, std::string_view collection);
// {collection, records} for every collection; for tasks with any list
// parameter the counted page (full view or index view).
Read<json::Value> list_query(const fs::path& root, std::string_view project_id, std::string_view collection,
                             const ListParams& params);
// The answer of list_query as the JSON text the route sends.
Read<std::string> list_query_text(const fs::path& root, std::string_view project_id, std::string_view collection,
                                  const ListParams& params);
// {format: 1, collection, exportedAt, records: the stored records}.
Read<json::Value> export_fragment(const fs::path& root, std::string_view project_id, std::string_view collection);

// Sets format "mdx" on the views whose record's body is an MDX file of the
// project's folder store; other views stay as they are.
void mark_mdx_bodies(const fs::path& root, std::string_view project_id, std::string_view collection,
                     json::Array& views);

}  // namespace rez::collections
