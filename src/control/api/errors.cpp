/*
 * Turns failures into HTTP answers. A plain error carries a status and a text that becomes the
 * body unchanged, while a coded error is written out as a JSON object. Record errors are sorted by
 * kind and reach the client in one of two forms: plain text through the store conversion and
 * render, or JSON through the feature routes' reply. The two agree on every status except that of
 * a store failure.
 */
#include "control/api/errors.hpp"

#include "base/json/write.hpp"

namespace rez::api {

ApiError bad_request(std::string message) { return ApiError{400, std::move(message)}; }

ApiError from_text(std::string text) {
  std::uint16_t status = 400;
  // The match is case-sensitive and looks anywhere in the text: "no such table" gives 404, while
  // "No such directory" matches neither phrase and stays 400.
  if (text.find("no such") != std::string::npos || text.find("No such file") != std::string::npos) status = 404;
  return ApiError{status, std::move(text)};
}

ApiError internal_error(std::string job_failure) { return ApiError{500, std::move(job_failure)}; }

CodedApiError error_new(unsigned status, std::string code, std::string message) {
  return CodedApiError{status, std::move(code), std::move(message), {}};
}

std::string RecordError::diagnostic() const {
  // Indexed by the numeric value of kind, so the order here must follow the enum.
  static const char* names[] = {"BadRequest", "Forbidden", "Conflict", "NotFound", "GateNotReady", "Store"};
  std::string out = names[static_cast<int>(kind)];
  out += '(';
  // A conflict shows its record, not its text; other kinds show the text quoted and escaped.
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
      // The JSON is carried as the message of a plain error, so render sends it as text/plain. The
      // conflict's own text is dropped.
      json::Object o;
      o.push_back("error", "the record changed since your baseUpdatedAt \u2014 merge onto this and retry");
      o.push_back("record", std::move(e.record));
      return ApiError{409, json::write(json::Value(std::move(o)))};
    }
    case K::NotFound: return ApiError{404, std::move(e.text)};
    case K::GateNotReady: return ApiError{409, std::move(e.text)};
    // The wording decides here: "database is locked" becomes 400, "no such table" 404.
    case K::Store: return from_text(std::move(e.text));
  }
  return ApiError{500, std::move(e.text)};
}

http::Response render(const ApiError& e) { return http::Response::text(e.status, e.message); }

http::Response render(const CodedApiError& e) {
  json::Object o;
  o.push_back("error", e.message);
  o.push_back("code", e.code);
  // set replaces an existing key in place, so a detail named "code" overrides the value but keeps
  // its position after "error".
  for (const auto& [k, v] : e.details) o.set(k, v);
  unsigned status = (e.status >= 100 && e.status <= 999) ? e.status : 500;
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

http::Response refusal(unsigned status, json::Object body) {
  return http::Response::json_text(status, json::write(json::Value(std::move(body))));
}

}  // namespace rez::api

namespace rez::feature_routes {

http::Response error_reply(api::RecordError e) {
  using K = api::RecordError::Kind;
  json::Object o;
  unsigned status = 500;
  switch (e.kind) {
    case K::BadRequest: status = 400; o.push_back("error", std::move(e.text)); break;
    case K::Forbidden: status = 403; o.push_back("error", std::move(e.text)); break;
    case K::Conflict:
      status = 409;
      o.push_back("error", "the feature changed underneath this write");
      o.push_back("current", std::move(e.record));
      break;
    case K::NotFound: status = 404; o.push_back("error", std::move(e.text)); break;
    case K::GateNotReady: status = 409; o.push_back("error", std::move(e.text)); break;
    // Unlike the store conversion, the text has no say in the status.
    case K::Store: status = 500; o.push_back("error", std::move(e.text)); break;
  }
  return api::refusal(status, std::move(o));
}

}  // namespace rez::feature_routes
