/*
 * Answers the HTTP routes under /api/emulator by turning each request into calls on the shared
 * EmulatorState and their outcome into JSON, or a PNG for the screen. The record definitions at
 * the top and the registrations at the bottom describe the request bodies and queries by their
 * JSON names. The handlers that drive a device check the request first, then choose the device
 * with pick_device, and run adb last, so a 400 means that nothing was sent and a 502 means that
 * the device or adb failed. Functions ending in _result hold that logic and return a Result, which
 * answer() turns into a response. Device choice, caches and the running emulator live in the
 * state, not here.
 */
#include "local/emulator/routes.hpp"

#include <string>

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "local/emulator/apks.hpp"
#include "local/emulator/emulator.hpp"
#include "local/emulator/records.hpp"
#include "local/emulator/report.hpp"

namespace rez::emulator {

// Like the other json_record functions below, this builds its description on the first call and
// returns a reference to that one static object. C++ makes the initialisation happen once even
// when threads arrive together, and the reference stays valid until the program ends.
const json::Record<Point>& Point::json_record() {
  static const auto r = json::record<Point>("Point", json::field("x", &Point::x), json::field("y", &Point::y));
  return r;
}

const json::Record<SwipeBody>& SwipeBody::json_record() {
  static const auto r =
      json::record<SwipeBody>("SwipeBody", json::field("x1", &SwipeBody::x1), json::field("y1", &SwipeBody::y1),
                              json::field("x2", &SwipeBody::x2), json::field("y2", &SwipeBody::y2),
                              json::field("ms", &SwipeBody::ms));
  return r;
}

// The five kinds of input sit side by side under the serial, so a body could carry several at
// once. Nothing is chosen here: input_result copies them all over and parse_input decides.
const json::Record<InputBody>& InputBody::json_record() {
  static const auto r = json::record<InputBody>(
      "InputBody", json::field("serial", &InputBody::serial), json::field("tap", &InputBody::tap),
      json::field("swipe", &InputBody::swipe), json::field("text", &InputBody::text),
      json::field("key", &InputBody::key), json::field("rotate", &InputBody::rotate));
  return r;
}

// The string is the name on the wire and the member pointer is where the value lands, so projectId
// in JSON fills project_id. Renaming the member is harmless to clients, changing the string is
// not.
const json::Record<OpenBody>& OpenBody::json_record() {
  static const auto r =
      json::record<OpenBody>("OpenBody", json::field("serial", &OpenBody::serial), json::field("url", &OpenBody::url),
                             json::field("projectId", &OpenBody::project_id));
  return r;
}

const json::Record<LaunchBody>& LaunchBody::json_record() {
  static const auto r = json::record<LaunchBody>("LaunchBody", json::field("serial", &LaunchBody::serial),
                                                 json::field("package", &LaunchBody::package),
                                                 json::field("activity", &LaunchBody::activity));
  return r;
}

const json::Record<StartBody>& StartBody::json_record() {
  static const auto r = json::record<StartBody>("StartBody", json::field("avd", &StartBody::avd));
  return r;
}

const json::Record<StopBody>& StopBody::json_record() {
  static const auto r = json::record<StopBody>("StopBody", json::field("serial", &StopBody::serial));
  return r;
}

const json::Record<ApkListQuery>& ApkListQuery::json_record() {
  static const auto r = json::record<ApkListQuery>("ApkListQuery", json::field("projectId", &ApkListQuery::project_id),
                                                json::field("worktree", &ApkListQuery::worktree));
  return r;
}

const json::Record<InstallApkBody>& InstallApkBody::json_record() {
  static const auto r = json::record<InstallApkBody>(
      "InstallApkBody", json::field("serial", &InstallApkBody::serial), json::field("path", &InstallApkBody::path),
      json::field("projectId", &InstallApkBody::project_id), json::field("worktree", &InstallApkBody::worktree));
  return r;
}

const json::Record<InstallBody>& InstallBody::json_record() {
  static const auto r = json::record<InstallBody>("InstallBody", json::field("toolchain", &InstallBody::toolchain));
  return r;
}

const json::Record<EmulatorScreenQuery>& EmulatorScreenQuery::json_record() {
  static const auto r = json::record<EmulatorScreenQuery>("EmulatorScreenQuery", json::field("serial", &EmulatorScreenQuery::serial));
  return r;
}

namespace {

// 400 is for what the caller can correct, such as a bad value or a device that cannot be picked;
// 502 is for a failure of adb or the phone after the request was accepted.
api::ApiError bad_request(std::string sentence) { return api::ApiError{400, std::move(sentence)}; }
api::ApiError bad_gateway(std::string sentence) { return api::ApiError{502, std::move(sentence)}; }
// The routes whose body may be left out (install, start, stop): a body that
// does not read counts as none.
template <class B>
B optional_body(const api::Context& cx) {
  // A missing or unreadable body becomes a default B, so the handlers see its fields unset and
  // follow the same path as for an empty object.
  const auto& req = cx.request();
  return json::read_optional_body<B>(req.headers.get("content-type"), req.body).value_or(B{});
}

api::ApiError bad_request(const Error& e) { return bad_request(e.message); }
api::ApiError bad_gateway(const Error& e) { return bad_gateway(e.message); }

json::Value get_state(api::Context&) { return state_report(state()); }

// Carries out one input action and reports what was sent. The JSON is filled in beside each
// command, but it is returned only if the shared check of done at the end passes; a failed command
// discards it and answers 502.
Result<json::Value, api::ApiError> input_result(const InputBody& body) {
  InputRequest req;
  if (body.tap) req.tap = Tap{body.tap->x, body.tap->y};
  if (body.swipe) {
    // The 300 only fills the duration slot of the Swipe. The request's own ms travels beside it in
    // swipe_ms, and the duration used further down is the one in the action that parse_input
    // returns.
    req.swipe = Swipe{body.swipe->x1, body.swipe->y1, body.swipe->x2, body.swipe->y2, 300};
    req.swipe_ms = body.swipe->ms;
  }
  req.text = body.text;
  req.key = body.key;
  req.rotate = body.rotate;
  // Parsing comes before pick_device, so a malformed action is refused without looking for a
  // device.
  auto action = parse_input(req);
  if (!action) return std::unexpected(bad_request(action.error()));
  auto& st = state();
  auto serial = pick_device(st, body.serial);
  if (!serial) return std::unexpected(bad_request(serial.error()));
  json::Object out{{"ok", true}};
  // Drops the command's output and keeps only success or the error, so each branch can assign its
  // outcome to the same done.
  auto exec = [&](std::vector<std::string> args) -> Status {
    auto r = adb_exec(st, *serial, args);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  Status done;
  if (auto* t = std::get_if<Tap>(&*action)) {
    // The request's coordinates are not yet pixels, so the screen size is needed first: x is
    // converted against the first number and y against the second. The answer carries the
    // converted pixels, which lets a caller see where the tap landed.
    auto size = screen_size(st, *serial);
    if (!size) return std::unexpected(bad_gateway(size.error()));
    auto x = pixel(t->x, size->first), y = pixel(t->y, size->second);
    done = exec({"shell", "input", "tap", std::to_string(x), std::to_string(y)});
    out.push_back("tap", json::Array{x, y});
  } else if (auto* s = std::get_if<Swipe>(&*action)) {
    auto size = screen_size(st, *serial);
    if (!size) return std::unexpected(bad_gateway(size.error()));
    auto x1 = pixel(s->x1, size->first), y1 = pixel(s->y1, size->second);
    auto x2 = pixel(s->x2, size->first), y2 = pixel(s->y2, size->second);
    done = exec({"shell", "input", "swipe", std::to_string(x1), std::to_string(y1), std::to_string(x2),
                 std::to_string(y2), std::to_string(s->ms)});
    out.push_back("swipe", json::Array{x1, y1, x2, y2, s->ms});
  } else if (auto* tx = std::get_if<TypeText>(&*action)) {
    auto escaped = escape_input_text(tx->text);
    // Text that leaves nothing after escaping is a success with typed 0, and adb is not called,
    // since input text needs an argument.
    if (escaped.empty()) {
      out.push_back("typed", 0u);
      return json::Value(std::move(out));
    }
    done = exec({"shell", "input", "text", escaped});
    // Counts the characters of the text as requested, not of the escaped form, which may be
    // longer.
    out.push_back("typed", static_cast<std::uint64_t>(text_chars(tx->text)));
  } else if (auto* k = std::get_if<KeyPress>(&*action)) {
    done = exec({"shell", "input", "keyevent", k->code});
    out.push_back("key", k->code);
  } else if (auto* r = std::get_if<Rotate>(&*action)) {
    // Automatic rotation has to be off first, because Android follows user_rotation only while
    // accelerometer_rotation is 0. If the first setting fails, the second is not tried.
    done = exec({"shell", "settings", "put", "system", "accelerometer_rotation", "0"});
    if (done) done = exec({"shell", "settings", "put", "system", "user_rotation", std::to_string(r->rotation)});
    // Turning the phone swaps its width and height. Dropping the entry for this serial keeps a
    // later tap or swipe from being scaled to the old orientation; after a failed command the
    // entry stays.
    if (done) st.sizes.with([&](auto& m) { m.erase(*serial); });
    out.push_back("rotation", static_cast<unsigned>(r->rotation));
  }
  if (!done) return std::unexpected(bad_gateway(done.error().message));
  return json::Value(std::move(out));
}

// Opens a URL on the phone. The reverse for the URL's port is set up before am start, because the
// page begins loading at once and would otherwise find nothing on that port. Here a failed reverse
// ends the request with 502, unlike the extra ones for the project further down.
Result<json::Value, api::ApiError> open_result(api::Context& cx, const OpenBody& body) {
  auto target = phone_url(body.url);
  if (!target) return std::unexpected(bad_request(target.error()));
  auto& st = state();
  auto serial = pick_device(st, body.serial);
  if (!serial) return std::unexpected(bad_request(serial.error()));
  if (auto r = adb_reverse(st, *serial, target->second); !r) return std::unexpected(bad_gateway(r.error().message));
  // adb shell joins its arguments into one line for the phone's shell, so the URL passes through
  // device_shell_word first; a bare & in a query string would end the command there.
  auto r = adb_exec(st, *serial, {"shell", "am", "start", "-a", "android.intent.action.VIEW", "-d", device_shell_word(target->first)});
  if (!r) return std::unexpected(bad_gateway(r.error()));
  // am can print an error and still exit with success, so its output is searched as well as the
  // result of adb.
  if (auto out = lossy_text(r->out); out.find("Error") != std::string::npos)
    return std::unexpected(bad_gateway("am start: " + trimmed_text(out)));
  if (body.project_id) {
    // The project's local bindings are reachable from the phone too; a
    // project that cannot be read, or an address refused, is skipped.
    if (auto p = api::Project::resolve(cx, *body.project_id); p) {
      // The page is already open by now and each result is discarded, so a refused port leaves the
      // answer ok.
      for (auto port : local_binding_ports(p->meta)) (void)adb_reverse(st, *serial, port);
    }
  }
  // The field reversed names the port of the URL itself; ports added for the project are not
  // listed.
  return json::Value(json::Object{{"ok", true}, {"reversed", static_cast<unsigned>(target->second)}, {"url", target->first}});
}

// Starts an app by component name, with the same order of checks as open_result. The output is
// trimmed once, because it goes into the error sentence or into the answer.
Result<json::Value, api::ApiError> launch_result(const LaunchBody& body) {
  auto component = launch_component(body.package, body.activity);
  if (!component) return std::unexpected(bad_request(component.error()));
  auto& st = state();
  auto serial = pick_device(st, body.serial);
  if (!serial) return std::unexpected(bad_request(serial.error()));
  auto r = adb_exec(st, *serial, {"shell", "am", "start", "-n", device_shell_word(*component)});
  if (!r) return std::unexpected(bad_gateway(r.error()));
  auto out = trimmed_text(lossy_text(r->out));
  if (out.find("Error") != std::string::npos) {
    // Error type 3 is what am prints when the activity class does not exist, which is what happens
    // when the app is not on the phone. Other errors pass through without the hint.
    std::string hint = out.find("Error type 3") != std::string::npos ? std::string(kNotInstalledHint) : "";
    return std::unexpected(bad_gateway("am start: " + out + hint));
  }
  return json::Value(json::Object{{"ok", true}, {"component", *component}, {"output", out}});
}

// When an emulator is already running, start_emulator hands back its record, so a repeated start
// gets the same kind of answer as the first and not an error.
Result<json::Value, api::ApiError> start_result(const StartBody& body) {
  auto outcome = start_emulator(state(), body.avd);
  if (!outcome.running) return std::unexpected(bad_request(outcome.error));
  return start_answer(*outcome.running);
}

// A refused stop, for example with nothing running, is an ordinary JSON value with ok false and a
// message, not an ApiError as in the _result functions.
json::Value post_stop(api::Context& cx) {
  auto body = optional_body<StopBody>(cx);
  auto outcome = stop_emulator(state(), body.serial);
  if (!outcome.ok) return json::Object{{"ok", false}, {"message", outcome.message}};
  return json::Object{{"ok", true}, {"serial", outcome.serial}};
}

Result<json::Value, api::ApiError> apks_result(api::Context& cx, const ApkListQuery& q) {
  auto roots = apk_roots(cx.state().root, q.project_id, q.worktree);
  if (!roots) return std::unexpected(bad_request(roots.error()));
  json::Array list;
  for (const auto& a : list_apks(*roots, 50))
    list.emplace_back(json::Object{{"path", a.path}, {"variant", a.variant}, {"bytes", a.bytes}, {"modifiedAt", a.modified_at}});
  return json::Value(json::Object{{"apks", std::move(list)}});
}

// The path is resolved against the repository before a device is chosen, so a path that is refused
// never reaches adb. From there on the resolved path is used, not the one in the body.
Result<json::Value, api::ApiError> install_apk_result(api::Context& cx, const InstallApkBody& body) {
  auto apk = apk_path_in_repo(cx.state().root, body.path, body.project_id, body.worktree);
  if (!apk) return std::unexpected(bad_request(apk.error()));
  auto& st = state();
  auto serial = pick_device(st, body.serial);
  if (!serial) return std::unexpected(bad_request(serial.error()));
  auto out = adb_install(st, *serial, *apk);
  if (!out) return std::unexpected(bad_gateway(out.error()));
  return json::Value(json::Object{{"ok", true}, {"output", *out}});
}

// Refusals answer {"error": sentence} as JSON, whatever their status.
http::Response answer(Result<json::Value, api::ApiError> r) {
  if (!r) return api::error_response(r.error());
  return http::Response::json_text(200, json::write(*r));
}

http::Response post_input(api::Context&, const InputBody& body) { return answer(input_result(body)); }
http::Response post_open(api::Context& cx, const OpenBody& body) { return answer(open_result(cx, body)); }
http::Response post_launch(api::Context&, const LaunchBody& body) { return answer(launch_result(body)); }
http::Response post_start(api::Context& cx) { return answer(start_result(optional_body<StartBody>(cx))); }
// Any body is taken: one that does not read as an InstallBody means no
// toolchain.
json::Value post_install(api::Context& cx) {
  const bool toolchain = optional_body<InstallBody>(cx).toolchain.value_or(false);
  auto& st = state();
  // A value here is the job that was already under way: the answer then has started false and
  // describes that job. An empty result means this call began one, and its record is read back
  // from st.install.
  auto running = start_install(st, toolchain);
  json::Value job = install_json(running ? *running : st.install.get());
  return json::Object{{"ok", true}, {"started", !running.has_value()}, {"install", std::move(job)}};
}

http::Response get_apks(api::Context& cx, const ApkListQuery& q) { return answer(apks_result(cx, q)); }
http::Response post_install_apk(api::Context& cx, const InstallApkBody& body) {
  return answer(install_apk_result(cx, body));
}

// Serves the screen as a conditional GET. The caller's tag goes to capture_screen, which answers
// either NotModified or a Frame.
http::Response get_screen(api::Context& cx, const EmulatorScreenQuery& q) {
  auto& st = state();
  auto serial = pick_device(st, q.serial);
  if (!serial) return api::error_response(bad_request(serial.error()));
  std::optional<std::string> tag;
  // A tag with bytes outside visible ASCII and tabs is treated as absent, so the caller gets a
  // full picture instead of a refusal.
  if (auto h = cx.request().headers.get("if-none-match"); h && header_text(*h)) tag = std::string(*h);
  auto shot = capture_screen(st, *serial, tag);
  if (!shot) return api::error_response(bad_gateway(shot.error()));
  if (auto* same = std::get_if<NotModified>(&*shot)) {
    // A 304 has no body; the ETag is repeated so that the client goes on asking with it.
    auto r = http::Response::empty(304);
    r.headers.add("ETag", same->etag);
    r.headers.add("Cache-Control", "no-cache");
    return r;
  }
  auto& frame = std::get<Frame>(*shot);
  http::Response r;
  r.status = 200;
  r.headers.add("Content-Type", "image/png");
  r.headers.add("ETag", frame.etag);
  // no-cache still allows the browser to store the picture, but makes it ask again before each
  // reuse, which is what brings the If-None-Match back.
  r.headers.add("Cache-Control", "no-cache");
  r.body = *frame.png;
  return r;
}

}  // namespace

// Handlers with a second parameter receive the body or query already decoded. Install, start and
// stop take just the Context, because their body may be left out and they read it through
// optional_body.
void router(api::Routes& routes) {
  routes.get("/api/emulator", &get_state);
  routes.post("/api/emulator/launch", &post_launch);
  routes.get("/api/emulator/apks", &get_apks);
  routes.post("/api/emulator/install", &post_install);
  routes.post("/api/emulator/start", &post_start);
  routes.post("/api/emulator/stop", &post_stop);
  routes.get("/api/emulator/screen", &get_screen);
  routes.post("/api/emulator/input", &post_input);
  routes.post("/api/emulator/open", &post_open);
  routes.post("/api/emulator/install-apk", &post_install_apk);
}

}  // namespace rez::emulator

// These stand outside the namespace and so use full names. Types read from a query string are
// registered with REZ_QUERY_RECORD, those read from a body with REZ_JSON_RECORD.
REZ_JSON_RECORD(rez::emulator::Point);
REZ_JSON_RECORD(rez::emulator::SwipeBody);
REZ_JSON_RECORD(rez::emulator::InputBody);
REZ_JSON_RECORD(rez::emulator::OpenBody);
REZ_JSON_RECORD(rez::emulator::LaunchBody);
REZ_JSON_RECORD(rez::emulator::StartBody);
REZ_JSON_RECORD(rez::emulator::StopBody);
REZ_QUERY_RECORD(rez::emulator::EmulatorScreenQuery);
REZ_QUERY_RECORD(rez::emulator::ApkListQuery);
REZ_JSON_RECORD(rez::emulator::InstallApkBody);
REZ_JSON_RECORD(rez::emulator::InstallBody);
