/*
 * Drives the built-in browser's views through the hooks of the app handle: it checks labels, URLs
 * and bounds, runs scripts under a time limit, and lists, opens and steers views. Calls on an
 * existing view go through on_view, which turns the caller's label into the view's key, fetches
 * the handle and words the failure. A URL passes check_url before it is opened or navigated to.
 * eval wraps a script so that it answers with a JSON envelope, and polls a slot in the page while
 * a promise is pending. window_command maps browser_ commands onto the same functions.
 */
#include "bridge/browser_api/view.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::browser_api {

namespace {

using desktop::ViewAnswer;
using desktop::ViewCall;
using desktop::ViewOp;
using Clock = std::chrono::steady_clock;

// Tells browser views from the handle's other views: label_key puts it in front, views() skips
// entries without it and takes it off the rest. label_char admits no ':', so a caller's label
// cannot contain it.
constexpr std::string_view kWindowPrefix = "browser::";

// The bytes of the UTF-8 character starting at i (one byte for a broken one).
std::size_t char_length(std::string_view s, std::size_t i) {
  // The top bits of the first byte give the length: 0xE2 shifted right by 4 is 14, so three bytes.
  // The following bytes are not examined; only a character running past the end falls back to one.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  return n;
}

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Goes on after each mark in the original text, so what was put in is not searched again. The mark
// must not be empty, or the search would never advance.
std::string replace_all(std::string_view text, std::string_view mark, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(mark); at != std::string_view::npos; at = text.find(mark, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + mark.size();
  }
  out.append(text.substr(from));
  return out;
}

// What a view's script answers: {s:"done", ok, t, v} or {s:"done", ok:false,
// e}, a promise parked under the slot as {s:"pending"}.
constexpr std::string_view kSlotWrapper = R"JS((function(){
var __k=%SLOT%;
var __enc=function(ok,v,e){try{if(ok)return JSON.stringify({s:"done",ok:true,t:(v===null?"null":typeof v),v:(v===undefined?null:v)});return JSON.stringify({s:"done",ok:false,e:String((e&&(e.stack||e.message))||e)});}catch(x){return JSON.stringify({s:"done",ok:false,e:"result is not JSON-serializable: "+String(x)});}};
var __park=function(p){window[__k]={pending:true,result:null};p.then(function(v){window[__k]={pending:false,result:__enc(true,v,null)};},function(e){window[__k]={pending:false,result:__enc(false,null,e)};});return JSON.stringify({s:"pending"});};
try{var __r=%INNER%;if(__r&&typeof __r.then==="function")return __park(__r);return __enc(true,__r,null);}catch(__e){return __enc(false,null,__e);}
})())JS";

// Collects what __park left in the slot. A navigation discards the page's window properties, hence
// the error for a missing slot. A settled slot is deleted as it is read, so its result can be
// fetched once. That result is already envelope text and is returned without another stringify.
constexpr std::string_view kPollScript = R"JS((function(){var __k=%SLOT%;var s=window[__k];if(s===undefined||s===null)return JSON.stringify({s:"done",ok:false,e:"the pending result slot disappeared - the page probably navigated"});if(s.pending)return JSON.stringify({s:"pending"});try{delete window[__k];}catch(_){}return s.result;})())JS";

// Numbers the slots, so that two evals running in the same page do not overwrite each other's
// results.
std::atomic<std::uint64_t> g_slots{0};

// Used to name a bad bound in an error. NaN and the infinities are spelled out because JSON has no
// number for them.
std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return json::format_f64(d);
}

// The caller's script as an expression: trailing blanks and semicolons off.
std::string as_expression(std::string_view js) {
  std::size_t end = js.size();
  while (end > 0 && (js[end - 1] == ';' || js[end - 1] == ' ' || js[end - 1] == '\t' || js[end - 1] == '\n' ||
                     js[end - 1] == '\r'))
    --end;
  // The line breaks around the script matter: without the second one, a trailing // comment would
  // swallow the closing bracket. "document.title;" loses its semicolon first, since one inside the
  // brackets would be a syntax error.
  return "(function(){return (\n" + std::string(js.substr(0, end)) + "\n);})()";
}

// Statements, "await" among them, as the body of an async function.
std::string as_statements(std::string_view js) { return "(async function(){\n" + std::string(js) + "\n})()"; }

std::optional<std::chrono::milliseconds> time_left(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return std::nullopt;
  // Rounded up, so a remainder of 0.3 ms counts as 1 ms and not as 0. At or past the deadline
  // there is no duration at all.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// One answer of the wrapper or the poll script: value belongs to Value, error to Error. The kind
// starts as Error, so an answer that is not recognised counts as a failure.
struct Envelope {
  enum class Kind : std::uint8_t { Value, Error, Pending } kind = Kind::Error;
  json::Value value;
  std::string error;
};

Envelope read_envelope(std::string_view text) {
  Envelope out;
  auto v = json::parse(text);
  const json::Value* s = v ? v->find("s") : nullptr;
  if (!s || !s->is_string()) {
    out.error = "the view answered the script with something other than its result";
    return out;
  }
  if (s->as_string() == "pending") {
    out.kind = Envelope::Kind::Pending;
    return out;
  }
  const json::Value* ok = v->find("ok");
  if (ok && ok->is_bool() && ok->as_bool()) {
    out.kind = Envelope::Kind::Value;
    if (const json::Value* value = v->find("v")) out.value = *value;
    return out;
  }
  const json::Value* e = v->find("e");
  // __enc sends e as a string; anything else is written out as JSON so that the message is not
  // lost.
  out.error = e && e->is_string() ? e->as_string() : json::write(e ? *e : json::Value());
  return out;
}

// A syntax error is what the expression form fails with when the caller
// sent statements; nothing of the script ran.
bool syntax_error(std::string_view reason) { return reason.find("SyntaxError") != std::string_view::npos; }

}  // namespace

std::string quote_label(std::string_view label) { return json::quote(label); }

// Turns a caller's label into the key the window knows: "tab-1" becomes "browser::tab-1". The
// limit counts bytes, which for the allowed characters is the same as counting characters.
Result<std::string> label_key(std::string_view label) {
  if (label.empty() || label.size() > 64)
    return fail("browser label " + quote_label(label) + " must be 1\u201364 characters long");
  for (std::size_t i = 0; i < label.size();) {
    const std::size_t n = char_length(label, i);
    // A longer character is refused as a whole, so that the message quotes it complete and not
    // just its first byte.
    if (n != 1 || !label_char(label[i]))
      return fail("browser label " + quote_label(label) + " contains '" + std::string(label.substr(i, n)) +
                  "' \u2014 only letters, digits, '-', '_' and '.' are allowed");
    i += n;
  }
  return std::string(kWindowPrefix) + std::string(label);
}

WebUrl parse_web_url(std::string_view raw) {
  WebUrl u;
  u.trimmed = std::string(text::trim(raw));
  const std::string& t = u.trimmed;
  auto not_url = [&](std::string why) {
    u.refusal = WebUrl::Refusal::NotUrl;
    u.reason = std::move(why);
    return u;
  };
  // Whatever stands before the first colon is taken as the scheme. "example.com/a" has none and is
  // no URL, while "localhost:5173" reads as the scheme "localhost" and is refused for that.
  const auto colon = t.find(':');
  if (colon == std::string::npos || colon == 0) return not_url("relative URL without a base");
  std::string scheme = t.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return not_url("relative URL without a base");
    if (c >= 'A' && c <= 'Z') scheme[i] = static_cast<char>(c - 'A' + 'a');
  }
  u.scheme = scheme;
  if (scheme != "http" && scheme != "https") {
    u.refusal = WebUrl::Refusal::Scheme;
    return u;
  }
  // Any number of slashes may follow the colon, even none: "https:example.com" has the host
  // example.com.
  std::string_view rest = std::string_view(t).substr(colon + 1);
  while (rest.starts_with('/') || rest.starts_with('\\')) rest.remove_prefix(1);
  const auto end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty() || host.starts_with(':')) {
    u.refusal = WebUrl::Refusal::NoHost;
    u.reason = "empty host";
    return u;
  }
  // Trimming dealt with the ends; this refuses tabs, line breaks and other control characters
  // within the text.
  for (unsigned char c : t)
    if (c <= 0x20 && c != ' ') return not_url("invalid character");
  // Written back as a URL parser serialises it: the scheme and host in
  // lower case, no default port, "/" as the path of a bare host.
  const std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  const auto at = authority.rfind('@');
  const std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  std::string_view hostport = authority.substr(userinfo.size());
  std::string_view port;
  // The last colon starts a port unless a ']' follows it. "[::1]:8080" has the port 8080, but in
  // "[::1]" the colon belongs to the address.
  if (const auto colon2 = hostport.rfind(':');
      colon2 != std::string_view::npos && hostport.find(']', colon2) == std::string_view::npos) {
    port = hostport.substr(colon2 + 1);
    hostport = hostport.substr(0, colon2);
  }
  std::string out = scheme + "://" + std::string(userinfo) + text::ascii_lower(hostport);
  if (!port.empty() && !(scheme == "http" && port == "80") && !(scheme == "https" && port == "443"))
    out += ":" + std::string(port);
  if (after.empty() || after.front() == '?' || after.front() == '#') out += "/";
  out += after;
  u.url = std::move(out);
  return u;
}

std::string origin_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(url.substr(0, sep + 3)) + std::string(rest);
}

// Returns the normalised URL, not the caller's text, so callers should go on with the result.
Result<std::string> check_url(std::string_view text) {
  WebUrl u = parse_web_url(text);
  switch (u.refusal) {
    case WebUrl::Refusal::NotUrl:
      return fail(u.trimmed + " is not a URL (" + u.reason + ") \u2014 try https://" + u.trimmed);
    case WebUrl::Refusal::Scheme:
      return fail("scheme '" + u.scheme + "' is not allowed \u2014 only http and https can be opened in the built-in browser");
    case WebUrl::Refusal::NoHost:
      return fail(u.trimmed + " has no host \u2014 an absolute http(s) URL is required");
    case WebUrl::Refusal::None: break;
  }
  // The comparison below is an exact text match, so it has to start from the normalised URL; a
  // capital letter or a written-out default port in the raw text would make equal origins look
  // different.
  const std::string origin = origin_of(u.url);
  for (std::string_view own : {desktop::kWindowOrigin, desktop::kWindowHttpOrigin, desktop::kDevServerOrigin})
    if (origin == own)
      return fail(u.trimmed + " is the app's own origin (" + origin +
                  ") \u2014 the built-in browser loads pages nobody vetted and must never be aimed at the window it "
                  "is painted over");
  return std::move(u.url);
}

Result<desktop::ViewRect> usable_bounds(double x, double y, double width, double height) {
  const std::pair<std::string_view, double> fields[] = {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
  for (const auto& [name, value] : fields)
    if (!std::isfinite(value))
      return fail("browser bounds are not usable: " + std::string(name) + " is " + number_text(value) +
                  " \u2014 a NaN usually means the rect was measured mid-layout");
  // A position may be negative and is kept. A width or height below 1, such as the 0 of a
  // collapsed panel, is raised to 1.
  return desktop::ViewRect{x, y, std::max(width, 1.0), std::max(height, 1.0)};
}

// The slot goes in first. Since replace_all does not search what it inserted, a caller's script
// that happens to contain "%SLOT%" stays as written; the other order would rewrite it.
std::string wrap_for_slot(std::string_view slot_literal, std::string_view inner) {
  return replace_all(replace_all(kSlotWrapper, "%SLOT%", slot_literal), "%INNER%", inner);
}

Result<desktop::AppHandle> app_handle() {
  auto h = browser::app_handle();
  if (!h) return fail(std::string(kNotReady));
  return std::move(*h);
}

// Any label already in the call is overwritten with the key made here, which is why callers leave
// it empty. The verb completes the sentence "could not ... the browser view", so it has to fit
// there, as "run a script in" does.
Result<std::string> on_view(std::string_view label, ViewCall call, std::string_view verb) {
  auto key = label_key(label);
  if (!key) return std::unexpected(key.error());
  auto h = app_handle();
  if (!h) return std::unexpected(h.error());
  // A handle without the view hook means that views are not available here, which is a different
  // failure from having no handle.
  if (!h->view) return fail(std::string(kLinuxOnly));
  call.label = std::move(*key);
  ViewAnswer a = h->view(call);
  switch (a.status) {
    case ViewAnswer::Status::Done: return std::move(a.text);
    // browser_close in window_command recognises this case by the first words of the message; a
    // change of wording must be made there too.
    case ViewAnswer::Status::NoView: return fail("no browser view labelled " + quote_label(label) + " is open");
    case ViewAnswer::Status::NoMain: return fail("the main window is gone \u2014 cannot host a browser view");
    case ViewAnswer::Status::Failed: break;
  }
  return fail("could not " + std::string(verb) + " the browser view " + quote_label(label) + ": " + a.text);
}

// Tries the script as an expression, then as statements, and waits for a promise by polling. The
// limit is held between 1 and 60000 ms, and a single deadline covers both attempts and the
// polling, so a retry gets only what time is left.
Result<json::Value> eval(std::string_view label, std::string_view js, std::uint64_t timeout_ms) {
  auto h = app_handle();
  if (!h) return std::unexpected(h.error());
  const std::uint64_t limit = std::clamp<std::uint64_t>(timeout_ms, 1, 60000);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
  // The quoted name serves as a JavaScript string literal in both the wrapper and the poll script,
  // so both address the same window property.
  const std::string slot = json::quote("__rezBrowserEval_" + std::to_string(g_slots.fetch_add(1)));
  auto send = [&](const std::string& script) -> Result<std::string> {
    auto left = time_left(deadline);
    if (!left) return fail("ran out of time before the script could be sent");
    return on_view(label, ViewCall{ViewOp::Evaluate, {}, script, {}, *left}, "run a script in");
  };
  auto answered = send(wrap_for_slot(slot, as_expression(js)));
  // The second form is tried only if the first did not parse. A SyntaxError thrown while the
  // script runs, by JSON.parse for instance, is caught by the wrapper and arrives inside the
  // envelope, so it does not make the script run twice.
  if (!answered && syntax_error(answered.error().message)) answered = send(wrap_for_slot(slot, as_statements(js)));
  if (!answered) {
    // A syntax error of the statement form is the script's own fault.
    const std::string& why = answered.error().message;
    // Cuts off the "could not run a script in" part, so the caller reads the message from
    // "SyntaxError" on.
    if (const auto at = why.find("SyntaxError"); at != std::string::npos) return fail(why.substr(at));
    return std::unexpected(answered.error());
  }
  Envelope e = read_envelope(*answered);
  const std::string poll = replace_all(kPollScript, "%SLOT%", slot);
  // The pauses grow from 10 to 20, 40 and 80 ms and then stay at 100, so a quick promise is
  // noticed soon and a slow one costs few calls. Each is cut to the time left: with 30 ms to go, a
  // pause of 100 sleeps 30.
  auto pause = std::chrono::milliseconds(10);
  while (e.kind == Envelope::Kind::Pending) {
    std::this_thread::sleep_for(std::min(pause, time_left(deadline).value_or(std::chrono::milliseconds(0))));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
    if (!time_left(deadline))
      return fail("the script returned a promise that did not settle within " + std::to_string(limit) + "ms");
    auto polled = on_view(label, ViewCall{ViewOp::Evaluate, {}, poll, {}, *time_left(deadline)}, "run a script in");
    if (!polled) {
      // Once the deadline has passed, a failed poll is reported as the promise not settling,
      // whatever the view gave as its reason.
      if (!time_left(deadline))
        return fail("the script returned a promise that did not settle within " + std::to_string(limit) + "ms");
      return std::unexpected(polled.error());
    }
    e = read_envelope(*polled);
  }
  if (e.kind == Envelope::Kind::Error) return fail(std::move(e.error));
  return std::move(e.value);
}

// Labels are given back without the prefix, in the form that on_view and eval take them.
Result<json::Value> views() {
  auto h = app_handle();
  if (!h) return std::unexpected(h.error());
  if (!h->views) return fail(std::string(kLinuxOnly));
  json::Array out;
  for (const auto& v : h->views()) {
    if (!v.label.starts_with(kWindowPrefix)) continue;
    json::Object o;
    o.push_back("label", v.label.substr(kWindowPrefix.size()));
    o.push_back("url", v.url);
    o.push_back("title", v.title);
    o.push_back("visible", v.visible);
    out.emplace_back(std::move(o));
  }
  return json::Value(json::Object{{"views", json::Value(std::move(out))}});
}

// Asks the window for a tab by an event and does not open a view itself. Success therefore means
// that the event was accepted, not that the page has loaded.
Result<std::string> open_tab(std::string_view url) {
  auto checked = check_url(url);
  if (!checked) return checked;
  auto h = app_handle();
  if (!h) return std::unexpected(h.error());
  if (!h->emit || !h->emit("browser://open-tab", json::Value(json::Object{{"url", *checked}})))
    return fail("could not ask the window to open a tab: its main view is not open to take it; open Rez, then try again");
  return checked;
}

namespace {

// A missing argument counts as 0, but one that is not a number becomes NaN, which usable_bounds
// then refuses by name. A missing width thus ends up as 1, while "width": "wide" is an error.
double number(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  if (!v) return 0;
  if (v->is_float()) return v->as_float();
  if (v->is_integer()) return v->kind() == json::Kind::Uint ? static_cast<double>(v->as_uint()) : static_cast<double>(v->as_int());
  return std::nan("");
}

std::string text_arg(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

// For commands that have nothing to report: the view's text is dropped and success is an empty
// JSON value.
Result<json::Value> done(Result<std::string> r) {
  if (!r) return std::unexpected(r.error());
  return json::Value();
}

}  // namespace

// The outer optional says whether the name is a command handled here, the inner Result how it
// went. An unknown name yields nullopt even if it starts with "browser_".
std::optional<Result<json::Value>> window_command(std::string_view name, const json::Value& args) {
  if (!name.starts_with("browser_")) return std::nullopt;
  const std::string label = text_arg(args, "label");
  // Evaluated only by the commands that place a view, so the others need no bounds.
  auto rect = [&]() { return usable_bounds(number(args, "x"), number(args, "y"), number(args, "width"), number(args, "height")); };
  auto simple = [&](ViewOp op, std::string text, std::string_view verb) {
    return done(on_view(label, ViewCall{op, {}, std::move(text), {}, std::chrono::milliseconds(5000)}, verb));
  };
  // Everything is checked before the window is asked, in the order URL, bounds, label, handle, and
  // the first failure is the one reported. The call does not go through on_view because NoView
  // means something else here.
  if (name == "browser_open") {
    auto url = check_url(text_arg(args, "url"));
    if (!url) return Result<json::Value>(std::unexpected(url.error()));
    auto r = rect();
    if (!r) return Result<json::Value>(std::unexpected(r.error()));
    auto key = label_key(label);
    if (!key) return Result<json::Value>(std::unexpected(key.error()));
    auto h = app_handle();
    if (!h) return Result<json::Value>(std::unexpected(h.error()));
    if (!h->view) return Result<json::Value>(fail(std::string(kLinuxOnly)));
    ViewAnswer a = h->view(ViewCall{ViewOp::Open, *key, *url, *r, std::chrono::milliseconds(5000)});
    switch (a.status) {
      case ViewAnswer::Status::Done: return Result<json::Value>(json::Value());
      case ViewAnswer::Status::NoMain:
        return Result<json::Value>(fail("the main window is gone \u2014 cannot host a browser view"));
      case ViewAnswer::Status::NoView:  // there was none, and the new one was refused
        return Result<json::Value>(fail("could not open a browser view for " + quote_label(label) + ": " + a.text));
      case ViewAnswer::Status::Failed: break;
    }
    // Failed is worded as re-aiming because Open also serves a label whose view already exists.
    return Result<json::Value>(fail("could not re-aim the browser view " + quote_label(label) + ": " + a.text));
  }
  if (name == "browser_set_bounds") {
    auto r = rect();
    if (!r) return Result<json::Value>(std::unexpected(r.error()));
    return done(on_view(label, ViewCall{ViewOp::SetBounds, {}, {}, *r, std::chrono::milliseconds(5000)}, "move"));
  }
  if (name == "browser_navigate") {
    auto url = check_url(text_arg(args, "url"));
    if (!url) return Result<json::Value>(std::unexpected(url.error()));
    return simple(ViewOp::Navigate, *url, "navigate");
  }
  // Reload, back and forward have no operation of their own; they run a line of script in the
  // page.
  if (name == "browser_reload") return simple(ViewOp::Run, "location.reload()", "reload");
  if (name == "browser_back") return simple(ViewOp::Run, "history.back()", "go back in");
  if (name == "browser_forward") return simple(ViewOp::Run, "history.forward()", "go forward in");
  if (name == "browser_show") return simple(ViewOp::Show, {}, "show");
  if (name == "browser_hide") return simple(ViewOp::Hide, {}, "hide");
  if (name == "browser_close") {
    auto r = on_view(label, ViewCall{ViewOp::Close, {}, {}, {}, std::chrono::milliseconds(5000)}, "close");
    // Closing a view that is not open is no error.
    if (!r && r.error().message.starts_with("no browser view labelled ")) return Result<json::Value>(json::Value());
    return done(std::move(r));
  }
  if (name == "browser_url") {
    auto r = on_view(label, ViewCall{ViewOp::Url, {}, {}, {}, std::chrono::milliseconds(5000)}, "read the URL of");
    if (!r) return Result<json::Value>(std::unexpected(r.error()));
    // Unlike the other commands, this one hands the view's text back, as a JSON string.
    return Result<json::Value>(json::Value(std::move(*r)));
  }
  return std::nullopt;
}

}  // namespace rez::browser_api
