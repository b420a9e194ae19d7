// rezdev sync conflicts list|write|resolve FOLDER ...: the conflict records
// of a project folder through the open store (FOLDER is ROOT/PROJECT).
//   list FOLDER                      {"open": N, "records": [...]}
//   write FOLDER [--time MS]         a list of conflicts on stdin; {"ids": [...]}
//   resolve FOLDER ID keep|take|merged [--time MS] [--device ID]
//                                    merged: the text on stdin; {"resolved": ID, "open": N}
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "store/handle/handle.hpp"
#include "store/text/hlc.hpp"
#include "sync/conflicts/pending.hpp"
#include "sync/conflicts/resolve.hpp"
#include "sync/conflicts/store_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = rez::json;
namespace conflict = rez::sync::conflict;

// Flushes at once and returns 0, so a branch of run can return this call as its exit status.
int print_conflicts(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

constexpr const char* kUsage =
    "usage: rezdev sync conflicts list FOLDER | write FOLDER [--time MS] < conflicts | resolve FOLDER ID "
    "keep|take|merged [--time MS] [--device ID]";

// Digits only, so a sign or a space is refused. The limit of 19 digits keeps stoull from throwing:
// the largest such number, 9999999999999999999, is below the 64-bit maximum of
// 18446744073709551615.
std::optional<std::uint64_t> number_conflicts(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return std::nullopt;
  return std::stoull(s);
}

// Strips the options first, so that each operation can test for an exact count of words: "resolve
// F c1 take --time 5" leaves four. The store is opened once for all operations, and a line that
// fits none of them ends in the usage text.
int run(const rezdev::Args& all) {
  if (all.size() < 2) return rezdev::fail(kUsage);
  // Options anywhere after the operation.
  rezdev::Args a;
  std::optional<std::uint64_t> time;
  std::optional<std::string> device;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // An option with no value after it is kept as a plain word, so "list F --time" counts three
    // words and gets the usage text.
    if ((all[i] == "--time" || all[i] == "--device") && i + 1 < all.size()) {
      if (all[i] == "--device") {
        device = all[++i];
        continue;
      }
      time = number_conflicts(all[++i]);
      if (!time) return rezdev::fail("--time takes milliseconds since 1970");
      continue;
    }
    a.push_back(all[i]);
  }
  // Read once, so every time and stamp made from now in this run agrees.
  const std::uint64_t now = time ? *time : static_cast<std::uint64_t>(rez::clock::now_unix_ms());

  const fs::path folder = fs::absolute(a[1]).lexically_normal();
  // A trailing slash survives normalising and leaves no file name: "/r/p/" becomes "/r/p" here,
  // and the store opens with root "/r" and project "p".
  const fs::path project_folder = folder.has_filename() ? folder : folder.parent_path();
  auto handle = rez::store::projects::open_store(project_folder.parent_path(), project_folder.filename().string());
  if (!handle) return rezdev::fail(handle.error());
  conflict::StoreFiles files(**handle);

  if (a[0] == "list" && a.size() == 2) {
    json::Array records;
    std::size_t open = 0;
    for (const auto& r : conflict::list_records(files)) {
      if (r.status == conflict::Status::Open) ++open;
      auto v = conflict::to_json(r);
      v.as_object().push_back("description", conflict::describe(r));
      records.push_back(std::move(v));
    }
    return print_conflicts(json::Object{{"open", static_cast<std::uint64_t>(open)}, {"records", std::move(records)}});
  }
  if (a[0] == "write" && a.size() == 2) {
    auto list = rez::sync::conflict_reports::read_list(rezdev::read_stdin());
    if (!list) return rezdev::fail(list.error());
    json::Array ids;
    for (auto& id : conflict::write_records(files, *list, now)) ids.push_back(std::move(id));
    return print_conflicts(json::Object{{"ids", std::move(ids)}});
  }
  if (a[0] == "resolve" && a.size() == 4) {
    std::optional<conflict::ResolveAction> action;
    if (a[3] == "keep") action = conflict::ResolveAction::keep();
    if (a[3] == "take") action = conflict::ResolveAction::take();
    // Standard input is read for merged alone; keep and take don't wait for any.
    if (a[3] == "merged") action = conflict::ResolveAction::merged(rezdev::read_stdin());
    if (!action) return rezdev::fail(kUsage);
    const auto records = conflict::list_records(files);
    // The iterator points into records, which therefore has to outlive the resolve call and the
    // printed answer.
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == a[2]; });
    if (it == records.end()) return rezdev::fail("there is no conflict " + a[2] + " in this project");
    // With --device the stamps come from a clock for that id instead of the store's. It is
    // declared outside the lambda and captured by reference, so successive stamps advance the same
    // clock.
    std::optional<rez::store::hlc::Hlc> own;
    if (device) own.emplace(*device);
    conflict::StampSource stamps = [&] {
      return own ? rez::store::hlc::tick(*own, now) : rez::store::store_handle::next_stamp(**handle);
    };
    if (auto err = conflict::resolve(files, *it, *action, stamps, now)) return rezdev::fail(*err);
    // Counted after resolve has marked the record, so the one just settled is no longer included.
    return print_conflicts(json::Object{{"resolved", it->id}, {"open", static_cast<std::uint64_t>(conflict::count_open(files))}});
  }
  return rezdev::fail(kUsage);
}

// Ties run to the words "sync conflicts"; the arguments it gets begin with the operation.
const rezdev::Family family_conflicts("sync conflicts", "list|write|resolve FOLDER ...", &run);

}  // namespace
