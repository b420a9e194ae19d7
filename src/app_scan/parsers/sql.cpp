// SQL schema files and migrations: created tables with their columns and
// references, altered tables, and counts of indexes, views and triggers,
// read with patterns over a copy of the text whose comments and string
// literals are blanked.
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "app_scan/parsers/internal.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

namespace {

// Limit in bytes on the search for the parenthesis that closes a column list. Beyond it the body
// is cut at a semicolon instead.
constexpr std::size_t kSqlMaxBodyScan = 50000;
// Distinct referenced names kept for one table.
constexpr std::size_t kSqlMaxRefs = 50;
constexpr std::size_t kSqlMaxAltered = 1000;

// Single-quoted literals are blanked so that a comma or parenthesis in a default value cannot
// upset the column count. Double quotes and backticks stay because they enclose table and column
// names. With the doubled quote escape, 'it''s' is read as one literal.
const MaskOptions& sql_mask() {
  static const MaskOptions o = [] {
    MaskOptions m;
    m.blanked_quotes = {U'\''};
    m.kept_quotes = {U'"', U'`'};
    m.dash_comments = true;
    m.block_comments = true;
    m.doubled_quote_escape = true;
    return m;
  }();
  return o;
}

// Tells a column from a table constraint by the first word of a piece: "id INT" counts, "PRIMARY
// KEY (id)" does not. A blank piece, as left by an empty body or a trailing comma, is no column.
bool sql_is_column_definition(std::string_view piece) {
  std::string_view t = text::trim(piece);
  auto words = split_words(t);
  if (words.empty()) return false;
  std::string first = text::to_lower(words[0]);
  for (std::string_view w : {"constraint", "primary", "foreign", "unique", "check", "key", "index", "fulltext", "spatial",
                             "exclude", "like"})
    if (first == w) return false;
  return true;
}

// Drops the schema part of a name: "public.users" gives "users", and a name without a dot comes
// back whole.
std::string sql_last_segment(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// The refs are names as written in the SQL, not ids. They become edges once all tables have been
// read.
struct SqlTable {
  std::string name, id;
  std::vector<std::string> refs;
};

}  // namespace

ParsedFile read_sql(std::string_view path, std::string_view text) {
  std::vector<std::string> masked_lines = mask_comments_and_strings(split_lines(text), sql_mask());
  std::string masked;
  // Holds the offset in masked where each line starts. Offsets are pushed in ascending order,
  // which the binary search in line_of relies on.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < masked_lines.size(); ++i) {
    if (i) {
      masked += '\n';
      starts.push_back(masked.size());
    }
    masked += masked_lines[i];
  }
  auto line_of = [&](std::size_t off) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), off) - starts.begin());
  };
  bool migration = has_migration_dir(text::to_lower(path));
  std::vector<std::string> altered;
  // Altered names are gathered before the tables, because the description and tags of a table are
  // built in one go and depend on them.
  for (const auto& m : search_all(patterns::sql_alter_table(), masked)) {
    std::string n = sql_name(m.group(1));
    if (!n.empty() && altered.size() < kSqlMaxAltered) push_unique(altered, n);
  }
  auto is_altered = [&](const std::string& n) { return std::find(altered.begin(), altered.end(), n) != altered.end(); };
  auto b = new_builder("schema", "sql");
  std::vector<SqlTable> kept;
  std::vector<std::string> kept_names;
  for (const auto& m : search_all(patterns::sql_create_table(), masked)) {
    // Once the item limit is reached, further tables are dropped and the record is marked as
    // truncated.
    if (b.file.items.size() >= kMaxItems) {
      b.truncated = true;
      break;
    }
    std::string name = sql_name(m.group(1));
    if (name.empty()) continue;
    std::size_t start_line = line_of(m.begin);
    // Skips white space after the match to see whether a column list opens. Anything other than a
    // parenthesis there means the statement lists no columns here.
    std::size_t p = m.end;
    while (p < masked.size() && (masked[p] == ' ' || masked[p] == '\t' || masked[p] == '\n' || masked[p] == '\r')) ++p;
    std::string desc;
    std::vector<std::string> refs;
    std::size_t end_line = start_line;
    if (p >= masked.size() || masked[p] != '(') {
      desc = "SQL table " + clip(name, 100) + " created from a query or an extension";
    } else {
      long depth = 0;
      std::size_t end = std::string::npos;
      std::size_t limit = std::min(masked.size(), p + kSqlMaxBodyScan);
      // The scan starts on the opening parenthesis, so depth returns to 0 at its partner. In "(id
      // INT, price DECIMAL(10,2))" the inner close takes depth from 2 to 1 and the last one ends
      // the body.
      for (std::size_t i = p; i < limit; ++i) {
        if (masked[i] == '(') ++depth;
        else if (masked[i] == ')' && --depth == 0) {
          end = i;
          break;
        }
      }
      // An unclosed or overlong body ends at the next semicolon, or at the end of the text. Both
      // lie past p, so the length computed below cannot go negative.
      if (end == std::string::npos) {
        std::size_t semi = masked.find(';', p + 1);
        end = semi == std::string::npos ? masked.size() : semi;
      }
      std::string_view body = std::string_view(masked).substr(p + 1, end - p - 1);
      for (const auto& r : search_all(patterns::sql_references(), body)) {
        std::string rn = sql_name(r.group(1));
        if (!rn.empty() && refs.size() < kSqlMaxRefs) push_unique(refs, rn);
      }
      std::size_t columns = 0, piece_start = 0;
      long d = 0;
      // Runs one step past the end so that the last piece is handled like the others. For "id INT,
      // price DECIMAL(10,2), PRIMARY KEY (id)" the comma inside (10,2) is at depth 1 and does not
      // split. That leaves three pieces and two columns.
      for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i == body.size() || (body[i] == ',' && d == 0)) {
          if (sql_is_column_definition(body.substr(piece_start, i - piece_start))) ++columns;
          piece_start = i + 1;
          continue;
        }
        if (body[i] == '(') ++d;
        else if (body[i] == ')') --d;
      }
      end_line = std::max(start_line, line_of(end));
      desc = "SQL table " + clip(name, 100) + " with " + counted(columns, "column", "columns");
      if (!refs.empty()) desc += ", references " + join_limited(refs, 6);
    }
    if (is_altered(name)) desc += ", altered later in the file";
    desc += ".";
    std::vector<std::string> tags{"sql"};
    if (migration) tags.push_back("migration");
    if (is_altered(name)) tags.push_back("alters");
    // A table for which add_item returns no id is left out of the edges and of the table count in
    // the summary.
    if (auto id = add_item(b, "table", name, name, Lines{start_line, end_line}, desc, tags)) {
      kept.push_back(SqlTable{name, *id, refs});
      kept_names.push_back(name);
    }
  }
  // Both maps are filled before any edge is added, so a table can reference one created further
  // down. If two schemas hold the same last segment, the later table owns it in by_last.
  std::map<std::string, std::string> by_full, by_last;
  for (const auto& t : kept) {
    by_full[t.name] = t.id;
    by_last[sql_last_segment(t.name)] = t.id;
  }
  for (const auto& t : kept) {
    for (const auto& r : t.refs) {
      auto f = by_full.find(r);
      if (f != by_full.end()) {
        add_edge(b, t.id, f->second, "depends_on");
        continue;
      }
      // The short name is tried after the full name fails, which links a reference to "users" with
      // a table created as "public.users".
      auto l = by_last.find(sql_last_segment(r));
      if (l != by_last.end()) add_edge(b, t.id, l->second, "depends_on");
    }
  }
  std::vector<std::string> parts;
  // One of the two branches adds a part, so the summary has text after "with" even in a file
  // without tables.
  if (!kept.empty()) parts.push_back(counted(kept.size(), "table", "tables") + " (" + join_limited(kept_names, 8) + ")");
  else parts.push_back("no CREATE TABLE statements");
  std::size_t indexes = search_all(patterns::sql_create_index(), masked).size();
  std::size_t views = search_all(patterns::sql_create_view(), masked).size();
  std::size_t triggers = search_all(patterns::sql_create_trigger(), masked).size();
  if (indexes) parts.push_back(counted(indexes, "index", "indexes"));
  if (views) parts.push_back(counted(views, "view", "views"));
  if (triggers) parts.push_back(counted(triggers, "trigger", "triggers"));
  std::string summary = std::string(migration ? "SQL migration" : "SQL schema") + " with " + text::join(parts, ", ");
  if (!altered.empty()) summary += "; alters " + join_limited(altered, 6);
  summary += ".";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
