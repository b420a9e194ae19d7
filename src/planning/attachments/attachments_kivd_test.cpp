// A project's attachments on the real program: added with their checks,
// listed with a validator, edited, grouped, detached, and the standards.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::attachments {
namespace {

namespace kf = rez::kivd_fixture;

// One project goes through the whole life of an attachment, and the order of the calls matters:
// the counts further down hold only because each refused call stores nothing and the first
// attachment is deleted before the task's one is added.
TEST(AttachmentsOnKivd, AddListEditGroupDetach) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);

  const kf::Answer added = s.call("POST", "/api/projects/p1/attachments",
                                  R"({"target":"project","kind":"link","ref":"https://example.com/spec","title":"  "})");
  ASSERT_EQ(added.status, 200u) << added.body;
  // The parsed answer is kept in a named value so that it outlives att, which is read from it
  // until the end of the block of checks.
  const json::Value added_json = added.json();
  const json::Value& att = kf::member(added_json, "attachment");
  const std::string aid = kf::str(att, "id");
  EXPECT_TRUE(aid.starts_with("att_")) << added.body;
  EXPECT_EQ(kf::str(att, "ref"), "https://example.com/spec");
  EXPECT_EQ(att.find("title"), nullptr) << added.body;  // a blank title is left out

  // Each row breaks one thing and leaves the rest well formed. A target of the wrong shape, such
  // as "Project" or "rec:" with no id, answers 400, while a well-shaped one naming something that
  // is not there answers 404.
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {R"({"target":"step:nope","kind":"link","ref":"https://x.io"})", 404, "no step 'nope'"},
      {R"({"target":"blk:b9","kind":"link","ref":"https://x.io"})", 404, "no block 'b9'"},
      {R"({"target":"Project","kind":"link","ref":"https://x.io"})", 400,
       "target 'Project' must be 'project', 'rec:<recordId>', 'step:<stepId>' or 'blk:<blockId>'"},
      {R"({"target":"rec:","kind":"link","ref":"https://x.io"})", 400,
       "target 'rec:' must be 'project', 'rec:<recordId>', 'step:<stepId>' or 'blk:<blockId>'"},
      {R"({"target":"rec:task_999","kind":"link","ref":"https://x.io"})", 404, "no record 'task_999' in tasks"},
      {R"({"target":"project","kind":"link","ref":"ftp://x.io"})", 400, "'ftp://x.io' is not an http(s) URL"},
      {R"({"target":"project","kind":"image","ref":"ftp://x.io"})", 400,
       "'ftp://x.io' is neither a Files-tab id nor an http(s) URL"},
      {R"({"target":"project","kind":"repo-path","ref":"src"})", 400,
       "this project has no repository set — a repo-path attachment needs meta.repo"},
      {R"({"target":"project","kind":"asset","ref":"abc.png"})", 404, "no such asset: abc.png"},
      {R"({"target":"project","kind":"file","ref":"f_1"})", 404, "no file 'f_1' in this project's Files tab"},
  };
  for (const auto& c : cases) {
    const kf::Answer a = s.call("POST", "/api/projects/p1/attachments", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.body;
  }
  // The kind is matched by case, so "Link" is refused while the body is being read, before the
  // route's own checks run; that is why the status is 422 and not 400.
  EXPECT_EQ(s.call("POST", "/api/projects/p1/attachments", R"({"target":"project","kind":"Link","ref":"x"})").status,
            422u);

  // The list answers 304 to its own tag until something changes.
  const kf::Answer listed = s.get_tagged("/api/projects/p1/attachments");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const auto tag = listed.header("etag");
  ASSERT_TRUE(tag);
  EXPECT_EQ(s.get_tagged("/api/projects/p1/attachments", *tag).status, 304u);

  // An empty patch is refused rather than answered as an unchanged success.
  EXPECT_EQ(s.call("PATCH", "/api/projects/p1/attachments/" + aid, "{}").status, 400u);
  const kf::Answer edited = s.call("PATCH", "/api/projects/p1/attachments/" + aid, R"({"title":"Spec"})");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  EXPECT_EQ(kf::str(kf::member(edited.json(), "attachment"), "title"), "Spec");
  // The tag from before the edit no longer matches, so the full list comes back instead of a 304.
  EXPECT_EQ(s.get_tagged("/api/projects/p1/attachments", *tag).status, 200u);
  EXPECT_EQ(s.call("PATCH", "/api/projects/p1/attachments/att_999", R"({"note":"n"})").status, 404u);

  const kf::Answer attached = s.call("GET", "/api/projects/p1/attached");
  ASSERT_EQ(attached.status, 200u) << attached.body;
  // Still one: the refused posts and the patch of att_999 have left nothing behind.
  EXPECT_EQ(kf::num(attached.json(), "total"), 1);
  const json::Value attached_json = attached.json();
  const json::Value& groups = kf::member(attached_json, "groups");
  ASSERT_TRUE(groups.is_array() && groups.as_array().size() == 1u) << attached.body;
  EXPECT_EQ(kf::str(groups.as_array()[0], "target"), "project");
  EXPECT_EQ(kf::str(groups.as_array()[0], "label"), "Project");

  const kf::Answer gone = s.call("DELETE", "/api/projects/p1/attachments/" + aid);
  ASSERT_EQ(gone.status, 200u) << gone.body;
  EXPECT_TRUE(kf::member(gone.json(), "ok").as_bool());
  // Deleting is not repeatable: the second call finds no such id and answers 404 with the id in
  // its sentence.
  const kf::Answer again = s.call("DELETE", "/api/projects/p1/attachments/" + aid);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(kf::str(again.json(), "error"), "no such attachment: " + aid);
  EXPECT_EQ(s.call("GET", "/api/projects/nope/attached").status, 404u);

  // A record target must name a record that is there.
  const kf::Answer task = s.call("POST", "/api/projects/p1/c/tasks", R"({"title":"Pay"})");
  ASSERT_EQ(task.status, 200u) << task.body;
  // The server chooses the record's id, so it is taken from the answer and spliced into the
  // target.
  const std::string task_id = kf::str(kf::member(task.json(), "record"), "id");
  const kf::Answer on_task = s.call("POST", "/api/projects/p1/attachments",
                                    R"({"target":"rec:)" + task_id + R"(","kind":"link","ref":"https://x.io/t"})");
  EXPECT_EQ(on_task.status, 200u) << on_task.body;
  // "zzz" does not have the form of a record id and gets 400. Compare "task_999" above, which has
  // the form, is looked up in tasks, and gets 404.
  const kf::Answer not_an_id = s.call("POST", "/api/projects/p1/attachments",
                                      R"({"target":"rec:zzz","kind":"link","ref":"https://x.io"})");
  EXPECT_EQ(not_an_id.status, 400u) << not_an_id.body;
  EXPECT_TRUE(kf::str(not_an_id.json(), "error").starts_with("'zzz' is not a record id")) << not_an_id.body;
  const kf::Answer grouped = s.call("GET", "/api/projects/p1/attached");
  ASSERT_EQ(grouped.status, 200u) << grouped.body;
  const json::Value grouped_json = grouped.json();
  const json::Value& task_groups = kf::member(grouped_json, "groups");
  // One group, not two: the project's own attachment was deleted above, and a target with no
  // attachments gets no group.
  ASSERT_TRUE(task_groups.is_array() && task_groups.as_array().size() == 1u) << grouped.body;
  // The label joins the record's type and title, so it depends on the "Pay" the task was created
  // with.
  EXPECT_EQ(kf::str(task_groups.as_array()[0], "label"), "Task · Pay") << grouped.body;


  const kf::Answer standards = s.call("GET", "/api/projects/p1/standards");
  ASSERT_EQ(standards.status, 200u) << standards.body;
  // The whole body is compared as text, which fixes the order of the keys as well as the empty
  // values of a project with no standards.
  EXPECT_EQ(standards.body, R"({"approved":[],"pending":0,"technology":[],"technologyPending":0})");
  const kf::Answer log = s.call("GET", "/api/projects/p1/changelog");
  // Both names must be in the log although the attachment itself is gone: deleting adds an entry
  // and does not take away the earlier one.
  EXPECT_NE(log.body.find("attachment_add"), std::string::npos);
  EXPECT_NE(log.body.find("attachment_remove"), std::string::npos);
}

}  // namespace
}  // namespace rez::attachments
