// rezdev families of the split layout's project parts: v2 list|save ROOT
// PROJECT KIND, v2 parse KIND ID [PATH] and v2 render KIND (a file's text or
// {record, extra} on stdin).
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "project/project_store/project.hpp"
#include "rezdev/rezdev.hpp"
#include "store/handle/handle.hpp"
#include "v2/layout/parts.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = rez::json;
namespace it = rez::item_file;
using rez::v2_project::PartKind;

// Gives 0 so that a handler can end with `return print_v2_layout(...)`. The flush sends the line
// out before the handler returns.
int print_v2_layout(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

// A separator goes in only once out holds text, so the list neither starts nor ends with a comma.
// The text serves the message for an unknown kind.
std::string kinds_text() {
  std::string out;
  for (const auto& p : rez::v2_project::part_kinds()) out += (out.empty() ? "" : ", ") + std::string(p.name);
  return out;
}

// Calls f with a value of the kind's record type.
template <class F>
int with_kind(const std::string& name, F&& f) {
  // The name is looked up before f runs, so an unknown kind never reaches f. The empty record
  // passed to f only carries its type: the handlers' lambdas take an unnamed T and ignore the
  // value. f is compiled for each of the eight types, so its body must be valid for all of them.
  auto k = rez::v2_project::part_kind(name);
  if (!k) return rezdev::fail("'" + name + "' is not a part kind (" + kinds_text() + ")");
  switch (*k) {
    case PartKind::Folders: return f(it::Folder{});
    case PartKind::Files: return f(it::FileMeta{});
    case PartKind::Brainstorm: return f(it::BrainstormQuestion{});
    case PartKind::Handoffs: return f(it::Handoff{});
    case PartKind::Attachments: return f(it::Attachment{});
    case PartKind::Comments: return f(it::Comment{});
    case PartKind::Prd: return f(it::PrdSection{});
    case PartKind::Scope: return f(it::ScopeCard{});
  }
  // Reached only if the kind is none of the eight cases above; a new PartKind needs its own case
  // there.
  return 1;
}

int run_list(const rezdev::Args& a) {
  if (a.size() != 3) return rezdev::fail("usage: rezdev v2 list ROOT PROJECT KIND");
  auto dir = rez::project::project_dir(a[0], a[1]);
  if (!dir) return rezdev::fail(dir.error().message);
  // The lambda runs before run_list returns, so capturing dir and the arguments by reference
  // holds. The same goes for the other handlers.
  return with_kind(a[2], [&]<class T>(T) {
    auto listed = rez::v2_project::list_part<T>(*dir);
    if (!listed) return rezdev::fail(listed.error());
    json::Array out;
    // The id comes from the listing and stands beside the record, not inside it.
    for (const auto& [id, item] : *listed) out.push_back(json::Object{{"id", id}, {"record", it::to_value(item->record)}});
    return print_v2_layout(json::Value(std::move(out)));
  });
}

// Checks run in order: project id, JSON on stdin, opening the store, then the kind and the items.
// save_part is called once, after every item has been converted, so one bad item means no save at
// all.
int run_save(const rezdev::Args& a) {
  if (a.size() != 3) return rezdev::fail("usage: rezdev v2 save ROOT PROJECT KIND < list-or-document.json");
  if (auto ok = rez::project::validate_id(a[1]); !ok) return rezdev::fail(ok.error().message);
  auto input = json::parse(rezdev::read_stdin());
  if (!input) return rezdev::fail(input.error().text());
  auto h = rez::store::projects::open_store(a[0], a[1]);
  if (!h) return rezdev::fail(h.error());
  return with_kind(a[2], [&]<class T>(T) {
    // Points into input, which outlives the lambda. A bare array is used as it stands.
    const json::Value* list = &*input;
    // Stays unset for a bare array; only a document can give save_part a seeded value.
    std::optional<bool> seeded;
    if (const json::Object* doc = input->get_object()) {
      static const char* const keys[] = {"cards", "sections", "comments", "questions", "items", "attachments"};
      // From here a document must name its list under one of the keys. The loop does not stop at a
      // match, so with both "cards" and "items" present, "items" is taken, being later in keys.
      list = nullptr;
      for (const char* k : keys)
        if (const json::Value* v = doc->find(k)) list = v;
      seeded = rez::v2_project::scope_doc_view({}, *doc).seeded;
    }
    if (!list || !list->is_array()) return rezdev::fail("the input is not a list of items or a part's document");
    std::vector<T> records;
    for (const auto& v : list->as_array()) {
      auto r = it::from_value<T>(v);
      if (!r) return rezdev::fail(r.error());
      records.push_back(std::move(*r));
    }
    auto saved = rez::v2_project::save_part<T>(**h, records, seeded);
    if (!saved) return rezdev::fail(saved.error());
    return print_v2_layout(json::Object{{"saved", records.size()}});
  });
}

int run_parse(const rezdev::Args& a) {
  if (a.size() < 2 || a.size() > 3) return rezdev::fail("usage: rezdev v2 parse KIND ID [PATH] < file");
  const std::string text = rezdev::read_stdin();
  return with_kind(a[0], [&]<class T>(T) {
    // Without PATH the ID also serves as the path argument.
    auto r = it::read<T>(a[1], text, a.size() == 3 ? a[2] : a[1]);
    if (!r) return rezdev::fail(r.error());
    return print_v2_layout(json::Object{{"record", it::to_value(r->record)}, {"extra", r->extra}});
  });
}

int run_render(const rezdev::Args& a) {
  if (a.size() != 1) return rezdev::fail("usage: rezdev v2 render KIND < {\"record\":..,\"extra\":..}");
  auto input = json::parse(rezdev::read_stdin());
  if (!input) return rezdev::fail(input.error().text());
  return with_kind(a[0], [&]<class T>(T) {
    const json::Value* rec = input->find("record");
    if (!rec) return rezdev::fail("missing field `record`");
    auto r = it::from_value<T>(*rec);
    if (!r) return rezdev::fail(r.error());
    json::Object extra;
    // An "extra" that is absent or not an object leaves extra empty, while a missing "record" is
    // an error.
    if (const json::Value* e = input->find("extra"); e && e->is_object()) extra = *e->get_object();
    return print_v2_layout(json::Value(it::render(*r, extra)));
  });
}

// These four objects are the only link here between the command words and the handlers; nothing
// else in the file calls the run_ functions.
const rezdev::Family list_family("v2 list", "ROOT PROJECT KIND", &run_list);
const rezdev::Family save_family("v2 save", "ROOT PROJECT KIND < list or document", &run_save);
const rezdev::Family parse_family("v2 parse", "KIND ID [PATH] < file text", &run_parse);
const rezdev::Family render_family("v2 render", "KIND < {record, extra}", &run_render);

}  // namespace
