#pragma once
// Who may name the remote a project is sent to. The window may name any;
// every other caller only an address the project already uses, compared in
// one normal form.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rez::data_sync_api {

inline constexpr std::string_view kRemoteChoice =
    "choosing where a project is sent is the person's: do it from the window (Settings → Sync). From here a sync "
    "goes to the project's own targets and its remembered remote.";

// One spelling of an address for comparing: trimmed, without trailing "/";
// a URL-like address (with "://", or host:path) also without a trailing
// ".git", and a URL's scheme and host in lower case. A local folder keeps
// its ".git" and every address its path's letter case.
std::string normalize_remote(std::string_view address);

// Nothing when the client may send the project to `requested`, else the
// refusal's sentence.
std::optional<std::string> check_target(std::string_view client, std::string_view requested,
                                        std::span<const std::string> known);

}  // namespace rez::data_sync_api
