// The D1 browser's pure pieces: filter conditions, CSV cells and the
// download header of an export.
#include "providers/cloudflare_d1/browse.hpp"
#include "providers/cloudflare_d1/records.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace rez::d1 {
namespace {

TEST(D1Browse, FiltersCellsAndDownloadNames) {
  // The first column name holds a double quote, to show it doubled inside the quoted identifier.
  // The third filter leaves out its value although its operator compares with one.
  auto w = where_clause(json::parse(R"J([{"col":"a\"b","op":"eq","value":1},{"col":"c","op":"is_null"},)J"
                                    R"J({"col":"d","op":"gte"}])J")
                            .value()
                            .as_array(),
                        1);
  ASSERT_TRUE(w);
  // `is null` takes no placeholder, so numbering runs on from ?1 to ?2 and does not skip a number.
  // The missing value of the third filter is still bound, as null, which keeps the values list in
  // step with the two placeholders.
  EXPECT_EQ(w->text, R"J("a""b" = ?1 and "c" is null and "d" >= ?2)J");
  EXPECT_EQ(json::write(json::Value(w->values)), "[1,null]");
  // Operator names match by exact letter case, so `EQ` is refused although `eq` is accepted, and
  // the message repeats the name as it was given.
  auto bad = where_clause(json::parse(R"J([{"col":"a","op":"EQ"}])J").value().as_array(), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(json::write(json::Value(bad.error().body)), R"J({"error":"unknown filter op: EQ"})J");

  struct Cell {
    const char* json;
    const char* csv;
  };
  // Null becomes an empty cell and booleans become 1 and 0. Lists and objects are written as JSON
  // text first and then quoted like other text: `[1]` has no comma or quote and stays bare, while
  // the object has both and is wrapped with its quotes doubled.
  for (const auto& c : std::initializer_list<Cell>{{"null", ""},
                                                   {"true", "1"},
                                                   {"false", "0"},
                                                   {"1.5", "1.5"},
                                                   {R"J("a,b")J", R"J("a,b")J"},
                                                   {R"J("say \"hi\"")J", R"J("say ""hi""")J"},
                                                   {R"J("two\nlines")J", "\"two\nlines\""},
                                                   {"[1]", "[1]"},
                                                   {R"J({"k":1,"j":2})J", R"J("{""k"":1,""j"":2}")J"}})
    EXPECT_EQ(csv_cell(json::parse(c.json).value()), c.csv) << c.json;

  struct Name {
    std::string table;
    const char* want;
  };
  // Quotes, control characters and the backslash are dropped from the plain name. The two UTF-8
  // bytes of ï become a single underscore there, while the extended form percent-encodes both as
  // %C3%AF. A name that is all ASCII gets no extended form.
  for (const auto& n : std::initializer_list<Name>{
           {"a\"b", R"J(attachment; filename="ab.csv")J"},
           {std::string("x\r\ny\x01") + "z", R"J(attachment; filename="xyz.csv")J"},
           {"naïve", R"J(attachment; filename="na_ve.csv"; filename*=UTF-8''na%C3%AFve.csv)J"},
           {"back\\slash", R"J(attachment; filename="backslash.csv")J"}})
    EXPECT_EQ(content_disposition(n.table, "csv"), n.want) << n.table;
}


// A row's key against the key columns (any order, nothing more or less),
// a BLOB cell as text or bytes, a page's fallback columns and the CSV text.
TEST(D1Browse, RowKeysBlobCellsAndCsvText) {
  // Returns the object by value, so a key does not depend on the temporary parse result.
  auto obj = [](const char* text) { return json::parse(text).value().as_object(); };
  struct Key {
    std::vector<std::string> columns;
    const char* key;
    const char* refusal;  // null: accepted
  };
  // The key columns are given as b, a to show that the message lists them in key order but sorts
  // the names it got. A surplus column and a missing one are refused alike, and an empty column
  // list refuses a key that names anything.
  for (const auto& k : std::initializer_list<Key>{
           {{"b", "a"}, R"J({"a":1,"b":2})J", nullptr},
           {{"_rowid_"}, R"J({"_rowid_":7})J", nullptr},
           {{"b", "a"}, R"J({"a":1,"b":2,"c":3})J", "key must cover exactly the primary key (b, a), got (a, b, c)"},
           {{"b", "a"}, R"J({"b":2})J", "key must cover exactly the primary key (b, a), got (b)"},
           {{}, R"J({"x":1})J", "key must cover exactly the primary key (), got (x)"}}) {
    auto r = check_key(k.columns, obj(k.key));
    if (!k.refusal) {
      EXPECT_TRUE(r) << k.key;
      continue;
    }
    ASSERT_FALSE(r) << k.key;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(json::write(json::Value(r.error().body)), std::string(R"J({"error":")J") + k.refusal + "\"}") << k.key;
  }

  // Bytes 104 and 105 encode to `aGk=`, so b1 and b2 hold the same content in two forms. In b4 the
  // 300 is above 255, so that list is not one of bytes.
  const json::Value row = json::parse(R"J({"id":1,"b1":[104,105],"b2":"aGk=","b3":"not base64!","b4":[1,300],"t":"x"})J").value();
  // b3 keeps its text but gets size 0 because it does not decode, and b4 comes back as it was. The
  // name `missing` adds no member to the row, and `t` is untouched since it is not named.
  EXPECT_EQ(json::write(blob_cells(row, {"b1", "b2", "b3", "b4", "missing"})),
            R"J({"id":1,"b1":{"$blob":"aGk=","size":2},"b2":{"$blob":"aGk=","size":2},)J"
            R"J("b3":{"$blob":"not base64!","size":0},"b4":[1,300],"t":"x"})J");
  EXPECT_EQ(json::write(blob_cells(row, {})), json::write(row));
  for (const char* t : {"blob", "BLOB", "bLoB"}) EXPECT_TRUE(is_blob_type(t)) << t;
  for (const char* t : {"BLOB(16)", "LONGBLOB", "", "text"}) EXPECT_FALSE(is_blob_type(t)) << t;

  // Without a key position on its one column this table has an empty primary key, so uses_rowid()
  // is true. The view below has the same columns and differs in its kind alone, which is enough to
  // make uses_rowid() false.
  TableInfo rowid{"table", {}};
  rowid.columns.push_back(ColumnInfo{std::nullopt, "a", "TEXT", json::Value(), false});
  TableInfo view{"view", rowid.columns};
  EXPECT_EQ(json::write(json::Value(answer_columns({}, rowid))), R"J(["a","_rowid_"])J");
  EXPECT_EQ(json::write(json::Value(answer_columns({}, view))), R"J(["a"])J");
  const json::Array rows = json::parse(R"J([{"z":1,"a":"p,q"},{"a":null}])J").value().as_array();
  // With rows present, the first row's keys decide the columns in their own order, and `_rowid_`
  // is not added even for a rowid table.
  EXPECT_EQ(json::write(json::Value(answer_columns(rows, rowid))), R"J(["z","a"])J");
  // The column `a,b` matches no key in either row, so its cells are empty and only its header
  // needs quoting. The first row gives `1,` and the second, which has no z, gives a lone comma.
  EXPECT_EQ(csv_text({"z", "a,b"}, rows), "z,\"a,b\"\r\n1,\r\n,\r\n");
  EXPECT_EQ(csv_text({"z"}, {}), "z\r\n");
}

// The filter's conditions as the rows route reads them: a value as given,
// null and absence alike, extra keys skipped, the array form of two or
// three, and the first missing key named.
TEST(D1Browse, SchemaPiecesOfEachTableAndTheirSql) {
  // Results of one batch of three pragmas per listed object; the second
  // object's index and key lists are missing, the third object has none.
  const json::Value results = json::parse(R"J([
    {"results":[{"cid":0,"name":"id","type":"INTEGER","notnull":1,"dflt_value":null,"pk":1},
                {"name":"n","type":7,"notnull":"1","dflt_value":"'x'","pk":0}]},
    {"results":[{"name":"ix_t","unique":1}]},
    {"results":[{"from":"o","table":"u","to":"id"}]},
    {"results":[{"name":"a"}]},
    {"results":"no list"}
  ])J").value();
  const SchemaEntry t{"t", "table", json::Value("create table t(id integer primary key, n)")};
  // Position 0 reads results 0, 1 and 2: the columns, the index list and the foreign keys.
  const TableRecord rt = table_record(t, 0, results);
  EXPECT_EQ(rt.name, "t");
  ASSERT_EQ(rt.columns.size(), 2u);
  EXPECT_EQ(rt.columns[0].pk, 1);
  EXPECT_TRUE(rt.columns[0].notnull);
  // The type 7 is a number and reads as empty, the text "1" does not count as a set notnull flag,
  // and key position 0 means not in the key. The default keeps its inner quotes because it is SQL
  // text.
  EXPECT_EQ(json::write(column_view(rt.columns[1])),
            R"({"name":"n","type":"","notnull":false,"default":"'x'","pk":false})");
  EXPECT_EQ(rt.indexes.size(), 1u);
  EXPECT_EQ(rt.foreign_keys.size(), 1u);
  EXPECT_EQ(json::write(rt.sql), R"J("create table t(id integer primary key, n)")J");

  // Position 1 reads results 3, 4 and 5. Result 3 gives one column, result 4 has a text where the
  // list belongs, and result 5 lies past the end, so the last two give empty lists.
  const TableRecord rv = table_record(SchemaEntry{"v", "view", json::Value(nullptr)}, 1, results);
  EXPECT_EQ(rv.type, "view");
  EXPECT_EQ(rv.columns.size(), 1u);
  EXPECT_TRUE(rv.indexes.empty());
  EXPECT_TRUE(rv.foreign_keys.empty());
  // Position 2 would start at result 6 of an answer that has five; the name still comes from the
  // listing entry.
  const TableRecord beyond = table_record(SchemaEntry{"w", "table", json::Value(nullptr)}, 2, results);
  EXPECT_TRUE(beyond.columns.empty() && beyond.indexes.empty() && beyond.foreign_keys.empty());
  EXPECT_EQ(beyond.name, "w");

  const ColumnInfo odd = column_of(json::Value("not an object"));
  EXPECT_EQ(json::write(column_view(odd)), R"({"name":"","type":"","notnull":false,"default":null,"pk":false})");
  // The overload without a where text names its count `c`, the one with it `total`, even when that
  // text is empty. Callers read the count by that name.
  EXPECT_EQ(count_query("a\"b"), R"(select count(*) as c from "a""b")");
  EXPECT_EQ(count_query("t", ""), R"(select count(*) as total from "t")");
  EXPECT_EQ(count_query("t", "\"n\" = ?1"), R"(select count(*) as total from "t" where "n" = ?1)");
  EXPECT_EQ(order_term("x\"y"), R"("x""y" asc)");
}

// The catalogue rows, the batch's rows per statement, foreign keys and the
// assembled records: one output per input, in order, defaults for what is
// missing or of another type.
TEST(D1Browse, SchemaRowsAndTheirAssembly) {
  const SchemaEntry e = schema_entry(json::parse(R"J({"type":"table","name":"t"})J").value());
  EXPECT_EQ(e.name, "t");
  EXPECT_EQ(e.type, "table");
  EXPECT_TRUE(e.sql.is_null());
  const SchemaEntry odd = schema_entry(json::parse(R"J({"type":1,"name":null,"sql":"create view v as select 1"})J").value());
  EXPECT_EQ(odd.name, "");
  EXPECT_EQ(odd.type, "");
  EXPECT_EQ(json::write(odd.sql), R"J("create view v as select 1")J");

  // An entry without a list, or one that is not an object, still takes its place as an empty list.
  // Dropping it would shift later results and break the three-per-entry positions.
  const auto rows = batch_rows(json::parse(R"J([{"results":[{"a":1},{"a":2}]},{"meta":{}},7,{"results":[]}])J").value());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].size(), 2u);
  EXPECT_TRUE(rows[1].empty() && rows[2].empty() && rows[3].empty());
  EXPECT_TRUE(batch_rows(json::Value("not a list")).empty());

  EXPECT_EQ(json::write(foreign_key_row(
                json::parse(R"J({"id":0,"seq":0,"table":"u","from":"o","to":null,"on_delete":"CASCADE"})J").value())),
            R"J({"from":"o","table":"u","to":null})J");
  EXPECT_EQ(json::write(foreign_key_row(json::Value(3))), R"J({"from":null,"table":null,"to":null})J");

  struct Pk {
    const char* row;
    std::optional<std::int64_t> pk;
    bool notnull;
  };
  // A key position counts only as a whole number above 0, so 0, -1 and 1.5 all read as none. The
  // notnull flag needs the number 1; the text "1" and a missing member read as false.
  for (const Pk& c : std::initializer_list<Pk>{{R"J({"pk":0,"notnull":1})J", std::nullopt, true},
                                              {R"J({"pk":2,"notnull":0})J", 2, false},
                                              {R"J({"pk":-1,"notnull":"1"})J", std::nullopt, false},
                                              {R"J({"pk":1.5})J", std::nullopt, false}}) {
    const ColumnInfo col = column_info(json::parse(c.row).value());
    EXPECT_EQ(col.pk, c.pk) << c.row;
    EXPECT_EQ(col.notnull, c.notnull) << c.row;
  }

  // Two entries, the batch cut short after the first entry's index list.
  const json::Value results = json::parse(R"J([
    {"results":[{"name":"id","pk":1}]}, {"results":[{"name":"ix","unique":0}]}, {"results":[]},
    {"results":[{"name":"a"},{"name":"b"}]}
  ])J").value();
  // The first entry takes results 0 to 2 and the second starts at 3, so it gets its two columns
  // while results 4 and 5 are absent and read as empty.
  const auto tables = assemble_tables({e, SchemaEntry{"v", "view", json::Value(nullptr)}}, results);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].name, "t");
  EXPECT_EQ(tables[0].columns.size(), 1u);
  EXPECT_EQ(tables[0].indexes.size(), 1u);
  EXPECT_EQ(tables[1].name, "v");
  EXPECT_EQ(tables[1].columns.size(), 2u);
  EXPECT_TRUE(tables[1].indexes.empty() && tables[1].foreign_keys.empty());
  EXPECT_TRUE(assemble_tables({}, results).empty());

  const json::Value entry = table_entry(tables[0], json::Array{json::Value("ix")}, json::Value(3));
  EXPECT_EQ(json::write(entry),
            R"J({"name":"t","kind":"table","rowCount":3,"columns":[{"name":"id","type":"","notnull":false,)J"
            R"J("default":null,"pk":true}],"indexes":["ix"],"foreignKeys":[],"sql":null})J");
}

// The page and order texts: the rowid column only for a rowid table, the
// where part only when there is one, placeholders as given.
TEST(D1Browse, PageAndOrderTexts) {
  // The text starts with a space so that it can be appended straight to a statement. A direction
  // other than desc, including an empty one, sorts ascending.
  EXPECT_EQ(order_by("x\"y", "DeSc"), R"( order by "x""y" desc)");
  EXPECT_EQ(order_by("x", "up"), R"( order by "x" asc)");
  EXPECT_EQ(order_by("x", ""), R"( order by "x" asc)");

  TableInfo rowid{"table", {ColumnInfo{std::nullopt, "n", "", json::Value(nullptr), false}}};
  TableInfo keyed{"table", {ColumnInfo{1, "id", "", json::Value(nullptr), false}}};
  TableInfo view{"view", {ColumnInfo{std::nullopt, "n", "", json::Value(nullptr), false}}};
  // `select *` leaves the row id out in SQLite, so it is asked for by name, and with no key to
  // sort by it also gives the page its default order.
  EXPECT_EQ(select_page("t", rowid, "", default_order(rowid), 1, 2),
            R"(select *, _rowid_ as "_rowid_" from "t" order by _rowid_ asc limit ?1 offset ?2)");
  // The where text already uses ?1, so limit and offset are told to take ?2 and ?3.
  EXPECT_EQ(select_page("a\"b", keyed, "\"id\" > ?1", default_order(keyed), 2, 3),
            R"(select * from "a""b" where "id" > ?1 order by "id" limit ?2 offset ?3)");
  // A view has no row id and no key here, so it gets neither the extra column nor a default order.
  EXPECT_EQ(select_page("v", view, "", default_order(view), 1, 2), R"(select * from "v" limit ?1 offset ?2)");
}

TEST(D1Browse, FilterConditionsReadAsRecords) {
  struct Case {
    const char* text;
    const char* read;  // col|op|value, or the error
  };
  // A null value and an absent one both read as no value, shown as a dash. The array form goes by
  // position, column then operator then optional value, so one element is too short.
  const Case cases[] = {
      {R"J([{"col":"a","op":"is_null"}])J", "a|is_null|-"},
      {R"J([{"col":"a","op":"eq","value":null}])J", "a|eq|-"},
      {R"J([{"col":"a","op":"eq","value":[1,{"b":true}],"extra":5}])J", R"J(a|eq|[1,{"b":true}])J"},
      {R"J([{"op":"eq","value":"x","col":"a"}])J", R"J(a|eq|"x")J"},
      {R"J([["a","gt",3]])J", "a|gt|3"},
      {R"J([["a","not_null"]])J", "a|not_null|-"},
      {R"J([["a"]])J", "invalid length 1, expected struct FilterSpec with 3 elements"},
      {R"J([{"col":"a"}])J", "missing field `op`"},
      {R"J([{"op":"eq"}])J", "missing field `col`"},
  };
  for (const auto& c : cases) {
    auto read = json::read<std::vector<FilterSpec>>(c.text);
    std::string got;
    if (!read)
      got = read.error().message;
    else
      for (const auto& f : *read) got += f.col + "|" + f.op + "|" + (f.value ? json::write(*f.value) : "-");
    // The expected text needs only to occur in the result, which leaves room for an error message
    // to say more around it.
    EXPECT_NE(got.find(c.read), std::string::npos) << c.text << " -> " << got;
  }
}

}  // namespace
}  // namespace rez::d1
