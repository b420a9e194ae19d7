#include "v2/order/order.hpp"

#include <gtest/gtest.h>

using rez::order::assign_ranks;
using R = std::vector<std::optional<std::string>>;
using V = std::vector<std::string>;

namespace {
bool increasing(const V& v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!(v[i - 1] < v[i])) return false;
  return true;
}
std::size_t changed_order(const R& before, const V& after) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < before.size(); ++i) n += !before[i] || *before[i] != after[i];
  return n;
}
}  // namespace

TEST(ItemOrder, KeepsTheLongestIncreasingRunAndRanksTheRest) {
  struct Case {
    R current;
    std::size_t changed;
  };
  const Case cases[] = {
      {{}, 0},
      {{"a0", "a1", "a2"}, 0},
      {{"a1", "a0", "a2"}, 1},
      {{"a0", "a2", "a1"}, 1},
      {{"a0", "a0"}, 1},
      {{std::nullopt, std::nullopt, std::nullopt}, 3},
      {{"a4", "a0", "a1", "a2", "a3"}, 1},
      {{"a0", "a1", std::nullopt, std::nullopt}, 2},
  };
  for (const auto& c : cases) {
    auto r = assign_ranks(c.current);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), c.current.size());
    EXPECT_TRUE(increasing(*r));
    EXPECT_EQ(changed_order(c.current, *r), c.changed);
  }
  EXPECT_EQ(*assign_ranks({std::nullopt}), V{"a0"});
  // a1, a0, a2: a0 and a2 are kept and the first gets a rank before a0.
  auto moved = *assign_ranks({"a1", "a0", "a2"});
  EXPECT_EQ(moved[1], "a0");
  EXPECT_EQ(moved[2], "a2");
  EXPECT_LT(moved[0], "a0");
  // A, B, X saved from a0, a2, a1: B gets a rank between a0 and a1.
  auto b = *assign_ranks({"a0", "a2", "a1"});
  EXPECT_EQ(b[0], "a0");
  EXPECT_EQ(b[2], "a1");
  EXPECT_TRUE(b[1] > "a0" && b[1] < "a1");
}

TEST(ItemOrder, ABoundTheRankRulesRefuseFailsTheCall) {
  auto r = assign_ranks({"a0", std::nullopt, "!!"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// ---- ordered collection writes, on real files and the real record index ----

#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "control/actor/actor.hpp"
#include "project/doc_format_resolve/resolve.hpp"
#include "project/project_store/project.hpp"
#include "service/logs/logs.hpp"
#include "store/db/db.hpp"
#include "store/handle/handle.hpp"
#include "store/index/index.hpp"
#include "v2/collections/collections.hpp"
#include "v2/project_reads/reads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rez;
using rez::order::GivenRecord;
using rez::order::replace_records;
using rez::testing::read_file;
using rez::testing::write_file;

GivenRecord given(std::string id, std::string title, json::Object fields = {}) {
  GivenRecord g;
  g.id = std::move(id);
  g.title = std::move(title);
  g.fields = std::move(fields);
  g.created_at = "2026-01-01T00:00:00Z";
  return g;
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> files_of_order(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

std::vector<std::string> listed_ids(store::StoreHandle& h, const std::string& collection) {
  std::vector<std::string> out;
  auto s = collections::read_sorted(h, collection);
  if (!s) return {"error: " + s.error()};
  for (const auto& [id, r] : *s) out.push_back(id);
  return out;
}

// (id, status, rank) of the index group's rows, by rank then id.
std::vector<std::string> index_rows(store::StoreHandle& h, const std::string& group) {
  auto idx = *store::store_handle::shared_index(h);
  std::vector<std::string> out;
  auto st = store::store_db::read(idx->db(), [&](store::store_db::Conn& c) {
    return store::store_db::query(
        c, "SELECT id, status, rank FROM items WHERE grp = ?1 ORDER BY rank, id", false,
        [&](store::store_db::Stmt& s) { s.bind(1, group); },
        [&](store::store_db::Stmt& s) {
          out.push_back(s.text(0) + " " + s.opt_text(1).value_or("-") + " " + s.opt_text(2).value_or("-"));
        });
  });
  if (!st) return {"error: " + store::store_db::error_display(st.error())};
  return out;
}

class OrderedWrite : public ::testing::Test {
 protected:
  // The project model's readers, as the composition gives them.
  OrderedWrite() {
    project_reads::Readers r;
    r.get = &project::get;
    r.new_document_ext = &doc_format::new_document_ext;
    project_reads::set_readers(r);
  }
  ~OrderedWrite() override { project_reads::set_readers({}); }
  rez::testing::TempDir t;
  store::HandlePtr h = *store::projects::open_store(t.path(), "p1");
  fs::path notes = h->folder / "records/notes";
};

}  // namespace

TEST_F(OrderedWrite, RewritesOnlyTheRecordsWhoseContentOrRankChanged) {
  write_file(notes / "a.md", "---\nid: a\nkind: notes\ntitle: A\nfields: {}\nrank: a0\ncolor: red\n"
                             "createdAt: '2026-01-01T00:00:00Z'\n---\n");
  write_file(notes / "x.md", "---\nid: x\nkind: notes\ntitle: X\nfields: {}\nrank: a1\n"
                             "createdAt: '2026-01-01T00:00:00Z'\n---\n");
  write_file(notes / "b.md", "---\nid: b\nkind: notes\ntitle: B\nfields: {}\nrank: a2\n"
                             "createdAt: '2026-01-01T00:00:00Z'\n---\n");
  const auto before = files_of_order(notes);
  // A, B, X: A and X keep their ranks, B alone is moved between them.
  ASSERT_TRUE(replace_records(*h, "notes", {given("a", "A"), given("b", "B"), given("x", "X")}));
  auto after = files_of_order(notes);
  EXPECT_EQ(after["a.md"], before.at("a.md"));
  EXPECT_EQ(after["x.md"], before.at("x.md"));
  EXPECT_NE(after["b.md"], before.at("b.md"));
  EXPECT_TRUE(rez::testing::finds(after["b.md"], "\nhlc: '?[0-9]{13}-[0-9a-f]{4}-[0-9a-f]{8}'?\n"))
      << after["b.md"];
  EXPECT_EQ(listed_ids(*h, "notes"), (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(index_rows(*h, "records/notes").size(), 3u);

  // The same list again writes nothing.
  ASSERT_TRUE(replace_records(*h, "notes", {given("a", "A"), given("b", "B"), given("x", "X")}));
  EXPECT_EQ(files_of_order(notes), after);

  // A new title rewrites that record only, keeping the keys it does not know;
  // a record given without its creation time keeps the stored one.
  auto a2 = given("a", "A2");
  a2.created_at.clear();
  ASSERT_TRUE(replace_records(*h, "notes", {a2, given("b", "B"), given("x", "X")}));
  auto renamed = files_of_order(notes);
  EXPECT_NE(renamed["a.md"], after["a.md"]);
  EXPECT_NE(renamed["a.md"].find("\ncolor: red\n"), std::string::npos) << renamed["a.md"];
  EXPECT_NE(renamed["a.md"].find("createdAt: 2026-01-01T00:00:00Z"), std::string::npos) << renamed["a.md"];
  EXPECT_EQ(renamed["b.md"], after["b.md"]);
  EXPECT_EQ(renamed["x.md"], after["x.md"]);

  // Left out is removed; an empty list removes every record.
  ASSERT_TRUE(replace_records(*h, "notes", {a2, given("x", "X")}));
  EXPECT_EQ(listed_ids(*h, "notes"), (std::vector<std::string>{"a", "x"}));
  EXPECT_FALSE(fs::exists(notes / "b.md"));
  EXPECT_EQ(index_rows(*h, "records/notes").size(), 2u);
  ASSERT_TRUE(replace_records(*h, "notes", {}));
  EXPECT_TRUE(files_of_order(notes).empty());
  EXPECT_TRUE(index_rows(*h, "records/notes").empty());
}

// A write of many records, whose texts are made and read back on several
// threads, stores each in its own file and serves each from the cache as
// its file reads, in the order given, as a write of a few does.
TEST_F(OrderedWrite, ManyRecordsAreWrittenAndServedAsTheirFilesRead) {
  for (std::size_t count : {1u, 63u, 64u, 200u}) {
    const std::string collection = "many" + std::to_string(count);
    std::vector<GivenRecord> list;
    for (std::size_t i = 0; i < count; ++i) {
      GivenRecord g = given("r" + std::to_string(1000 + i), "Record " + std::to_string(i),
                            {{"n", json::Value(std::uint64_t(i))}, {"note", json::Value("text of " + std::to_string(i))}});
      g.body_fields = {"note"};
      list.push_back(std::move(g));
    }
    ASSERT_TRUE(replace_records(*h, collection, list)) << count;
    auto sorted = collections::read_sorted(*h, collection);
    ASSERT_TRUE(sorted) << sorted.error();
    ASSERT_EQ(sorted->size(), count);
    const fs::path dir = h->folder / "records" / collection;
    const auto files = files_of_order(dir);
    ASSERT_EQ(files.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [id, cached] = (*sorted)[i];
      EXPECT_EQ(id, list[i].id);
      auto named = files.lower_bound(id + ".");
      ASSERT_TRUE(named != files.end() && named->first.starts_with(id + ".")) << id;
      const fs::path file = dir / named->first;
      const std::string& text = named->second;
      EXPECT_NE(text.find("Record " + std::to_string(i) + "\n"), std::string::npos) << text;
      auto from_disk = records::parse_record_file(id, text, file.string());
      ASSERT_TRUE(from_disk) << from_disk.error();
      EXPECT_EQ(json::write(cached->to_json()), json::write(from_disk->to_json())) << count << " " << id;
    }
    EXPECT_EQ(index_rows(*h, "records/" + collection).size(), count);
    // The same list again writes nothing.
    ASSERT_TRUE(replace_records(*h, collection, list));
    EXPECT_EQ(files_of_order(dir), files);
  }
}

// The first write of the process into a group brings the index up to the
// files it finds, then takes its own records as rows: the index holds the
// records that were there and the ones written, each as written.
TEST_F(OrderedWrite, TheFirstWriteIndexesTheFilesThereAndItsOwnRecords) {
  write_file(notes / "a.md", "---\nid: a\nkind: notes\ntitle: A\nfields: {}\nrank: a0\n"
                             "createdAt: '2026-01-01T00:00:00Z'\n---\n");
  ASSERT_FALSE(order::records_indexed(*h, "notes"));
  ASSERT_TRUE(replace_records(*h, "notes", {given("a", "A"), given("n", "N", {{"status", json::Value("done")}})}));
  EXPECT_TRUE(order::records_indexed(*h, "notes"));
  EXPECT_EQ(index_rows(*h, "records/notes"), (std::vector<std::string>{"a - a0", "n done a1"}));
  // Dropping one and changing the other reaches the index as well.
  ASSERT_TRUE(replace_records(*h, "notes", {given("n", "N", {{"status", json::Value("open")}})}));
  EXPECT_EQ(index_rows(*h, "records/notes"), (std::vector<std::string>{"n open a1"}));
}

TEST_F(OrderedWrite, RefusalsChangeNothing) {
  write_file(notes / "a.md", "---\nid: a\ntitle: A\nrank: a0\n---\n");
  const auto before = files_of_order(notes);
  struct Case {
    std::string collection;
    std::vector<GivenRecord> records;
    std::string error;
  };
  const Case cases[] = {
      {"Bad", {given("a", "A")}, "'Bad' is not a collection id"},
      {"notes", {given("n1", "N"), given("Bad Id", "x")}, "'Bad Id' is not a record id"},
      {"notes", {given("../a", "x")}, "'../a' is not a record id"},
  };
  for (const auto& c : cases) {
    auto r = replace_records(*h, c.collection, c.records);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(files_of_order(notes), before);
  }
}

TEST_F(OrderedWrite, NewRecordsTakeTheCallersFormatTheTimeAndTheirBodyFields) {
  auto g = given("n1", "N", json::Object{{"status", json::Value("open")}, {"summary", json::Value("Long text.")}});
  g.body_fields = {"summary"};
  g.created_at.clear();
  auto two = given("n2", "M", json::Object{{"goal", json::Value("Ship it.")}, {"risk", json::Value("None.")},
                                          {"size", json::Value(std::int64_t{3})}});
  two.body_fields = {"goal", "risk", "size"};
  ASSERT_TRUE(replace_records(*h, "notes", {g, two}));
  // No document format asked for: MDX.
  const std::string n1 = read_file(notes / "n1.mdx");
  EXPECT_TRUE(rez::testing::finds(n1, "\ncreatedAt: '?20[0-9]{2}-[0-9]{2}-[0-9]{2}T")) << n1;
  EXPECT_EQ(n1.find("summary:"), std::string::npos) << n1;
  EXPECT_NE(n1.find("---\nLong text.\n"), std::string::npos) << n1;
  const std::string n2 = read_file(notes / "n2.mdx");
  EXPECT_NE(n2.find("## goal\n\nShip it.\n\n## risk\n\nNone.\n"), std::string::npos) << n2;
  EXPECT_NE(n2.find("size: 3"), std::string::npos) << n2;  // not a text: stays in the header
  EXPECT_EQ(index_rows(*h, "records/notes"), (std::vector<std::string>{"n1 open a0", "n2 - a1"}));
  const auto written = files_of_order(notes);
  g.created_at = collections::read_sorted(*h, "notes").value().front().second->created_at;
  ASSERT_TRUE(replace_records(*h, "notes", {g, two}));
  EXPECT_EQ(files_of_order(notes), written);  // body fields read back as they were given

  // A caller asking for Markdown gets .md files.
  actor::Actor md;
  md.doc_format = 1;
  auto scope = actor::enter_scope(md);
  ASSERT_TRUE(replace_records(*h, "notes", {g, two, given("n3", "K")}));
  EXPECT_TRUE(fs::exists(notes / "n3.md"));
  EXPECT_TRUE(fs::exists(notes / "n1.mdx"));
}

TEST_F(OrderedWrite, AWriteTheIndexRefusesIsLoggedAndTheGroupRebuiltFromTheFiles) {
  ASSERT_TRUE(replace_records(*h, "notes", {given("a", "A")}));
  ASSERT_TRUE(order::records_indexed(*h, "notes"));
  auto idx = *store::store_handle::shared_index(*h);
  auto exec = [&](const char* sql) {
    auto st = store::store_db::write(idx->db(), [&](store::store_db::Conn& c) { return c.exec(sql); });
    ASSERT_TRUE(st) << store::store_db::error_display(st.error());
  };
  // A real SQLite refusal of the group's writes.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.grp = 'records/notes' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  logs::clear_ring();
  ASSERT_TRUE(replace_records(*h, "notes", {given("a", "A"), given("b", "B", {{"status", json::Value("done")}})}));
  EXPECT_TRUE(fs::exists(notes / "b.mdx"));  // the files are the truth and were written
  EXPECT_EQ(index_rows(*h, "records/notes"), (std::vector<std::string>{"a - a0"}));
  EXPECT_FALSE(order::records_indexed(*h, "notes"));
  bool logged = false;
  for (const auto& e : logs::ring_snapshot())
    logged = logged || (e.scope == "store" && e.message.find("notes records could not take a write") != std::string::npos);
  EXPECT_TRUE(logged);

  // The next write brings the whole group back from the files.
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(replace_records(*h, "notes", {given("a", "A"), given("b", "B", {{"status", json::Value("done")}}),
                                            given("c", "C")}));
  EXPECT_EQ(index_rows(*h, "records/notes"), (std::vector<std::string>{"a - a0", "b done a1", "c - a2"}));
  EXPECT_TRUE(order::records_indexed(*h, "notes"));

  // So does a revalidation of the store.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON items WHEN OLD.grp = 'records/notes' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(replace_records(*h, "notes", {given("a", "A")}));
  EXPECT_EQ(index_rows(*h, "records/notes").size(), 3u);
  exec("DROP TRIGGER refuse");
  store::revalidate_all(*h);
  EXPECT_EQ(index_rows(*h, "records/notes"), (std::vector<std::string>{"a - a0"}));
}

TEST_F(OrderedWrite, RecordsWithoutBodyFieldsTakeTheProjectsDeclaration) {
  project::Project p;
  p.meta.id = "p1";
  p.meta.title = "P";
  project::CollectionSpec decl;
  decl.id = "notes";
  decl.label = "Notes";
  decl.item = "note";
  decl.body_fields = {"summary"};
  p.collections.push_back(decl);
  ASSERT_TRUE(project::save(t.path(), p));
  auto plain = given("n1", "N", json::Object{{"summary", json::Value("Long text.")}});
  auto own = given("n2", "M", json::Object{{"summary", json::Value("Kept.")}, {"detail", json::Value("Here.")}});
  own.body_fields = {"detail"};
  ASSERT_TRUE(replace_records(*h, "notes", {plain, own}));
  const std::string n1 = read_file(notes / "n1.mdx");
  EXPECT_NE(n1.find("bodyFields:"), std::string::npos) << n1;
  EXPECT_NE(n1.find("---\nLong text.\n"), std::string::npos) << n1;
  const std::string n2 = read_file(notes / "n2.mdx");
  EXPECT_NE(n2.find("summary: Kept."), std::string::npos) << n2;  // its own list wins
  EXPECT_NE(n2.find("---\nHere.\n"), std::string::npos) << n2;
  // Another collection has no declaration: no default.
  ASSERT_TRUE(replace_records(*h, "other", {plain}));
  EXPECT_NE(read_file(h->folder / "records/other/n1.mdx").find("summary: Long text."), std::string::npos);

  // A project set to Markdown makes new records .md files; a caller's own
  // ask wins over it.
  p.meta.doc_format = "md";
  ASSERT_TRUE(project::save(t.path(), p));
  ASSERT_TRUE(replace_records(*h, "other", {plain, given("n3", "K")}));
  EXPECT_TRUE(fs::exists(h->folder / "records/other/n3.md"));
  actor::Actor mdx;
  mdx.doc_format = 0;
  auto scope = actor::enter_scope(mdx);
  ASSERT_TRUE(replace_records(*h, "other", {plain, given("n3", "K"), given("n4", "L")}));
  EXPECT_TRUE(fs::exists(h->folder / "records/other/n4.mdx"));
  EXPECT_TRUE(fs::exists(h->folder / "records/other/n1.mdx"));  // a stored record keeps its kind
}

// A record edited by hand gets a fresh stamp and update time with every
// other byte of its file kept; one not read yet, or changed again since it
// was read, is not written.
TEST_F(OrderedWrite, AHandEditedRecordIsRestampedOnlyWhileItIsTheFileLastRead) {
  const std::string by_hand = "---\nid: a\nkind: notes\ntitle: By hand\n# the person's own note\nfields: {}\n"
                              "createdAt: '2026-01-01T00:00:00Z'\n---\nBody text.\n";
  write_file(notes / "a.md", by_hand);
  EXPECT_EQ(order::restamp_record(*h, "notes", "a"), false);  // not read yet
  EXPECT_EQ(read_file(notes / "a.md"), by_hand);
  ASSERT_TRUE(order::reindex_records(*h, "notes"));
  ASSERT_EQ(listed_ids(*h, "notes"), std::vector<std::string>{"a"});

  auto done = order::restamp_record(*h, "notes", "a");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(*done);
  const std::string restamped = read_file(notes / "a.md");
  EXPECT_TRUE(restamped.starts_with("---\nid: a\nkind: notes\ntitle: By hand\n# the person's own note\nfields: {}\n"))
      << restamped;
  EXPECT_TRUE(restamped.ends_with("---\nBody text.\n")) << restamped;
  EXPECT_TRUE(rez::testing::finds(restamped, "\nupdatedAt: '?20[0-9-]+T[0-9:.]+Z'?\n")) << restamped;
  EXPECT_TRUE(rez::testing::finds(restamped, "\nhlc: '?[0-9]{13}-[0-9a-f]{4}-[0-9a-f]{8}'?\n")) << restamped;
  // The cache and the index hold the stamp the file now carries.
  auto sorted = collections::read_sorted(*h, "notes");
  ASSERT_TRUE(sorted && sorted->size() == 1);
  const auto hlc = sorted->front().second->hlc;
  ASSERT_TRUE(hlc);
  EXPECT_NE(restamped.find(*hlc), std::string::npos);
  auto item = store::index::get_item(**store::store_handle::shared_index(*h), "records/notes", "a");
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->hlc, hlc);

  // Edited again after the last read: left as the person wrote it.
  const std::string again = "---\nid: a\nkind: notes\ntitle: Again by hand, longer\nfields: {}\n---\n";
  write_file(notes / "a.md", again);
  EXPECT_EQ(order::restamp_record(*h, "notes", "a"), false);
  EXPECT_EQ(read_file(notes / "a.md"), again);

  // A stamp line the header cannot take in place: the record is written whole.
  write_file(notes / "b.md", "---\nid: b\nkind: notes\ntitle: B\nfields: {}\nhlc:\n---\n");
  ASSERT_EQ(listed_ids(*h, "notes"), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(order::restamp_record(*h, "notes", "b"), true);
  const std::string whole = read_file(notes / "b.md");
  EXPECT_TRUE(rez::testing::finds(whole, "\nhlc: '?[0-9]{13}-[0-9a-f]{4}-[0-9a-f]{8}'?\n")) << whole;
  EXPECT_NE(whole.find("title: B\n"), std::string::npos) << whole;
  EXPECT_FALSE(order::restamp_record(*h, "notes", "../x"));
}

// The text of a record as the store writes it comes back from the record
// its file reads as, other front-matter keys and body fields included: a
// copy of the collection made from the records alone is the same files.
TEST_F(OrderedWrite, ARecordsFileIsWrittenAgainFromTheRecordItReadsAs) {
  write_file(notes / "a.md", "---\nid: a\nkind: notes\ntitle: A\nfields: {}\nrank: a0\ncolor: red\n"
                             "createdAt: '2026-01-01T00:00:00Z'\n---\n");
  auto b = given("b", "B", json::Object{{"status", json::Value("open")}, {"text", json::Value("Line one.\n\nTwo.")}});
  b.body_fields = {"text"};
  b.origin = json::Value("authored");
  auto a = given("a", "A2");
  ASSERT_TRUE(replace_records(*h, "notes", {a, b, given("c", "C")}));
  auto sorted = collections::read_sorted(*h, "notes");
  ASSERT_TRUE(sorted) << sorted.error();
  ASSERT_EQ(sorted->size(), 3u);
  const auto written = files_of_order(notes);  // new records take the project's format's extension
  for (const auto& [id, r] : *sorted) {
    auto at = written.lower_bound(id + ".");
    ASSERT_NE(at, written.end());
    const std::string& file = at->second;
    EXPECT_EQ(order::render_record_file("notes", *r), file) << id;
    // And through its whole JSON form, as a bundle carries it.
    auto back = records::record_from_json(r->to_whole_json());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(order::render_record_file("notes", *back), file) << id;
  }
  EXPECT_EQ(sorted->front().second->to_whole_json().find("color")->as_string(), "red");
  EXPECT_EQ(records::record_from_json(json::Value(json::Object{{"title", json::Value("no id")}})).error().message,
            "missing field `id`");
}
