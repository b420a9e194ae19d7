#pragma once
// The releases list: every release record of a project, newest first, each
// file row with its download addresses on the machine's Git server (this
// machine's and the LAN one a phone reaches), beside the pipeline
// document's channels and app and the Android devices attached now.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::releases {

// Where one copy of a release's file lives: channel "local" (the machine's
// Git server release, `path` its path there), "r2" or "github".
struct Hosted {
  std::string channel;
  std::string url;
  std::optional<std::string> path;
  std::string at;
  static const json::Record<Hosted>& json_record();
};

// One file of a release, as `artifacts` of its fields holds it.
struct ArtifactRow {
  std::string name;
  std::string kind;
  std::optional<std::string> arch;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<Hosted> hostedAt;
  static const json::Record<ArtifactRow>& json_record();
};

// The member `key` of a record's fields; none when it has no such member.
const json::Value* release_field(const json::Value& record, std::string_view key);

// The file rows of a release record; a row that is not of that form is
// left out.
std::vector<ArtifactRow> read_artifacts(const json::Value& record);

// The Git server's addresses the download links start with: `web` for this
// machine, `lan` for a phone on the same network (none when unknown).
struct ServerLinks {
  std::string web;
  std::optional<std::string> lan;
};
// The links of the configured Git server; none when no server is set.
// Unset, the configured server's base address is `web` and there is no
// LAN address.
using ServerLinksReader = std::optional<ServerLinks> (*)();
void set_server_links_reader(ServerLinksReader reader);

// The Android devices attached now, as the emulator lists them; a failure
// or an unset lister gives an empty list.
using DeviceLister = Result<json::Array> (*)();
void set_device_lister(DeviceLister lister);

// Sorts release records by `createdAt` of their fields (else the record's
// own `createdAt`), newest first, compared as bytes; records without such a
// text keep their order at the end. Stable.
void sort_newest_first(json::Array& records);

// The row with `webUrl` and `lanUrl` added: each the link followed directly
// by the path of the row's first "local" copy, or null.
json::Value enriched_row(const ArtifactRow& row, const std::optional<ServerLinks>& links);

// {releases, channels, app, devices}. Blocking.
Result<json::Value, api::Failure> list_releases(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::releases
