// A stored workspace document holding a name-made workspace id, loaded and
// saved through the real store of a temporary projects root.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "project/config/migrate.hpp"
#include "project/config/store.hpp"
#include "project/spaces/edit.hpp"
#include "project/spaces/records.hpp"
#include "upgrade/space_ids/space_ids.hpp"

namespace rez::space_ids {
namespace {

// Two spaces, one for each path through renumber: "shop-space", which the selection, the pins and
// the last projects all refer to, and "sp_keepme00", which must come through untouched.
config::Workspace with_shop_space() {
  config::Workspace w = config::default_workspace();
  w.spaces.push_back(*json::parse(R"({"id":"shop-space","name":"Shop space","members":[{"projectId":"p"}]})"));
  w.spaces.push_back(*json::parse(R"({"id":"sp_keepme00","name":"Kept"})"));
  w.ui = config::default_ui_settings();
  w.ui->selected_space_id = "shop-space";
  w.ui->space_pins["shop-space"] = {"p"};
  w.ui->space_last["shop-space"] = config::SpaceLast{"p"};
  return w;
}

// Renumbering happens in place, so the space stored as "shop-space" is still at position 0 under
// its new id.
std::string first_space_id(const config::Workspace& w) { return w.spaces.at(0).find("id")->as_string(); }

TEST(SpaceIds, ANameMadeIdIsRenumberedAndItsSelectionPinsAndLastProjectFollow) {
  config::Workspace w = with_shop_space();
  // validate_document returns a complaint or nothing, so a true result here means refused, and the
  // EXPECT_FALSE further down means accepted.
  ASSERT_TRUE(spaces::validate_document(w));  // the save refuses it as stored
  EXPECT_TRUE(renumber(w));
  const std::string id = first_space_id(w);
  EXPECT_TRUE(spaces::is_space_id(id)) << id;
  EXPECT_EQ(w.spaces.at(1).find("id")->as_string(), "sp_keepme00");
  EXPECT_EQ(w.ui->selected_space_id, id);
  EXPECT_EQ(w.ui->space_pins.count(id), 1u);
  EXPECT_EQ(w.ui->space_pins.count("shop-space"), 0u);
  EXPECT_EQ(w.ui->space_last.count(id), 1u);
  EXPECT_FALSE(spaces::validate_document(w)) << *spaces::validate_document(w);
  // A second run finds only "sp_" ids and reports no change.
  EXPECT_FALSE(renumber(w));
}

// Without the repair the stored document loads but no spaces edit can save
// it; with the repair the load writes the new id back and edits save.
TEST(SpaceIds, AStoredDocumentWithShopSpaceLoadsAndSaves) {
  config::set_engine_checks({.spaces = &spaces::validate_document});
  // The unrepaired round comes first and shows that the refusal is real, so the repaired round
  // proves that the repair is what lifts it.
  for (const bool repaired : {false, true}) {
    SCOPED_TRACE(repaired ? "repaired" : "as stored");
    // A null pointer takes the repair out again, so the first round loads the document just as it
    // was written.
    config::set_workspace_repair(repaired ? &renumber : nullptr);
    testing::TempDir t;
    const auto file = t.path() / "workspace.json";
    testing::write_file(file, config::to_pretty(with_shop_space()));
    ASSERT_EQ(config::workspace_files(t.path()), file);

    auto loaded = config::load_workspace(config::store_for(t.path()));
    ASSERT_TRUE(loaded) << loaded.error().message;
    // Read back before the edit below, so a new id found in the file was written by the load and
    // not by the edit.
    const std::string stored = testing::read_file(file);
    auto edit = spaces::change<spaces::Space>(t.path(), [](spaces::SpacesDoc& doc, auto nodes) {
      return spaces::create_space(doc, {"Other"}, nodes, "t", {});
    });
    if (!repaired) {
      EXPECT_EQ(first_space_id(*loaded), "shop-space");
      EXPECT_NE(stored.find("\"shop-space\""), std::string::npos);
      // Loading succeeded, and only the edit's save fails, with a message that names the offending
      // id.
      ASSERT_FALSE(edit);
      EXPECT_NE(edit.error().message.find("'shop-space'"), std::string::npos) << edit.error().message;
      continue;
    }
    const std::string id = first_space_id(*loaded);
    EXPECT_TRUE(spaces::is_space_id(id)) << id;
    EXPECT_EQ(stored.find("shop-space"), std::string::npos) << stored;
    EXPECT_NE(stored.find(id), std::string::npos);
    EXPECT_EQ(loaded->ui->space_pins.count(id), 1u);
    ASSERT_TRUE(edit) << edit.error().message;
    auto after = spaces::load(t.path());
    ASSERT_TRUE(after);
    // The two spaces of the stored document and the "Other" that the edit created.
    ASSERT_EQ(after->doc.spaces.size(), 3u);
    EXPECT_EQ(after->doc.spaces[0].id, id);
    EXPECT_EQ(after->doc.selected_space_id, id);
  }
  // Both hooks outlive this test, so they are cleared for the tests that run after it in the same
  // process.
  config::set_workspace_repair(nullptr);
  config::set_engine_checks({});
}

}  // namespace
}  // namespace rez::space_ids
