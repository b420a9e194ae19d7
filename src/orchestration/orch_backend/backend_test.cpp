// How a backend's outcome becomes a route's answer and a registry read,
// with a backend of the test's own in the slot.
#include "orchestration/orch_backend/backend.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace rez::orchestrations {
namespace {

// Gives the scripted outcome whatever the operation, arguments or time limit, so the rows test the
// mapping alone.
struct Scripted final : OrchBackend {
  std::optional<Result<json::Value, CallError>> outcome;  // none: it throws
  Result<json::Value, CallError> call(std::string_view, const json::Value&, std::chrono::milliseconds) const override {
    if (!outcome) throw std::runtime_error("broken backend");
    return *outcome;
  }
};

// Each row runs one outcome through all three ways out: the blocking answer, the asynchronous
// answer and the registry read. The last two columns differ from the first ones where the read
// drops the routes' prefix or keeps a status that a route would turn into 502.
TEST(OrchestrationForward, OutcomesBecomeAnswers) {
  using K = CallError::Kind;
  struct Case {
    std::optional<Result<json::Value, CallError>> outcome;
    unsigned status;
    std::string body;
    unsigned value_status;  // of call_value (0: a result)
    std::string value_text;
  } cases[] = {
      {json::Value(nullptr), 200, "null", 0, ""},
      {json::Value(json::Array{1}), 200, "[1]", 0, ""},
      {std::unexpected(CallError{K::Unreachable, 0, "no daemon.json"}), 503,
       R"x({"error":"the orchestrations are kept by the agent daemon, and it is not answering: no daemon.json","hint":"start it: rez zuzaro service start (or the Agent section's button)"})x",
       503, "no daemon.json"},
      {std::unexpected(CallError{K::Unreachable, 0, "could not reach rez-zuzaro", true}), 503, "", 503,
       "the agent daemon did not answer in time"},
      {std::unexpected(CallError{K::Refused, 409, "it runs"}), 409, R"({"error":"it runs"})", 409, "it runs"},
      {std::unexpected(CallError{K::Refused, 0, "odd"}), 502, R"({"error":"odd"})", 0, "odd"},
      {std::unexpected(CallError{K::Refused, 1200, "odd"}), 502, R"({"error":"odd"})", 1200, "odd"},
      {std::nullopt, 500, R"({"error":"the blocking job panicked: broken backend"})", 500,
       "the blocking job panicked: broken backend"},
  };
  for (const auto& c : cases) {
    auto b = std::make_shared<Scripted>();
    b->outcome = c.outcome;
    set_backend(b);
    auto r = forward("orch_get", json::Value(json::Object{}));
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty body in a row means that the text is not compared, as in the timeout row.
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    // The same answer with no thread waiting (the test's backend called on the pool).
    std::promise<http::Response> later;
    forward_async("orch_get", json::Value(json::Object{}), [&later](http::Response a) { later.set_value(std::move(a)); });
    // Waiting here also keeps `later` alive until the callback, which holds it by reference, has
    // set it.
    auto a = later.get_future().get();
    EXPECT_EQ(a.status, r.status) << c.body;
    EXPECT_EQ(a.body, r.body);
    auto v = call_value("orch_get", json::Value(json::Object{}));
    // A value status of 0 is not enough to mean a result: the refusal with status 0 has it too, so
    // the outcome itself is looked at.
    if (c.value_status == 0 && c.outcome && *c.outcome) {
      EXPECT_TRUE(v);
    } else {
      ASSERT_FALSE(v) << c.body;
      EXPECT_EQ(v.error().status, c.value_status);
      EXPECT_EQ(v.error().message, c.value_text);
    }
  }
  // The slot belongs to the whole process, so the default goes back in for the tests that follow.
  set_backend(nullptr);
  EXPECT_NE(dynamic_cast<const ZuzaroRpc*>(backend().get()), nullptr);
}

}  // namespace
}  // namespace rez::orchestrations
