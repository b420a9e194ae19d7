#pragma once
// Plan drift: what changed in the part of a plan a project follows since
// the project last acknowledged it. The followed plan of a project, the
// plan's items as loaded, the state an acknowledgement stores, the
// drift report and its fingerprint, the revision label and the summary.
// Everything here only reads.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "planning/plans/read.hpp"

namespace rez::v2_tasks {
struct Task;
}

namespace rez::plan_drift {

namespace fs = std::filesystem;
template <class T>
using Read = Result<T, api::RecordError>;

// The plan a project follows and the project's link row in it.
struct FollowedPlan {
  std::string plan_id;
  std::string plan_title;
  plans::PlanLink link;
};
Read<FollowedPlan> load_context(const fs::path& root, std::string_view project_id);

// The plan's items as loaded, in list order and found by id, each with its
// dependency texts ("<to> <depType> <lag>", sorted). The answers below make
// the JSON of the items they show only.
class PlanItems {
 public:
  struct Data;
  explicit PlanItems(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  // The item under the id (the first when ids repeat), null when none.
  const v2_tasks::Task* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  const Data& data() const { return *data_; }

 private:
  std::shared_ptr<const Data> data_;
};
Read<PlanItems> load_items(const fs::path& root, std::string_view plan_id);

// The followed ids in report order (a stack over the roots, the last root
// first, each item followed by its descendants); only ids that are items.
// `items` is the items by id, each with its `parent`.
std::vector<std::string> followed_order(const json::Object& items, const std::vector<std::string>& roots);
// The same as a set that keeps every root, item or not.
std::set<std::string, std::less<>> followed_items(const json::Object& items, const std::vector<std::string>& roots);
std::set<std::string, std::less<>> followed_items(const PlanItems& items, const std::vector<std::string>& roots);

// The plan's custom field definitions by id, ascending.
Read<json::Object> field_definitions(const fs::path& root, std::string_view plan_id);

// The state an acknowledgement stores: {items, docs, fields}.
Read<json::Object> followed_state(const fs::path& root, std::string_view plan_id, const std::vector<std::string>& roots,
                                  const std::vector<std::string>& docs);
// The link record's ackedState when it is an object.
Read<std::optional<json::Object>> acked_state(const fs::path& root, std::string_view plan_id, std::string_view link_id);

// The project's tasks spawned from the plan, by source key (an item id or
// "doc:<path>"): [{id, title, status, rev}].
Read<json::Object> spawned_index(const fs::path& root, std::string_view project_id, std::string_view plan_id);

// The drift report of one link against the acknowledged state (none: the
// approximate baseline over the plan's changelog).
Read<json::Object> compute(const fs::path& root, std::string_view plan_id, const plans::PlanLink& link,
                           const std::optional<json::Object>& acked, bool detail);

// The same over items already loaded (load_items), so a report and the
// state stored beside it come from one reading of the items.
Read<json::Object> compute_over(const fs::path& root, std::string_view plan_id, const PlanItems& items,
                                const plans::PlanLink& link, const std::optional<json::Object>& acked, bool detail);
Read<json::Object> followed_state_over(const fs::path& root, std::string_view plan_id, const PlanItems& items,
                                       const std::vector<std::string>& roots, const std::vector<std::string>& docs);

// The report's fingerprint: the revision text of [items, docs, fields,
// ackedRev] with every `tasks` member dropped at any depth.
std::string fingerprint(const json::Object& report);
// "<n>.<first 8 hex digits of the fingerprint>".
std::string rev_label(std::uint64_t n, const json::Object& report);
// One sentence on what changed.
std::string summary(const json::Object& report);

// The text cut to at most `limit` bytes at a character boundary, with the
// count of bytes left out.
std::string clip_text(std::string_view text, std::size_t limit);

// The drift read of a project: the detailed report with plan, rev, summary
// and next.
Read<json::Value> read_drift(const fs::path& root, std::string_view project_id);

// The plan's changes after the first n: their count and the first's tool.
struct ChangesSince {
  std::uint64_t count = 0;
  std::string first_tool = "?";
};
Read<ChangesSince> changes_since(const fs::path& root, std::string_view plan_id, std::uint64_t n);

// The number of plan changes a link has not acknowledged; 0 when it cannot
// be told.
std::uint64_t change_count(const fs::path& root, std::string_view plan_id, const plans::PlanLink& link);

}  // namespace rez::plan_drift
