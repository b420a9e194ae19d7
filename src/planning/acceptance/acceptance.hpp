#pragma once
// A project's acceptance checklist, derived on every read and never stored:
// the outline's tickables (task blocks and checklist items, with the ticks
// and the acceptance marks of the state document) and the PRD's acceptance
// criteria (with the verdicts stored on them); its counts; and the one
// write, a verdict recorded or cleared where its item comes from.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::acceptance {

// One item of the checklist: an outline tickable (source "outline", with
// its tick as `done`) or a PRD criterion (source "prd", id
// "prd:<section>:<criterion>", with its section and kind); each with the
// verdict, note and time recorded for it, when there are some.
struct AcceptanceItem {
  std::string id;
  std::string source;
  std::optional<std::string> section_id;
  std::string text;
  std::optional<std::string> kind;
  std::optional<bool> done;
  std::optional<std::string> verdict, note, at;
  static const json::Record<AcceptanceItem>& json_record();
};

struct VerdictCounts {
  std::uint64_t pass = 0, fail = 0, unmarked = 0;
};
// Items whose `verdict` is exactly the text "pass" or "fail"; everything
// else (no verdict, another text, an item that is no object) is unmarked.
VerdictCounts verdict_counts(const json::Array& items);
VerdictCounts verdict_counts(const std::vector<AcceptanceItem>& items);

// {total, pass, fail, unmarked}.
struct Summary {
  std::uint64_t total = 0, pass = 0, fail = 0, unmarked = 0;
  static const json::Record<Summary>& json_record();
};
Summary summary(const json::Array& items);
Summary summary(const std::vector<AcceptanceItem>& items);

// Outline items first, then PRD items; "no such project: <id>", or the
// loader's sentence.
Result<std::vector<AcceptanceItem>> derive_checklist(const std::filesystem::path& root, std::string_view project_id);

// The answers of the two routes.
struct Checklist {
  std::vector<AcceptanceItem> items;
  Summary summary;
  static const json::Record<Checklist>& json_record();
};
// The checklist as GET sends it, written in this thread's scratch text
// (kept grown between answers) and copied once at its size: a long
// checklist costs one allocation, not one per doubling of its text.
std::string checklist_json(const Checklist& checklist);

struct Recorded {
  bool ok = true;
  std::string id;
  std::optional<std::string> verdict;  // null after "clear"
  Summary summary;
  static const json::Record<Recorded>& json_record();
};

// "prd:<section>:<criterion>" split, both parts non-empty; else none.
std::optional<std::pair<std::string, std::string>> split_prd_item_id(std::string_view id);

struct AcceptanceBody {
  std::string id;
  std::string verdict;  // "pass", "fail" or "clear"
  std::optional<std::string> note;
};
// {ok, id, verdict (null after "clear"), summary}, or the failure's
// sentence. The verdict is checked by the caller.
Result<Recorded> record_verdict(const std::filesystem::path& root, std::string_view project_id,
                                   const AcceptanceBody& body);

void router(api::Routes& routes);

}  // namespace rez::acceptance
