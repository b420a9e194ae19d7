// The stored documents of the record collections read and written through
// their tables; the cases are in testdata/records.txt.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "project/collections/records_doc.hpp"
#include "v2/project_records/records.hpp"
#include "v2/edges/records.hpp"
#include "v2/item_files/records.hpp"
#include "v2/layout/parts.hpp"

namespace rez::collections {
namespace {

// Each type is registered under the name the case file uses for it, which need not be its C++
// name: edges::Position goes by "NodePosition". Renaming one here means renaming it in the cases
// too.
TEST(CollectionDocuments, Cases) {
  testing::RecordCases cases;
  cases.add<records::Record>("Record").add<records::RecordsDoc>("RecordsDoc");
  cases.add<edges::Edge>("Edge").add<edges::Position>("NodePosition").add<edges::EdgeDoc>("EdgeDoc");
  cases.add<layout::BrainstormDoc>("BrainstormDoc").add<item_file::BrainstormQuestion>("BrainstormQuestion");
  cases.add<layout::PrdDoc>("PrdDoc").add<item_file::PrdSection>("PrdSection").add<item_file::Acceptance>("Acceptance");
  cases.add<layout::ScopeDoc>("ScopeDoc").add<item_file::ScopeCard>("ScopeCard");
  cases.add<layout::CommentsDoc>("CommentsDoc").add<item_file::Comment>("Comment");
  cases.add<project::TechChoice>("TechChoice");
  // The lower bound keeps the test from passing on a case file that is empty or mostly gone.
  EXPECT_GT(cases.run("src/project/collections/testdata/records.txt"), 40);
}

}  // namespace
}  // namespace rez::collections
