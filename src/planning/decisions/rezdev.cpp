// rezdev family of the decision log: decisions fields, with
// {fields, prior, id, via, today} on stdin, gives the fields as a write
// would store them, or the sentence that refuses them.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "planning/decisions/decisions.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

int run_decisions(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "fields") return rezdev::fail("usage: rezdev decisions fields (JSON on stdin)");
  auto input = json::parse(rezdev::read_stdin());
  if (!input) return rezdev::fail(input.error().text());
  const json::Value* f = input->find("fields");
  if (!f || !f->is_object()) return rezdev::fail("fields must be an object");
  json::Object fields = f->as_object();
  const json::Value* prior = input->find("prior");
  const json::Value* id = input->find("id");
  const json::Value* via = input->find("via");
  const json::Value* today = input->find("today");
  std::optional<std::string_view> rid;
  if (id && id->is_string()) rid = id->as_string();
  auto ok = rez::decisions::check_fields(fields, prior && prior->is_object() ? &prior->as_object() : nullptr, rid,
                                         via && via->is_string() ? via->as_string() : "unknown",
                                         today && today->is_string() ? today->as_string() : "");
  if (!ok) return rezdev::fail(ok.error().message);
  std::printf("%s\n", json::write(json::Value(std::move(fields))).c_str());
  return 0;
}

const rezdev::Family decisions_family("decisions", "fields (JSON on stdin)", &run_decisions);

}  // namespace
