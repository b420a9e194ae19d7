// The answer of a failed move handler: {"error": message} under its status,
// the same bytes the routes send for their refusals (no database needed).
#include <gtest/gtest.h>

#include "app/control_plane/in_process.hpp"
#include "base/json/parse.hpp"
#include "control/errors/errors.hpp"
#include "upgrade/move_to_files/routes.hpp"

namespace json = rez::json;
using rez::api::ApiError;
using rez::control_plane::InProcess;
using rez::move_to_files::error_reply;

namespace {

// A missing header reads as an empty text, so the check on it fails with a message instead of
// stopping the test.
std::string content_type(const rez::http::Response& r) {
  return std::string(r.headers.get("content-type").value_or(""));
}

TEST(MoveToFilesReply, TheErrorObjectUnderTheErrorsStatus) {
  struct Case {
    std::uint16_t status;
    std::string message;
    std::string body;
  };
  const Case cases[] = {
      {400, "not/absolute is not an absolute path", R"({"error":"not/absolute is not an absolute path"})"},
      {404, "no such job: dbjob_1", R"({"error":"no such job: dbjob_1"})"},
      {409, "a \"quoted\" word\nand a line", R"({"error":"a \"quoted\" word\nand a line"})"},
      // A message that reads as a JSON object is still the error's text.
      {500, R"({"error":"inner"})", R"({"error":"{\"error\":\"inner\"}"})"},
      {503, "", R"({"error":""})"},
      {412, "d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x94 retry", "{\"error\":\"d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x94 retry\"}"},
  };
  for (const auto& c : cases) {
    const auto r = error_reply(ApiError{c.status, c.message});
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.body, c.body) << c.message;
    // Finding the type at position 0 makes this a prefix test, so a charset after it would be
    // accepted.
    EXPECT_EQ(content_type(r).rfind("application/json", 0), 0u) << content_type(r);
  }
}

TEST(MoveToFilesReply, TheRoutesRefuseInTheSameForm) {
  // The last case needs a process without a connected database, since it expects the 409 that says
  // so.
  InProcess plane;
  struct Case {
    const char* method;
    const char* target;
    const char* client;
    ApiError error;
  };
  // The two POST cases differ only in the client header. Without it the answer is 403 although no
  // database is there either, which pins the order of the checks: the caller first, the database
  // second.
  const Case cases[] = {
      {"GET", "/api/migrate/pg-to-files/jobs/dbjob_999999", nullptr, {404, "no such job: dbjob_999999"}},
      {"POST", "/api/migrate/pg-to-files", nullptr,
       {403, "moving your projects to files is a human act \xE2\x80\x94 do it from the window (Settings \xE2\x86\x92 "
             "Database), or run `rez migrate pg-to-files` at a terminal"}},
      {"POST", "/api/migrate/pg-to-files", "ui",
       {409, "no database is connected, so there is nothing to move: Rez is already working on files"}},
  };
  for (const auto& c : cases) {
    const auto got = c.client ? plane.call_with(c.method, c.target, "{}", {{"x-rez-client", c.client}})
                              : plane.call(c.method, c.target, "{}");
    // The expected answer is built by error_reply itself, so a route that formed its refusals
    // another way would fail here.
    const auto want = error_reply(c.error);
    EXPECT_EQ(got.status, want.status) << c.target;
    EXPECT_EQ(got.body, want.body) << c.target;
  }
}

}  // namespace
