/*
 * Turns failures into HTTP answers and reads such answers back. Builders produce a plain error, a
 * coded error or a refusal object; Failure carries one of the three and render picks the writer
 * for it. Where only a sentence is known, a rule table finds the status in its wording. A plain
 * error's message may itself be the text of a JSON object: error_answer and refusal_of detect this
 * and pass the object on instead of wrapping it, which is how a conflict carries its record
 * through an ApiError.
 */
#include "control/errors/errors.hpp"

#include <optional>

#include "base/json/parse.hpp"
#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace rez::api {

namespace {

// The answer forms, written through their tables.
struct PlainAnswer {
  std::string error;
  static const json::Record<PlainAnswer>& json_record() {
    static const auto r = json::record<PlainAnswer>("PlainAnswer", json::field("error", &PlainAnswer::error));
    return r;
  }
};

struct CodedAnswer {
  std::string error;
  std::string code;
  static const json::Record<CodedAnswer>& json_record() {
    static const auto r = json::record<CodedAnswer>("CodedAnswer", json::field("error", &CodedAnswer::error),
                                                    json::field("code", &CodedAnswer::code));
    return r;
  }
};

// A write refused because the record changed: the stored record beside the
// sentence, under the key the route's clients read.
struct RecordConflict {
  std::string error;
  json::Value record;
  static const json::Record<RecordConflict>& json_record() {
    static const auto r = json::record<RecordConflict>("RecordConflict", json::field("error", &RecordConflict::error),
                                                       json::field("record", &RecordConflict::record));
    return r;
  }
};

// The feature routes' conflict: the same idea as RecordConflict, but their clients find the stored
// record under "current".
struct CurrentConflict {
  std::string error;
  json::Value current;
  static const json::Record<CurrentConflict>& json_record() {
    static const auto r = json::record<CurrentConflict>("CurrentConflict",
                                                        json::field("error", &CurrentConflict::error),
                                                        json::field("current", &CurrentConflict::current));
    return r;
  }
};

// {"error": {"code", "message"}}.
struct CodedError {
  std::string code;
  std::string message;
  static const json::Record<CodedError>& json_record() {
    static const auto r = json::record<CodedError>("CodedError", json::field("code", &CodedError::code),
                                                   json::field("message", &CodedError::message));
    return r;
  }
};
// The outer layer of the nested form: "error" holds an object here, so error_of does not read it
// as a sentence.
struct CodedErrorAnswer {
  CodedError error;
  static const json::Record<CodedErrorAnswer>& json_record() {
    static const auto r =
        json::record<CodedErrorAnswer>("CodedErrorAnswer", json::field("error", &CodedErrorAnswer::error));
    return r;
  }
};

// The value must be an object, since the pointer is dereferenced unchecked; the callers pass only
// values made from the record structs above.
json::Object object_of(json::Value v) { return std::move(*v.get_object()); }

}  // namespace

std::uint16_t Failure::status() const {
  return std::visit([](const auto& f) -> std::uint16_t { return f.status; }, form_);
}

ApiError from_body(json::BodyFailure f) { return ApiError{f.status, std::move(f.text)}; }

std::uint16_t status_by(std::string_view text, std::span<const StatusRule> rules, std::uint16_t otherwise) {
  // Table order matters: an earlier rule hides later ones, so a narrower text belongs before a
  // broader one. With kMissingThing, "no such role: x" gives 404 while "No such role" matches
  // neither rule and gets `otherwise`.
  for (const auto& r : rules) {
    bool hit = r.test == StatusRule::Test::BeginsWith ? text.starts_with(r.text)
                                                       : text.find(r.text) != std::string_view::npos;
    if (hit) return r.status;
  }
  return otherwise;
}

ApiError by_rules(std::string text, std::span<const StatusRule> rules, std::uint16_t otherwise) {
  // The status must be found before the text is moved into the result, or the rules would search a
  // moved-from string.
  std::uint16_t status = status_by(text, rules, otherwise);
  return ApiError{status, std::move(text)};
}

ApiError bad_request(std::string message) { return ApiError{400, std::move(message)}; }

ApiError from_text(std::string text) { return by_rules(std::move(text), kMissingThing); }

ApiError internal_error(std::string job_failure) { return ApiError{500, std::move(job_failure)}; }

CodedApiError error_new(std::uint16_t status, std::string code, std::string message) {
  return CodedApiError{status, std::move(code), std::move(message), {}};
}

std::string RecordError::diagnostic() const {
  // Indexed by the enum's value, so the names must stay in the order in which Kind declares them.
  // A NotFound with the text gone reads NotFound("gone").
  static const char* names[] = {"BadRequest", "Forbidden", "Conflict", "NotFound", "GateNotReady", "Store"};
  std::string out = names[static_cast<int>(kind)];
  out += '(';
  out += kind == Kind::Conflict ? json::write(record) : json::quote(text);
  out += ')';
  return out;
}

ApiError store_error_response(RecordError e) {
  using K = RecordError::Kind;
  switch (e.kind) {
    case K::BadRequest: return ApiError{400, std::move(e.text)};
    case K::Forbidden: return ApiError{403, std::move(e.text)};
    case K::Conflict: {
      // ApiError has room only for text, so the conflict object travels as JSON in the message.
      // error_response and refusal_of recognise it and send an object; render of the plain error
      // would send the same characters as plain text.
      return ApiError{409, json::to_json(RecordConflict{
                               "the record changed since your baseUpdatedAt \u2014 merge onto this and retry",
                               std::move(e.record)})};
    }
    case K::NotFound: return ApiError{404, std::move(e.text)};
    case K::GateNotReady: return ApiError{409, std::move(e.text)};
    // A store failure gets its status from its wording, 404 or 400, whereas the feature routes'
    // conversion below always uses 500.
    case K::Store: return from_text(std::move(e.text));
  }
  // Reached only when kind holds a value outside the six enumerators.
  return ApiError{500, std::move(e.text)};
}

http::Response render(const ApiError& e) { return http::Response::text(e.status, e.message); }

namespace {

// A sentence that is itself the text of a JSON object, as that object.
std::optional<json::Value> object_text(std::string_view text) {
  // The brace must be the very first character, so most sentences skip the parse. A text such as
  // "{id} is unknown" passes this test, fails to parse and stays a sentence.
  if (!text.starts_with('{')) return std::nullopt;
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

http::Response error_answer(std::uint16_t status, std::string_view text) {
  // The original text is sent, not the parsed value written again, so its spacing and number forms
  // stay as they were.
  if (object_text(text)) return http::Response::json_text(status, std::string(text));
  return http::Response::json_text(status, json::write(json::to_value(PlainAnswer{std::string(text)})));
}

http::Response error_response(const ApiError& e) { return error_answer(e.status, e.message); }

Refusal refusal_of(ApiError e) {
  // The object is taken as it is, even without an "error" member; only a plain sentence is
  // wrapped.
  if (auto v = object_text(e.message)) return Refusal{e.status, std::move(v->as_object())};
  return error_refusal(e.status, std::move(e.message));
}

http::Response render(const CodedApiError& e) {
  json::Object o = object_of(json::to_value(CodedAnswer{e.message, e.code}));
  // Details go in after "error" and "code", so a detail with one of those names replaces the value
  // set from the error itself.
  for (const auto& [k, v] : e.details) o.set(k, v);
  // A status that is not three digits, such as 0 or 1000, is answered as 500.
  std::uint16_t status = (e.status >= 100 && e.status <= 999) ? e.status : 500;
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

http::Response render(const Refusal& r) { return refusal(r.status, r.body); }

http::Response render(const Failure& f) {
  // Each form needs a render overload of its own. Failure converts implicitly from its forms, so a
  // new form without one would convert back to Failure and call this function again without end.
  return std::visit([](const auto& form) { return render(form); }, f.form());
}

http::Response refusal(std::uint16_t status, json::Object body) {
  return http::Response::json_text(status, json::write(json::Value(std::move(body))));
}

json::Object error_object(std::string sentence) {
  return object_of(json::to_value(PlainAnswer{std::move(sentence)}));
}

Refusal error_refusal(std::uint16_t status, std::string sentence) {
  return Refusal{status, error_object(std::move(sentence))};
}

http::Response error_reply(std::uint16_t status, std::string sentence) {
  return refusal(status, error_object(std::move(sentence)));
}

Failure error_body(std::uint16_t status, std::string sentence) {
  return Failure(error_refusal(status, std::move(sentence)));
}

json::Object coded_error_object(std::string code, std::string sentence) {
  return object_of(json::to_value(CodedErrorAnswer{CodedError{std::move(code), std::move(sentence)}}));
}

Refusal coded_refusal(std::uint16_t status, std::string code, std::string sentence) {
  return Refusal{status, coded_error_object(std::move(code), std::move(sentence))};
}

Refusal error_with(std::uint16_t status, std::string sentence, const json::Value& extra) {
  Refusal r = error_refusal(status, std::move(sentence));
  if (const auto* more = extra.get_object())
    for (const auto& [k, v] : *more) r.body.set(k, v);
  return r;
}

ApiError error_of(std::uint16_t status, const json::Value& body) {
  // Only a text is taken as the sentence. With {"error":{"code":"c","message":"m"}} the whole body
  // becomes the message, and error_answer can later send it out as the same object.
  if (const auto* e = body.find("error"); e && e->is_string()) return ApiError{status, e->as_string()};
  return ApiError{status, json::write(body)};
}

ApiError error_of(const Refusal& r) { return error_of(r.status, json::Value(r.body)); }

ApiError error_of(const http::Response& r) {
  if (auto v = json::parse(r.body)) return error_of(r.status, *v);
  return ApiError{r.status, r.body};
}

http::Response with_retry_after(std::uint16_t status, const json::Value& body) {
  std::optional<std::uint64_t> wait;
  // The wait stays unset unless every test passes: {"error":{"retryAfterSeconds":30}} adds
  // retry-after: 30, while -1 is an integer but does not fit the unsigned read and adds nothing.
  // The body is sent either way.
  if (const auto* e = body.find("error"); e && e->is_object())
    if (const auto* secs = e->find("retryAfterSeconds"); secs && secs->is_integer())
      if (std::uint64_t n = 0; secs->get_u64(n)) wait = n;
  http::Response r = http::Response::json_text(status, json::write(body));
  if (wait) r.headers.set("retry-after", std::to_string(*wait));
  return r;
}

Failure error_body(std::string sentence) {
  // Taken before the sentence is moved into the two-argument overload.
  const std::uint16_t status = status_by(sentence, kMissingThing);
  return error_body(status, std::move(sentence));
}

}  // namespace rez::api

namespace rez::feature_routes {

http::Response error_reply(api::RecordError e) {
  using K = api::RecordError::Kind;
  // Also the answer for a kind outside the enumerators, as the switch has no default.
  std::uint16_t status = 500;
  switch (e.kind) {
    case K::BadRequest: status = 400; break;
    case K::Forbidden: status = 403; break;
    case K::Conflict:
      // Returns at once because this body has a second member; the other kinds share the bare
      // sentence below. CurrentConflict and object_of sit in an unnamed namespace, so this
      // function can reach them only from within the same source file.
      return api::refusal(409, api::object_of(json::to_value(api::CurrentConflict{
                                   "the feature changed underneath this write", std::move(e.record)})));
    case K::NotFound: status = 404; break;
    case K::GateNotReady: status = 409; break;
    case K::Store: status = 500; break;
  }
  return api::error_reply(status, std::move(e.text));
}

}  // namespace rez::feature_routes
