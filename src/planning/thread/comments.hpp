#pragma once
// A project's comment thread: words on the project, a record, a step or a
// block, added and withdrawn but never edited. Kept in one of three places,
// chosen alike for every read and write: the project's own folder store
// (its "comments" items, numbered without a counter), else the shared
// database's rez.comments row of the project, else <root>/<id>/comments.json
// ({comments, next}, pretty-printed, written whole).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "v2/layout/parts.hpp"

namespace rez::comments {

namespace fs = std::filesystem;

// The thread in stored order. `from_folder` marks a folder store, which
// keeps no counter (`next` is then 0). A comments.json that is missing or
// does not read is an empty thread.
Result<layout::CommentsDoc> load(const fs::path& root, std::string_view project_id);
// Writes the thread back where it is kept, then tells open windows that
// the project's comments changed (after a failed write too).
Status save(const fs::path& root, std::string_view project_id, const layout::CommentsDoc& doc);

// Under the project's "comments" write lock: a new comment (id "cmt_" and
// the counter's next number, three digits at least; a folder store's next
// id otherwise), the body trimmed, the calling actor as author, now as
// `at`, appended and written. A comments.json that holds comments but does
// not read refuses the write, so they are never written over. A caller
// other than the person that holds kMostCommentsOfOneAuthor comments
// already is refused.
// How many comments of the thread one author other than the person may hold.
inline constexpr std::size_t kMostCommentsOfOneAuthor = 1000;

Result<item_file::Comment> add(const fs::path& root, std::string_view project_id,
                                  std::string_view target, std::string_view body);
// Every comment of the id withdrawn; "no comment '<id>'" when none has it
// (nothing is written then). A caller other than the person withdraws only
// comments it wrote.
Status remove(const fs::path& root, std::string_view project_id, std::string_view comment_id);

}  // namespace rez::comments
