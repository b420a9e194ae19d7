// rezdev plans link ROOT PLAN PROJECT [--items a,b] [--docs d,e]
//   what a conversion's link step writes: the plan's plan_links record, the
//   project's meta.plan (the project is made when missing) and the stamped
//   copies plan/<path> of the documents; prints {"linkId"}.
// rezdev plans origin stamp PLAN PATH REV | parse
//   the document on stdin; stamp prints {"text"}, parse {"origin", "text"}
//   or {"origin": null}.
#include <cstdio>

#include "base/json/write.hpp"
#include "planning/plan_copies/copies.hpp"
#include "project/collections/plan_specs.hpp"
#include "planning/plans/write.hpp"
#include "project/collections/declared.hpp"
#include "project/project/create.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"
#include "rezdev/rezdev.hpp"

namespace {

using rez::json::Array;
using rez::json::Object;
using rez::json::Value;

// Ends a command: one line of JSON on stdout and exit code 0, so callers can return its result
// directly.
int print_plans(Object o) {
  std::printf("%s\n", rez::json::write(Value(std::move(o))).c_str());
  return 0;
}

// Empty pieces are dropped and nothing is trimmed: "a,,b," gives a and b, and an empty string
// gives an empty list. The loop runs while at <= s.size() because a trailing comma leaves at equal
// to the size, where substr still gives a valid empty piece.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= s.size()) {
    const std::size_t comma = s.find(',', at);
    std::string piece = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// The order matters: the plan's link record is created first because its id goes into the
// project's meta.plan, and the document copies are written last. Each failure ends the command
// with that step's message.
int run_plans_link(const rezdev::Args& args) {
  const std::string usage = "usage: rezdev plans link ROOT PLAN PROJECT [--items a,b] [--docs d,e]";
  if (args.size() < 3) return rezdev::fail(usage);
  const std::filesystem::path root = args[0];
  const std::string& plan = args[1];
  const std::string& project_id = args[2];
  std::vector<std::string> items, docs;
  // Options come in pairs of flag and value, hence the step of two. A flag with no value after it
  // gets the usage text, and a flag given twice keeps only its last list.
  for (std::size_t i = 3; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return rezdev::fail(usage);
    if (args[i] == "--items") items = split_commas(args[i + 1]);
    else if (args[i] == "--docs") docs = split_commas(args[i + 1]);
    else return rezdev::fail(usage);
  }
  // Nothing has been written yet when the plan turns out to be missing or to be a project of
  // another type.
  if (auto ok = rez::plans::require_plan(root, plan); !ok) return rezdev::fail(ok.error().text);
  auto there = rez::project::exists(root, project_id);
  if (!there) return rezdev::fail(there.error().message);
  // A project made here gets its id as its title and no project type.
  if (!*there)
    if (auto made = rez::project::create(root, project_id, project_id, std::nullopt); !made)
      return rezdev::fail(made.error().message);
  Array item_list, doc_list;
  for (const auto& i : items) item_list.push_back(i);
  for (const auto& d : docs) doc_list.push_back(d);
  auto record = rez::records::create_record(
      root, plan, rez::plans::plan_links_spec(), project_id, std::nullopt,
      Object{{"project", project_id}, {"items", std::move(item_list)}, {"docs", std::move(doc_list)}});
  if (!record) return rezdev::fail(record.error().text);
  // The created record may come wrapped under "record" or as the answer itself; both forms lead to
  // its id.
  const Value* rec = record->find("record");
  if (!rec) rec = &*record;
  const std::string link_id = rec->find("id")->as_string();
  // The link holds in both directions: the plan's record names the project, and meta.plan names
  // the plan and the record's id.
  auto linked = rez::project::edit(root, project_id, "plan_link", [&](rez::project::Project& p) -> rez::Result<Value> {
    p.meta.plan = rez::project::PlanRef{plan, link_id};
    return Value(Object{{"plan", plan}, {"link", link_id}});
  });
  if (!linked) return rezdev::fail(linked.error().message);
  for (const auto& path : docs) {
    auto text = rez::project::read_artifact(root, plan, path);
    if (!text) return rezdev::fail(text.error().message);
    // The revision is taken from the plan's text as read, before the stamp is added, so it
    // describes the original and not the copy. A document "notes.md" is written to the project as
    // "plan/notes.md".
    const std::string copy =
        rez::plan_copies::stamp_origin(*text, {plan, path, rez::plan_copies::text_rev(*text)});
    if (auto w = rez::project::write_artifact(root, project_id, "plan/" + path, copy); !w)
      return rezdev::fail(w.error().message);
  }
  return print_plans(Object{{"linkId", link_id}});
}

// The argument count is checked together with the subcommand, and stdin is read only after one
// matches, so a wrong call gets the usage text without waiting for input.
int run_plans_origin(const rezdev::Args& args) {
  const std::string usage = "usage: rezdev plans origin stamp PLAN PATH REV | parse";
  if (args.size() == 4 && args[0] == "stamp")
    return print_plans(Object{{"text", rez::plan_copies::stamp_origin(rezdev::read_stdin(), {args[1], args[2], args[3]})}});
  if (args.size() == 1 && args[0] == "parse") {
    auto parsed = rez::plan_copies::parse_origin(rezdev::read_stdin());
    if (!parsed) return print_plans(Object{{"origin", Value()}});
    return print_plans(Object{
        {"origin", Object{{"plan", parsed->origin.plan}, {"path", parsed->origin.path}, {"rev", parsed->origin.rev}}},
        {"text", parsed->text}});
  }
  return rezdev::fail(usage);
}

// These objects hand over the name, the usage and the function when they are constructed at static
// initialization. The two run functions have internal linkage, so they are reached only through
// the pointers given here.
const rezdev::Family link_family("plans link", "ROOT PLAN PROJECT [--items a,b] [--docs d,e]", &run_plans_link);
const rezdev::Family origin_family("plans origin", "stamp PLAN PATH REV | parse", &run_plans_origin);

}  // namespace
