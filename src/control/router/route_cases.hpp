#pragma once
// The one runner of route tests whose cases are data: a file of cases (a
// JSON list under the source tree), each a request and the answer it must
// get, played against a service in process (begin, the body limit, finish).
//
//   {"case": "a body that is not JSON",           what the case shows
//    "method": "POST", "target": "/api/x/p1",      the request
//    "host": "localhost",                          optional: the Host header,
//                                                  127.0.0.1:7421 unless given;
//                                                  "" sends none
//    "headers": {"content-type": "text/plain"},    optional
//    "body": "raw text",  or  "json": {...},       optional; "json" also sets
//                                                  content-type application/json
//    "bodySize": 2097153,                          optional: a body of that many "x"
//    "token": false,                               optional: the machine token
//                                                  is sent unless false
//    "status": 415,                                the answer
//    "contentType": "text/plain; charset=utf-8",   optional
//    "answer": "exact body",  or  "answerJson": {...},  optional
//    "answerHeaders": {"allow": "GET,HEAD"},       optional
//    "absentHeaders": ["vary"]}                    optional: headers the answer has not
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "net/http/http.hpp"

namespace rez::route_cases {

struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::string host = "127.0.0.1:7421";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool token = true;
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> answer;
  std::optional<json::Value> answer_json;
  std::vector<std::pair<std::string, std::string>> answer_headers;
  std::vector<std::string> absent_headers;
};

// The cases of a file, by its path under the source tree. A file that cannot
// be read or holds a malformed case fails the calling test and gives none.
std::vector<Case> load(const std::filesystem::path& under_source);

// Plays the transport for one case: the case's Host, the token when the case
// sends one, the route's body limit (413 over it), then the service's answer.
http::Response call(http::Service& svc, const Case& c, std::string_view token);

// Calls every case and checks its answer; a failure names the case.
void check(http::Service& svc, std::span<const Case> cases, std::string_view token);

}  // namespace rez::route_cases
