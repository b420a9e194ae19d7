// rezdev recorder ...: the recorder's rules on their own.
//   recorder ended-body [JSON]   {body, end: {endedBy, durationMs, successor: {seat, session}}}
//                                (else stdin): the body with its "Ended:" line, as JSON
#include <cstdio>

#include "seats/recorder/record.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

// A null pointer, a value that is not an object, a missing key and a value that is not a string
// all give nullopt, so callers can pass a find() result unchecked.
std::optional<std::string> text_at_recorder(const json::Value* o, std::string_view key) {
  const auto* v = o && o->is_object() ? o->find(key) : nullptr;
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

int run_recorder(const rezdev::Args& a) {
  const char* usage = "recorder ended-body [JSON]";
  // At most one argument may follow the command word; without it the JSON is read from stdin.
  if (a.empty() || a[0] != "ended-body" || a.size() > 2) return rezdev::fail(usage);
  auto v = json::parse(a.size() == 2 ? a[1] : rezdev::read_stdin());
  if (!v || !v->is_object()) return rezdev::fail("recorder ended-body takes {body, end}");
  const json::Value* end = v->find("end");
  rez::work_record::WorkRecord r;
  r.ended_by = text_at_recorder(end, "endedBy");
  // A value that is not an integer leaves duration_ms unset rather than failing. The kind picks
  // the accessor, since an integer may be held signed or unsigned.
  if (const auto* d = end && end->is_object() ? end->find("durationMs") : nullptr; d && d->is_integer())
    r.duration_ms = d->kind() == json::Kind::Int ? d->as_int() : static_cast<std::int64_t>(d->as_uint());
  if (const auto* s = end && end->is_object() ? end->find("successor") : nullptr; s && s->is_object())
    r.successor = rez::work_record::Successor{text_at_recorder(s, "seat"), text_at_recorder(s, "session")};
  // A missing body counts as empty text; input is refused only when it does not parse to an
  // object.
  const std::string body = text_at_recorder(&*v, "body").value_or("");
  std::printf("%s\n", json::write(json::Value(rez::recorder::ended_body(body, r))).c_str());
  return 0;
}

}  // namespace

static rezdev::Family recorder_family("recorder", "ended-body [JSON]", &run_recorder);
