#pragma once
// The eight parts of a split-layout project kept as one file per item
// (folders, files, brainstorm questions, hand-offs, attachments, comments,
// PRD sections, scope cards): listing them in part order through their
// process-wide item caches, loading the documents built from them, saving a
// whole part (writing only what changed, in one batch, under the folder
// lock) and restamping one item.
//
// Part order: items without a valid `rank` first, then by rank, ties by id,
// all compared byte for byte.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "v2/item_files/item_files.hpp"
#include "v2/items/items.hpp"

namespace rez::store {
struct StoreHandle;
}

namespace rez::v2_project {

namespace fs = std::filesystem;

enum class PartKind { Folders, Files, Brainstorm, Handoffs, Attachments, Comments, Prd, Scope };

struct PartInfo {
  PartKind kind;
  std::string_view name;    // "folders", ..., "prd", "scope"
  std::string_view folder;  // relative to the project folder
  std::string_view ext;     // "json" or "md" (the latter also finds ".mdx")
};
std::span<const PartInfo> part_kinds();
const PartInfo& part_info(PartKind kind);
// By name ("handoffs") or by folder ("docs/prd").
std::optional<PartKind> part_kind(std::string_view name);

template <class T>
struct PartOf;
template <> struct PartOf<item_file::Folder> { static constexpr PartKind kind = PartKind::Folders; };
template <> struct PartOf<item_file::FileMeta> { static constexpr PartKind kind = PartKind::Files; };
template <> struct PartOf<item_file::BrainstormQuestion> { static constexpr PartKind kind = PartKind::Brainstorm; };
template <> struct PartOf<item_file::Handoff> { static constexpr PartKind kind = PartKind::Handoffs; };
template <> struct PartOf<item_file::Attachment> { static constexpr PartKind kind = PartKind::Attachments; };
template <> struct PartOf<item_file::Comment> { static constexpr PartKind kind = PartKind::Comments; };
template <> struct PartOf<item_file::PrdSection> { static constexpr PartKind kind = PartKind::Prd; };
template <> struct PartOf<item_file::ScopeCard> { static constexpr PartKind kind = PartKind::Scope; };

template <class T>
using ItemPtr = std::shared_ptr<const item_file::Item<T>>;
template <class T>
using PartList = std::vector<std::pair<std::string, ItemPtr<T>>>;

// The kind's process-wide cache of item files.
items::ItemCache& cache_of(PartKind kind);
// The kind's item reader, as the cache calls it.
items::Parser parser_of(PartKind kind);

// The item's rank when it is a text the rank rules accept.
std::optional<std::string_view> valid_rank(const json::Object& extra);
// Part order of two items (id, extra keys).
bool item_less(std::string_view a_id, const json::Object& a_extra, std::string_view b_id, const json::Object& b_extra);

template <class T>
Result<PartList<T>, std::string> list_part(const fs::path& project_folder);
template <class T>
Result<PartList<T>, std::string> list_part(store::StoreHandle& h);

// `_doc.json` of an item folder: its object, or an empty one when the file
// is missing, unreadable, not JSON or not an object.
json::Object read_part_document(const fs::path& part_folder);

// Writes the part's items in this order: unchanged items are not touched,
// moved ones get new ranks only where needed, removed ones lose their
// files, all in one batch under the folder lock. `seeded` is the scope
// part's document key. "'{id}' is not an id" for an invalid id.
template <class T>
Result<void, std::string> save_part(store::StoreHandle& h, const std::vector<T>& records,
                                    std::optional<bool> seeded = std::nullopt);

// A fresh hlc (and updatedAt, when the record has one) for one cached item;
// false when the item is not cached or its file changed meanwhile.
template <class T>
Result<bool, std::string> restamp_item(store::StoreHandle& h, std::string_view id);

// Lists every part, so that files that do not read are in the quarantine.
void read_all_parts(const fs::path& project_folder);

// Adds the part readers to the store's revalidation (once).
void install_readers();

// The first step of closing a store: its eight item folders ("docs/scope",
// "docs/prd", "docs/brainstorm", "comments", "attachments", "handoffs",
// "folders", "files", in this order) leave their kinds' caches with what
// they held. A store that was never read changes nothing.
void forget_store(store::StoreHandle& h);

}  // namespace rez::v2_project

namespace rez::layout {

namespace fs = std::filesystem;

// The documents built from item folders. `from_folder` is not part of their
// JSON form: set when built from an item folder, clear when read as JSON.
struct BrainstormDoc {
  std::vector<item_file::BrainstormQuestion> questions;
  std::uint64_t next = 0;
  bool from_folder = false;
  static const json::Record<BrainstormDoc>& json_record();
};
struct HandoffDoc {
  std::vector<item_file::Handoff> items;
  std::uint64_t next = 0;
  bool from_folder = false;
  static const json::Record<HandoffDoc>& json_record();
};
struct AttachmentsDoc {
  std::vector<item_file::Attachment> attachments;
  std::uint64_t next = 0;
  bool from_folder = false;
  static const json::Record<AttachmentsDoc>& json_record();
};
struct CommentsDoc {
  std::vector<item_file::Comment> comments;
  std::uint64_t next = 0;
  bool from_folder = false;
  static const json::Record<CommentsDoc>& json_record();
};
struct PrdDoc {
  std::vector<item_file::PrdSection> sections;
  std::uint64_t next = 0;
  bool from_folder = false;
  static const json::Record<PrdDoc>& json_record();
};
struct ScopeDoc {
  std::vector<item_file::ScopeCard> cards;
  std::uint64_t next = 0;
  bool seeded = false;
  bool from_folder = false;
  static const json::Record<ScopeDoc>& json_record();
};
// The Files tab: its folders and files with their counters.
struct FilesTree {
  std::vector<item_file::Folder> folders;
  std::vector<item_file::FileMeta> files;
  std::uint64_t next_folder = 0;
  std::uint64_t next_file = 0;
  bool from_folder = false;
  static const json::Record<FilesTree>& json_record();  // folders, files, nextFolder, nextFile
};

Result<std::vector<item_file::Folder>, std::string> folder_entries(const fs::path& project_folder);
Result<std::vector<item_file::FileMeta>, std::string> file_entries(const fs::path& project_folder);
Result<BrainstormDoc, std::string> brainstorm_entries(const fs::path& project_folder);
Result<HandoffDoc, std::string> handoff_entries(const fs::path& project_folder);
Result<AttachmentsDoc, std::string> attachment_entries(const fs::path& project_folder);
Result<CommentsDoc, std::string> comment_entries(const fs::path& project_folder);
Result<PrdDoc, std::string> prd_entries(const fs::path& project_folder);
Result<ScopeDoc, std::string> scope_entries(const fs::path& project_folder);

}  // namespace rez::layout

namespace rez::v2_project {

// The id of a new item of a part whose items have these ids: with
// REZ_STORE_IDS=counter, "<prefix>_" and one more than the largest number
// among them (at least three digits); otherwise a random store id.
std::string next_item_id(std::string_view prefix, std::span<const std::string_view> ids);
template <class Item>
std::string next_item_id(std::string_view prefix, const std::vector<Item>& items) {
  std::vector<std::string_view> ids;
  ids.reserve(items.size());
  for (const auto& i : items) ids.push_back(i.id);
  return next_item_id(prefix, std::span<const std::string_view>(ids));
}

// The scope folder's `_doc.json`: {"seeded": true} when the document's
// mark is set, else an empty object (never "seeded": false).
json::Object scope_doc_json(const layout::ScopeDoc& doc);
// The scope document of the cards read from the folder and its `_doc.json`
// object: seeded only when the member is there and a boolean true; `next`
// 0 and `from_folder` set, as for every document read from its folder.
layout::ScopeDoc scope_doc_view(std::vector<item_file::ScopeCard> cards, const json::Object& doc);

// The documents the rest of the system reads from a project's parts.
Result<layout::PrdDoc, std::string> read_prd(store::StoreHandle& h);
Result<layout::ScopeDoc, std::string> read_scope_tasks(store::StoreHandle& h);
Result<layout::CommentsDoc, std::string> read_part_doc(store::StoreHandle& h);
// The Files tab from the "folders" then the "files" items, counters 0; the
// first load's error as it came.
Result<layout::FilesTree> load_file_tree(store::StoreHandle& h);
inline json::Object read_doc_keys(const fs::path& part_folder) { return read_part_document(part_folder); }

}  // namespace rez::v2_project
