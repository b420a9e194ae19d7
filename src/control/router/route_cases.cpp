/*
 * Reads request cases from a JSON file and plays them against an http::Service in process, with no
 * socket between. load() turns the file into Case values, call() takes one through begin, the body
 * limit and finish as a transport would, and check() compares each answer with what its case
 * expects. Problems are reported as gtest failures, so the functions belong inside a running test.
 */
#include "control/router/route_cases.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::route_cases {
namespace {

// A missing key and a value that is not a string both give "", which load() then treats as absent
// for the required fields.
std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// A value that is not a string is kept as its JSON text, so a header given as 600 becomes "600".
std::vector<std::pair<std::string, std::string>> pairs_of(const json::Object& o, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const json::Value* v = o.find(key); v && v->is_object())
    for (const auto& [k, val] : v->as_object()) out.emplace_back(k, val.is_string() ? val.as_string() : json::write(val));
  return out;
}

}  // namespace

std::vector<Case> load(const std::filesystem::path& under_source) {
  auto path = testing::source_dir() / under_source;
  std::string text = testing::read_file(path);
  auto doc = json::parse(text);
  if (!doc || !doc->is_array()) {
    ADD_FAILURE() << path << ": not a JSON list of cases" << (doc ? "" : ": " + doc.error().text());
    return {};
  }
  std::vector<Case> out;
  for (const auto& item : doc->as_array()) {
    // One malformed case discards the whole list, so a test cannot pass on part of its file.
    if (!item.is_object()) {
      ADD_FAILURE() << path << ": a case is not an object";
      return {};
    }
    const auto& o = item.as_object();
    Case c;
    c.name = text_of(o, "case");
    c.method = text_of(o, "method");
    c.target = text_of(o, "target");
    // Asked by presence, because an explicit "" must replace the default host and make call() send
    // none.
    if (o.contains("host")) c.host = text_of(o, "host");
    c.headers = pairs_of(o, "headers");
    c.body = text_of(o, "body");
    if (const json::Value* n = o.find("bodySize")) {
      std::uint64_t size = 0;
      if (n->get_u64(size)) c.body.assign(size, 'x');
    }
    // Read after "body" and "bodySize", so "json" wins over both. A content type the case names
    // itself, in any letter case, is kept.
    if (const json::Value* j = o.find("json")) {
      c.body = json::write(*j);
      bool typed = false;
      for (const auto& [k, v] : c.headers) typed |= http::iequals(k, "content-type");
      if (!typed) c.headers.emplace_back("content-type", "application/json");
    }
    if (const json::Value* t = o.find("token"); t && t->is_bool()) c.token = t->as_bool();
    std::uint64_t status = 0;
    const json::Value* s = o.find("status");
    // The bound of 999 also keeps the cast to 16 bits below from losing anything.
    if (c.name.empty() || c.method.empty() || c.target.empty() || !s || !s->get_u64(status) || status > 999) {
      ADD_FAILURE() << path << ": a case needs \"case\", \"method\", \"target\" and \"status\": " << json::write(item);
      return {};
    }
    c.status = static_cast<std::uint16_t>(status);
    // The optional expectations stay unset when their key is absent, and check() skips those; an
    // "answer" of "" does demand an empty body.
    if (o.contains("contentType")) c.content_type = text_of(o, "contentType");
    if (o.contains("answer")) c.answer = text_of(o, "answer");
    if (const json::Value* a = o.find("answerJson")) c.answer_json = *a;
    c.answer_headers = pairs_of(o, "answerHeaders");
    if (const json::Value* a = o.find("absentHeaders"); a && a->is_array())
      for (const auto& h : a->as_array())
        if (h.is_string()) c.absent_headers.push_back(h.as_string());
    out.push_back(std::move(c));
  }
  return out;
}

http::Response call(http::Service& svc, const Case& c, std::string_view token) {
  http::Request req;
  req.method = c.method;
  req.target = c.target;
  auto q = req.target.find('?');
  // Without a query q is npos and substr takes the whole target. Only the path is decoded; target
  // and query stay raw.
  req.path = http::percent_decode(std::string_view(req.target).substr(0, q));
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  if (!c.host.empty()) req.headers.add("Host", c.host);
  if (c.token) req.headers.add("x-rez-token", std::string(token));
  for (const auto& [k, v] : c.headers) req.headers.set(k, v);
  req.body = c.body;
  auto b = svc.begin(req);
  if (b.answer) return std::move(*b.answer);
  // A body of exactly the limit passes; one byte more is refused, still with the state from begin.
  if (req.body.size() > b.body_limit)
    return svc.refused(b.state, http::Response::text(413, std::string(http::kBodyTooLarge)));
  // The service may answer from another thread, so the call blocks until the promise is filled.
  // The callback holds p by reference and relies on that wait.
  std::promise<http::Response> p;
  auto f = p.get_future();
  svc.finish(std::move(req), b.state, [&p](http::Response r) { p.set_value(std::move(r)); });
  return f.get();
}

void check(http::Service& svc, std::span<const Case> cases, std::string_view token) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " (" + c.method + " " + c.target + ")");
    auto r = call(svc, c, token);
    EXPECT_EQ(r.status, c.status);
    if (c.content_type) {
      EXPECT_EQ(r.headers.get("content-type").value_or(""), *c.content_type);
    }
    if (c.answer) {
      EXPECT_EQ(r.body, *c.answer);
    }
    if (c.answer_json) {
      auto got = json::parse(r.body);
      EXPECT_TRUE(got) << r.body;
      if (got) {
        // Both sides are written anew from parsed values, so white space does not matter but the
        // order of keys does.
        EXPECT_EQ(json::write(*got), json::write(*c.answer_json));
      }
    }
    for (const auto& [k, v] : c.answer_headers) EXPECT_EQ(r.headers.get(k).value_or("(none)"), v) << k;
    for (const auto& k : c.absent_headers) EXPECT_FALSE(r.headers.has(k)) << k << ": " << r.headers.get(k).value_or("");
  }
}

}  // namespace rez::route_cases
