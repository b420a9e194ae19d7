/*
 * Links a project to the template it was started from, and can turn a project into a new template.
 * Most operations first ask code_folder where the repository lies and project_template for the
 * manifest, then either describe what they find as JSON or write into that folder. Refusals travel
 * back as TemplateError sentences meant for the user. Saving builds a complete template in a
 * temporary folder and renames it into place at the end, while binding writes the backend settings
 * first and records them in the project afterwards. The only state shared between calls is the
 * local probe function, without which local backends are not tested for readiness.
 */
#include "ui/templates/project_side.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "project/collections/list.hpp"
#include "project/collections/presets.hpp"
#include "project/skills/skills.hpp"
#include "data_sync/bundles/project_bundle.hpp"
#include "data_sync/project_export/project_export.hpp"
#include "project/project_tree/tree.hpp"
#include "ui/brand_guide/theme.hpp"
#include "ui/templates/bind.hpp"
#include "ui/templates/creation.hpp"
#include "ui/templates/tokens.hpp"

namespace rez::templates {

namespace fs = std::filesystem;

namespace {
// Returns the unexpected wrapper and not a full result, so one helper serves functions with
// different success types.
std::unexpected<TemplateError> refuse(std::string s) { return std::unexpected(TemplateError::of(std::move(s))); }
}  // namespace

// A repo that is set but blank counts as unset. The fallback is a folder of the same name inside
// the project's folder, so "shop" gives root/shop/shop. Existence is not checked here; callers
// that need the folder test it themselves.
Result<fs::path, TemplateError> code_folder(const fs::path& root, const project::Meta& meta) {
  if (meta.repo && !text::trim(*meta.repo).empty()) return fs::path(std::string(text::trim(*meta.repo)));
  // The id is about to become two path segments, so it is validated before the join. A custom repo
  // path returns earlier because it does not use the id.
  if (auto ok = project::validate_id(meta.id); !ok) return refuse(ok.error().message);
  return root / meta.id / meta.id;
}

// Finds the manifest and files for the project's template reference, or nothing when the project
// has none or the template can no longer be found. Callers must handle that second case, since the
// reference in the project outlives the template.
std::optional<CatalogueEntry> project_template(const fs::path& root, const project::Meta& meta) {
  if (!meta.template_ref) return std::nullopt;
  const auto& ref = *meta.template_ref;
  // For this source the manifest kept in the project's own folder comes first. Each failed step,
  // from a missing folder to a manifest that does not parse, falls through to the catalogue lookup
  // below and is not an error.
  if (ref.source && *ref.source == "git-artifacts")
    if (auto code = code_folder(root, meta)) {
      TemplateFiles files = files_view(Place{Place::Kind::Folder, {}, *code});
      if (auto text = read_text(files, "template.json"))
        if (auto m = parse_manifest(*text); m && m->id == ref.id) {
          std::vector<std::string> ignored;
          // The messages are dropped because this lookup has no way to hand warnings to its
          // caller.
          check_theme(*m, ".mossgate/template.json", ignored);
          CatalogueEntry e;
          e.manifest = std::move(*m);
          e.files = std::move(files);
          return e;
        }
    }
  auto e = find_template(root, ref.id);
  if (!e) return std::nullopt;
  return std::move(*e);
}

namespace {

// Makes one shell word of a text. An empty text must become '' or the word would vanish. A quote
// inside is closed, escaped and reopened, so it's turns into 'it'\''s'.
std::string shell_quote(std::string_view t) {
  if (t.empty()) return "''";
  bool plain = std::all_of(t.begin(), t.end(), [](char c) {
    // The cast is needed because isalnum is undefined for a negative char, which bytes above 127
    // can be. A character outside this set, such as a space or "$", forces quoting.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_./:=@%+-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(t);
  return "'" + text::replace_all(t, "'", "'\\''") + "'";
}

}  // namespace

// Describes a run without starting it: the result holds the command line, working folder and
// labels. It refuses when the project has no template, when the template or code folder cannot be
// found, or when the package manager is unknown.
Result<json::Value, TemplateError> setup_run_script(const fs::path& root, const project::Meta& meta) {
  if (!meta.template_ref) return refuse("this project was not started from a template");
  auto e = project_template(root, meta);
  if (!e) return refuse("no such template: " + meta.template_ref->id);
  auto code = code_folder(root, meta);
  if (!code) return std::unexpected(code.error());
  std::error_code ec;
  if (!fs::is_directory(*code, ec)) return refuse(code->string() + " does not exist — the template was not copied");
  const Manifest& m = e->manifest;
  // The script changes into the folder, installs, runs the setup steps in manifest order and ends
  // with the dev command. A manifest with no package manager, setup {"make deps"} and dev "make
  // run" gives "cd <folder>", "make deps" and "exec make run", one per line. Since bash gets -e, a
  // failing step keeps the dev server from starting.
  std::vector<std::string> lines = {"cd " + shell_quote(code->string())};
  std::optional<std::string> install;
  if (m.package_manager) {
    const std::string& pm = *m.package_manager;
    install = install_line(pm);
    if (!install) return refuse("template '" + m.id + "' names an unknown package manager '" + pm + "'");
    lines.push_back(*install);
  }
  lines.insert(lines.end(), m.setup.begin(), m.setup.end());
  // exec replaces bash with the dev command, so stopping the process reaches the server directly.
  // It has to be the last line, because nothing after a successful exec would run.
  if (m.dev) lines.push_back("exec " + *m.dev);
  // Only for display: the install line if there is one, else the first setup step, else fixed
  // words, so the text is never left without a beginning.
  std::string first = install ? *install : !m.setup.empty() ? m.setup.front() : "set up";
  json::Object o;
  o.push_back("id", "template:.:" + m.id);
  o.push_back("source", "template");
  o.push_back("path", ".");
  o.push_back("name", m.id);
  o.push_back("label", (m.dev ? "Set up & run \u00b7 " : "Set up \u00b7 ") + m.label);
  // bash with the script as one argument: never a shell string built from input.
  o.push_back("argv", json::Array{json::Value("bash"), json::Value("-ec"), json::Value(joined(lines, "\n"))});
  o.push_back("kind", m.dev ? "dev" : "other");
  // Shortens the middle of the script. The example above shows as "make deps … && make run".
  o.push_back("display", m.dev ? first + " \u2026 && " + *m.dev : first + " \u2026");
  o.push_back("toolchains", json::Array{});
  o.push_back("summary", m.dev ? "install dependencies, run the template's setup steps, then start the dev server in " + code->string()
                               : "install dependencies and run the template's setup steps in " + code->string());
  if (m.package_manager) o.push_back("packageManager", *m.package_manager);
  o.push_back("cwd", code->string());
  // A preview address is given only along with a dev command, as otherwise this run starts no
  // server to answer there.
  if (m.dev && m.preview_url) o.push_back("preview", json::Object{{"url", *m.preview_url}, {"source", "authored"}});
  o.push_back("env", json::Object{{"REZ_TEMPLATE", m.id}});
  o.push_back("shell", true);
  o.push_back("editable", false);
  o.push_back("guarded", false);
  return json::Value(std::move(o));
}

// Reports problems in the answer and does not refuse. The five keys template, target, installed,
// script and requiredServices are present on all three return paths, so a reader can rely on them;
// error and brandFile appear only when they apply.
json::Value template_state(const fs::path& root, const project::Meta& meta) {
  json::Object o;
  auto ref = meta.template_ref ? json::to_value(*meta.template_ref) : json::Value();
  if (!meta.template_ref) {
    return json::Value(json::Object{{"template", json::Value()}, {"target", json::Value()}, {"installed", false},
                                    {"script", json::Value()}, {"requiredServices", json::Array{}}});
  }
  auto code = code_folder(root, meta);
  if (!code)
    return json::Value(json::Object{{"template", ref}, {"target", json::Value()}, {"installed", false},
                                    {"script", json::Value()}, {"error", code.error().sentence},
                                    {"requiredServices", json::Array{}}});
  auto e = project_template(root, meta);
  std::error_code ec;
  bool installed = false;
  if (fs::is_directory(*code, ec))
    installed = !e || !e->manifest.package_manager || fs::exists(*code / "node_modules", ec);
  json::Array services;
  if (e) services = with_service_status(e->manifest.required_services, meta.enabled_services);
  auto script = setup_run_script(root, meta);
  o.push_back("template", ref);
  o.push_back("target", code->string());
  o.push_back("installed", installed);
  o.push_back("script", script ? std::move(*script) : json::Value());
  if (e && e->manifest.theme) o.push_back("brandFile", e->manifest.theme->brand_file);
  // The value may have been moved out above, but that leaves the result in its success state, so
  // this test still tells the two cases apart.
  if (!script) o.push_back("error", script.error().sentence);
  o.push_back("requiredServices", std::move(services));
  return json::Value(std::move(o));
}

// ---------------------------------------------------------------- patterns
namespace {

// The ids of the records of one collection that the template's bundle
// carries.
std::set<std::string> bundled_ids(const std::optional<json::Value>& bundle, std::string_view collection) {
  std::set<std::string> ids;
  if (!bundle) return ids;
  // Walks a bundle such as {"records":{"adr":{"records":[{"id":"a1"}]}}}, where "adr" yields
  // {"a1"}. A missing level gives an empty set, and records without a text id are passed over.
  const json::Value* records = bundle->find("records");
  const json::Value* kind = records ? records->find(collection) : nullptr;
  const json::Value* list = kind ? kind->find("records") : nullptr;
  if (!list || !list->is_array()) return ids;
  for (const auto& r : list->as_array())
    if (const json::Value* id = r.find("id"); id && id->is_string()) ids.insert(id->as_string());
  return ids;
}

// A missing key and a value of another type both become null, so the row's shape stays the same.
json::Value text_or_null(const json::Value* v) { return v && v->is_string() ? *v : json::Value(); }

// A collection that cannot be listed gives an empty array, which keeps one bad collection from
// failing the whole patterns answer.
json::Array pattern_records(const fs::path& root, std::string_view id, std::string_view collection,
                            const std::optional<json::Value>& bundle) {
  json::Array out;
  auto records = collections::list(root, id, collection);
  if (!records) return out;
  const auto from = bundled_ids(bundle, collection);
  for (const auto& r : *records) out.push_back(collection_row(r, from));
  return out;
}

}  // namespace

// Reduces a record to the fields a reader needs, with null or empty values in place of missing
// ones. The caller supplies the ids from the template's bundle.
json::Value collection_row(const json::Value& record, const std::set<std::string>& bundled) {
  const json::Value* rid = record.find("id");
  const std::string rec_id = rid && rid->is_string() ? rid->as_string() : "";
  const json::Value* fields = record.find("fields");
  const json::Value* status = record.find("status");
  // A status on the record itself wins; the one inside its fields is used only when the first is
  // absent.
  if (!status && fields) status = fields->find("status");
  const json::Value* origin = record.find("origin");
  // The origin mark lets a record count as the template's even when the bundle can no longer be
  // read. Otherwise the match is by id alone, so a bundled record still counts after the project
  // has edited its text.
  const bool seeded = origin && origin->is_string() && origin->as_string() == "seed";
  return json::Object{{"id", rec_id},
                      {"title", text_or_null(record.find("title"))},
                      {"fromTemplate", seeded || bundled.count(rec_id) > 0},
                      {"status", text_or_null(status)},
                      {"fields", fields && fields->is_object() ? *fields : json::Value(json::Object{})}};
}

Result<json::Value, TemplateError> template_patterns(const fs::path& root, const project::Project& p) {
  const project::Meta& meta = p.meta;
  if (!meta.template_ref)
    return std::unexpected(TemplateError::with(
        404, "no such template: project '" + meta.id +
                 "' was not started from a template, so there are no template patterns to read"));
  auto e = project_template(root, meta);
  // Stays empty when the template is missing or its bundle.json is absent, malformed or not an
  // object. The answer is still given, with the seed mark as the only sign of where a record came
  // from.
  std::optional<json::Value> bundle;
  if (e)
    if (auto text = read_text(e->files, "bundle.json"))
      if (auto parsed = json::parse(*text); parsed && parsed->is_object()) bundle = std::move(*parsed);
  json::Array guide;
  // Only approved guide sections are passed on; drafts and other states are left out. Technology
  // entries below are not filtered this way.
  if (p.branding && p.branding->guide)
    for (const auto& s : p.branding->guide->sections)
      if (s.status == project::TechStatus::Approved)
        guide.emplace_back(
            json::Object{{"id", s.id}, {"title", s.title}, {"body", s.body}, {"status", json::to_value(s.status)}});
  json::Array technology;
  for (const auto& t : p.technology) technology.push_back(json::to_value(t));
  bool agents = false;
  if (auto code = code_folder(root, meta)) {
    std::error_code ec;
    // The file name is reported only if a regular file is there, so a folder called AGENTS.md
    // gives null.
    agents = fs::is_regular_file(*code / "AGENTS.md", ec);
  }
  return json::Value(json::Object{{"template", json::to_value(*meta.template_ref)},
                                  {"templateFound", e.has_value()},
                                  {"charter", pattern_records(root, meta.id, "charter", bundle)},
                                  {"decisions", pattern_records(root, meta.id, "adr", bundle)},
                                  {"design", pattern_records(root, meta.id, "design", bundle)},
                                  {"guide", std::move(guide)},
                                  {"technology", std::move(technology)},
                                  {"skills", e ? e->manifest.skills : json::Value(json::Array{})},
                                  {"agentsFile", agents ? json::Value("AGENTS.md") : json::Value()}});
}

// ---------------------------------------------------------------- theme
std::string replace_brand_block(std::string_view content, std::string_view generated) {
  // Trailing space is cut so that the single newline added below does not grow with each run.
  std::string gen(text::trim_end(generated));
  std::size_t start = content.find(kBrandStart);
  std::size_t end = content.find(kBrandEnd);
  // Both markers must be present and in order. Everything outside them is kept byte for byte,
  // which protects hand-written text in the brand file.
  if (start != std::string_view::npos && end != std::string_view::npos && start < end) {
    // The markers themselves stay, so the next run finds the block again. With S and E as markers,
    // "aSoldEb" and the text "new" give "aS", "new" and "Eb" on three lines.
    std::string out(content.substr(0, start + kBrandStart.size()));
    out += "\n" + gen + "\n";
    out += content.substr(end);
    return out;
  }
  // Without a usable pair of markers, the block is added at the end with its own markers, after
  // one blank line.
  std::string out(text::trim_end(content));
  out += "\n\n" + std::string(kBrandStart) + "\n" + gen + "\n" + std::string(kBrandEnd) + "\n";
  return out;
}

// Writes the resolved palette and fonts into the brand file the template declares. Branding,
// template, path and file are checked in that order, and the only change to the repo is the one
// atomic write near the end.
Result<json::Value, TemplateError> write_theme(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return refuse(p.error().message);
  auto resolved = project_tree::resolve_branding(root, *p);
  if (!resolved) return refuse(resolved.error().message);
  // No source means that neither the project nor anything above it has branding, so there would be
  // nothing to generate.
  if (!resolved->from)
    return refuse(
        "this project has no palette or typefaces yet, and nothing above it does either — set a palette or apply a "
        "styling preset first");
  if (!p->meta.template_ref)
    return refuse("this project was not started from a template, so there is no declared brand file to write the theme into");
  auto code = code_folder(root, p->meta);
  if (!code) return std::unexpected(code.error());
  auto e = project_template(root, p->meta);
  if (!e || !e->manifest.theme)
    return refuse("template " + p->meta.template_ref->id +
                  " does not declare a brand file (theme.brandFile), so there is nothing to write the theme into");
  const std::string& brand = e->manifest.theme->brand_file;
  // The path comes from the manifest and is joined to the code folder, so it is checked first.
  // Here a returned value means a complaint, not a success.
  if (check_repo_path("theme.brandFile", brand)) return refuse("'" + brand + "' is not a usable theme.brandFile");
  fs::path path = *code / brand;
  // Reads at most 4 MiB (4 shifted left by 20 bits is 4194304 bytes) and does not accept a link. A
  // brand file that does not exist is refused, not created.
  auto read = filesys::read_regular(path, 4u << 20, /*no_links=*/true);
  if (!read.bytes || !text::valid_utf8(*read.bytes))
    return refuse(path.string() + ": " + (read.bytes ? std::string("not UTF-8 text") : std::strerror(read.error)) +
                  " — the brand file the template ships is not there");
  // A manifest that gives no format compares unequal and so takes the CSS branch.
  const bool dart = e->manifest.theme->format == std::optional<std::string>("dart");
  std::string generated;
  std::vector<brand_theme::ContrastRow> rows;
  if (dart) {
    auto text = brand_theme::theme_dart(resolved->branding);
    if (!text) return refuse(text.error().message);
    generated = std::move(*text);
  } else {
    auto css = brand_theme::theme_css(resolved->branding);
    if (!css) return refuse(css.error().message);
    generated = std::move(css->text);
    // Only the CSS generator yields contrast rows. For Dart the list stays empty, so the note and
    // the answer below say nothing about contrast.
    rows = std::move(css->contrast);
  }
  std::string next = replace_brand_block(*read.bytes, generated);
  // The log entry follows only after a successful write. Its own failure is ignored, because the
  // theme is already in place.
  if (auto w = paths::write_atomic(path, next); !w) return refuse("write " + path.string() + ": " + w.error().message);
  (void)changelog::append(root, id, "template_theme",
                          json::Value(json::Object{{"path", brand}, {"contrast", std::uint64_t(rows.size())}}));
  std::string note = std::to_string(resolved->branding.palette.size()) + " swatches and " +
                     std::to_string(resolved->branding.fonts.size()) + " fonts written between the markers; " +
                     (dart ? "hot restart the app (a font name shows once the font is declared in pubspec.yaml)"
                           : "reload the preview");
  if (!rows.empty())
    note += ". " + std::to_string(rows.size()) + " text/background pair" + (rows.size() == 1 ? " is" : "s are") +
            " below WCAG AA: see warnings";
  json::Object out{{"path", path.string()}, {"bytes", std::uint64_t(next.size())}, {"note", note}};
  // Both keys are left out when there are no rows, so their presence alone signals a contrast
  // problem.
  if (!rows.empty()) {
    json::Array contrast, warnings;
    for (const auto& r : rows) {
      contrast.push_back(json::to_value(r));
      warnings.emplace_back(brand_theme::contrast_warning(r));
    }
    out.push_back("contrast", std::move(contrast));
    out.push_back("warnings", std::move(warnings));
  }
  return json::Value(std::move(out));
}

// ---------------------------------------------------------------- save
const json::Record<SaveBody>& SaveBody::json_record() {
  using R = SaveBody;
  // A function-local static is built on first use, once, even with several threads. Only tags is
  // marked as defaulted; the code below tests the other optional fields and fills them from the
  // project or its template.
  static const auto r = json::record<R>("SaveBody", json::field("id", &R::id), json::field("label", &R::label),
                                        json::field("summary", &R::summary), json::field("tags", &R::tags).defaulted(),
                                        json::field("surfaces", &R::surfaces), json::field("kind", &R::kind),
                                        json::field("ai", &R::ai));
  return r;
}

namespace {

// Tells files that hold real settings from samples meant to be shared. "apps/web/.env.local" is
// judged by its last segment and matches, while ".env.example" does not and is therefore saved
// with the template.
bool is_env_file(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".env") return true;
  return name.starts_with(".env.") && !name.ends_with(".example") && !name.ends_with(".sample") &&
         !name.ends_with(".template");
}

// A bundle path as a path under the template's artifacts/ folder: relative,
// "/" separated, no "." or ".." segment; none when it is not such a path.
std::optional<std::string> template_relative(std::string_view path) {
  // A leading slash would make the join below discard the template folder, and a backslash is a
  // separator on Windows.
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return std::nullopt;
  // The bound includes the size itself so that a trailing slash shows up as an empty last segment:
  // "a/" gives "a", then "" at position 2, and is refused.
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string_view seg = path.substr(at, end - at);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    at = end + 1;
  }
  return std::string(path);
}

// The project's bundle as a template carries it: the name and title as
// placeholders, the places, links and bindings of this project left out,
// the branding as the project is seen with it, and only the records of the
// collections that apply to it. Its warnings are moved to the list.
Result<project_bundle::Bundle> template_bundle(const fs::path& root, const project::Project& p,
                                                           std::vector<std::string>& warnings) {
  // Starts from the normal export and strips it, so a new field in the export format is carried
  // into templates unless it is reset here.
  auto exported = project_export::export_bundle(root, p.meta.id);
  if (!exported) return std::unexpected(exported.error());
  auto b = json::from_value<project_bundle::Bundle>(*exported);
  if (!b) return std::unexpected(Error{b.error().text()});
  // Moved to the caller's list, since they concern this save and should not be stored in the
  // template.
  for (auto& w : b->warnings) warnings.push_back(std::move(w));
  b->warnings.clear();
  project::Meta& meta = b->project.meta;
  meta.id = std::string(kNameToken);
  meta.title = std::string(kTitleToken);
  meta.repo.reset();
  meta.group_id.reset();
  meta.group_order.reset();
  meta.scaffold.reset();
  meta.template_ref.reset();
  meta.zevireru_project_id.reset();
  meta.parent_id.reset();
  meta.bindings.clear();
  meta.scope.clear();
  b->project.artifacts.clear();
  // Branding inherited from a parent is written into the bundle, because the parent link was
  // removed just above and the look would be lost with it. If resolving fails, the exported
  // branding stays.
  if (auto resolved = project_tree::resolve_branding(root, p)) b->project.branding = resolved->branding;
  b->project_type.reset();
  b->other.clear();
  b->blobs.clear();
  b->records.clear();
  // The project's own work stays with it: its tasks, planning documents,
  // comments, notes and runs never become a template's.
  for (auto* part : {&b->tasks, &b->scope, &b->prd, &b->comments, &b->attachments, &b->outline_edges, &b->brainstorm,
                     &b->handoffs, &b->checks})
    part->reset();
  b->memory.reset();
  // The exported records were cleared above and are now read afresh, for the collections of this
  // project's preset only. A collection that is empty or cannot be listed gets no key at all.
  for (const auto& c : layout::resolve_preset(p, p.meta.project_type).collections) {
    auto held = collections::list(root, p.meta.id, c.id);
    if (!held || held->empty()) continue;
    project_bundle::BundleRecords r;
    for (auto& rec : *held) r.records.push_back(std::move(rec));
    r.next = r.records.size() + 1;
    b->records[c.id] = std::move(r);
  }
  return std::move(*b);
}

// Creates the missing parent folders first, so callers can write nested paths in any order.
Status write_file_at(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(Error{"create " + path.parent_path().string() + ": " + ec.message()});
  if (auto w = paths::write_atomic(path, bytes); !w) return std::unexpected(Error{"write " + path.string() + ": " + w.error().message});
  return {};
}

}  // namespace

// Checks the request, builds a manifest from the body, the project and its starting template, then
// writes manifest, bundle, artifacts, repo and skills to a temporary folder. All refusals above
// that folder's creation leave the disk untouched; later ones remove it again.
Result<json::Value, TemplateError> save_as_template(const fs::path& root, std::string_view id, const SaveBody& body) {
  if (auto s = check_template_id(body.id)) return refuse(*s);
  if (body.surfaces)
    for (const auto& s : *body.surfaces)
      if (std::find(std::begin(kSurfaces), std::end(kSurfaces), s) == std::end(kSurfaces))
        return refuse("surfaces names unknown surface '" + s + "' — known surfaces are rez, builder, internal");
  if (body.kind && std::find(std::begin(kKinds), std::end(kKinds), *body.kind) == std::end(kKinds))
    return refuse("kind must be one of website, web-app, ai-app, full-stack, function, cross-platform — got '" +
                  *body.kind + "'");
  auto all = catalogue(root);
  if (std::any_of(all.entries.begin(), all.entries.end(), [&](const CatalogueEntry& e) { return e.manifest.id == body.id; }))
    return refuse("template '" + body.id + "' already exists");
  auto p = project::get(root, id);
  if (!p) return refuse(p.error().message);
  auto code = code_folder(root, p->meta);
  if (!code) return std::unexpected(code.error());
  std::error_code ec;
  // Separates two cases for the user: a project that never had a repository, and a path that
  // exists or was configured but is not a folder.
  if (!p->meta.repo && !fs::exists(*code, ec)) return refuse("this project has no repository to save");
  if (!fs::is_directory(*code, ec)) return refuse(code->string() + " is not a directory");
  fs::path folder = user_templates_folder(root);
  fs::path dest = folder / body.id;
  // Needed besides the catalogue check, since a folder can exist without showing up as a template
  // there.
  if (fs::exists(dest, ec)) return refuse(dest.string() + " already exists");
  std::vector<std::string> warnings;
  const std::string& name = p->meta.id;
  const std::string& title = p->meta.title;
  // Counted in characters, not bytes. An id such as "ab" would occur inside unrelated words, so
  // the user is told that it stays as it is.
  if (text::char_count(name) < 3)
    warnings.push_back("the project id '" + name +
                       "' is shorter than 3 characters, so it was left as literal text in the saved repo rather than "
                       "risk replacing an unrelated short word — check the files by hand");
  // May be empty, for a project started without a template or whose template is gone. Each use
  // below then falls back to the project itself or to a fixed default.
  auto start = project_template(root, p->meta);
  Manifest m;
  m.id = body.id;
  m.label = body.label;
  m.tags = body.tags;
  m.summary = body.summary ? *body.summary : p->meta.summary ? *p->meta.summary : "Saved from the project " + title;
  m.version = "0.1.0";
  // Keeps the first ten characters of the timestamp, which are year, month and day.
  m.updated_at = time::now_rfc3339().substr(0, 10);
  m.type_id = p->meta.project_type.value_or("coding");
  // The starting template's choice wins. Otherwise the first lock file found in this order
  // decides, so a repo with both pnpm-lock.yaml and package-lock.json is taken as pnpm.
  if (start && start->manifest.package_manager) m.package_manager = start->manifest.package_manager;
  else
    for (auto [file, pm] : {std::pair{"pnpm-lock.yaml", "pnpm"}, {"package-lock.json", "npm"}, {"bun.lock", "bun"},
                            {"bun.lockb", "bun"}, {"yarn.lock", "yarn"}})
      if (fs::exists(*code / file, ec)) {
        m.package_manager = pm;
        break;
      }
  m.requires_ = m.package_manager ? std::vector<std::string>{"node", *m.package_manager, "git"}
                                  : std::vector<std::string>{"git"};
  // These cannot be read off the project's files, so they are taken over from the starting
  // template; without one they keep the manifest's defaults.
  if (start) {
    m.required_services = start->manifest.required_services;
    m.setup = start->manifest.setup;
    m.dev = start->manifest.dev;
    m.layout_preset = start->manifest.layout_preset;
    m.theme = start->manifest.theme;
    m.bindings = start->manifest.bindings;
    m.auth = start->manifest.auth;
    m.tokens = start->manifest.tokens;
    m.knowledge = start->manifest.knowledge;
    m.zevireru = start->manifest.zevireru;
  }
  // The stack is the project's own technology; every skill it names goes
  // with it, none optional.
  json::Array stack;
  for (const auto& t : p->technology) {
    // The stack is held twice, as typed pairs and as JSON. Both are filled in the same loop so
    // that they agree; the skills below follow the same pattern.
    m.stack_pairs.push_back({t.layer, t.choice});
    stack.emplace_back(json::Object{{"layer", t.layer}, {"choice", t.choice}});
  }
  m.stack = json::Value(std::move(stack));
  json::Array skill_list;
  for (const auto& name : p->ai.skills) {
    m.skill_entries.push_back({name, false});
    skill_list.emplace_back(name);
  }
  m.skills = json::Value(std::move(skill_list));
  m.preview_url = p->meta.preview_url ? p->meta.preview_url : start ? start->manifest.preview_url : std::nullopt;
  if (fs::is_regular_file(*code / "README.md", ec)) m.docs.push_back({"README", "repo/README.md"});
  // Body first, then starting template, then "rez". An empty list in the body counts as not given,
  // so it does not clear the inherited surfaces.
  m.surfaces = body.surfaces && !body.surfaces->empty() ? *body.surfaces
               : start                                  ? start->manifest.surfaces
                                                        : std::vector<std::string>{"rez"};
  m.kind = body.kind ? *body.kind : start ? start->manifest.kind : "web-app";
  m.ai = body.ai ? body.ai : start ? start->manifest.ai : std::nullopt;
  // Checked as a whole once every field is set and before the first write, because inherited and
  // requested values meet here for the first time.
  if (auto s = check_manifest(m)) return refuse("this project cannot be saved as a template: " + *s);

  // Lies beside the destination so that the final rename stays on one file system. The folder may
  // be left over from an interrupted save, so it is emptied before use.
  fs::path tmp = folder / ("." + body.id + ".tmp");
  fs::remove_all(tmp, ec);
  fs::create_directories(tmp, ec);
  if (ec) return refuse("create " + tmp.string() + ": " + ec.message());
  // Removes the half-built folder and returns the given reason. It has its own error code, so
  // trouble while cleaning up does not replace that reason.
  auto fail = [&](std::string s) {
    std::error_code rec;
    fs::remove_all(tmp, rec);
    return refuse(std::move(s));
  };
  if (auto w = write_file_at(tmp / "template.json", json::write_pretty(manifest_value(m)) + "\n"); !w)
    return fail(w.error().message);
  auto bundle = template_bundle(root, *p, warnings);
  if (!bundle) return fail(bundle.error().message);
  // The artifact contents are taken out before the bundle is written. They become separate files
  // under artifacts/, and bundle.json does not repeat them.
  std::vector<project_bundle::BundleFile> artifacts = std::move(bundle->files);
  bundle->files.clear();
  if (auto w = write_file_at(tmp / "bundle.json", json::write(json::to_value(*bundle))); !w)
    return fail(w.error().message);
  std::vector<std::string> suffixes;
  // Gathered from the starting template's repo files, without repeats, and then sorted, so
  // tokenize_text gets the same list for artifacts and repo files. Without a starting template the
  // list is empty.
  if (start)
    for (const auto& [path, bytes] : list_files(start->files, "repo"))
      for (auto& sfx : name_suffixes(bytes))
        if (std::find(suffixes.begin(), suffixes.end(), sfx) == suffixes.end()) suffixes.push_back(std::move(sfx));
  std::sort(suffixes.begin(), suffixes.end());
  for (const auto& f : artifacts) {
    // Artifacts without text, and those whose path would not stay below artifacts/, are skipped
    // without a warning.
    if (!f.text) continue;
    auto rel = template_relative(f.path);
    if (!rel) continue;
    if (auto w = write_file_at(tmp / "artifacts" / *rel, tokenize_text(*f.text, name, title, suffixes)); !w)
      return fail(w.error().message);
  }
  // The files that bindings write their values into. They hold this project's own backend
  // settings, so they are kept out of the copy even when their names do not look like env files.
  std::set<std::string> binding_files;
  for (const auto& b : m.bindings)
    for (const auto& [mode, env] : b.env) binding_files.insert(env.file);
  std::size_t kept = 0;
  for (const auto& [path, bytes] : walk_files(Place{Place::Kind::Folder, {}, *code}, "")) {
    if (path == ".claude/settings.json" || path == ".claude/settings.local.json" || path == ".mossgate/template.json" ||
        binding_files.contains(path) || is_env_file(path))
      continue;
    // Only valid UTF-8 has the project's name and title replaced by placeholders. Other content,
    // such as images, is copied byte for byte, since replacing inside it could corrupt it.
    std::string out = text::valid_utf8(bytes) ? tokenize_text(bytes, name, title, suffixes) : bytes;
    if (auto w = write_file_at(tmp / "repo" / path, out); !w) return fail(w.error().message);
    ++kept;
  }
  // Counted after the exclusions, so a folder holding nothing but env files is refused too.
  if (kept == 0) return fail(code->string() + " has no files to save");
  // The skills as the bank holds them; one it cannot give is a warning.
  json::Array skill_names;
  const skills::Bank bank = skills::shared_bank(root);
  for (const auto& entry : m.skill_entries) {
    // Listed before the read, so the answer names each skill of the project and the warnings say
    // which of them could not be saved. A failed write, unlike a failed read, ends the whole save.
    skill_names.emplace_back(entry.slug);
    auto files = skills::read_files(bank, entry.slug);
    if (!files) {
      warnings.push_back("skill '" + entry.slug + "' was not saved: " + files.error().message);
      continue;
    }
    for (const auto& f : *files)
      if (auto w = write_file_at(tmp / "skills" / entry.slug / f.path, f.content); !w) return fail(w.error().message);
  }
  // Makes the template appear in one step, so a save that stops earlier leaves nothing under the
  // final name.
  fs::rename(tmp, dest, ec);
  if (ec) return fail("rename " + dest.string() + ": " + ec.message());
  (void)changelog::append(root, id, "template_save",
                          json::Value(json::Object{{"template", body.id}, {"files", std::uint64_t{kept}}}));
  json::Array w;
  for (auto& s : warnings) w.emplace_back(std::move(s));
  return json::Value(json::Object{{"id", body.id},
                                  {"path", dest.string()},
                                  {"files", std::uint64_t{kept}},
                                  {"skills", std::move(skill_names)},
                                  {"warnings", std::move(w)}});
}

// ---------------------------------------------------------------- bindings
const json::Record<BindingAnswer>& BindingAnswer::json_record() {
  using R = BindingAnswer;
  // Maps camelCase JSON keys to the snake_case members, as in siteUrl and site_url.
  static const auto r = json::record<R>(
      "BindingAnswer", json::field("id", &R::id), json::field("mode", &R::mode), json::field("url", &R::url),
      json::field("siteUrl", &R::site_url), json::field("adminKey", &R::admin_key),
      json::field("deployKey", &R::deploy_key), json::field("instanceName", &R::instance_name),
      json::field("anonKey", &R::anon_key), json::field("projectRef", &R::project_ref),
      json::field("environment", &R::environment));
  return r;
}
const json::Record<BindBody>& BindBody::json_record() {
  using R = BindBody;
  // A body without "bindings" reads as an empty list, which binds nothing new.
  static const auto r = json::record<R>("BindBody", json::field("bindings", &R::bindings).defaulted());
  return r;
}

std::optional<std::string> check_binding_answers(const std::vector<BindingSpec>& specs,
                                                 const std::vector<BindingAnswer>& answers) {
  // Returns the first complaint. An answer whose id matches no spec is passed over here without
  // one.
  for (const auto& a : answers)
    for (const auto& s : specs)
      if (s.id == a.id) {
        if (auto why = check_binding_answer(s, a)) return why;
        break;
      }
  return std::nullopt;
}

namespace {
// Null until a source is set. It is atomic because one thread may set it while others handle
// requests.
std::atomic<LocalProbeSource> g_local_probe{nullptr};
}  // namespace

void set_local_probe_source(LocalProbeSource source) { g_local_probe.store(source); }

std::optional<std::string> check_local_bindings_ready(const std::vector<BindingSpec>& specs,
                                                      const std::vector<BindingAnswer>& answers) {
  // Loaded once, so all answers of this call are tested by the same function even if it is
  // replaced meanwhile. Without a source, nothing is refused.
  const auto probe = g_local_probe.load();
  if (!probe) return std::nullopt;
  for (const auto& a : answers) {
    // A missing mode does not count as local, so defaults have to be filled in beforehand, as
    // bind_backends does.
    if (a.mode.value_or("") != "local") continue;
    const auto spec = std::find_if(specs.begin(), specs.end(), [&](const BindingSpec& s) { return s.id == a.id; });
    if (spec == specs.end()) continue;
    // The admin key is preferred; the publishable key stands in for services that have none.
    const std::optional<std::string> key = a.admin_key ? a.admin_key : a.anon_key;
    const LocalProbe found = probe(a.id, key);
    std::optional<std::string> reason;
    // A running instance that is managed here passes as it is. An unmanaged one passes only with a
    // key that the probe has not found to be refused. Any other state fails with the probe's own
    // explanation.
    if (found.state == "managed-running") {
    } else if (found.state == "unmanaged") {
      if (!key)
        reason = found.detail +
                 " — bind it with the admin key of the instance that is answering (a service with no admin key, "
                 "Supabase, takes its publishable key)";
      else if (found.key_ok == false)
        reason = "the '" + a.id + "' instance answering" + (found.url ? " at " + *found.url : std::string()) +
                 " refuses that admin key";
    } else {
      reason = found.detail;
    }
    if (reason)
      return "'" + a.id + "' (" + spec->label + ") is not ready to be bound: " + *reason +
             ". Start it from the binding step (or Services) and try again — nothing was written";
  }
  return std::nullopt;
}

Result<json::Value, TemplateError> bindings_state(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return refuse(p.error().message);
  json::Array bound, specs;
  for (const auto& b : p->meta.bindings) bound.push_back(json::to_value(b));
  // With no template to be found, the specs stay empty while the existing bindings are still
  // reported.
  if (auto e = project_template(root, p->meta))
    for (const auto& s : e->manifest.bindings) specs.push_back(json::to_value(s));
  json::Object out{{"bindings", std::move(bound)},
                   {"specs", std::move(specs)},
                   {"guardedEnvironments",
                    json::Object{{"prefix", "prod"}, {"names", json::Array{"prod", "prd", "live"}}}}};
  if (!p->meta.service_choices.empty()) out.push_back("choices", json::to_value(p->meta.service_choices));
  return json::Value(std::move(out));
}

// Fills in default modes, tests local backends, writes the settings through apply_bindings and
// finally merges the new bindings into the project. The project is edited last, so it does not
// list a binding whose files could not be written.
Result<json::Value, TemplateError> bind_backends(const fs::path& root, std::string_view id, const BindBody& body) {
  auto p = project::get(root, id);
  if (!p) return refuse(p.error().message);
  auto e = project_template(root, p->meta);
  std::vector<BindingSpec> specs = e ? e->manifest.bindings : std::vector<BindingSpec>{};
  // A project without a repo path is still accepted if it came from a template, because
  // code_folder then supplies the default folder.
  if (!p->meta.repo || text::trim(*p->meta.repo).empty())
    if (!p->meta.template_ref)
      return refuse("no such repository: project '" + std::string(id) + "' has no repo to write an env file into");
  auto folder = code_folder(root, p->meta);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return refuse("no such repository: " + folder->string());
  // A copy, because the body is const and missing modes are filled in. This must come before the
  // readiness test, which looks only at answers whose mode is "local".
  std::vector<BindingAnswer> answers = body.bindings;
  for (auto& a : answers)
    if (!a.mode)
      for (const auto& s : specs)
        if (s.id == a.id && s.default_mode) a.mode = s.default_mode;
  if (auto why = check_local_bindings_ready(specs, answers)) return refuse(*why);
  std::vector<std::string> warnings;
  auto applied = apply_bindings(id, *folder, specs, answers, p->meta.bindings, warnings);
  if (!applied) return refuse(applied.error().message);
  // Gives a binding its place in the template's order. An id the template does not know gets the
  // number of specs, which sorts it behind the known ones.
  auto position = [&](const std::string& bid) {
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].id == bid) return i;
    return specs.size();
  };
  json::Array made;
  for (const auto& b : applied->bindings) made.push_back(json::to_value(b));
  json::Array warned;
  for (const auto& w : warnings) warned.emplace_back(w);
  auto edited = project::edit(root, id, "project_bind", [&](project::Project& proj) -> Result<json::Value> {
    // Starts from the bindings in the project handed to the callback, not from the copy read at
    // the top. With A and B bound and an answer for B only, A is kept and the new B replaces the
    // old one.
    std::vector<project::ProjectBinding> next;
    for (const auto& b : proj.meta.bindings)
      if (std::none_of(answers.begin(), answers.end(), [&](const BindingAnswer& a) { return a.id == b.id; }))
        next.push_back(b);
    next.insert(next.end(), applied->bindings.begin(), applied->bindings.end());
    // A stable sort keeps bindings with equal positions, such as several unknown ones, in the
    // order they had.
    std::stable_sort(next.begin(), next.end(), [&](const auto& x, const auto& y) { return position(x.id) < position(y.id); });
    // Needs the complete merged list, so it runs after the sort and before the list is moved into
    // the project. Its warnings must be added before the value below is built, or they would be
    // missing from it.
    for (auto& w : write_hosted_supabase_entry(root, id, next, proj.ai.mcp)) {
      warnings.push_back(w);
      warned.emplace_back(std::move(w));
    }
    proj.meta.bindings = std::move(next);
    // Copies, not moves, because written and warned are used again for the answer after the edit.
    // This value lists only the bindings made now, while the final answer lists all that the
    // project holds.
    return json::Value(json::Object{{"bindings", made}, {"written", applied->written}, {"warnings", warned}});
  });
  if (!edited) return refuse(edited.error().message);
  json::Array bound;
  for (const auto& b : edited->meta.bindings) bound.push_back(json::to_value(b));
  return json::Value(json::Object{{"bindings", std::move(bound)}, {"written", std::move(applied->written)},
                                  {"warnings", std::move(warned)}});
}

}  // namespace rez::templates

REZ_JSON_RECORD(rez::templates::SaveBody);
REZ_JSON_RECORD(rez::templates::BindingAnswer);
REZ_JSON_RECORD(rez::templates::BindBody);
