// The write routes' bodies read from their object and array forms: what a
// missing key, a short array or a null gives, and the names the refusals
// carry.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "pipeline/pipeline_routes/bodies.hpp"

namespace rez::pipeline_routes {
namespace {

template <class T>
std::string read_as(std::string_view text) {
  auto got = json::read<T>(text);
  if (!got) return "error: " + got.error().text();
  return json::write(json::to_value(*got));
}

TEST(PipelineBodies, ObjectAndArrayForms) {
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string text, want;
  };
  const Case cases[] = {
      {&read_as<InitBody>, "{}", R"({"type":null,"app":null,"force":false,"fromTargets":false})"},
      {&read_as<InitBody>, "[]", R"({"type":null,"app":null,"force":false,"fromTargets":false})"},
      {&read_as<InitBody>, R"({"force":null})", "error: invalid type: null, expected a boolean at line 1 column 13"},
      {&read_as<ConnectBody>, "{}", R"({"push":null})"},
      {&read_as<ConnectBody>, R"({"push":null})", R"({"push":null})"},
      {&read_as<ConnectBody>, R"({"push":false})", R"({"push":false})"},
      {&read_as<ConnectBody>, "[]", R"({"push":null})"},
      {&read_as<MarkBody>, R"({"item":"s1","status":"Pass"})", R"({"item":"s1","status":"Pass","note":null})"},
      {&read_as<MarkBody>, R"(["s1","pass"])", R"({"item":"s1","status":"pass","note":null})"},
      {&read_as<MarkBody>, R"(["s1"])", "error: invalid length 1, expected struct MarkBody with 3 elements at line 1 column 6"},
      {&read_as<MarkBody>, R"({"status":"pass"})", "error: missing field `item` at line 1 column 17"},
      {&read_as<ShotBody>, R"(["s1"])", "error: invalid length 1, expected struct ShotBody with 2 elements at line 1 column 6"},
      {&read_as<CaptureBody>, "[]", "error: invalid length 0, expected struct CaptureBody with 2 elements at line 1 column 2"},
      {&read_as<FinishBody>, "[]", "error: invalid length 0, expected struct FinishBody with 2 elements at line 1 column 2"},
      {&read_as<FlowBody>, R"(["maestro","login","x"])", R"({"kind":"maestro","name":"login","content":"x","overwrite":false})"},
      {&read_as<FlowRunBody>, "[]", "error: invalid length 0, expected struct FlowRunBody with 1 element at line 1 column 2"},
      {&read_as<GenerateBody>, "[true]", R"({"force":true,"commit":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace rez::pipeline_routes
