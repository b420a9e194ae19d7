// rezdev age plan|names
//   plan:  {"projectId","query","limit"} on stdin: the graph, the SQL (its
//          tag fixed to "kgtag" so the text can be compared), the column
//          names and whether a limit was appended; or exit 1 with the
//          refusal's sentence.
//   names: ID...: each project id's mirror graph name and label name.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "kg/age/age.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace age = rez::age;

int print_age(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

int run_age(const rezdev::Args& a) {
  const std::string usage = "usage: rezdev age plan (a JSON request on stdin) | names ID...";
  if (a.empty()) return rezdev::fail(usage);
  if (a[0] == "names") {
    json::Array out;
    for (std::size_t i = 1; i < a.size(); ++i) {
      json::Object o;
      o.push_back("id", a[i]);
      o.push_back("graph", age::graph_name(a[i]));
      o.push_back("label", age::label_name(a[i]));
      out.push_back(json::Value(std::move(o)));
    }
    return print_age(json::Value(std::move(out)));
  }
  if (a[0] != "plan" || a.size() != 1) return rezdev::fail(usage);
  auto in = json::parse(rezdev::read_stdin());
  if (!in || !in->is_object()) return rezdev::fail("the input is not a JSON object");
  const auto* id = in->find("projectId");
  const auto* q = in->find("query");
  const auto* l = in->find("limit");
  std::uint64_t limit = 20;
  if (l && l->kind() == json::Kind::Uint) limit = l->as_uint();
  if (l && l->kind() == json::Kind::Int && l->as_int() >= 0) limit = static_cast<std::uint64_t>(l->as_int());
  auto p = age::plan(id && id->is_string() ? id->as_string() : "", q && q->is_string() ? q->as_string() : "", limit,
                     "kgtag");
  if (!p) return rezdev::fail(p.error().message);
  json::Object o;
  o.push_back("graph", p->graph);
  o.push_back("sql", p->sql);
  json::Array cols;
  for (const auto& c : p->columns) cols.push_back(json::Value(c));
  o.push_back("columns", std::move(cols));
  o.push_back("appendedLimit", p->appended_limit);
  return print_age(json::Value(std::move(o)));
}

const rezdev::Family family_age("age", "plan|names", &run_age);

}  // namespace
