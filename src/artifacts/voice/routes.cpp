/*
 * Serves the podcast and narration requests of a project and mounts the listening routes beside
 * them. A handler typically checks the project id, calls into the podcasts, project or narration
 * code with the state's root folder, and wraps the result in one of the answer records declared
 * first. Creating or retrying an episode first writes its record and then starts the generation,
 * answering with the record without carrying the finished audio. The engine list and the choice
 * made on creation draw on the same readiness checks but rank the engines differently.
 */
#include "artifacts/voice/routes.hpp"

#include <string>
#include <vector>

#include "artifacts/audiocpp/audiocpp.hpp"
#include "artifacts/narration/narration.hpp"
#include "artifacts/podcasts/podcasts.hpp"
#include "artifacts/voice/listen.hpp"
#include "artifacts/voice/queries.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/files.hpp"
#include "control/state/state.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::voice {

// ------------------------------------------------------------ answers

struct EngineRow {
  std::string id;
  std::string name;
  // Whether the engine's readiness check passed for this request; the note then says either what
  // it offers or what it lacks.
  bool available = false;
  std::vector<std::string> kinds;
  std::string note;
  std::string quality;
  // Set for gemini alone; left out of the JSON when empty.
  std::optional<std::string> needs_key;
  static const json::Record<EngineRow>& json_record();
};

struct EnginesAnswer {
  std::vector<EngineRow> engines;
  // Sent as "default", which C++ reserves as a keyword.
  std::string default_engine;
  static const json::Record<EnginesAnswer>& json_record();
};

struct PodcastList {
  std::vector<podcasts::Podcast> podcasts;
  // The length of the list above; there is no paging.
  std::uint64_t total = 0;
  static const json::Record<PodcastList>& json_record();
};

// For reading one episode; the calls that change one answer with PodcastDone, which adds `ok`.
struct PodcastAnswer {
  podcasts::Podcast podcast;
  static const json::Record<PodcastAnswer>& json_record();
};

struct PodcastDone {
  bool ok = true;
  podcasts::Podcast podcast;
  static const json::Record<PodcastDone>& json_record();
};

// The answer to a deletion, known outside as "PodcastDeleted".
struct Ok {
  bool ok = true;
  static const json::Record<Ok>& json_record();
};

struct DefaultPrompt {
  std::string prompt;
  // This list and the two below are the choices a client can offer; default_prompt() fills them
  // with fixed values.
  std::vector<std::string> kinds;
  std::vector<std::string> formats;
  std::vector<std::string> lengths;
  static const json::Record<DefaultPrompt>& json_record();
};

struct Brief {
  std::string brief;
  // Counted in bytes of UTF-8, so an em dash adds 3.
  std::uint64_t chars = 0;
  static const json::Record<Brief>& json_record();
};

const json::Record<EngineRow>& EngineRow::json_record() {
  using R = EngineRow;
  static const auto r = json::record<R>("PodcastEngine", json::field("id", &R::id), json::field("name", &R::name),
                                        json::field("available", &R::available), json::field("kinds", &R::kinds),
                                        json::field("note", &R::note), json::field("quality", &R::quality),
                                        json::field("needsKey", &R::needs_key).skip_if_empty());
  return r;
}

const json::Record<EnginesAnswer>& EnginesAnswer::json_record() {
  using R = EnginesAnswer;
  static const auto r = json::record<R>("PodcastEngines", json::field("engines", &R::engines),
                                        json::field("default", &R::default_engine));
  return r;
}

const json::Record<PodcastList>& PodcastList::json_record() {
  using R = PodcastList;
  static const auto r =
      json::record<R>("PodcastList", json::field("podcasts", &R::podcasts), json::field("total", &R::total));
  return r;
}

const json::Record<PodcastAnswer>& PodcastAnswer::json_record() {
  using R = PodcastAnswer;
  static const auto r = json::record<R>("PodcastAnswer", json::field("podcast", &R::podcast));
  return r;
}

const json::Record<PodcastDone>& PodcastDone::json_record() {
  using R = PodcastDone;
  static const auto r =
      json::record<R>("PodcastDone", json::field("ok", &R::ok), json::field("podcast", &R::podcast));
  return r;
}

const json::Record<Ok>& Ok::json_record() {
  static const auto r = json::record<Ok>("PodcastDeleted", json::field("ok", &Ok::ok));
  return r;
}

const json::Record<DefaultPrompt>& DefaultPrompt::json_record() {
  using R = DefaultPrompt;
  static const auto r = json::record<R>("PodcastDefaultPrompt", json::field("prompt", &R::prompt),
                                        json::field("kinds", &R::kinds), json::field("formats", &R::formats),
                                        json::field("lengths", &R::lengths));
  return r;
}

const json::Record<Brief>& Brief::json_record() {
  using R = Brief;
  static const auto r = json::record<R>("PodcastBrief", json::field("brief", &R::brief), json::field("chars", &R::chars));
  return r;
}

namespace {

using api::Context;
using api::Failure;
using Pod = api::Param<"pod_id">;
using Id = api::Param<"id">;

// Shown in the gemini note while no key is set.
constexpr const char* kKeyPage = "aistudio.google.com/apikey";

// The project id names one folder right under the projects root.
Result<void, Failure> plain_project(std::string_view id) {
  // The whole id is compared with the dot names, so "a..b" passes while ".." is refused, since it
  // would name the parent folder. Both kinds of slash are refused, as either could split the id
  // into several path parts.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos)
    return std::unexpected(api::error_body(400, "invalid project id: " + std::string(id)));
  return {};
}

// Passes no status, so error_body settles it without one, unlike the calls that give 400 or 409.
Failure text_failure(const Error& e) { return api::error_body(e.message); }

// Needs both the key and the script; engines() tells the two cases apart in its note.
bool gemini_ready() { return secrets_json::is_set("GEMINI_API_KEY") && podcasts::gemini_script().has_value(); }

// ------------------------------------------------------------ engines

EnginesAnswer engines(Context&) {
  // Each check is made once, so the flag and the note of a row cannot disagree.
  const bool local = podcasts::local_installed();
  const bool notebooklm = podcasts::notebooklm_ready();
  const bool gemini = gemini_ready();
  EnginesAnswer a;
  // The values follow the member order of EngineRow, so reordering the struct means reordering
  // these rows.
  a.engines.push_back({"local", "On this machine", local, {"walkthrough"},
                       local ? "Two offline voices reading the script. No account, no key, no network."
                             : "Needs tools/tts/setup.sh (~90 MB, offline, no account).",
                       "a reading, not a conversation", std::nullopt});
  a.engines.push_back({"audiocpp", "On this machine (audio.cpp)", audiocpp::available(), {"walkthrough"},
                       audiocpp::available()
                           ? "A native ggml engine reading the script. No account, no key, no network; GPU-capable."
                           : "Needs the audio.cpp server \u2014 set REZ_AUDIOCPP_BIN or run setup.",
                       "a reading, not a conversation", std::nullopt});
  // Three notes: ready, key set but script missing, and no key. The last starts from a std::string
  // because two C strings cannot be joined with +.
  a.engines.push_back({"gemini", "Gemini", gemini, {"walkthrough"},
                       gemini ? "Two hosts who talk. One free API key, no account to sign into."
                       : secrets_json::is_set("GEMINI_API_KEY")
                           ? "Key is set, but tools/podcast/gemini_podcast.py is missing."
                           : std::string("Add a free key from ") + kKeyPage + " in Settings.",
                       "a conversation", std::string("GEMINI_API_KEY")});
  // The one row that lists "general" besides "walkthrough".
  a.engines.push_back({"notebooklm", "NotebookLM", notebooklm, {"general", "walkthrough"},
                       notebooklm ? "Two hosts who genuinely talk. Needs a signed-in Google account."
                                  : "Needs tools/podcast/setup.sh and a Google account you can afford to lose.",
                       "best", std::nullopt});
  // Falls back to notebooklm even when that is not ready. It is the listed default only: create()
  // without an engine follows its own order.
  a.default_engine = local ? "local" : "notebooklm";
  return a;
}

// ------------------------------------------------------------ records

Result<PodcastList, Failure> list(Context& cx, const Id& id) {
  if (auto ok = plain_project(id.value); !ok) return std::unexpected(ok.error());
  PodcastList l;
  l.podcasts = podcasts::list(cx.state().root, id.value);
  l.total = l.podcasts.size();
  return l;
}

Result<PodcastAnswer, Failure> get_one(Context& cx, const Id& id, const Pod& pod) {
  // Uses the project module's own id check where the neighbouring handlers use plain_project; a
  // refusal is a 400 either way.
  if (auto ok = project::validate_id(id.value); !ok) return std::unexpected(api::error_body(400, ok.error().message));
  auto p = podcasts::load(cx.state().root, id.value, pod.value);
  if (!p) return std::unexpected(text_failure(p.error()));
  return PodcastAnswer{std::move(*p)};
}

Result<Ok, Failure> remove(Context& cx, const Id& id, const Pod& pod) {
  if (auto ok = plain_project(id.value); !ok) return std::unexpected(ok.error());
  if (auto gone = podcasts::remove(cx.state().root, id.value, pod.value); !gone)
    return std::unexpected(text_failure(gone.error()));
  return Ok{};
}

Result<PodcastDone, Failure> retry(Context& cx, const Id& id, const Pod& pod) {
  if (auto ok = plain_project(id.value); !ok) return std::unexpected(ok.error());
  const auto& root = cx.state().root;
  // The reset comes first and can refuse, so nothing is spawned for an episode that may not be
  // retried. A conflict becomes a 409; other errors leave the status to error_body.
  auto reset = podcasts::reset_for_retry(root, id.value, pod.value);
  if (!reset) {
    if (reset.error().conflict) return std::unexpected(api::error_body(409, reset.error().message));
    return std::unexpected(api::error_body(reset.error().message));
  }
  podcasts::spawn_claimed({root, id.value, pod.value, {}, {}});
  // The record is moved out only now; the spawn above was given the ids and not the record.
  return PodcastDone{true, std::move(*reset)};
}

http::Response audio(Context& cx, const Id& id, const Pod& pod) {
  const auto& root = cx.state().root;
  auto path = podcasts::audio_path(root, id.value, pod.value);
  if (!path) return api::error_response(api::from_text(path.error().message));
  // Remains the type when the record cannot be loaded, names no audio file, or has another ending,
  // such as "ep.m4a".
  std::string type = "audio/mp4";
  if (auto rec = podcasts::load(root, id.value, pod.value); rec && rec->audio_file) {
    const std::string& name = *rec->audio_file;
    const std::size_t dot = name.rfind('.');
    // Only the part after the last dot counts: "ep.1.wav" gives "wav", and a name without a dot
    // gives an empty ending.
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (ext == "wav") type = "audio/wav";
    else if (ext == "mp3") type = "audio/mpeg";
    else if (ext == "ogg") type = "audio/ogg";
  }
  const std::string name = path->filename().string();
  // The request headers go along so that a Range header can be honoured, which players use for
  // seeking. The sentence is meant for a record whose audio file is gone.
  return api::serve_byte_range(*path, type, cx.request().headers,
                               "the audio for this podcast is missing from disk (" + name +
                                   "). Regenerate it \u2014 the prompt and sources were kept.");
}

// ------------------------------------------------------------ texts

Result<Brief, Failure> brief(Context& cx, const Id& id, const PodcastQuery& q) {
  if (auto ok = plain_project(id.value); !ok) return std::unexpected(ok.error());
  auto text = podcasts::podcast_brief(cx.state().root, id.value, q.kind, q.length);
  if (!text) return std::unexpected(text_failure(text.error()));
  Brief b;
  // Must come before the move, after which the size of the text can no longer be relied on.
  b.chars = text->size();
  b.brief = std::move(*text);
  return b;
}

Result<DefaultPrompt, Failure> default_prompt(Context& cx, const Id& id, const PodcastQuery& q) {
  DefaultPrompt d;
  d.kinds = {"general", "walkthrough"};
  d.formats = {"deep-dive", "brief", "critique", "debate"};
  d.lengths = {"short", "default", "long"};
  // Only a walkthrough depends on the project, so only here is the id checked and the project
  // loaded. A missing or different kind gets the general prompt.
  if (q.kind && *q.kind == "walkthrough") {
    if (auto ok = plain_project(id.value); !ok) return std::unexpected(ok.error());
    const bool deep = q.length && narration::is_deep_detail(*q.length);
    auto g = podcasts::load_project_and_state(cx.state().root, id.value, deep);
    if (!g) return std::unexpected(text_failure(g.error()));
    // The target length is worked out from the guide's estimated seconds, in the same way as in
    // create(), so the prompt shown matches the one used when none is sent.
    d.prompt = podcasts::engine_instructions(deep, podcasts::target_minutes(g->estimated_seconds, deep));
  } else {
    d.prompt = std::string(podcasts::general_prompt());
  }
  return d;
}

Result<narration::Guide, Failure> narration_route(Context& cx, const Id& id, const NarrationQuery& q) {
  const auto& root = cx.state().root;
  // A project that cannot be loaded ends the request before its state is read.
  auto p = project::get(root, id.value);
  if (!p) return std::unexpected(text_failure(p.error()));
  const auto state = project_state::load(root, id.value);
  // Without a length the guide is built without the deep detail.
  return narration::build_guide(*p, state.checks, q.length && narration::is_deep_detail(*q.length));
}

// ------------------------------------------------------------ creation

bool notebooklm_signed_in() {
  // Tells only whether a stored session file exists, not whether the session still works. No home
  // folder, or a failing check, counts as not signed in.
  auto home = paths::home_env();
  if (!home) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(*home) / ".notebooklm/profiles/default/storage_state.json", ec);
}

// Settles everything that can be refused first: id, engine name, prompt, project, and whether the
// engine fits the kind. Only then is the record created and the generation started, so a refused
// request leaves no episode behind.
Result<PodcastDone, Failure> create(Context& cx, const Id& id, const podcasts::CreatePodcastBody& body) {
  if (auto ok = plain_project(id.value); !ok) return std::unexpected(ok.error());
  const auto& root = cx.state().root;
  // A missing kind, or one other than "walkthrough", is treated as general.
  const bool walkthrough = body.kind && *body.kind == "walkthrough";
  const bool deep = body.length && narration::is_deep_detail(*body.length);
  // An absent engine is fine here and is chosen further down; only a name outside these four is
  // refused.
  if (body.engine && *body.engine != "local" && *body.engine != "audiocpp" && *body.engine != "gemini" &&
      *body.engine != "notebooklm")
    return std::unexpected(api::error_body(400, "unknown engine '" + *body.engine +
                                                    "' \u2014 local, audiocpp, gemini or notebooklm"));

  std::string prompt;
  // A prompt of blanks counts as none, while a real one is kept untrimmed.
  if (body.prompt && !text::trim(*body.prompt).empty()) {
    prompt = *body.prompt;
  } else if (!walkthrough) {
    prompt = std::string(podcasts::general_prompt());
  } else {
    auto g = podcasts::load_project_and_state(root, id.value, deep);
    if (!g) return std::unexpected(text_failure(g.error()));
    // A guide needs at least two segments; one with 0 or 1 is answered as a project without steps.
    if (g->segments.size() < 2)
      return std::unexpected(
          api::error_body(400, "there is nothing to walk through yet \u2014 this project has no steps"));
    prompt = podcasts::engine_instructions(deep, podcasts::target_minutes(g->estimated_seconds, deep));
  }
  // Needed for the default title, and it also stops a general episode for a project that cannot be
  // loaded.
  auto project = project::get(root, id.value);
  if (!project) return std::unexpected(text_failure(project.error()));

  // Lists what the episode draws on, in a fixed order: the script for a walkthrough, the brief in
  // each case, then links, notes and assets from the request.
  std::vector<podcasts::Source> sources;
  if (walkthrough) sources.push_back({"script", "The audio-guide script \u2014 every step, in order", std::nullopt, true});
  sources.push_back({"brief", "Project brief \u2014 steps, progress, concepts, decisions", std::nullopt, true});
  for (const auto& u : body.urls) sources.push_back({"url", u, u, true});
  // Notes are numbered from 1 and only their label is recorded here; the texts themselves go to
  // start_generation below.
  for (std::size_t i = 0; i < body.notes.size(); ++i)
    sources.push_back({"text", "Note " + std::to_string(i + 1), std::nullopt, true});
  for (const auto& a : body.asset_ids) sources.push_back({"asset", a, a, true});

  // The two offline engines read a script aloud and cannot make up a general episode. This is
  // checked only for an engine the caller named, since the choice below takes local for
  // walkthroughs alone.
  if (body.engine && (*body.engine == "local" || *body.engine == "audiocpp") && !walkthrough)
    return std::unexpected(api::error_body(400,
        "the offline engine can only make a walkthrough \u2014 a general episode needs something that can decide what "
        "to say. Use kind: 'walkthrough', or pick another engine."));
  // A named engine wins. Otherwise the first that fits is taken: notebooklm if ready and signed
  // in, gemini if ready, local for a walkthrough. With none of them it is notebooklm again, though
  // not ready.
  std::string engine;
  if (body.engine) engine = *body.engine;
  else if (podcasts::notebooklm_ready() && notebooklm_signed_in()) engine = "notebooklm";
  else if (gemini_ready()) engine = "gemini";
  else if (walkthrough && podcasts::local_installed()) engine = "local";
  else engine = "notebooklm";

  podcasts::Podcast fields;
  // A project titled "Demo" gives "Demo — walkthrough", or plain "Demo" for a general episode. A
  // title that was sent is used as it is, even when empty.
  fields.title = body.title ? *body.title : project->meta.title + (walkthrough ? " \u2014 walkthrough" : "");
  fields.prompt = std::move(prompt);
  // Without a format, a walkthrough that is not deep becomes "brief"; a deep one and a general
  // episode become "deep-dive".
  fields.format = body.format ? *body.format : (walkthrough && !deep ? "brief" : "deep-dive");
  fields.length = body.length ? *body.length : "default";
  fields.kind = walkthrough ? "walkthrough" : "general";
  fields.engine = engine;
  fields.sources = std::move(sources);
  auto made = podcasts::create(root, id.value, std::move(fields));
  if (!made) return std::unexpected(text_failure(made.error()));
  // Runs after the record exists, because it needs the new id. The record itself is moved into the
  // answer only afterwards.
  podcasts::start_generation({root, id.value, made->id, body.notes, body.asset_ids});
  return PodcastDone{true, std::move(*made)};
}

}  // namespace

// The fixed names default-prompt and brief stand where :pod_id stands in the episode path, and
// they are registered ahead of it.
void router(api::Routes& routes) {
  listen_routes(routes);
  routes.get("/api/podcasts/engines", &engines);
  routes.get("/api/projects/:id/podcasts", &list);
  routes.post("/api/projects/:id/podcasts", &create);
  routes.get("/api/projects/:id/podcasts/default-prompt", &default_prompt);
  routes.get("/api/projects/:id/podcasts/brief", &brief);
  routes.get("/api/projects/:id/podcasts/:pod_id", &get_one);
  routes.del("/api/projects/:id/podcasts/:pod_id", &remove);
  routes.post("/api/projects/:id/podcasts/:pod_id/retry", &retry);
  routes.get("/api/projects/:id/podcasts/:pod_id/audio", &audio);
  routes.get("/api/projects/:id/narration", &narration_route);
}

}  // namespace rez::voice

// Registered outside the namespace, so each type is named in full; a new answer record needs its
// line here as well as its json_record().
REZ_JSON_RECORD(rez::voice::EngineRow);
REZ_JSON_RECORD(rez::voice::EnginesAnswer);
REZ_JSON_RECORD(rez::voice::PodcastList);
REZ_JSON_RECORD(rez::voice::PodcastAnswer);
REZ_JSON_RECORD(rez::voice::PodcastDone);
REZ_JSON_RECORD(rez::voice::Ok);
REZ_JSON_RECORD(rez::voice::DefaultPrompt);
REZ_JSON_RECORD(rez::voice::Brief);
