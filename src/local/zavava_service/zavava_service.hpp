#pragma once
// The managed code-graph service of a projects folder: whether two folder
// texts name the same folder (the service's health answer names its root),
// and the keep-up that starts the installed program when the folder's
// service does not answer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::zavava_service {

// Equal after the separators are made one kind ("\" read as "/" when
// `windows_separators`), or after every "/" became "\", or both resolve to
// existing folders with the same canonical components. Only the last step
// reads the file system; a path that does not resolve is different there.
bool same_root(std::string_view a, std::string_view b, bool windows_separators);

// How the caller asks the folder's service: whether it answers its health
// probe as doz-irodaz of this folder now, and the port it asks on (the
// port file the service writes, read afresh).
struct Probe {
  std::function<bool()> answers;
  std::function<std::uint16_t()> port;
};

// Where the service's program is installed for this user: doz-irodaz in
// .local/bin under the home folder.
std::filesystem::path installed_program();
// The log a started service writes to: started-by-rez.log in .rez/zavava.
std::filesystem::path log_file(const std::filesystem::path& root);

// The environment a started service gets, and nothing else: HOME, the
// projects folder, DOZ_IRODAZ_PORT when it is set, then PATH, USER, LOGNAME,
// LANG, LC_ALL, TMPDIR, TEMP, TMP, USERPROFILE, APPDATA, LOCALAPPDATA,
// SystemRoot and XDG_RUNTIME_DIR as this process has them.
std::vector<std::pair<std::string, std::string>> start_environment(const std::filesystem::path& root);

// Starts `program --root <root>` detached (its own session, no input, its
// output appended to the log file): the new process id, or the sentence of
// the failed start.
Result<int> start_process(const std::filesystem::path& program, const std::filesystem::path& root);

// Asks until the folder's service answers or the limit passes, 300 ms apart.
bool wait_until_answers(const Probe& probe, std::chrono::milliseconds limit);
inline constexpr std::chrono::milliseconds kStartWait{15000};

// "{word}; it answers on 127.0.0.1:{port}." when it answered, else
// "{word}, but it does not answer yet. Show the logs if it stays that way."
std::string started_message(std::string_view word, bool answered, std::uint16_t port);

// The service's status for the projects folder, {"root", "running",
// "answering", "pid", "message"}: "The graph daemon is running." when the
// folder's service already answers; else the installed program is started
// for the folder (with `wait`, until it answers or 15 s have passed) and the
// status says whether it answers. No installed program, or a start that
// fails, is the sentence saying so.
Result<json::Value> ensure(const std::filesystem::path& root, bool wait, const Probe& probe);

}  // namespace rez::zavava_service
