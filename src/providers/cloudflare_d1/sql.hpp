#pragma once
// The SQL text the D1 browser writes or reads itself: quoted and checked
// identifiers, one column definition, and for SQL a person types its split
// into statements, its first keyword, the read-only check and whether it
// binds parameters. Pure text: nothing here touches a database.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::d1 {

// "name" with each double quote doubled; every name, valid bare or not.
std::string quote_ident(std::string_view name);
// 1 to 128 bytes: an ASCII letter or "_", then ASCII letters, digits, "_".
bool is_ident(std::string_view s);

struct DdlColumn {
  std::string name;
  std::string type;
  bool pk = false;
  bool notnull = false;
  std::optional<json::Value> default_value;  // absent differs from JSON null
  bool unique = false;
};
struct SqlRefusal {
  int status = 400;
  std::string message;
};
// `"name" TYPE [PRIMARY KEY] [NOT NULL] [UNIQUE] [DEFAULT literal]`, or
// the 400 sentence of the first check that fails.
Result<std::string, SqlRefusal> column_def(const DdlColumn& c, bool primary_key);

// The statements of a script, split at semicolons outside quoted text,
// comments dropped, each trimmed; empty ones left out.
std::vector<std::string> split_statements(std::string_view script);
// The first word, lower-cased, up to white space or "(".
std::string first_keyword(std::string_view statement);
// select, with, pragma, explain, values.
bool is_read_only_keyword(std::string_view word);
// Whether a "?" stands outside quoted text.
bool has_placeholder(std::string_view statement);
// Why read-only mode refuses one statement of split_statements: its first
// keyword is not a reading one ("… (starts with 'delete')"), or it holds a
// changing keyword outside quotes ("… (it holds 'delete')"), or it is a
// pragma that sets a value; none when it only reads.
std::optional<std::string> read_only_refusal(std::string_view statement);

}  // namespace rez::d1
