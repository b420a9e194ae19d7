/*
 * Turns the text of a plan file, either a JSON export or a CSV, into an ImportedPlan, and stops at
 * the first fault with a 400 whose sentence says what is wrong. The JSON way checks format and
 * version before it touches the content, then copies each section over. The CSV way cuts the whole
 * text into rows, maps the header to column positions, and then makes one item and its
 * dependencies from each further row. Nothing is stored here, and whether a parent or the target
 * of a dependency exists is not looked up. Rows without an id get a placeholder that is noted in
 * the result, so that whoever makes the plan can tell it from a real id.
 */
#include <charconv>
#include <cmath>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "planning/plan_io/cells.hpp"
#include "planning/plan_io/plan_io.hpp"
#include "planning/charter/dependency_label.hpp"
#include "v2/collections/collections.hpp"

namespace rez::plan_io {

namespace {

// Every refusal made here is a 400: the fault lies in the file that was sent.
std::unexpected<IoFailure> read_refused(std::string sentence) {
  return std::unexpected(IoFailure{400, std::move(sentence)});
}

// A missing key and a value that is not a string give the same empty result, so a caller that must
// tell them apart has to look itself.
std::optional<std::string> read_text(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// Absent and null both mean an empty list. Anything else must be a list in which every entry is an
// object; what is inside the records is not looked at.
Io<std::vector<json::Value>> read_list(const json::Value& file, std::string_view key) {
  std::vector<json::Value> out;
  const json::Value* v = file.is_object() ? file.find(key) : nullptr;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return read_refused(std::string(key) + " in the file: invalid type: expected a list of records");
  for (const auto& r : v->as_array()) {
    if (!r.is_object())
      return read_refused(std::string(key) + " in the file: invalid type: " + json::write(r) + ", expected a record");
    out.push_back(r);
  }
  return out;
}

// Errors come back as bare text, because only the caller knows the number of the dependency and
// puts it in front.
Result<edges::Edge, std::string> read_dependency(const json::Value& v, const std::string& now) {
  if (!v.is_object()) return std::unexpected("invalid type: expected an object");
  edges::Edge e;
  e.id = read_text(v, "id").value_or("");
  auto from = read_text(v, "from");
  auto to = read_text(v, "to");
  // An end of white space alone names no item: refused as an empty one is.
  if (!from || text::trim(*from).empty()) return std::unexpected("`from` must be a non-empty text");
  if (!to || text::trim(*to).empty()) return std::unexpected("`to` must be a non-empty text");
  // The ends are kept exactly as written; the trimming above only serves the test for emptiness.
  e.from = *from;
  e.to = *to;
  if (auto tp = read_text(v, "toProject"); tp && !tp->empty()) e.to_project = *tp;
  // A dependency without a type counts as "FS", the same default that the CSV uses.
  e.dep_type = read_text(v, "depType").value_or("FS");
  if (const json::Value* lag = v.find("lag"); lag && !lag->is_null()) {
    if (lag->kind() == json::Kind::Int) e.lag = lag->as_int();
    else if (lag->kind() == json::Kind::Uint && lag->as_uint() <= 100000) e.lag = static_cast<std::int64_t>(lag->as_uint());
    else return std::unexpected("`lag` must be a whole number of days");
  }
  // `now` is passed in, so all dependencies without a time of their own get the same one.
  e.created_at = read_text(v, "createdAt").value_or(now);
  e.updated_at = read_text(v, "updatedAt");
  return e;
}

}  // namespace

// The first fault ends the reading, so the order of the sections decides which of several faults
// is reported: items, documents, dependencies, then fields, views and links.
Io<ImportedPlan> read_plan_file(const json::Value& file) {
  // Asking for the format only when the value is an object lets a list or a plain text end in the
  // same refusal as a foreign file. After this check `file` is known to be an object.
  const json::Value* format = file.is_object() ? file.find("format") : nullptr;
  if (!format || !format->is_string() || format->as_string() != "rez-plan")
    return read_refused("this is not a REZ plan export: its format is " + (format ? json::write(*format) : "null") +
                        ", not \"rez-plan\". Export one with rez_plan_export or rez plan export; a spreadsheet goes in "
                        "as CSV");
  const json::Value* version = file.find("version");
  // The parsed number may be held as signed or unsigned, so each kind is compared by its own
  // accessor. A version written as 1.0 is not an integer and is refused, and the sentence shows it
  // as it was written.
  if (!version || !version->is_integer() || (version->kind() == json::Kind::Int ? version->as_int() != 1
                                                                                       : version->as_uint() != 1))
    return read_refused("this export is version " + (version ? json::write(*version) : "null") +
                        ", and this REZ reads version 1: update REZ or export it again");
  ImportedPlan out;
  if (const json::Value* items = file.find("items"); items && !items->is_null()) {
    if (!items->is_array()) return read_refused("items in the file must be a list");
    // Counts from 1, so that "item 1" in a refusal is the first one in the list.
    std::size_t n = 0;
    for (const auto& e : items->as_array()) {
      ++n;
      auto t = json::from_value<v2_tasks::Task>(e);
      if (!t) {
        // The item could not be read as a task, so its id is taken straight from the raw record,
        // if it has one, to help find it in the file.
        const auto id = e.is_object() ? read_text(e, "id") : std::nullopt;
        return read_refused("item " + std::to_string(n) + " (" + id.value_or("no id") + ") in the file: " +
                            t.error().detail());
      }
      out.items.push_back(std::move(*t));
    }
  }
  if (const json::Value* docs = file.find("docs"); docs && docs->is_array()) {
    std::size_t n = 0;
    for (const auto& d : docs->as_array()) {
      ++n;
      auto path = d.is_object() ? read_text(d, "path") : std::nullopt;
      auto text = d.is_object() ? read_text(d, "text") : std::nullopt;
      // An empty text is a valid document; only a missing one, or one that is not a string, is
      // refused.
      if (!path || !text) return read_refused("document " + std::to_string(n) + " in the file needs a path and a text");
      out.docs.push_back({*path, *text});
    }
  }
  // Without a plan record the title stays empty and the id unset; neither is refused at this
  // point.
  if (const json::Value* plan = file.find("plan"); plan && plan->is_object()) {
    out.plan_id = read_text(*plan, "id");
    out.title = read_text(*plan, "title").value_or("");
    out.description = read_text(*plan, "description");
  }
  if (const json::Value* deps = file.find("deps"); deps && !deps->is_null()) {
    if (!deps->is_array()) return read_refused("deps in the file must be a list");
    // Taken once before the loop, so that the dependencies of one file do not differ by the time
    // it took to read them.
    const std::string now = time::now_rfc3339();
    std::size_t n = 0;
    for (const auto& d : deps->as_array()) {
      ++n;
      auto e = read_dependency(d, now);
      if (!e) return read_refused("dependency " + std::to_string(n) + ": " + e.error());
      out.deps.push_back(std::move(*e));
    }
  }
  // These three sections are carried over as raw records, so one loop fills each of them through a
  // pointer to its place in the result.
  for (auto [key, into] : {std::pair{"fields", &out.fields}, std::pair{"views", &out.views}, std::pair{"links", &out.links}}) {
    auto list = read_list(file, key);
    if (!list) return std::unexpected(list.error());
    *into = std::move(*list);
  }
  return out;
}

// ---- the CSV

namespace {

struct CsvRow {
  std::vector<std::string> cells;
};

// Rows of cells; when the text ends inside quotes, 1 + the line feeds read.
Result<std::vector<CsvRow>, std::size_t> read_tokenize(std::string_view t) {
  // Works one character at a time. `quoted` remembers that the current cell had quotes, even if it
  // is empty, and `any_cell` that the current row already has a finished cell. Together they tell
  // a blank line from a row that holds one empty cell written as "".
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string cell;
  bool quoted = false, in_quotes = false, any_cell = false;
  std::size_t lines = 1;
  auto end_cell = [&] {
    row.cells.push_back(std::move(cell));
    // A moved-from string may hold anything, so it is emptied before the next cell is collected in
    // it.
    cell.clear();
    quoted = false;
    any_cell = true;
  };
  auto end_row = [&] {
    // A line with only a comma is not blank: it has a finished cell and becomes a row of two empty
    // cells.
    if (!any_cell && cell.empty() && !quoted) return;  // a blank line
    end_cell();
    rows.push_back(std::move(row));
    row = CsvRow{};
    any_cell = false;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // Runs for line feeds inside quotes too, so a cell that spans lines still moves the count on.
    if (c == '\n') ++lines;
    if (in_quotes) {
      if (c == '"') {
        // A doubled quote inside quotes stands for one: "a""b" gives a"b. The second is skipped,
        // or it would be taken for the end of the cell.
        if (i + 1 < t.size() && t[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        cell += c;
      }
      // Inside quotes commas and line ends are plain text, so the separators below must not see
      // them.
      continue;
    }
    if (c == ',') end_cell();
    else if (c == '\n') end_row();
    else if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
      // The line feed is stepped over here and so never reaches the count at the top of the loop;
      // that is why it is counted by hand. A carriage return without a line feed after it falls
      // through and stays in the cell.
      ++i;
      ++lines;
      end_row();
    } else if (c == '"' && cell.empty() && !quoted) {
      // A quote opens a quoted cell only at its very start. In ab"c it is an ordinary character.
      in_quotes = quoted = true;
    } else {
      cell += c;
    }
  }
  if (in_quotes) return std::unexpected(lines);
  // The last row may lack a line end. After a final line end nothing is open, and no extra row is
  // added.
  if (any_cell || !cell.empty() || quoted) end_row();
  return rows;
}

// These names are matched exactly, with their case, and the list is also printed in refusals, so a
// new column shows up there by itself.
const std::vector<std::string>& read_known_columns() {
  static const std::vector<std::string> cols{"id",       "kind",     "title", "status",        "parent",      "assignee",
                                             "priority", "estimate", "start", "end",           "duration",    "baselineStart",
                                             "baselineEnd", "labels", "dependsOn", "body"};
  return cols;
}

std::string read_joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// A header cell that defines a field of its own. `at` is the position of its column, used to find
// the value in each row.
struct CustomColumn {
  std::size_t at;
  std::string id, name, type;
};

// The whole text must be a number: 12abc gives nothing, and so does a value too large for 64 bits.
// A leading plus is removed first because from_chars does not accept one.
std::optional<std::int64_t> read_whole(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// from_chars also accepts words such as inf and nan, so a caller that needs a finite number has to
// check for that.
std::optional<double> read_float(std::string_view s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

// An unknown column, a row that ends before the column and an empty cell all give the same empty
// result, so short rows need no special care.
std::optional<std::string> column_text(const std::vector<std::string>& row, const Columns& columns,
                                       std::string_view name) {
  auto it = columns.find(name);
  if (it == columns.end() || it->second >= row.size() || row[it->second].empty()) return std::nullopt;
  return row[it->second];
}

// There are two levels of absence: a refusal means that the cell is not a number, and an empty
// optional inside a good result means that it is blank. A cell of white space alone counts as
// blank.
Io<std::optional<double>> column_number(const std::vector<std::string>& row, const Columns& columns, std::size_t n,
                                        std::string_view id, std::string_view name) {
  auto c = column_text(row, columns, name);
  const std::string t(c ? text::trim(*c) : std::string_view());
  if (t.empty()) return std::optional<double>();
  auto d = read_float(t);
  if (!d)
    return read_refused("row " + std::to_string(n) + " (" + std::string(id) + "): " + std::string(name) + " '" + t +
                        "' is not a number");
  return std::optional<double>(*d);
}

// The title comes from the caller, because a CSV does not hold one; if it is missing it stays
// empty here.
Io<ImportedPlan> read_csv(std::string_view text, const std::optional<std::string>& title) {
  // Spreadsheets often put a byte order mark first. Left in place it would become part of the
  // first header name, and that column would not be recognised.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto rows = read_tokenize(text);
  if (!rows)
    return read_refused("the CSV ends inside a quoted cell (it opened before line " + std::to_string(rows.error()) +
                        "): a closing \" is missing");
  if (rows->empty()) return read_refused("the CSV is empty: it needs a header row with at least a title column.");
  Columns col;
  std::vector<CustomColumn> custom;
  ImportedPlan out;
  out.title = title.value_or("");
  // Both times are taken once, so everything made from this file carries the same ones.
  const std::string created = time::now_rfc3339();
  const std::string updated = collections::now_rfc3339_micros();
  const auto& header = rows->front().cells;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string cell(text::trim(header[i]));
    // A column without a name is passed over, and whatever its cells hold is ignored.
    if (cell.empty()) continue;
    const auto& known = read_known_columns();
    if (std::find(known.begin(), known.end(), cell) != known.end()) {
      // emplace does not overwrite, so when a name appears twice the first column counts.
      col.emplace(cell, i);
      continue;
    }
    bool found = false;
    // A custom column looks like Size {"id":"f1","type":"number"}. The name may itself contain "
    // {", so each such place is tried until the rest of the cell parses as an object with a text
    // id. In A {b} {"id":"f"} the first try fails and the second gives the name A {b}.
    for (std::size_t at = cell.find(" {"); at != std::string::npos && !found; at = cell.find(" {", at + 1)) {
      auto def = json::parse(std::string_view(cell).substr(at + 1));
      if (!def || !def->is_object() || !read_text(*def, "id")) continue;
      CustomColumn c{i, *read_text(*def, "id"), unguard_cell(cell.substr(0, at)), read_text(*def, "type").value_or("text")};
      json::Array options;
      // The options are taken over only if all of them are texts; a single other value leaves the
      // list empty.
      if (const json::Value* o = def->find("options"); o && o->is_array() &&
                                                       std::all_of(o->as_array().begin(), o->as_array().end(),
                                                                   [](const json::Value& e) { return e.is_string(); }))
        options = o->as_array();
      const json::Value* req = def->find("required");
      out.fields.push_back(json::Object{
          {"id", c.id},
          {"title", c.name},
          {"fields", json::Object{{"type", c.type}, {"options", std::move(options)}, {"required", req && req->is_bool() && req->as_bool()}}},
          {"origin", "imported"},
          {"createdAt", created},
          {"updatedAt", updated}});
      custom.push_back(std::move(c));
      found = true;
    }
    if (!found)
      return read_refused("column '" + cell + "' is not one this import reads. It reads " +
                          read_joined(read_known_columns()) +
                          " and custom fields as exported (Name {\"id\":\u2026,\"type\":\u2026}); a CSV from another "
                          "tool needs its columns renamed to these");
  }
  // Only the column is required here. A row with an empty title cell still becomes an item with an
  // empty title.
  if (!col.contains("title"))
    return read_refused("the CSV has no title column. Its header row should name these columns: " +
                        read_joined(read_known_columns()));
  for (std::size_t r = 1; r < rows->size(); ++r) {
    const auto& cells = (*rows)[r].cells;
    // The header is row 1, so the first data row is row 2. Blank lines were dropped earlier and
    // are not counted, so this can differ from the line number in the file.
    const std::size_t n = r + 1;
    auto cell = [&](std::string_view name) { return column_text(cells, col, name); };
    std::string id = cell("id").value_or("");
    if (id.empty()) {
      // Other rows can name this item by its placeholder: with ~row2 in the parent cell of row 3,
      // the item of row 3 goes under that of row 2. The set of generated ids records which ones
      // were made up here.
      id = "~row" + std::to_string(n);
      out.generated.insert(id);
    }
    auto row_refused = [&](const std::string& why) { return read_refused("row " + std::to_string(n) + " (" + id + "): " + why); };
    // The row's texts straight into the item (every one is a plain text;
    // the plan's checks judge them once the file is read).
    v2_tasks::Task item;
    v2_tasks::Task& t = item;
    t.id = id;
    t.title = unguard_cell(cell("title").value_or(""));
    t.status = cell("status").value_or("todo");
    t.kind = cell("kind").value_or("task");
    t.origin = "imported";
    t.created_at = created;
    t.updated_at = updated;
    t.plan.start = cell("start");
    t.plan.end = cell("end");
    auto duration = column_number(cells, col, n, id, "duration");
    // A duration that is present but not a number refuses the whole file, not just the row.
    if (!duration) return std::unexpected(duration.error());
    t.plan.duration = *duration;
    // One of the two cells is enough for a baseline; the other end then stays unset.
    if (cell("baselineStart") || cell("baselineEnd")) t.plan.baseline = schedule::Baseline{cell("baselineStart"), cell("baselineEnd")};
    for (const auto& c : custom) {
      // Custom columns are found by position, not by name, but follow the rule of column_text: a
      // short row or an empty cell leaves the field unset.
      auto v = c.at < cells.size() && !cells[c.at].empty() ? std::optional<std::string>(cells[c.at]) : std::nullopt;
      if (!v) continue;
      json::Value value;
      const std::string trimmed(text::trim(*v));
      if (c.type == "multiSelect") {
        auto list = list_from_cell(*v);
        if (!list) return row_refused("field '" + c.name + "': " + list.error().message);
        json::Array a;
        for (auto& s : *list) a.emplace_back(std::move(s));
        value = std::move(a);
      } else if (c.type == "checkbox") {
        // Only these six words, in either case, become true or false. Any other text is kept as it
        // is, so that nothing the cell held is dropped silently.
        const std::string low = text::to_lower(trimmed);
        if (low == "1" || low == "true" || low == "yes") value = true;
        else if (low == "0" || low == "false" || low == "no") value = false;
        else value = unguard_cell(*v);
      } else if (c.type == "number") {
        // Whole numbers are tried first, so 5 stays an integer and 5.5 becomes a floating value.
        // Text such as inf parses as a number but is not finite, so it is kept as text.
        if (auto w = read_whole(trimmed)) value = *w;
        else if (auto d = read_float(trimmed); d && std::isfinite(*d)) value = *d;
        else value = unguard_cell(*v);
      } else {
        value = unguard_cell(*v);
      }
      t.plan.fields.set(c.id, std::move(value));
    }
    t.parent = cell("parent");
    if (auto a = cell("assignee")) t.assignee = unguard_cell(*a);
    t.priority = cell("priority");
    auto estimate = column_number(cells, col, n, id, "estimate");
    if (!estimate) return std::unexpected(estimate.error());
    t.estimate = *estimate;
    auto labels = list_from_cell(cell("labels").value_or(""));
    if (!labels) return row_refused(labels.error().message);
    t.labels = std::move(*labels);
    if (auto b = cell("body")) t.body = unguard_cell(*b);
    const std::string deps = unguard_cell(cell("dependsOn").value_or(""));
    std::size_t i = 0;
    // The condition includes the size itself because the last part has no semicolon after it. For
    // "t1; t2" the parts end at 2 and 6, then i becomes 7 and the loop stops. An empty cell gives
    // one empty part, which is skipped.
    while (i <= deps.size()) {
      const std::size_t end = std::min(deps.find(';', i), deps.size());
      const std::string part(text::trim(std::string_view(deps).substr(i, end - i)));
      i = end + 1;
      if (part.empty()) continue;
      std::string target = part, type = "FS";
      std::int64_t lag = 0;
      // The last opening bracket is used, and only if the part ends with a closing one. For "x(y)"
      // the bracket is at 1, the label is the single character y and the target is x.
      if (const std::size_t open = part.rfind('('); part.ends_with(')') && open != std::string::npos) {
        auto label = charter::parse_dependency_label(std::string_view(part).substr(open + 1, part.size() - open - 2));
        if (!label) return row_refused(label.error().message);
        type = label->first;
        lag = label->second;
        target = std::string(text::trim(std::string_view(part).substr(0, open)));
      }
      // The limit applies in both directions: 100000 and -100000 pass, 100001 is refused.
      if (lag > 100000 || lag < -100000) return row_refused("'" + part + "': the lag is at most 100000 days either way");
      std::optional<std::string> to_project;
      // In "a@p" the target is a and the project is p. The label was cut off before this, so it
      // cannot end up in the project's name.
      if (const std::size_t at = target.find('@'); at != std::string::npos) {
        to_project = std::string(text::trim(std::string_view(target).substr(at + 1)));
        target = std::string(text::trim(std::string_view(target).substr(0, at)));
      }
      if (target.empty()) return row_refused("'" + part + "' names no item");
      edges::Edge e;
      // The row's own item is the one that waits. For a row without an id this is the placeholder,
      // so the dependency has to be renamed together with the item.
      e.from = id;
      e.to = target;
      e.to_project = to_project;
      e.dep_type = type;
      e.lag = lag;
      e.created_at = created;
      e.updated_at = updated;
      out.deps.push_back(std::move(e));
    }
    out.items.push_back(std::move(t));
  }
  return out;
}

}  // namespace rez::plan_io
