// With a shared Postgres database the projects are its rows: a bundle is
// neither imported into a folder the service would never list nor taken
// from one, and the refusal says what to do instead.
#include <gtest/gtest.h>

#include "data_sync/project_export/project_export.hpp"

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace pe = rez::project_export;
namespace fs = std::filesystem;

TEST(ProjectBundleWithADatabase, IsRefusedAndNothingIsWritten) {
  rez::testing::PgCluster pg;
  rez::testing::TempDir root;
  auto bundle = rez::json::parse(R"({"version":4,"exportedAt":"2026-12-01T00:00:00Z",)"
                                 R"("project":{"meta":{"id":"p","title":"P"}},"files":[{"path":"a.md","text":"a"}]})")
                    .value();
  // Without the database the same bundle imports and exports.
  ASSERT_TRUE(pe::import_bundle(root.path(), bundle, std::string("before")));
  ASSERT_TRUE(pe::export_bundle(root.path(), "before"));

  auto connected = rez::db::connect(pg.url());
  ASSERT_TRUE(connected) << connected.error().message;
  ASSERT_TRUE(rez::db::bootstrap_shared());
  const std::string why =
      "the projects are kept in the shared database, and a bundle travels only between project folders — move the "
      "projects to files first (POST /api/migrate/pg-to-files)";
  auto in = pe::import_bundle(root.path(), bundle, std::string("p2"));
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message, why);
  EXPECT_FALSE(fs::exists(root.path() / "p2"));
  EXPECT_FALSE(fs::exists(root.path() / ".rez/staging/p2"));
  auto out = pe::export_bundle(root.path(), "p");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, why);
  // A project folder that is there still exports.
  EXPECT_TRUE(pe::export_bundle(root.path(), "before"));
  rez::db::disconnect();
}
