#pragma once
// A task file's text to its task and back, and the task's index row.
// Nothing here touches the disk.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "store/index/index.hpp"
#include "v2/tasks/task.hpp"

namespace rez::task_file {

struct ParseFailure {
  std::uint64_t line = 1;
  std::string reason;
};

// The task of a file's text. The id is the given one (whatever the file
// says); createdAt and updatedAt missing from the file take default_time.
// Keys the task does not know (rank, needs, hlc, ...) become extra keys.
Result<v2_tasks::TaskRecord, ParseFailure> parse(std::string_view id, std::string_view text,
                                                 std::string_view default_time);
// The file text: front matter (the task's keys, then the extra keys it does
// not give itself) and the Markdown body.
std::string render(const v2_tasks::Task& task, const json::Object& extra);
// The task's row in index group "tasks": row is the task's JSON form;
// x1, x2 and x3 stay empty.
store::index::IndexRow index_row(const v2_tasks::TaskRecord& rec);

// The `needs` entries of the extra keys as texts (none when not a list).
std::vector<std::string> needs_texts(const json::Object& extra);
// A text extra key, if it holds one.
std::optional<std::string> text_key(const json::Object& extra, std::string_view key);

}  // namespace rez::task_file
