// The document format's query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "control/doc_format/queries.hpp"

namespace rez::doc_format {
namespace {

TEST(DocFormatQueries, Cases) {
  testing::RecordCases cases;
  cases.add<DocFormatQuery>("DocFormatQuery");
  EXPECT_GE(cases.run("src/control/doc_format/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::doc_format
