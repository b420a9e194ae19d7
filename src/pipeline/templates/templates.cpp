/*
 * Turns what was detected in a checkout into a first pipeline document, and an application's name
 * into a job id. The document is built in three steps: the checks are filled from the install and
 * script lines, a switch on the kind sets the build, its artifacts and the test target, and the
 * versioning is settled last from the detected version file. That last step may clear what the
 * switch put in, so it has to stay after it. The functions hold no state and depend only on their
 * arguments.
 */
#include "pipeline/templates/templates.hpp"

#include <algorithm>

namespace rez::pipeline_templates {

using namespace rez::pipeline;
using pipeline_detect::Detected;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The return after it covers a value outside the enumeration.
Kind kind_of(pipeline_detect::Kind detected) {
  switch (detected) {
    case pipeline_detect::Kind::WorkerWeb: return Kind::worker_web;
    case pipeline_detect::Kind::TauriDesktop: return Kind::tauri_desktop;
    case pipeline_detect::Kind::TauriAndroid: return Kind::tauri_android;
    case pipeline_detect::Kind::Library: return Kind::library;
  }
  return Kind::library;
}

std::optional<VersionRef> version_ref_of(const Detected& d) {
  if (!d.version_file) return std::nullopt;
  return VersionRef{d.version_file->file, d.version_file->key};
}

std::string app_job_name(std::string_view name) {
  // Both signs are needed for a scope: "@acme/shop" becomes "shop", while "@acme" without a slash
  // keeps its word and ends as "acme".
  if (name.starts_with('@') && name.find('/') != std::string_view::npos) name.remove_prefix(name.find('/') + 1);
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // A separator is written only after a kept character, so leading ones vanish and a run gives a
    // single '-': "@acme/My_App.web" becomes "my-app-web".
    if (keep)
      out.push_back(c);
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // After the trimming the first character can only be a letter or a digit, so the prefix is for
  // names such as "2048".
  if (out.empty() || !(out.front() >= 'a' && out.front() <= 'z')) out = out.empty() ? "app" : "app-" + out;
  // The cut comes after the prefix, so the limit includes "app-". It can expose a '-' again: 31
  // letters and "-b" are cut to 32 characters ending in '-', and the loop below leaves 31. That
  // loop needs no empty check, as the text begins with a letter.
  if (out.size() > 32) out.resize(32);
  while (out.back() == '-') out.pop_back();
  return out;
}

PipelineSpec starting_document(Kind kind, const std::string& app, const Detected& d) {
  const std::string pm = d.package_manager.value_or("pnpm");
  // Without a detected package manager there is no script list to rely on, so each script counts
  // as present and the document gets the full set of lines. With one, only declared scripts get a
  // line.
  const auto has_script = [&](std::string_view s) {
    return !d.package_manager || std::find(d.scripts.begin(), d.scripts.end(), s) != d.scripts.end();
  };
  PipelineSpec spec;
  spec.type = kind;
  spec.app = app;
  const std::vector<std::string> install = pipeline_detect::install_lines(d);
  spec.stages.checks.enabled = true;
  spec.stages.checks.run = install;
  for (std::string_view s : {"typecheck", "lint", "test"})
    if (has_script(s)) spec.stages.checks.run.push_back(pipeline_detect::run_script_line(pm, s));
  spec.stages.release.enabled = true;
  spec.stages.publish.enabled = true;
  const std::optional<std::string> build_line =
      has_script("build") ? std::optional(pipeline_detect::run_script_line(pm, "build")) : std::nullopt;
  Stage& build = spec.stages.build;
  build.enabled = true;
  // The build may name another runner than the checks ("host", "android"), so it starts with its
  // own copy of the install lines.
  build.run = install;
  switch (kind) {
    case Kind::worker_web:
      if (build_line) build.run.push_back(*build_line);
      build.artifacts = {"dist/**"};
      spec.stages.manual_test.target = Target::browser;
      break;
    case Kind::tauri_desktop:
      // Yarn and npm projects both go through npx here.
      build.run.push_back((pm == "pnpm" ? std::string("pnpm") : std::string("npx")) + " tauri build");
      build.artifacts = {"src-tauri/target/release/bundle/**/*.deb", "src-tauri/target/release/bundle/**/*.AppImage",
                         "src-tauri/target/release/bundle/**/*.rpm"};
      build.runs_on = "host";
      spec.stages.manual_test.target = Target::phone;
      break;
    case Kind::tauri_android:
      build.run.push_back("node scripts/android-apk.mjs");
      build.artifacts = {"dist-apk/*.apk"};
      build.runs_on = "android";
      // Only the lines are filled in: the tests stage isn't switched on, unlike the manual test
      // below.
      spec.stages.tests.run = {"maestro test .maestro"};
      spec.stages.tests.runs_on = "android";
      spec.stages.manual_test.enabled = true;
      spec.stages.manual_test.target = Target::emulator;
      // Provisional: the versioning step at the end removes it unless the version is read from a
      // tauri.conf.json.
      spec.versioning.version_code = {{"src-tauri/tauri.conf.json", "bundle.android.versionCode"}};
      break;
    case Kind::library:
      if (build_line) build.run.push_back(*build_line);
      build.run.push_back(pm == "pnpm" ? "pnpm pack" : "npm pack");
      build.artifacts = {"*.tgz"};
      spec.stages.manual_test.target = Target::emulator;
      break;
  }
  spec.versioning.source = version_ref_of(d);
  // When the version lives elsewhere, package.json is listed as a second place for it. If
  // package.json is itself the source, listing it again would name the same key twice.
  if (d.version_file && d.version_file->file != "package.json") spec.versioning.also = {{"package.json", "version"}};
  if (!d.version_file || !d.version_file->file.ends_with("tauri.conf.json")) spec.versioning.version_code.clear();
  return spec;
}

}  // namespace rez::pipeline_templates
