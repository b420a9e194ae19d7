#pragma once
// The window's session document: one JSON object per service holding the
// open project (`projectId`) and the window's tab lists (`tabs`), kept in
// the `rez.session` row of the shared database when one is configured,
// else in `session.json` of the projects root, written whole. Every writer
// takes document_lock() from its load to its save, so the open project and
// the tab lists never lose each other's members.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::session {

// The document; an empty object when nothing is stored, it cannot be read
// or parsed, or it is not an object.
json::Object load(const std::filesystem::path& root);
// Pretty JSON (two-space indent) through a temporary file and a rename,
// tried up to ten times 100 ms apart; the last failure's sentence.
Status save(const std::filesystem::path& root, const json::Object& doc);

std::mutex& document_lock();

inline constexpr std::size_t kMaxTabKeys = 200;
inline constexpr std::size_t kMaxTabDocBytes = 65536;
inline constexpr std::size_t kMaxTabBytes = 2097152;

// The request's tab lists (storage key → document, or null to forget it)
// merged into the stored map at `now_ms`: every entry checked first (the
// first refusal refuses all), then removals and {doc, at} entries in
// request order, then the oldest entries dropped while over 200 keys or,
// with two keys or more, over 2 MiB.
Result<json::Object> merge_tab_lists(json::Object stored, const json::Object& request,
                                                  std::int64_t now_ms);

}  // namespace rez::session
