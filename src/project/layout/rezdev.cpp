// rezdev layout resolve|ops
//   resolve: {"type": a project type, "overlay": an overlay or null} on
//            stdin → {"resolved": the type with the overlay applied,
//            "sources": where each view and widget comes from}.
//   ops:     {"type", "overlay" (null: none), "ops": [operations]} on stdin
//            → the overlay after the operations, or the first refusal.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "project/layout/ops.hpp"
#include "project/layout/resolve.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace layout = rez::layout;

// What stdin held, decoded. An overlay left empty means the type is used as it is, and ops stays a
// default value unless the ops command asked for it.
struct Input {
  rez::config::ProjectType type;
  std::optional<layout::LayoutOverlay> overlay;
  json::Value ops;
};

// Decodes stdin key by key and stops at the first problem, returning the sentence to print. With
// with_ops false, an `ops` key in the input is ignored.
rez::Result<Input, std::string> read_input_layout(bool with_ops) {
  auto v = json::parse(rezdev::read_stdin());
  if (!v || !v->is_object()) return std::unexpected(std::string("the input is not a JSON object"));
  Input in;
  const json::Value* type = v->find("type");
  if (!type) return std::unexpected(std::string("the input has no `type`"));
  auto t = json::from_value<rez::config::ProjectType>(*type);
  if (!t) return std::unexpected("`type` is not a project type: " + t.error().detail());
  in.type = std::move(*t);
  // A missing overlay and a null one mean the same: in.overlay stays empty.
  if (const json::Value* o = v->find("overlay"); o && !o->is_null()) {
    auto read = json::from_value<layout::LayoutOverlay>(*o);
    if (!read) return std::unexpected("`overlay` is not a layout overlay: " + read.error().detail());
    in.overlay = std::move(*read);
  }
  if (with_ops) {
    const json::Value* ops = v->find("ops");
    if (!ops) return std::unexpected(std::string("the input has no `ops`"));
    in.ops = *ops;
  }
  return in;
}

// Writes the answer as one line of JSON and returns 0, which run_layout passes on as its own
// result.
int print_layout(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

// Checks the subcommand before touching stdin, so a wrong call gets the usage line instead of
// waiting for input.
int run_layout(const rezdev::Args& a) {
  const std::string usage = "usage: rezdev layout resolve|ops (the input on stdin)";
  if (a.size() != 1 || (a[0] != "resolve" && a[0] != "ops")) return rezdev::fail(usage);
  auto in = read_input_layout(a[0] == "ops");
  if (!in) return rezdev::fail(in.error());
  if (a[0] == "resolve") {
    // The pointer refers into `in`, which outlives the call; null stands for no overlay.
    auto r = layout::build_for_project(in->type, in->overlay ? &*in->overlay : nullptr);
    if (!r) return rezdev::fail(r.error().message);
    return print_layout(json::Object{{"resolved", json::to_value(r->type)}, {"sources", r->sources.to_json()}});
  }
  auto ops = layout::ops_from_value(in->ops);
  if (!ops) return rezdev::fail(ops.error().message);
  // Without an overlay the operations start from an empty one. apply_ops edits this local value in
  // place, and a refusal returns before it is printed, so a half-edited overlay never reaches
  // stdout.
  layout::LayoutOverlay overlay = in->overlay.value_or(layout::LayoutOverlay{});
  if (auto st = layout::apply_ops(overlay, in->type, *ops); !st) return rezdev::fail(st.error().message);
  return print_layout(json::to_value(overlay));
}

const rezdev::Family family_layout("layout", "resolve|ops", &run_layout);

}  // namespace
