#pragma once
// The forms in which control-plane failures are answered: the plain error
// (status and sentence as plain text), the coded error (JSON with "error",
// "code" and details), the refusal object (JSON with "error" first), the one
// failure value that carries any of them, and the record error of record and
// collection operations with its two conversions. Every status is a
// std::uint16_t.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "net/http/http.hpp"

namespace rez::json {
struct BodyFailure;
}

namespace rez::api {

struct ApiError {
  std::uint16_t status = 400;
  std::string message;
  bool operator==(const ApiError&) const = default;
};

struct CodedApiError {
  std::uint16_t status = 500;
  std::string code;
  std::string message;
  json::Object details;
};

// A refusal object: the status its builder sets and a JSON object whose
// first member is "error".
struct Refusal {
  std::uint16_t status = 400;
  json::Object body;
};

// What a handler fails with: exactly one of the three answer forms.
class Failure {
 public:
  Failure(ApiError e) : form_(std::move(e)) {}
  Failure(CodedApiError e) : form_(std::move(e)) {}
  Failure(Refusal r) : form_(std::move(r)) {}
  const std::variant<ApiError, CodedApiError, Refusal>& form() const { return form_; }
  // The status the answer goes out with.
  std::uint16_t status() const;

 private:
  std::variant<ApiError, CodedApiError, Refusal> form_;
};

// A request body the JSON body reader refused (415, 413, 400, 422), as the
// plain error it is answered with.
ApiError from_body(json::BodyFailure f);

// One rule of an area's text-to-status table: a failure text that contains
// (or begins with) `text` gets `status`. The first rule that matches wins.
struct StatusRule {
  enum class Test : std::uint8_t { Contains, BeginsWith };
  std::string_view text;
  std::uint16_t status;
  Test test = Test::Contains;
};

// The status of a failure text by a table, else `otherwise`.
std::uint16_t status_by(std::string_view text, std::span<const StatusRule> rules, std::uint16_t otherwise = 400);
// The plain error of a failure text by a table; the text passes unchanged.
ApiError by_rules(std::string text, std::span<const StatusRule> rules, std::uint16_t otherwise = 400);

// The default rule of a bare failure text: it names something that does not
// exist. Case-sensitive: "No such" counts only before "file".
inline constexpr StatusRule kMissingThing[] = {{"no such", 404}, {"No such file", 404}};

// Status 400.
ApiError bad_request(std::string message);
// 404 when the text contains "no such" or "No such file", else 400; the
// text passes unchanged.
ApiError from_text(std::string text);
// 500 with a failed blocking job's own text.
ApiError internal_error(std::string job_failure);
CodedApiError error_new(std::uint16_t status, std::string code, std::string message);

// The record error: exactly one of six kinds.
struct RecordError {
  enum class Kind : std::uint8_t { BadRequest, Forbidden, Conflict, NotFound, GateNotReady, Store };
  Kind kind;
  std::string text;        // every kind but Conflict
  json::Value record;      // Conflict: the current record
  // Diagnostic form: the kind's name and, in parentheses, the carried text
  // quoted with escapes or the carried record.
  std::string diagnostic() const;
};

ApiError store_error_response(RecordError e);

http::Response render(const ApiError& e);
// The answer of a refused request from a status and a text: a text that is
// itself the text of a JSON object is sent as that object, any other as
// {"error": text}; the status is kept. Never fails.
http::Response error_answer(std::uint16_t status, std::string_view text);
// The JSON form of a plain error: error_answer of its status and sentence.
http::Response error_response(const ApiError& e);
// The same as a refusal, for handlers that fail with one.
Refusal refusal_of(ApiError e);
http::Response render(const CodedApiError& e);
http::Response render(const Refusal& r);
http::Response render(const Failure& f);
// A refusal object: JSON with "error" first.
http::Response refusal(std::uint16_t status, json::Object body);

// ---------------------------------------------------------------- the error object
// The body of every refusal that carries a bare sentence: the object
// {"error": sentence}, nothing else in it. Each module's own name for this
// answer (its bad_request, error_reply, refused, ...) is one of the forms
// below under that name; none builds the object itself.
json::Object error_object(std::string sentence);
// The error object under a status, as a refusal, a response and a handler
// failure.
Refusal error_refusal(std::uint16_t status, std::string sentence);
http::Response error_reply(std::uint16_t status, std::string sentence);
Failure error_body(std::uint16_t status, std::string sentence);
// The same under the status of the sentence's own text: 404 when it names
// something that does not exist (kMissingThing), else 400.
Failure error_body(std::string sentence);
// The error object followed by the members of `extra` when it is an object,
// in its order: a new name is appended, an "error" member replaces the
// sentence in place. Any other `extra` (null, a list, a text) adds nothing.
Refusal error_with(std::uint16_t status, std::string sentence, const json::Value& extra);

// The coded error object of the routes whose clients read a machine word
// beside the sentence: {"error": {"code": code, "message": sentence}},
// nothing else in it; and the same under a status, as a refusal.
json::Object coded_error_object(std::string code, std::string sentence);
Refusal coded_refusal(std::uint16_t status, std::string code, std::string sentence);

// An error answer read back as a sentence and a status: the "error" member
// when the body is an object whose "error" is a text, else the whole body
// written as compact JSON; the status is kept.
ApiError error_of(std::uint16_t status, const json::Value& body);
ApiError error_of(const Refusal& r);
// The same of a whole answer: a body that is not JSON is its own sentence.
ApiError error_of(const http::Response& r);

// An error answer that may ask the caller to wait: the body as JSON under
// its status and, when the body's "error" is an object whose
// "retryAfterSeconds" is a whole number of 0 or more, the header
// Retry-After with that number. Any other value adds no header.
http::Response with_retry_after(std::uint16_t status, const json::Value& body);

}  // namespace rez::api

namespace rez::api {
// The handler error of a failure text and its answer, under the names the
// project routes call them by.
inline ApiError text_error(std::string text) { return from_text(std::move(text)); }
inline http::Response text_error_response(const ApiError& e) { return error_response(e); }
}  // namespace rez::api

// The plain error's builders under the name handlers call them by.
namespace rez::api_error {
using api::bad_request;
using api::from_text;
}  // namespace rez::api_error

// The coded error's bad request: the sentence, code "bad_request", 400.
namespace rez::coded_error {
inline api::CodedApiError bad_request(std::string sentence) {
  return api::error_new(400, "bad_request", std::move(sentence));
}
}  // namespace rez::coded_error

namespace rez::feature_routes {
// The feature link route's conversion: a status and a refusal object.
http::Response error_reply(api::RecordError e);
}  // namespace rez::feature_routes
