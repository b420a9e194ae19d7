#pragma once
// A project's pipeline document, `.rez/pipeline.yaml`: its kind, the six
// stages with their command lines, where the version is written and the
// outside channels a verified release may go out on.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::pipeline {

enum class Kind { worker_web, tauri_desktop, tauri_android, library };
// Where a manual test runs.
enum class Target { emulator, phone, browser };

struct KindRow {
  Kind kind;
  std::string_view id;
  std::string_view label;
};
inline constexpr std::array<KindRow, 4> kKinds = {{
    {Kind::worker_web, "worker-web", "Worker / web app"},
    {Kind::tauri_desktop, "tauri-desktop", "Tauri desktop app"},
    {Kind::tauri_android, "tauri-android", "Tauri Android app"},
    {Kind::library, "library", "Library"},
}};
inline constexpr std::array<std::string_view, 3> kTargets = {"emulator", "phone", "browser"};

std::string_view kind_id(Kind k);
std::string_view kind_label(Kind k);
std::optional<Kind> kind_of(std::string_view id);
std::string_view target_id(Target t);

namespace pipeline_kinds {
// The kinds' names, in kind order: what a document's `type` may say.
std::vector<std::string_view> all_names();
}  // namespace pipeline_kinds

// A value inside a JSON or TOML file of the repository: `key` is a dotted
// path such as package.version.
struct VersionRef {
  std::string file;
  std::string key;
  bool operator==(const VersionRef&) const = default;
};

struct Versioning {
  std::optional<VersionRef> source;  // the file whose value is the version
  std::vector<VersionRef> also;      // further files carrying the same version
  std::vector<VersionRef> version_code;  // files carrying the Android version code
  bool operator==(const Versioning&) const = default;
};

struct Stage {
  bool enabled = false;
  std::vector<std::string> run;        // command lines, in order
  std::vector<std::string> artifacts;  // globs of what the build leaves behind
  std::optional<std::string> runs_on;  // the CI runner label
  std::optional<std::string> working_directory;
  bool operator==(const Stage&) const = default;
};

struct ManualTest {
  bool enabled = false;
  Target target = Target::emulator;
  std::vector<std::string> checklist;
  bool operator==(const ManualTest&) const = default;
};

struct Stages {
  Stage checks;
  Stage build;
  Stage tests;
  ManualTest manual_test;
  Stage release;
  Stage publish;
  bool operator==(const Stages&) const = default;
};

struct R2Channel {
  bool enabled = false;
  std::string bucket;
  std::string prefix;
  std::string base_url;
  bool operator==(const R2Channel&) const = default;
};

struct GithubChannel {
  bool enabled = false;
  std::string repo;  // owner/name
  bool operator==(const GithubChannel&) const = default;
};

struct Channels {
  R2Channel r2;
  GithubChannel github;
  bool operator==(const Channels&) const = default;
};

// The jobs of one application of a repository that holds several.
struct AppJobs {
  std::string id;
  std::string folder;
  std::vector<std::string> checks;
  std::vector<std::string> build;
  std::vector<std::string> tests;
  bool operator==(const AppJobs&) const = default;
};

struct PipelineSpec {
  std::uint32_t version = 1;
  Kind type = Kind::worker_web;
  std::string app;
  std::string branch = "main";
  Versioning versioning;
  Stages stages;
  Channels channels;
  std::vector<AppJobs> apps;
  bool operator==(const PipelineSpec&) const = default;
};

// The six stages, in the order every listing uses.
struct StageRow {
  std::string_view id;
  std::string_view label;
  std::string_view description;
};
inline constexpr std::array<StageRow, 6> kStageTable = {{
    {"checks", "Checks", "Typecheck, lint and unit tests"},
    {"build", "Build", "Build the app, hash its files and host them on this machine"},
    {"tests", "Tests", "UI flows on a runner: Maestro, Playwright"},
    {"manual-test", "Manual test", "Stop for a person: a checklist, the build on a device, a verdict per step"},
    {"release", "Release", "Publish the Forgejo Release for the tag"},
    {"publish", "Publish", "Extra publish commands; R2 and GitHub are chosen on the Releases page"},
}};

// The plain stage of an id ("checks", "build", "tests", "release",
// "publish"); nothing for "manual-test" and unknown ids.
const Stage* plain_stage(const Stages& stages, std::string_view id);
Stage* plain_stage(Stages& stages, std::string_view id);

}  // namespace rez::pipeline
