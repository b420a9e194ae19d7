/*
 * Carries the pipeline document between its file in a checkout and a PipelineSpec, with one set of
 * rules guarding both directions. Loading refuses a linked folder, reads the file, decodes it and
 * then applies the rules; saving applies the rules first, then the link test, and writes the
 * rendered text last. The small predicates at the top judge a single string, and validate strings
 * them together in a fixed order, stopping at the first broken rule. No state is kept between
 * calls: the checkout path or the document comes in as an argument.
 */
#include "pipeline/spec/spec.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/filesys/regular_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "pipeline/spec/decode.hpp"
#include "pipeline/yaml_out/yaml_out.hpp"
#include "project/pipeline_detect/pipeline_detect.hpp"

namespace rez::pipeline_spec {

namespace fs = std::filesystem;
using namespace rez::pipeline;

namespace {

constexpr std::size_t kMaxLines = 40;
// Counted in UTF-8 bytes, so a long dash uses up three of the 1000.
constexpr std::size_t kMaxLineBytes = 1000;
constexpr std::size_t kMaxGlobs = 20;
// A pipeline document is a page of text; anything far larger is not one.
constexpr std::uint64_t kMaxFileBytes = 1 << 20;

// Puts the relative path of the file before a message. It serves the errors of reading, decoding
// and writing; sentences from validate go out without it.
std::string where(std::string_view message) { return std::string(kRelPath) + ": " + std::string(message); }

bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty string gives one empty part.
// version_ref_rule, owner_name and valid_branch_name rely on this to notice leading, trailing or
// doubled separators. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> parts_of(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// Compares whole parts, so "a/../b" is caught while "a..b" passes.
bool has_dotdot_part(std::string_view s) {
  for (std::string_view p : parts_of(s, '/'))
    if (p == "..") return true;
  return false;
}

// One command line: no control character but tab (C0, DEL and the C1 range
// as UTF-8), no line or paragraph separator.
bool one_line(std::string_view line) {
  // Trimming serves the emptiness test alone; the size limit applies to the line as given.
  if (text::trim(line).empty() || line.size() > kMaxLineBytes) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Where char is signed, a byte such as 0xc2 is negative and would count as below 0x20, so
    // accented text would be refused without the cast.
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    // U+0085 is the bytes c2 85 and is caught here, while the no-break space c2 a0 lies past 9f
    // and passes. The index test keeps the look ahead inside the line.
    if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9f)
      return false;
    // U+2028 and U+2029 end in a8 and a9. The long dash, e2 80 94, shares their first two bytes
    // and passes.
    if (c == 0xe2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(line[i + 2]) == 0xa8 || static_cast<unsigned char>(line[i + 2]) == 0xa9))
      return false;
  }
  return true;
}

// Returns the sentence to show, or nothing when the list is fine, so a caller can test and return
// it in one step. An empty list passes; 41 lines fail before their contents are looked at.
std::optional<std::string> line_rule(std::string_view label, const std::vector<std::string>& lines) {
  if (lines.size() > kMaxLines)
    return std::string(label) + ": " + std::to_string(lines.size()) + " lines, at most " + std::to_string(kMaxLines);
  for (const std::string& line : lines)
    if (!one_line(line))
      return std::string(label) + ": each line is one non-empty command of at most " + std::to_string(kMaxLineBytes) +
             " characters, with no line breaks or control characters";
  return std::nullopt;
}

bool glob_ok(std::string_view g) {
  if (g.empty() || g.size() > 200 || g.front() == '/' || has_dotdot_part(g)) return false;
  for (char c : g)
    if (!alnum(c) && !in(c, "._-/*?@+")) return false;
  return true;
}

// "linux:x64" passes; an empty label, one of 65 characters or one with a space or slash does not.
bool runner_label(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!alnum(c) && !in(c, "-_.:")) return false;
  return true;
}

std::optional<std::string> version_ref_rule(const VersionRef& v) {
  // glob_ok lets * and ? through for artifacts, so they are refused separately here: a version
  // reference points at one file.
  if (!glob_ok(v.file) || in('*', v.file) || in('?', v.file))
    return "versioning file '" + v.file + "' must be a relative path of a JSON or TOML file";
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole string is the name.
  // Cutting the folder off first keeps its dots out of the extension: "v1.json/data" has the name
  // "data" and no extension.
  const std::string_view name = std::string_view(v.file).substr(v.file.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext != "json" && ext != "toml") return "versioning file '" + v.file + "' must be a .json or .toml file";
  // The key is split at its dots below: "package.version" gives two good parts, while
  // "package..version" gives an empty one in the middle and fails.
  bool key_ok = !v.key.empty() && v.key.size() <= 80;
  for (std::string_view part : parts_of(v.key, '.')) {
    if (part.empty()) key_ok = false;
    for (char c : part)
      if (!alnum(c) && c != '_' && c != '-') key_ok = false;
  }
  if (!key_ok) return "versioning key '" + v.key + "' must be a dotted path such as package.version";
  return std::nullopt;
}

// Lower-case letters, digits and inner hyphens: "my-bucket" passes, "-bucket" and "My-bucket" do
// not. The size test stands first so that front and back are not called on an empty name.
bool bucket_name(std::string_view b) {
  if (b.size() < 3 || b.size() > 63 || b.front() == '-' || b.back() == '-') return false;
  for (char c : b)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Needs exactly two non-empty parts: "me/shop" passes, while "shop", "/shop" and "a/b/c" do not.
bool owner_name(std::string_view repo) {
  const auto parts = parts_of(repo, '/');
  if (parts.size() != 2) return false;
  for (std::string_view p : parts) {
    if (p.empty() || p.size() > 100) return false;
    for (char c : p)
      if (!alnum(c) && !in(c, "-._")) return false;
  }
  return true;
}

}  // namespace

// Tests the name as a whole first, then character by character, then part by part between slashes.
// The empty test has to lead, since front and back need at least one character.
bool valid_branch_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name == "HEAD" || name == "@") return false;
  if (name.back() == '.' || name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos)
    return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || in(c, " ~^:?*[\\")) return false;
  }
  // An empty part stands for a leading, trailing or doubled slash. The other two tests look at
  // each part, so "a/.b" and "x.lock/y" are refused, not just names that begin or end that way.
  for (std::string_view part : parts_of(name, '/'))
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
  return true;
}

bool folder_inside(std::string_view folder) {
  const std::string_view f = text::trim(folder);
  return !f.empty() && f.front() != '/' && !has_dotdot_part(f);
}

// The order of the rules decides which sentence a document with several broken rules gets. The
// loops dereference the result of plain_stage untested, so an id added to their lists must be one
// that plain_stage knows.
std::optional<std::string> validate(const PipelineSpec& spec) {
  if (spec.version != 1)
    return std::string(kRelPath) + ": version " + std::to_string(spec.version) + " is not supported (this is 1)";
  for (std::string_view id : {"checks", "build", "tests"}) {
    const Stage& st = *plain_stage(spec.stages, id);
    if (st.working_directory && !folder_inside(*st.working_directory))
      return "stages." + std::string(id) + ".working-directory: '" + *st.working_directory +
             "' must be a folder inside the repository, relative to its root";
  }
  for (const AppJobs& a : spec.apps) {
    if (!pipeline_detect::is_app_id(a.id))
      return "apps: '" + a.id + "' must be 1 to 32 characters of a-z, 0-9 and '-', starting with a letter — it names the jobs (checks-" +
             a.id + ")";
    if (!folder_inside(a.folder))
      return "apps." + a.id + ".folder: '" + a.folder + "' must be a folder inside the repository, relative to its root";
  }
  if (!pipeline_detect::is_app_id(spec.app))
    return "app '" + spec.app + "' must be 1 to 32 characters of a-z, 0-9 and '-', starting with a letter — it is the tag prefix (" +
           spec.app + "-v1.2.3) and the package name";
  if (!valid_branch_name(spec.branch)) return "branch '" + spec.branch + "' is not a valid git branch name";
  for (std::string_view id : {"checks", "build", "tests", "release", "publish"}) {
    const Stage& st = *plain_stage(spec.stages, id);
    if (auto bad = line_rule(id, st.run)) return bad;
    if (id != "build" && !st.artifacts.empty())
      return "stage '" + std::string(id) + "' lists artifacts — only the build stage leaves files for a release";
    if (st.runs_on && !runner_label(*st.runs_on))
      return "stage '" + std::string(id) + "': runs-on '" + *st.runs_on +
             "' is not a runner label (letters, digits, '-', '_', '.', ':')";
  }
  if (auto bad = line_rule("manual-test checklist", spec.stages.manual_test.checklist)) return bad;
  const auto& globs = spec.stages.build.artifacts;
  if (globs.size() > kMaxGlobs)
    return "build lists " + std::to_string(globs.size()) + " artifact globs, at most " + std::to_string(kMaxGlobs);
  for (const std::string& g : globs)
    if (!glob_ok(g))
      return "artifact glob '" + g + "' must be a relative path (no '..', no leading '/') of letters, digits and . _ - / * ? @ +";
  const bool build_on = spec.stages.build.enabled;
  // Publish is absent because it needs release, tested below, and release needs build. The order
  // shows in the message: with build off and both tests and manual-test on, the sentence names
  // tests.
  const std::pair<std::string_view, bool> needs_build[] = {
      {"tests", spec.stages.tests.enabled}, {"manual-test", spec.stages.manual_test.enabled},
      {"release", spec.stages.release.enabled}};
  for (const auto& [id, on] : needs_build)
    if (on && !build_on)
      return "stage '" + std::string(id) + "' is on but the build stage is off — there is nothing to " +
             (id == "tests" ? "test" : "carry");
  if (!spec.stages.release.enabled) {
    if (spec.stages.manual_test.enabled)
      return std::string("stage 'manual-test' is on but the release stage is off — a passed test resumes the release run, and there is none");
    if (spec.stages.publish.enabled)
      return std::string("stage 'publish' is on but the release stage is off — there is no release to publish");
  }
  // Pointers into spec, which outlives the call, let one loop check the three kinds of reference
  // without copying them. A document with no reference at all passes.
  std::vector<const VersionRef*> refs;
  if (spec.versioning.source) refs.push_back(&*spec.versioning.source);
  for (const VersionRef& v : spec.versioning.also) refs.push_back(&v);
  for (const VersionRef& v : spec.versioning.version_code) refs.push_back(&v);
  for (const VersionRef* v : refs)
    if (auto bad = version_ref_rule(*v)) return bad;
  const R2Channel& r2 = spec.channels.r2;
  // A channel that is off is not checked, so a document may keep an empty bucket or repo until the
  // channel is switched on.
  if (r2.enabled) {
    if (!bucket_name(r2.bucket))
      return std::string("channel r2 is on but `bucket` is not a bucket name (3 to 63 characters of a-z, 0-9 and '-')");
    if (!r2.base_url.empty() && !r2.base_url.starts_with("https://") && !r2.base_url.starts_with("http://"))
      return std::string("channel r2: base_url must start with https:// (or http:// for a local mirror)");
    // An empty prefix passes: it splits into one empty part, and the loop has no character to
    // refuse.
    bool prefix_ok = !has_dotdot_part(r2.prefix);
    for (char c : r2.prefix)
      if (!alnum(c) && !in(c, "-./_")) prefix_ok = false;
    if (!prefix_ok) return std::string("channel r2: prefix may hold letters, digits and . _ - / only, with no '..'");
  }
  if (spec.channels.github.enabled && !owner_name(spec.channels.github.repo))
    return std::string("channel github is on but `repo` is not owner/name");
  return std::nullopt;
}

bool stage_enabled(const PipelineSpec& spec, std::string_view stage_id) {
  // The manual test has a type of its own, with a target and a checklist, so it is answered before
  // plain_stage is asked.
  if (stage_id == "manual-test") return spec.stages.manual_test.enabled;
  const Stage* st = plain_stage(spec.stages, stage_id);
  return st && st->enabled;
}

std::optional<int> stage_rank(std::string_view stage_id) {
  // The rank is the row's index, so reordering kStageTable changes the numbers handed out here.
  for (std::size_t i = 0; i < pipeline::kStageTable.size(); ++i)
    if (pipeline::kStageTable[i].id == stage_id) return static_cast<int>(i);
  return std::nullopt;
}

// ---- the rendered text ----------------------------------------------------

namespace {

// Collects the YAML text. An indent is a level of two spaces, so indent 2 writes four. line writes
// its body unchanged, so free text from the document has to pass through yaml_out::scalar first,
// as value and texts do.
struct Out {
  std::string text;
  void line(int indent, std::string_view body) {
    text.append(static_cast<std::size_t>(indent) * 2, ' ');
    text += body;
    text += '\n';
  }
  void value(int indent, std::string_view key, std::string_view v) {
    line(indent, std::string(key) + ": " + yaml_out::scalar(v));
  }
  void flag(int indent, std::string_view key, bool v) { line(indent, std::string(key) + ": " + (v ? "true" : "false")); }
  // An empty list leaves out its key too; the decoder takes the missing key as an empty list.
  void texts(int indent, std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    line(indent, std::string(key) + ":");
    for (const std::string& s : items) line(indent + 1, "- " + yaml_out::scalar(s));
  }
};

void write_ref(Out& o, int indent, const VersionRef& v, bool item) {
  o.line(indent, std::string(item ? "- " : "") + "file: " + yaml_out::scalar(v.file));
  // As a list item, "- " takes two columns: at indent 2 the dash is at column 4 and "file" at
  // column 6, so "key" goes one level deeper to line up with it.
  o.value(indent + (item ? 1 : 0), "key", v.key);
}

void write_refs(Out& o, std::string_view key, const std::vector<VersionRef>& refs) {
  if (refs.empty()) return;
  o.line(1, std::string(key) + ":");
  for (const VersionRef& v : refs) write_ref(o, 2, v, true);
}

// The enabled flag is written even when it is off, while empty lists and unset optional fields are
// left out.
void write_stage(Out& o, std::string_view id, const Stage& st) {
  o.line(1, std::string(id) + ":");
  o.flag(2, "enabled", st.enabled);
  o.texts(2, "run", st.run);
  o.texts(2, "artifacts", st.artifacts);
  if (st.runs_on) o.value(2, "runs-on", *st.runs_on);
  if (st.working_directory) o.value(2, "working-directory", *st.working_directory);
}

}  // namespace

// Does not apply the rules itself; save does so beforehand. The key names must match those
// decode_spec accepts, because load fails on an unknown field.
std::string render(const PipelineSpec& spec) {
  Out o;
  o.text =
      "# The stages of this project's pipeline. Rez Zevireru reads this (Ship > Pipeline) and writes\n"
      "# .forgejo/workflows/ from it. Change a stage here or switch it in the panel.\n";
  o.line(0, "version: " + std::to_string(spec.version));
  o.line(0, "type: " + std::string(kind_id(spec.type)));
  o.value(0, "app", spec.app);
  o.value(0, "branch", spec.branch);
  const Versioning& v = spec.versioning;
  // A bare "versioning:" would be null in YAML, so a section without references is written as an
  // empty mapping.
  if (!v.source && v.also.empty() && v.version_code.empty()) {
    o.line(0, "versioning: {}");
  } else {
    o.line(0, "versioning:");
    if (v.source) {
      o.line(1, "source:");
      write_ref(o, 2, *v.source, false);
    }
    write_refs(o, "also", v.also);
    write_refs(o, "version-code", v.version_code);
  }
  o.line(0, "stages:");
  write_stage(o, "checks", spec.stages.checks);
  write_stage(o, "build", spec.stages.build);
  write_stage(o, "tests", spec.stages.tests);
  o.line(1, "manual-test:");
  o.flag(2, "enabled", spec.stages.manual_test.enabled);
  o.line(2, "target: " + std::string(target_id(spec.stages.manual_test.target)));
  o.texts(2, "checklist", spec.stages.manual_test.checklist);
  write_stage(o, "release", spec.stages.release);
  write_stage(o, "publish", spec.stages.publish);
  o.line(0, "channels:");
  o.line(1, "r2:");
  o.flag(2, "enabled", spec.channels.r2.enabled);
  o.value(2, "bucket", spec.channels.r2.bucket);
  o.value(2, "prefix", spec.channels.r2.prefix);
  o.value(2, "base_url", spec.channels.r2.base_url);
  o.line(1, "github:");
  o.flag(2, "enabled", spec.channels.github.enabled);
  o.value(2, "repo", spec.channels.github.repo);
  if (!spec.apps.empty()) {
    o.line(0, "apps:");
    for (const AppJobs& a : spec.apps) {
      // The dash sits at indent 1, which puts "id" in the same column as the fields written at
      // indent 2.
      o.line(1, "- id: " + yaml_out::scalar(a.id));
      o.value(2, "folder", a.folder);
      o.texts(2, "checks", a.checks);
      o.texts(2, "build", a.build);
      o.texts(2, "tests", a.tests);
    }
  }
  return o.text;
}

// ---- on disk --------------------------------------------------------------

namespace {

// `.rez` is a folder of the checkout: a link in its place could lead the
// read or the write anywhere on the machine.
Status rez_folder_is_own(const fs::path& repo) {
  std::error_code ec;
  // is_symlink looks at the link itself, not its target, and the error code form does not throw. A
  // missing folder is no link, so a first save gets past this.
  if (fs::is_symlink(repo / ".rez", ec)) return fail(where("the .rez folder is a link — it must be a folder of the repository"));
  return {};
}

}  // namespace

Result<std::optional<PipelineSpec>> load(const fs::path& repo) {
  if (auto own = rez_folder_is_own(repo); !own) return std::unexpected(own.error());
  const filesys::SmallRead read = filesys::read_regular(repo / kRelPath, kMaxFileBytes, /*no_links=*/true);
  if (!read.bytes) {
    // A missing file is a normal answer: a successful result that holds an empty optional.
    if (read.error == ENOENT) return std::optional<PipelineSpec>();
    if (read.error == EINVAL) return fail(where("not a regular file (a link or a folder stands in its place)"));
    return fail(where(std::strerror(read.error)));
  }
  auto spec = pipeline::decode_spec(*read.bytes);
  if (!spec) return fail(where(spec.error().message));
  // Decoding lets through documents that break a rule, version 2 for example. The sentence is
  // passed on without where, which would repeat the path in the version message.
  if (auto bad = validate(*spec)) return fail(*bad);
  return std::optional<PipelineSpec>(std::move(*spec));
}

Status save(const fs::path& repo, const PipelineSpec& spec) {
  // Comes before the disk is touched, so a refused document leaves the old file as it was.
  if (auto bad = validate(spec)) return fail(*bad);
  // Has to precede create_dirs and the write, which would otherwise work in the folder the link
  // points to.
  if (auto own = rez_folder_is_own(repo); !own) return own;
  const fs::path target = repo / kRelPath;
  if (auto made = paths::create_dirs(target.parent_path()); !made) return fail(where(made.error().message));
  if (auto written = paths::write_atomic(target, render(spec)); !written) return fail(where(written.error().message));
  return {};
}

}  // namespace rez::pipeline_spec
