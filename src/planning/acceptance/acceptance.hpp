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

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::acceptance {

struct VerdictCounts {
  std::uint64_t pass = 0, fail = 0, unmarked = 0;
};
// Items whose `verdict` is exactly the text "pass" or "fail"; everything
// else (no verdict, another text, an item that is no object) is unmarked.
VerdictCounts verdict_counts(const json::Array& items);
// {total, pass, fail, unmarked}.
json::Value summary(const json::Array& items);

// Outline items first, then PRD items; "no such project: <id>", or the
// loader's sentence.
Result<json::Array> derive_checklist(const std::filesystem::path& root, std::string_view project_id);

// "prd:<section>:<criterion>" split, both parts non-empty; else none.
std::optional<std::pair<std::string, std::string>> split_prd_item_id(std::string_view id);

struct AcceptanceBody {
  std::string id;
  std::string verdict;  // "pass", "fail" or "clear"
  std::optional<std::string> note;
};
// {ok, id, verdict (null after "clear"), summary}, or the failure's
// sentence. The verdict is checked by the caller.
Result<json::Value> record_verdict(const std::filesystem::path& root, std::string_view project_id,
                                   const AcceptanceBody& body);

void router(api::Routes& routes);

}  // namespace rez::acceptance
