/*
 * Describes to the JSON layer how each D1 request body and query string maps onto its struct. Each
 * json_record() builds its description once, in a function-local static, and returns a reference
 * to it that stays good for the rest of the program. The schema changes take a further step: their
 * eight variants are joined into one codec, told apart by the "action" key, and read_ddl_action
 * runs a body through it and back into a plain JSON object.
 */
#include "providers/cloudflare_d1/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::cloudflare_d1 {

const json::Record<QueryBody>& QueryBody::json_record() {
  // The static is built on the first call, which C++ makes safe when several threads arrive
  // together. The key strings are the wire format, so renaming one changes what clients must send,
  // while the member behind it can be renamed freely. A defaulted field may be left out: a body
  // with just "sql" has no parameters and read_only false.
  static const auto r = json::record<QueryBody>("QueryBody", json::field("sql", &QueryBody::sql),
                                                json::field("params", &QueryBody::params).defaulted(),
                                                json::field("readOnly", &QueryBody::read_only).defaulted());
  return r;
}

const json::Record<RowInsertBody>& RowInsertBody::json_record() {
  // Only the outer key "row" is fixed here; the column names inside it are data, so the record
  // needs no knowledge of the table.
  static const auto r = json::record<RowInsertBody>("RowInsertBody", json::field("row", &RowInsertBody::row));
  return r;
}

const json::Record<RowUpdateBody>& RowUpdateBody::json_record() {
  static const auto r = json::record<RowUpdateBody>("RowUpdateBody", json::field("key", &RowUpdateBody::key),
                                                    json::field("set", &RowUpdateBody::set));
  return r;
}

const json::Record<RowsDeleteBody>& RowsDeleteBody::json_record() {
  static const auto r = json::record<RowsDeleteBody>("RowsDeleteBody", json::field("keys", &RowsDeleteBody::keys));
  return r;
}

const json::Record<QueryPutBody>& QueryPutBody::json_record() {
  // The id alone may be left out, which is how a new saved query differs from a change to an
  // existing one.
  static const auto r = json::record<QueryPutBody>("QueryPutBody", json::field("id", &QueryPutBody::id).defaulted(),
                                                   json::field("name", &QueryPutBody::name),
                                                   json::field("sql", &QueryPutBody::sql));
  return r;
}

const json::Record<QueryDeleteBody>& QueryDeleteBody::json_record() {
  static const auto r =
      json::record<QueryDeleteBody>("QueryDeleteBody", json::field("id", &QueryDeleteBody::id));
  return r;
}

const json::Record<RowsQuery>& RowsQuery::json_record() {
  // The record gives names and types only. Ranges belong to the code that reads the page:
  // rows_page holds a limit between 1 and 1000.
  static const auto r = json::record<RowsQuery>(
      "RowsQuery", json::field("limit", &RowsQuery::limit), json::field("offset", &RowsQuery::offset),
      json::field("sort", &RowsQuery::sort), json::field("dir", &RowsQuery::dir),
      json::field("filter", &RowsQuery::filter));
  return r;
}

const json::Record<ExportQuery>& ExportQuery::json_record() {
  static const auto r = json::record<ExportQuery>("ExportQuery", json::field("format", &ExportQuery::format));
  return r;
}

const json::Record<QueryIdQuery>& QueryIdQuery::json_record() {
  static const auto r = json::record<QueryIdQuery>("QueryIdQuery", json::field("id", &QueryIdQuery::id));
  return r;
}

const json::Record<DdlColumnBody>& DdlColumnBody::json_record() {
  using C = DdlColumnBody;
  // Leaving out "default" and giving it as null are two different requests, and skip_if keeps them
  // apart when the column is written back: a column sent without the key is written without it,
  // and one sent with "default": null keeps the null. The other defaulted keys are plain booleans,
  // so they come back as false when they were absent.
  static const auto r = json::record<C>(
      "DdlColumn", json::field("name", &C::name), json::field("type", &C::type), json::field("pk", &C::pk).defaulted(),
      json::field("notnull", &C::notnull).defaulted(),
      json::field("default", &C::default_value).defaulted().skip_if([](const json::Patch<json::Value>& d) { return !d.given(); }),
      json::field("unique", &C::unique).defaulted());
  return r;
}

namespace ddl {
using json::field;
// The record's name is a label for the variant; the value that selects it in the body is the
// struct's json_tag, here "createTable". The other seven variants follow the same pattern.
const json::Record<CreateTable>& CreateTable::json_record() {
  static const auto r = json::record<CreateTable>("variant DdlAction::CreateTable", field("name", &CreateTable::name),
                                                  field("columns", &CreateTable::columns),
                                                  field("ifNotExists", &CreateTable::if_not_exists).defaulted());
  return r;
}
const json::Record<DropTable>& DropTable::json_record() {
  static const auto r = json::record<DropTable>("variant DdlAction::DropTable", field("name", &DropTable::name));
  return r;
}
const json::Record<RenameTable>& RenameTable::json_record() {
  static const auto r = json::record<RenameTable>("variant DdlAction::RenameTable", field("name", &RenameTable::name),
                                                  field("to", &RenameTable::to));
  return r;
}
const json::Record<AddColumn>& AddColumn::json_record() {
  static const auto r = json::record<AddColumn>("variant DdlAction::AddColumn", field("table", &AddColumn::table),
                                                field("column", &AddColumn::column));
  return r;
}
const json::Record<DropColumn>& DropColumn::json_record() {
  static const auto r = json::record<DropColumn>("variant DdlAction::DropColumn", field("table", &DropColumn::table),
                                                 field("name", &DropColumn::name));
  return r;
}
const json::Record<RenameColumn>& RenameColumn::json_record() {
  static const auto r =
      json::record<RenameColumn>("variant DdlAction::RenameColumn", field("table", &RenameColumn::table),
                                 field("name", &RenameColumn::name), field("to", &RenameColumn::to));
  return r;
}
const json::Record<CreateIndex>& CreateIndex::json_record() {
  static const auto r = json::record<CreateIndex>(
      "variant DdlAction::CreateIndex", field("table", &CreateIndex::table), field("name", &CreateIndex::name),
      field("columns", &CreateIndex::columns), field("unique", &CreateIndex::unique).defaulted());
  return r;
}
const json::Record<DropIndex>& DropIndex::json_record() {
  static const auto r = json::record<DropIndex>("variant DdlAction::DropIndex", field("name", &DropIndex::name));
  return r;
}
}  // namespace ddl

namespace {
// These are named arrays because a string literal can't be a template argument, while an array
// with static storage can.
constexpr char kDdlAction[] = "DdlAction";
constexpr char kActionKey[] = "action";
using DdlCodec = json::Tagged<kDdlAction, kActionKey, ddl::CreateTable, ddl::DropTable, ddl::RenameTable, ddl::AddColumn,
                              ddl::DropColumn, ddl::RenameColumn, ddl::CreateIndex, ddl::DropIndex>;
}  // namespace

// Reading into the typed variant and writing it out again gives later code one regular shape. For
// example {"name":"t","action":"dropTable"} comes back with "action" first, and a createTable sent
// without "ifNotExists" comes back with it set to false.
Result<json::Value> read_ddl_action(std::string_view body) {
  auto read = json::read<DdlCodec::Type, DdlCodec>(body);
  // Only the message is carried over from the reader's error.
  if (!read) return fail(std::move(read.error().message));
  return DdlCodec::write(*read);
}

}  // namespace rez::cloudflare_d1
// The macro stands outside the namespaces, so the types are named in full. These three are the
// structs that set kQuery; a new query struct needs its line here as well.
REZ_QUERY_RECORD(rez::cloudflare_d1::RowsQuery);
REZ_QUERY_RECORD(rez::cloudflare_d1::ExportQuery);
REZ_QUERY_RECORD(rez::cloudflare_d1::QueryIdQuery);
