// The prompt form of questions through the real kivd: a prompt asked with
// the asker from the headers alone, answered by an option's label or in
// free text, the delivery noted, and the refusals.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace kf = kivd_fixture;

// The headers are taken by value, so the token is added to a copy. A request that gets no answer
// yields a default `Answer`, so no empty optional is read.
kf::Answer prompt_call(const kf::Served& svc, const std::string& target, const std::string& body, kf::Fields headers) {
  headers.emplace_back("x-rez-token", kf::kToken);
  auto a = kf::request(svc.port, "POST", target, "127.0.0.1", headers, body);
  return a ? std::move(*a) : kf::Answer{};
}

// Three prompts are asked, each leading to a different end: a label that picks an option, free
// text from the asker's own terminal, and an asker who left no trace. The last two calls are
// refused.
TEST(PromptsOverHttp, AskedAnsweredByLabelOrTextAndRefused) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const kf::Fields agent = {{"x-rez-client", "cli"}, {"x-rez-agent", "a1"}, {"x-rez-tab", "t1"}};
  const kf::Fields window = {{"x-rez-client", "ui"}};

  auto asked = prompt_call(s, "/api/projects/p1/prompts", R"({"question":"Which colour?","options":["Red","Blue"],"stepId":"s1"})", agent);
  ASSERT_EQ(asked.status, 200u) << asked.body;
  const json::Value p = kf::member(asked.json(), "prompt");
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.as_object()) keys.push_back(k);
  // The vectors are compared in order, so this fixes the order of the keys as well as their names.
  // `answer` and `answeredAt` are present before anyone has answered.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "question", "options", "stepId", "answer", "createdAt", "answeredAt",
                                            "questionId"}));
  // One id serves both forms, which lets the test read each prompt back through the questions
  // route.
  EXPECT_EQ(kf::str(p, "id"), kf::str(p, "questionId"));
  EXPECT_EQ(json::write(kf::member(p, "options")), R"(["Red","Blue"])");
  EXPECT_EQ(kf::member(p, "answer"), json::Value());
  const std::string id = kf::str(p, "id");

  // The person's window answers with a label: that option is chosen.
  auto by_label = prompt_call(s, "/api/projects/p1/prompts/" + id + "/answer", R"({"answer":"Blue"})", window);
  ASSERT_EQ(by_label.status, 200u) << by_label.body;
  EXPECT_EQ(kf::str(kf::member(by_label.json(), "prompt"), "answer"), "Blue");
  auto q = s.call("GET", "/api/projects/p1/questions/" + id).json();
  const json::Value& qa = kf::member(kf::member(q, "question"), "answer");
  // The prompt form shows the label, while the question stores the option's id.
  EXPECT_EQ(kf::member(qa, "optionIds").as_array().size(), 1u) << json::write(q);
  EXPECT_EQ(kf::str(qa, "via"), "inline");

  // A different case is free text; the asking terminal itself is not typed into.
  auto second = prompt_call(s, "/api/projects/p1/prompts", R"({"question":"Name?","options":["Ada"]})", agent);
  const std::string id2 = kf::str(kf::member(second.json(), "prompt"), "id");
  // The answer carries the same agent and tab headers as the ask, which leads to the delivery
  // detail checked below. The client is "cli" here, so `via` becomes "mcp" where the window's
  // answer gave "inline".
  auto free = prompt_call(s, "/api/projects/p1/prompts/" + id2 + "/answer", R"({"answer":"ada"})", agent);
  ASSERT_EQ(free.status, 200u) << free.body;
  auto q2 = kf::member(s.call("GET", "/api/projects/p1/questions/" + id2).json(), "question");
  EXPECT_EQ(kf::str(kf::member(q2, "answer"), "text"), "ada");
  EXPECT_EQ(kf::str(kf::member(q2, "answer"), "via"), "mcp");
  EXPECT_EQ(kf::str(kf::member(q2, "delivery"), "detail"), "answered from the asking terminal itself");

  // No headers: nothing says which terminal asked.
  auto bare = prompt_call(s, "/api/projects/p1/prompts", R"({"question":"Ok?"})", {{"x-rez-client", "cli"}});
  ASSERT_EQ(bare.status, 200u) << bare.body;
  // Options left out of the ask come back as an empty list.
  EXPECT_EQ(json::write(kf::member(kf::member(bare.json(), "prompt"), "options")), "[]");
  const std::string id3 = kf::str(kf::member(bare.json(), "prompt"), "id");
  ASSERT_EQ(prompt_call(s, "/api/projects/p1/prompts/" + id3 + "/answer", R"({"answer":"yes"})", window).status, 200u);
  auto q3 = kf::member(s.call("GET", "/api/projects/p1/questions/" + id3).json(), "question");
  EXPECT_EQ(kf::str(kf::member(q3, "delivery"), "detail"), "nothing says which terminal asked");

  // A body without its question is 422, while a well-formed answer to an unknown prompt is 404.
  EXPECT_EQ(prompt_call(s, "/api/projects/p1/prompts", R"({"options":["x"]})", agent).status, 422u) << "no question";
  EXPECT_EQ(prompt_call(s, "/api/projects/p1/prompts/nope/answer", R"({"answer":"x"})", window).status, 404u);
}

}  // namespace
}  // namespace rez
