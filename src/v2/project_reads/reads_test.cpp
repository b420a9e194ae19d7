// The readers as a lower module sees them with the project model absent and
// with a reader given.
#include "v2/project_reads/reads.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "control/actor/actor.hpp"
#include "control/doc_format/doc_format.hpp"

namespace rez::project_reads {
namespace {

namespace fs = std::filesystem;

struct ProjectReadsUnset : ::testing::Test {
  ProjectReadsUnset() { set_readers({}); }
  ~ProjectReadsUnset() override { set_readers({}); }
};

TEST_F(ProjectReadsUnset, EveryReadFailsWithItsSentence) {
  const std::string sentence = "the project model is not here to read the projects of /r";
  auto p = get("/r", "p1");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, sentence);
  auto l = list("/r");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, sentence);
  auto m = list_meta("/r");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, sentence);
}

TEST_F(ProjectReadsUnset, ANewDocumentFollowsTheCallerAlone) {
  EXPECT_EQ(new_document_ext("/r", "p1"), "mdx");
  {
    actor::Actor md;
    md.doc_format = doc_format::Markdown;
    auto scope = actor::enter_scope(md);
    EXPECT_EQ(new_document_ext("/r", "p1"), "md");
  }
  doc_format::ForceMarkdown forced;
  EXPECT_EQ(new_document_ext("/r", std::nullopt), "md");
}

TEST_F(ProjectReadsUnset, AGivenReaderAnswersAndAnUnsetOneStillFails) {
  Readers r;
  r.list = [](const fs::path& root) -> Result<std::vector<project::Meta>> {
    project::Meta m;
    m.id = root.filename().string();
    return std::vector<project::Meta>{m};
  };
  r.new_document_ext = [](const fs::path&, std::optional<std::string_view>) -> std::string_view { return "md"; };
  set_readers(r);
  auto l = list("/r/one");
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].id, "one");
  EXPECT_EQ(new_document_ext("/r", "p1"), "md");
  EXPECT_FALSE(get("/r", "p1"));
}

}  // namespace
}  // namespace rez::project_reads
