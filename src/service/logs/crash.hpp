#pragma once
// The crash hook. When the process cannot go on (std::terminate, or a fatal
// signal such as SIGSEGV, on any thread) it leaves a crash file in the log
// folder, "crash-<ms since 1970>.txt":
//
//   Rez Zevireru <version> (linux) crashed
//
//   <what happened>
//   at <where: the thread, and the address or the sender when known>
//
//   <the failing thread's backtrace>
//
// keeps the newest 20 crash files, and tells the person on standard error
// what stopped the service and where the file is. Nothing waits for anyone;
// then the hook that was there before runs (the default one ends the
// process). Exceptions that escape a loop or a task are not crashes: they
// are panic rows of the log (logs::panic).
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace rez::logs {

inline constexpr std::size_t kCrashFilesKept = 20;

// Installs the hook once per process (later calls do nothing): the log
// folder is read and made now, so the hook itself only formats and writes.
void install_crash_hook(std::string_view version);

// Deletes the oldest crash files of the folder until `keep` are left. A
// crash file's name begins with "crash-" and ends with ".txt"; it is as old
// as the number between the two (a name without such a number counts as
// 0). Uses only async-signal-safe calls and no allocation.
void keep_newest_crash_files(const char* folder, std::size_t keep = kCrashFilesKept) noexcept;

}  // namespace rez::logs
