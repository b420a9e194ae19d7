#pragma once
// The forms in which control-plane failures are answered: the plain error
// (status and sentence as plain text), the coded error (JSON with "error",
// "code" and details) and the record error of record and collection
// operations with its two conversions.
#include <cstdint>
#include <string>
#include <variant>

#include "base/json/value.hpp"
#include "net/http/http.hpp"

namespace rez::api {

struct ApiError {
  std::uint16_t status = 400;
  std::string message;
  bool operator==(const ApiError&) const = default;
};

struct CodedApiError {
  unsigned status = 500;
  std::string code;
  std::string message;
  json::Object details;
};

// Status 400.
ApiError bad_request(std::string message);
// 404 when the text contains "no such" or "No such file", else 400; the
// text passes unchanged.
ApiError from_text(std::string text);
// 500 with a failed blocking job's own text.
ApiError internal_error(std::string job_failure);
CodedApiError error_new(unsigned status, std::string code, std::string message);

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
// The JSON form of a plain error: {"error": sentence} under its status; a
// sentence that is itself the text of a JSON object is sent as that object.
http::Response error_response(const ApiError& e);
http::Response render(const CodedApiError& e);
// A refusal object: JSON with "error" first.
http::Response refusal(unsigned status, json::Object body);

}  // namespace rez::api

// The plain error's builders under the name handlers call them by.
namespace rez::api_error {
using api::bad_request;
using api::from_text;
}  // namespace rez::api_error

namespace rez::feature_routes {
// The feature link route's conversion: a status and a refusal object.
http::Response error_reply(api::RecordError e);
}  // namespace rez::feature_routes
