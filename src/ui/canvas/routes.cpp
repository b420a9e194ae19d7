/*
 * Serves a project's canvases over HTTP: list, create, read, edit, delete, lock, export and the
 * page a browser renders. Handlers for an existing canvas find the project's folder with
 * dir_routes(), check the id and load the sidecar with load_for_route(), then answer JSON, a PNG,
 * a page or a refusal. The sidecar is written under the canvas_mutex() of its canvas, held from
 * the load to the write. Export is a coroutine that moves file work to the pool; without a body it
 * starts a RenderRun, whose browser loads the render route of this same service through a signed
 * address.
 */
#include "ui/canvas/routes.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>

#include "artifacts/artifacts/queries.hpp"
#include "artifacts/artifacts/settings.hpp"
#include "artifacts/pdf/pdf.hpp"
#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"
#include "proc/launch/spawn.hpp"
#include "ui/canvas/queries.hpp"
#include "ui/canvas/render.hpp"
#include "ui/canvas/store.hpp"

namespace rez::canvas {

extern const char* const kWhiteboardPin;
extern const char* const kWhiteboardLibrary;

namespace {

using Answer = Result<http::Response, api::Failure>;

// The title is optional here so that create_canvas() can answer a missing one with its own
// sentence.
struct NewBody {
  std::optional<std::string> title;
  static const json::Record<NewBody>& json_record() {
    static const auto r = json::record<NewBody>("NewBody", json::field("title", &NewBody::title));
    return r;
  }
};

// The parts are independent: a request may change the board, the title or the lock alone. The
// document stays a raw value until update_canvas() has checked that it is a scene.
struct UpdateBody {
  std::optional<json::Value> document;
  std::optional<std::string> title;
  // The hash the caller last saw. Without it the write is not compared with the board on disk.
  std::optional<std::string> if_hash;
  bool unlock = false;
  static const json::Record<UpdateBody>& json_record() {
    static const auto r = json::record<UpdateBody>(
        "UpdateBody", json::field("document", &UpdateBody::document), json::field("title", &UpdateBody::title),
        json::field("ifHash", &UpdateBody::if_hash), json::field("unlock", &UpdateBody::unlock).defaulted());
    return r;
  }
};

// One route both locks and unlocks; the body gives the wanted state, not a toggle.
struct LockBody {
  bool locked = false;
  static const json::Record<LockBody>& json_record() {
    static const auto r = json::record<LockBody>("LockBody", json::field("locked", &LockBody::locked));
    return r;
  }
};

api::Failure refused_routes(std::uint16_t status, std::string sentence) { return error_response(status, std::move(sentence)); }
// Without a status the refusal is a 400, which is also how most folder and file errors are
// answered here.
api::Failure refused_routes(std::string sentence) { return error_response(400, std::move(sentence)); }

// 32 MiB, measured on the board as it is written out again, not on the request's text.
constexpr std::size_t kMaxBoardBytes = 33554432;
// 16 MiB, for a picture posted by a client; the headless export does not pass this test.
constexpr std::size_t kMaxPictureBytes = 16777216;
// How long the render page's signed address lets a browser in.
constexpr std::int64_t kRenderUrlSecs = 90;
// package@version of the pinned whiteboard library.
const std::string& whiteboard_library_routes() {
  // Worked out once. A pin that does not parse, or lacks either string, reads "none pinned", so
  // the name can go into a sentence as it is.
  static const std::string name = [] {
    auto pin = json::parse(kWhiteboardPin);
    const json::Value none;
    const json::Value& v = pin ? *pin : none;
    const json::Value* package = v.find("package");
    const json::Value* version = v.find("version");
    if (!package || !version || !package->is_string() || !version->is_string()) return std::string("none pinned");
    return package->as_string() + "@" + version->as_string();
  }();
  return name;
}

// The result of the append is dropped: the change is already on disk, and a changelog that cannot
// be written does not turn it into a failure.
void log_change_routes(api::Context& cx, const api::Project& p, std::string_view tool, json::Object args) {
  (void)changelog::append(cx.state().root, p.id, tool, json::Value(std::move(args)));
}

// lockedAt is present even when the sidecar has no time; it is null then.
json::Object locked_body_routes(std::string_view sentence, const Sidecar& s) {
  return json::Object{{"error", json::Value(sentence)},
                      {"locked", json::Value(true)},
                      {"lockedAt", s.locked_at ? json::Value(*s.locked_at) : json::Value(nullptr)}};
}
// For refusals that carry more than a sentence, such as a hash, a hint or the lock's time.
api::Failure refusal_routes(std::uint16_t status, json::Object body) { return api::Failure(api::Refusal{status, std::move(body)}); }

http::Response json_routes(std::uint16_t status, json::Object o) {
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

Result<fs::path, api::Failure> dir_routes(api::Context& cx, const api::Project& p) {
  auto dir = canvases_dir(cx.state().root, p.id);
  if (!dir) return std::unexpected(refused_routes(dir.error()));
  return *dir;
}

// The sidecar of an existing canvas: 400 for a bad id or an unreadable
// sidecar, 404 for none.
Result<Sidecar, api::Failure> load_for_route(const fs::path& dir, std::string_view cid) {
  // The id comes from the address and becomes part of file names, so it is tested before a path is
  // built from it.
  if (auto bad = check_id(cid)) return std::unexpected(refused_routes(400, *bad));
  // Two layers: the outer error is a sidecar that cannot be read, an empty inner value is one that
  // does not exist.
  auto s = read_sidecar(dir, cid);
  if (!s) return std::unexpected(refused_routes(400, s.error()));
  if (!*s) return std::unexpected(refused_routes(404, "no such canvas: " + std::string(cid)));
  return std::move(**s);
}

// The rows are sidecars only; no board is read for the list.
Answer list_canvases(api::Context& cx, const api::Project& p) {
  auto dir = dir_routes(cx, p);
  if (!dir) return std::unexpected(dir.error());
  json::Array rows;
  for (const auto& s : list_sidecars(*dir)) rows.push_back(json::to_value(s));
  return json_routes(200, json::Object{{"canvases", json::Value(std::move(rows))}});
}

Answer create_canvas(api::Context& cx, const NewBody& body, const api::Project& p) {
  // A title of spaces only is refused like a missing one.
  if (!body.title || text::trim(*body.title).empty()) return std::unexpected(refused_routes(400, "title is required"));
  auto dir = dir_routes(cx, p);
  if (!dir) return std::unexpected(dir.error());
  Sidecar s;
  // The new id after the slug keeps two canvases with the same title apart.
  s.id = slug(*body.title) + "-" + new_id();
  // Later requests put the id through the same test, so a canvas they could not reach is not
  // created.
  if (auto bad = check_id(s.id)) return std::unexpected(refused_routes(400, *bad));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(refused_routes(ec.message()));
  // The handle is declared before the lock and so dropped after it: the mutex is unlocked while
  // the handle still holds it.
  auto guard = canvas_mutex(*dir, s.id);
  std::lock_guard lock(*guard);
  // symlink_status() does not follow links, so even a link that points nowhere counts as taken.
  if (fs::exists(fs::symlink_status(sidecar_path(*dir, s.id), ec)))
    return std::unexpected(refused_routes(409, "a canvas '" + s.id + "' already exists"));
  s.title = std::string(text::trim(*body.title));
  s.created_at = s.updated_at = time::now_rfc3339();
  const std::string doc = json::write(blank_scene());
  // The board first: a canvas the list shows always has one.
  if (auto ok = write_document(document_path(*dir, s.id), doc); !ok) return std::unexpected(refused_routes(ok.error()));
  if (auto ok = write_sidecar(*dir, s); !ok) return std::unexpected(refused_routes(ok.error()));
  // The hash is of the exact text written, so the caller can send it back as ifHash on its first
  // edit.
  return json_routes(201, json::Object{{"canvas", json::to_value(s)}, {"hash", json::Value(document_hash(doc))}});
}

Answer get_canvas(api::Context& cx, const CanvasQuery& q, const api::Project& p, const api::Param<"cid">& cid) {
  auto dir = dir_routes(cx, p);
  if (!dir) return std::unexpected(dir.error());
  auto s = load_for_route(*dir, cid.value);
  if (!s) return std::unexpected(s.error());
  json::Object o{{"canvas", json::to_value(*s)}};
  // Without the flag the answer is the sidecar alone and the board is not read.
  if (env::is_truthy(q.document)) {
    auto guard = canvas_mutex(*dir, cid.value);
    // The lock covers only the read, so a writer does not wait while the answer is put together.
    std::unique_lock lock(*guard);
    auto d = read_document(*dir, cid.value);
    lock.unlock();
    if (!d) return std::unexpected(refused_routes(d.error()));
    o.push_back("document", std::move(d->first));
    // Document and hash come from the same read, so they belong together even if a writer follows
    // at once.
    o.push_back("hash", d->second);
  }
  return json_routes(200, std::move(o));
}

// Tests of the body come first and need no lock. Under the lock the order is sidecar, lock flag,
// hash, board, sidecar, so a refusal leaves the files as they were.
Answer update_canvas(api::Context& cx, const UpdateBody& body, const api::Project& p, const api::Param<"cid">& cid) {
  auto dir = dir_routes(cx, p);
  if (!dir) return std::unexpected(dir.error());
  std::optional<std::string> board;
  // A null document counts as none: the title or the lock can change while the board stays.
  if (body.document && !body.document->is_null()) {
    if (!is_excalidraw_scene(*body.document))
      return std::unexpected(refused_routes(
          400, R"(a board document is an Excalidraw scene: {"type":"excalidraw", "elements":[...], ...})"));
    // What is measured, stored and hashed is this one text, so the hash in the answer matches the
    // file.
    board = json::write(*body.document);
    if (board->size() > kMaxBoardBytes)
      return std::unexpected(
          refused_routes(413, "a canvas document may be at most " + std::to_string(kMaxBoardBytes) + " bytes"));
  }
  // Tested before the mutex is asked for, because the id is part of what selects it.
  if (auto bad = check_id(cid.value)) return std::unexpected(refused_routes(400, *bad));
  // From the hash test to the sidecar write no other writer of this canvas
  // runs, so a write that passed the test was made against the board then
  // on disk.
  auto guard = canvas_mutex(*dir, cid.value);
  std::lock_guard lock(*guard);
  // Loaded under the lock, so the title and the lock flag changed below are the ones on disk now.
  auto s = load_for_route(*dir, cid.value);
  if (!s) return std::unexpected(s.error());
  // unlock:true passes a locked canvas and also leaves it unlocked afterwards, even when only the
  // title changes.
  if (s->locked && !body.unlock)
    return std::unexpected(refusal_routes(409, locked_body_routes("this canvas is locked — pass unlock:true to edit it", *s)));
  auto current = read_document_bytes(*dir, cid.value);
  if (!current) return std::unexpected(refused_routes(current.error()));
  const std::string now_hash = document_hash(*current);
  // The answer carries the present sidecar and hash, so the caller can tell what it missed and try
  // again. Example: a caller holding hash A after another write made it B gets 409 with B.
  if (body.if_hash && *body.if_hash != now_hash)
    return std::unexpected(refusal_routes(409, json::Object{{"error", json::Value("the canvas changed on disk since you read it")},
                                                            {"canvas", json::to_value(*s)},
                                                            {"hash", json::Value(now_hash)}}));
  // A blank title is ignored and the old one stays; it is not an error here, unlike in
  // create_canvas().
  if (body.title && !text::trim(*body.title).empty()) s->title = std::string(text::trim(*body.title));
  if (body.unlock) set_locked(*s, false);
  // Stays the answer's hash when no board was sent.
  std::string hash = now_hash;
  if (board) {
    // The board goes before the sidecar: if this write fails, the new title, the unlock and the
    // time are not saved either.
    if (auto ok = write_document(document_path(*dir, cid.value), *board); !ok) return std::unexpected(refused_routes(ok.error()));
    hash = document_hash(*board);
  }
  s->updated_at = time::now_rfc3339();
  if (auto ok = write_sidecar(*dir, *s); !ok) return std::unexpected(refused_routes(ok.error()));
  log_change_routes(cx, p, "canvas_update", json::Object{{"id", json::Value(cid.value)}});
  return json_routes(200, json::Object{{"canvas", json::to_value(*s)}, {"hash", json::Value(hash)}});
}

Answer delete_canvas(api::Context& cx, const artifacts::DeleteLockQuery& q, const api::Project& p,
                     const api::Param<"cid">& cid) {
  auto dir = dir_routes(cx, p);
  if (!dir) return std::unexpected(dir.error());
  // load_for_route() repeats this test, but the mutex is chosen by the id before that call.
  if (auto bad = check_id(cid.value)) return std::unexpected(refused_routes(400, *bad));
  auto guard = canvas_mutex(*dir, cid.value);
  std::lock_guard lock(*guard);
  auto s = load_for_route(*dir, cid.value);
  if (!s) return std::unexpected(s.error());
  // The flag is a query value here, as text, where the edit takes a boolean in its body.
  if (s->locked && !env::is_truthy(q.unlock))
    return std::unexpected(refusal_routes(409, locked_body_routes("this canvas is locked — pass unlock:true to delete it", *s)));
  std::error_code ec;
  // The sidecar makes the canvas: when it cannot go, nothing else does.
  if (!fs::remove(sidecar_path(*dir, cid.value), ec) || ec)
    return std::unexpected(refused_routes(ec ? ec.message() : "no such canvas: " + cid.value));
  // Errors are ignored: a canvas may have no legacy file or export, and a file that is not there
  // is no failure.
  for (const auto& f : {document_path(*dir, cid.value), legacy_path(*dir, cid.value), export_path(*dir, cid.value)})
    fs::remove(f, ec);
  log_change_routes(cx, p, "canvas_remove", json::Object{{"id", json::Value(cid.value)}});
  return http::Response::empty(204);
}

// Asks for no hash, since the board is not touched. Setting the state the canvas already has is
// accepted too.
Answer lock_canvas(api::Context& cx, const LockBody& body, const api::Project& p, const api::Param<"cid">& cid) {
  auto dir = dir_routes(cx, p);
  if (!dir) return std::unexpected(dir.error());
  if (auto bad = check_id(cid.value)) return std::unexpected(refused_routes(400, *bad));
  auto guard = canvas_mutex(*dir, cid.value);
  std::lock_guard lock(*guard);
  auto s = load_for_route(*dir, cid.value);
  if (!s) return std::unexpected(s.error());
  set_locked(*s, body.locked);
  if (auto ok = write_sidecar(*dir, *s); !ok) return std::unexpected(refused_routes(ok.error()));
  return json_routes(200, json::Object{{"canvas", json::to_value(*s)}});
}

// Whether the board has a drawing: an element that is not deleted and not
// a label bound to a shape (anything but an object counts as drawn).
bool has_drawing_routes(const json::Value& doc) {
  // A document without an array of elements has no drawing. The answer becomes the plan's
  // has_drawing, so the picture of such a board is not refused for being small.
  const json::Value* els = doc.is_object() ? doc.find("elements") : nullptr;
  if (!els || !els->is_array()) return false;
  for (const auto& e : els->as_array())
    if (!e.is_object()) return true;
  return shape_count(doc) > 0;
}

// The control plane's port, as its children learn it.
std::uint16_t api_port_routes() {
  // The whole text must be a number from 1 to 65535: "80x", "0" and "70000" all fall back to 7421.
  // The wider type lets 70000 be read and then refused instead of wrapping.
  if (auto p = launch::inherited("REZ_API_PORT")) {
    unsigned n = 0;
    const std::string_view t = *p;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size() && n > 0 && n <= 65535) return static_cast<std::uint16_t>(n);
  }
  return 7421;
}

// Exports of one canvas run one at a time: a later one waits, holding no
// thread, until the earlier has stored or dropped its picture.
std::mutex& exporting_mutex_routes() {
  static std::mutex m;
  return m;
}
// The keys of the exports now under way, touched only under the mutex above.
std::set<std::string>& exporting_routes() {
  static std::set<std::string> s;
  return s;
}
// Gives the key back when it is destroyed. Build one only after try_take_turn_routes() said yes:
// otherwise its end would free the turn of another export. A copy would do the same, so there is
// none.
struct ExportTurn {
  std::string key;
  ExportTurn(const ExportTurn&) = delete;
  ExportTurn& operator=(const ExportTurn&) = delete;
  explicit ExportTurn(std::string k) : key(std::move(k)) {}
  ~ExportTurn() {
    std::lock_guard lock(exporting_mutex_routes());
    exporting_routes().erase(key);
  }
};
// insert() reports false when the key is already there. Test and entry happen under one lock, so
// two exports cannot both get the turn.
bool try_take_turn_routes(const std::string& key) {
  std::lock_guard lock(exporting_mutex_routes());
  return exporting_routes().insert(key).second;
}

// Nothing sets `tick`, so the wait is a plain pause. The 204 only gives the coroutine something to
// return; callers drop it.
api::Async<Answer> wait_routes(std::chrono::milliseconds ms) {
  api::Later<bool> tick;
  (void)co_await tick.wait(ms);
  co_return http::Response::empty(204);
}

// Marks the sidecar exported and notes it on the changelog (blocking: on
// the pool).
Answer exported_routes(const fs::path& root, const std::string& project_id, const fs::path& dir, const std::string& cid,
                       std::uint64_t bytes, std::string_view via) {
  auto guard = canvas_mutex(dir, cid);
  std::lock_guard lock(*guard);
  // Read afresh, since the canvas may have been edited or deleted while the browser drew. An older
  // copy would undo a new title or bring a deleted sidecar back; this way a deletion answers 404.
  auto s = load_for_route(dir, cid);
  if (!s) return std::unexpected(s.error());
  s->has_export = true;
  s->exported_at = time::now_rfc3339();
  if (auto ok = write_sidecar(dir, *s); !ok) return std::unexpected(refused_routes(ok.error()));
  (void)changelog::append(root, project_id, "canvas_export",
                          json::Value(json::Object{{"id", json::Value(cid)}, {"bytes", json::Value(bytes)}, {"via", json::Value(via)}}));
  return json_routes(200, json::Object{{"bytes", json::Value(bytes)}, {"exportedAt", json::Value(*s->exported_at)}});
}

// The job takes copies, because it runs on another thread. The outer result tells whether the job
// ran (500 if not), the inner one is the answer of exported_routes() itself.
api::Async<Answer> exported_on_pool(api::Context& cx, const api::Project& p, const fs::path& dir, const std::string& cid,
                                    std::uint64_t bytes, std::string via) {
  auto done = co_await api::on_pool([root = cx.state().root, id = p.id, dir, cid, bytes, via] {
    return exported_routes(root, id, dir, cid, bytes, via);
  });
  if (!done) co_return std::unexpected(refused_routes(500, done.error()));
  co_return std::move(*done);
}

// The headless export: the board is drawn by a browser from the render
// page, whose address is signed for 90 s so the gate lets the browser in
// without a token; the wait for it holds no thread.
api::Async<Answer> render_export(api::Context& cx, api::Project p, fs::path dir, std::string cid) {
  struct Checked {
    fs::path picture;
    bool drawing = false;
  };
  // Settles whether the canvas exists and its board can be read before a browser is looked for.
  // Only the picture's path and the drawing flag are kept; the browser fetches the board again
  // through the render route.
  auto checked = co_await api::on_pool([dir, cid]() -> Result<Checked, api::Failure> {
    auto s = load_for_route(dir, cid);
    if (!s) return std::unexpected(s.error());
    auto d = read_document(dir, cid);
    if (!d) return std::unexpected(refused_routes(d.error()));
    return Checked{export_path(dir, cid), has_drawing_routes(d->first)};
  });
  if (!checked) co_return std::unexpected(refused_routes(500, checked.error()));
  if (!*checked) co_return std::unexpected(checked->error());
  // Without the library the page could not draw, so this is answered before any search for a
  // browser or wait for a turn.
  if (std::string_view(kWhiteboardLibrary).empty())
    co_return std::unexpected(refusal_routes(
        503, json::Object{{"error", json::Value("this build carries no whiteboard library (" + whiteboard_library_routes() +
                                                "), so the canvas cannot be drawn here")},
                          {"hint", json::Value("post the PNG bytes of the canvas as the body")}}));
  const fs::path root = cx.state().root;
  auto browser = co_await api::on_pool([root] {
    return pdf::find_browser(artifacts::configured_pdf_browser(root));
  });
  if (!browser) co_return std::unexpected(refused_routes(500, browser.error()));
  if (!*browser)
    co_return std::unexpected(refusal_routes(501, json::Object{{"error", json::Value("no pdf engine")},
                                                               {"hint", json::Value(std::string(pdf::kNoEngineHint))}}));
  // The address is signed once this export has its turn, so a wait for an
  // earlier one does not eat into its 90 s.
  const std::string key = text::lossy_utf8(dir.string()) + "\n" + cid;
  while (!try_take_turn_routes(key)) (void)co_await wait_routes(std::chrono::milliseconds(50));
  // Held until the coroutine ends, whichever way it returns, so the sidecar is marked before the
  // next export of this canvas replaces the picture. The key holds the folder as well as the id,
  // so the same id in two projects does not wait.
  ExportTurn turn(key);
  // Signed without its query, and the address below is built from the same string. It must match
  // the render route in router().
  const std::string path = "/api/projects/" + p.id + "/canvases/" + cid + "/render";
  // At second 1000 the address holds until 1090, which leaves room for the run's default limit of
  // 30 s.
  const std::int64_t exp = static_cast<std::int64_t>(time::now_unix_secs()) + kRenderUrlSecs;
  auto sig = gate::machine_signature(path, exp);
  if (!sig)
    co_return std::unexpected(refused_routes(
        502, "the render page's address cannot be signed (this service has no machine token), so no browser is let in to draw it"));

  RenderPlan plan;
  plan.browser = **browser;
  plan.url = "http://127.0.0.1:" + std::to_string(api_port_routes()) + path + "?sig=" + *sig + "&exp=" + std::to_string(exp);
  plan.picture = (*checked)->picture;
  plan.has_drawing = (*checked)->drawing;
  // Starting makes folders and spawns a process, which blocks, so it runs on the pool. The lambda
  // is mutable so that it can move its copy of the plan.
  auto started = co_await api::on_pool([plan]() mutable { return RenderRun::start(std::move(plan)); });
  if (!started) co_return std::unexpected(refused_routes(500, started.error()));
  if (!*started) co_return std::unexpected(refused_routes(502, started->error()));
  // Declared after `turn` and so destroyed before it: the browser is stopped and its profile
  // removed before another export of this canvas can begin.
  std::shared_ptr<RenderRun> run = std::move(**started);
  // poll() gives the outcome once, so the loop below ends on the first value it gets.
  std::optional<Result<std::uint64_t, Text>> outcome;
  while (!(outcome = run->poll())) (void)co_await wait_routes(std::chrono::milliseconds(50));
  if (!*outcome) co_return std::unexpected(refused_routes(502, outcome->error()));
  co_return co_await exported_on_pool(cx, p, dir, cid, **outcome, "headless");
}

// A PNG body is stored as the canvas's export. Without a body the board is
// drawn by a headless browser from the render page, which inlines the
// whiteboard library; a build that does not carry the library says so.
api::Async<Answer> export_canvas(api::Context& cx, const api::Project& p, const api::Param<"cid">& cid) {
  auto dir = dir_routes(cx, p);
  if (!dir) co_return std::unexpected(dir.error());
  if (auto bad = check_id(cid.value)) co_return std::unexpected(refused_routes(400, *bad));
  const std::string& png = cx.request().body;
  // An empty body is the request for the headless export, not a bad picture.
  if (png.empty()) co_return co_await render_export(cx, p, *dir, cid.value);
  if (png.size() > kMaxPictureBytes)
    co_return std::unexpected(refused_routes(
        413, "an exported canvas image may be at most " + std::to_string(kMaxPictureBytes) + " bytes"));
  // Only the signature is looked at; the picture is not decoded.
  if (!png.starts_with("\x89PNG\r\n\x1a\n"))
    co_return std::unexpected(refused_routes(400, "the request body is not a PNG — its first bytes are not the PNG signature"));
  // `png` refers to the request's body, and the capture copies the bytes, so the job has its own.
  auto stored = co_await api::on_pool([dir = *dir, cid = cid.value, png]() -> Result<void, api::Failure> {
    auto guard = canvas_mutex(dir, cid);
    std::lock_guard lock(*guard);
    // Loaded under the lock before the write, so no picture is stored for a canvas that is already
    // gone.
    auto s = load_for_route(dir, cid);
    if (!s) return std::unexpected(s.error());
    if (auto ok = write_document(export_path(dir, cid), png); !ok) return std::unexpected(refused_routes(ok.error()));
    return {};
  });
  if (!stored) co_return std::unexpected(refused_routes(500, stored.error()));
  if (!*stored) co_return std::unexpected(stored->error());
  // The mutex is free again by now; exported_routes() takes it anew. A canvas deleted in between
  // answers 404 there.
  co_return co_await exported_on_pool(cx, p, *dir, cid.value, png.size(), "client");
}

Answer export_png(api::Context& cx, const api::Project& p, const api::Param<"cid">& cid) {
  auto dir = dir_routes(cx, p);
  if (!dir) return std::unexpected(dir.error());
  auto s = load_for_route(*dir, cid.value);
  if (!s) return std::unexpected(s.error());
  if (!s->has_export) return std::unexpected(refused_routes(404, "canvas " + cid.value + " has no export yet"));
  auto png = filesys::read_regular(export_path(*dir, cid.value), 64u << 20, true);
  // The sidecar may say exported while the file is gone, for instance after a later headless
  // export failed and removed it. Both cases give the same 404.
  if (!png.bytes) return std::unexpected(refused_routes(404, "canvas " + cid.value + " has no export yet"));
  return http::Response::text(200, std::move(*png.bytes), "image/png");
}

// The page that the browser of render_export() loads, with the library passed in whole.
Answer render_canvas(api::Context& cx, const api::Project& p, const api::Param<"cid">& cid) {
  auto dir = dir_routes(cx, p);
  if (!dir) return std::unexpected(dir.error());
  auto s = load_for_route(*dir, cid.value);
  if (!s) return std::unexpected(s.error());
  auto d = read_document(*dir, cid.value);
  // A board that cannot be read goes in as null and the page is still served with 200.
  return http::Response::text(200, render_page(d ? d->first : json::Value(nullptr), kWhiteboardLibrary), "text/html; charset=utf-8");
}

}  // namespace

// refused_routes() goes through here, so the plain refusals of this module share one body shape.
api::Failure error_response(std::uint16_t status, std::string message) {
  return api::error_body(status, std::move(message));
}

// The name in Param<"cid"> is the :cid segment of these paths, so the two change together. The
// render path is also spelled out and signed in render_export().
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/canvases", &list_canvases);
  routes.post("/api/projects/:id/canvases", &create_canvas);
  routes.get("/api/projects/:id/canvases/:cid", &get_canvas);
  routes.put("/api/projects/:id/canvases/:cid", &update_canvas);
  routes.del("/api/projects/:id/canvases/:cid", &delete_canvas);
  routes.post("/api/projects/:id/canvases/:cid/lock", &lock_canvas);
  routes.post("/api/projects/:id/canvases/:cid/export", &export_canvas);
  routes.get("/api/projects/:id/canvases/:cid/export.png", &export_png);
  routes.get("/api/projects/:id/canvases/:cid/render", &render_canvas);
}

}  // namespace rez::canvas
