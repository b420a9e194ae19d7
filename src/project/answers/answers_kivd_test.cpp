// A polled list's entity tag through the real kivd over HTTP: the same tag
// twice, 304 for it, a new one after a write through the service and after
// another program copies a task file into the project.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// Every ETag header of an answer.
std::vector<std::string> etags(const Answer& a) {
  std::vector<std::string> out;
  // The headers are walked one by one so that a doubled ETag shows up as two entries. The length
  // is tested first because this form of std::equal reads as many characters of "etag" as the name
  // has, and a longer name would run past its end.
  for (const auto& [name, value] : a.headers)
    if (name.size() == 4 && std::equal(name.begin(), name.end(), "etag", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      out.push_back(value);
  return out;
}

// The steps build on each other: every request sends a tag taken from an earlier answer, so a step
// that leaves the tag wrong shows up in the next one.
TEST(ConditionalAnswersOverHttp, TaskListTagsFollowWritesAndOutsideCopies) {
  Served svc({{"REZ_STORE_FORMAT", "2"}, {"REZ_STORE_IDS", "counter"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  Answer made = svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  // The later copy needs this layout, where a project's tasks are separate .md files in its own
  // folder.
  ASSERT_TRUE(fs::exists(svc.home.root() / "p1" / "rez.json")) << "not the split layout";
  Answer first_task = svc.call("POST", "/api/projects/p1/c/tasks", R"({"title":"first"})");
  ASSERT_EQ(first_task.status, 200u) << first_task.body;
  const std::string target = "/api/projects/p1/c/tasks";
  const std::regex weak(R"re(^W/"[0-9a-f]{16}"$)re");

  // Nothing is written between these two reads, so their tags must be equal.
  Answer one = svc.get_tagged(target), two = svc.get_tagged(target);
  ASSERT_EQ(one.status, 200u) << one.body;
  ASSERT_EQ(etags(one).size(), 1u);
  const std::string tag = etags(one)[0];
  EXPECT_TRUE(std::regex_match(tag, weak)) << tag;
  EXPECT_EQ(etags(two), std::vector<std::string>{tag});
  EXPECT_EQ(one.header("cache-control"), "no-cache");
  EXPECT_EQ(one.header("content-type"), "application/json");

  Answer same = svc.get_tagged(target, tag);
  EXPECT_EQ(same.status, 304u);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(etags(same), std::vector<std::string>{tag});
  EXPECT_EQ(same.header("cache-control"), "no-cache");

  // A task made through the service.
  Answer posted = svc.call("POST", target, R"({"title":"t"})");
  ASSERT_EQ(posted.status, 200u) << posted.body;
  // This sends the tag from before the write; a 304 here would hide the new task from the poller.
  Answer after_post = svc.get_tagged(target, tag);
  ASSERT_EQ(after_post.status, 200u) << after_post.body;
  ASSERT_EQ(etags(after_post).size(), 1u);
  const std::string posted_tag = etags(after_post)[0];
  EXPECT_TRUE(std::regex_match(posted_tag, weak)) << posted_tag;
  EXPECT_NE(posted_tag, tag);
  // The new tag is confirmed as current first, so the copy below is what moves it next.
  EXPECT_EQ(svc.get_tagged(target, posted_tag).status, 304u);

  // Another program copies a task file into the project's task folder.
  const fs::path tasks = svc.home.root() / "p1" / "tasks";
  fs::path source;
  // The iteration order is unspecified and the last .md file found wins; whichever it is will do,
  // since its id is replaced below.
  for (const auto& e : fs::directory_iterator(tasks))
    if (e.path().extension() == ".md") source = e.path();
  ASSERT_FALSE(source.empty()) << "no task file in " << tasks;
  std::string text = testing::read_file(source);
  const std::string id = source.stem().string();
  // Every mention of the old id is replaced, so the copy's text agrees with its new file name.
  // Searching on from at + 1 moves past the spot just replaced, even if the old id equalled the
  // new one.
  for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) text.replace(at, id.size(), "task_090");
  const fs::path outside = svc.home.dir / "task_090.md";
  testing::write_file(outside, text);
  // The file arrives without a call to the service, so only a look at the folder can reveal it.
  fs::copy_file(outside, tasks / "task_090.md");
  Answer after_copy = svc.get_tagged(target, posted_tag);
  ASSERT_EQ(after_copy.status, 200u) << after_copy.body;
  ASSERT_EQ(etags(after_copy).size(), 1u);
  EXPECT_TRUE(std::regex_match(etags(after_copy)[0], weak)) << etags(after_copy)[0];
  EXPECT_NE(etags(after_copy)[0], posted_tag);
  // The tag must not fall back to the first one either, or a client still holding that would get a
  // 304 for an outdated list.
  EXPECT_NE(etags(after_copy)[0], tag);
}

}  // namespace
}  // namespace rez
