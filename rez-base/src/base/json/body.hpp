#pragma once
// The JSON body reader of the control plane: a request's Content-Type and
// body to a record, or the failure answer to send instead (status and a
// plain-text body). It knows nothing of the HTTP module: the transport
// buffers the body and hands over the first Content-Type value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::json {

struct BodyFailure {
  std::uint16_t status = 400;
  std::string text;  // sent as the whole body, with kFailureContentType
  bool operator==(const BodyFailure&) const = default;
};

inline constexpr std::string_view kFailureContentType = "text/plain; charset=utf-8";

// Visible ASCII and tabs only, a media type of type application whose
// subtype is json or ends in +json; parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

// 415 "Expected request with `Content-Type: application/json`".
BodyFailure content_type_failure();
// 413 (over the limit) or 400: "Failed to buffer the request body: <reason>".
BodyFailure buffer_failure(bool over_limit, std::string_view reason);
// 422 for JSON that does not fit the record, 400 for broken JSON.
BodyFailure read_failure(const ReadError& e);

// Only the first JSON value of the body is read; what follows it is not
// looked at.
template <class T>
Result<T, BodyFailure> read_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (!is_json_content_type(content_type)) return fail_with(content_type_failure());
  auto r = read_prefix<T>(body);
  if (!r) return fail_with(read_failure(r.error()));
  return std::move(*r);
}

// A route whose body is optional: any failure reads as no body.
template <class T>
std::optional<T> read_optional_body(std::optional<std::string_view> content_type, std::string_view body) {
  auto r = read_body<T>(content_type, body);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace rez::json
