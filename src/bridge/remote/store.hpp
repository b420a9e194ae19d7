#pragma once
// The changes of remote.json: each one read afresh, changed and written
// whole under the settings lock (edit_settings).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "bridge/remote/settings.hpp"

namespace rez::remote {

// PUT /api/remote/serve: each member changes its setting when given.
struct ServePatch {
  std::optional<bool> enabled;
  std::optional<std::uint16_t> port;
  std::optional<std::string> bind;
  json::Patch<std::string> advertise;  // null clears; a blank text clears
  std::optional<std::string> hostName;
  static const json::Record<ServePatch>& json_record();
};

// Whole Unix seconds (0 before 1970).
std::uint64_t now_secs();

// The checks PUT /api/remote/serve makes before anything is stored: "port
// must be 1–65535", "bind address '<bind>' is not an IP", "hostName must be
// 1–64 characters".
Result<void> check_serve_patch(const ServePatch& p);
Result<RemoteFile> apply_serve_patch(const ServePatch& p);
Result<void> disable_serving();
Result<void> store_owner_sub(const std::optional<std::string>& sub);

// Every host with that id is replaced by the new one (name trimmed, times
// now).
Result<KnownHost> add_host(const std::string& id, const std::string& name, const std::string& url,
                                        HostAuth auth);
// "no such host: <id>"; a blank name keeps the name; a url is trimmed of
// white space and trailing '/'.
Result<KnownHost> update_host(const std::string& id, const std::optional<std::string>& name,
                                           const std::optional<std::string>& url);
Result<void> remove_host(const std::string& id);

// Appends a live grant for a token made with `host_id`: "the host id
// changed while the grant was made" when the file now holds another.
Result<Grant> store_grant(const std::string& host_id, const std::string& name, const std::string& token,
                                       std::optional<std::string> sealed, std::optional<std::vector<std::string>> reach);
// lastSeenAt of the first grant with that id is now.
void touch_grant(const std::string& id);
// "no such grant: <id>"; revoking twice keeps the first time; the sealed
// copy goes, so its link is never shown again.
Result<void> revoke_grant(const std::string& id);

// Characters, not bytes, of a UTF-8 text.
std::size_t char_count(std::string_view s);

}  // namespace rez::remote
