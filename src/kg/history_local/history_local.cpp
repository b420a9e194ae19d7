/*
 * Joins what the local history graph and the hosted builder say about one question into a single
 * JSON answer. Both sides are reduced to a result with a kind: ask_local_graph does so for the
 * local call, and PendingBuilder for the builder's call, which runs on another thread and reports
 * through a shared slot. merged_answer then rewrites the builder's project refs to local ones,
 * runs the merge function it was given, fills in project titles and records how each side fared
 * under "sources". When neither side answered, answer_error picks the status and error_answer the
 * body. The merge functions take the local answer first, and that order decides which copy of a
 * duplicate stays.
 */
#include "base/text/percent.hpp"
#include "kg/history_local/history_local.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>

#include "local/zuzaro/zuzaro.hpp"
#include "base/clock/wait.hpp"
#include "base/json/write.hpp"
#include "repo/builder/builder.hpp"
#include "service/runtime/blocking.hpp"
#include "terminals/cloud_auth/cloud_auth.hpp"
#include "control/errors/errors.hpp"

namespace rez::history_local {

namespace {

// A missing member, or one that is not an array, reads as an empty list, so the merges need no
// special case for a side that gave nothing. The reference points into v or at the shared static
// array, so v has to outlive its use.
const json::Array& history_list(const json::Value& v, std::string_view key) {
  static const json::Array empty;
  if (const auto* m = v.find(key); m && m->get_array()) return *m->get_array();
  return empty;
}

// Only a boolean true marks a stub; an absent "stub", false, or text such as "true" counts as a
// full node.
bool history_is_stub(const json::Value& v) {
  const auto* s = v.find("stub");
  return s && s->get_bool() && *s->get_bool();
}

// An item's identity in a union: its ref; items without one all share the
// empty ref, so only the first of them stays.
std::string history_item_key(const json::Value& item) { return hit_ref(item); }

// An edge's identity: src, dst and kind (each absent or not text as empty),
// NUL between them; its other members do not make it another edge.
std::string history_edge_key(const json::Value& edge) {
  const auto text = [&](std::string_view k) -> std::string {
    const auto* v = edge.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  return text("src") + '\0' + text("dst") + '\0' + text("kind");
}

// A neighbour's identity: its edge's key, NUL, its node's ref; one that is
// not an object is a single NUL.
std::string history_neighbour_key(const json::Value& neighbour) {
  // The lone NUL cannot clash with an object's key, which holds at least three NULs: two from the
  // edge key and one before the node's ref.
  if (!neighbour.is_object()) return std::string(1, '\0');
  static const json::Value none;
  const auto* edge = neighbour.find("edge");
  const auto* node = neighbour.find("node");
  return history_edge_key(edge ? *edge : none) + '\0' + hit_ref(node ? *node : none);
}

// The items of both, the first of each identity kept, in order.
json::Array history_union(const json::Array& a, const json::Array& b,
                          std::string (*key_of)(const json::Value&) = &history_item_key) {
  json::Array out;
  std::set<std::string> seen;
  for (const auto* list : {&a, &b}) {
    for (const auto& item : *list) {
      // insert reports false for a key already seen, so the copy from a stays and the one from b
      // is dropped, even when their other members differ. Callers pass the local list as a for
      // this reason.
      if (seen.insert(key_of(item)).second) out.push_back(item);
    }
  }
  return out;
}

}  // namespace

// Adds the caller's limits to the arguments of a local graph call. With no scope, or arguments
// that are not an object, they go back unchanged. Unset projects are written as "*", while an
// empty list is written as [], so "every project" and "no project" stay distinct.
json::Value add_caller_scope(json::Value args, const std::optional<CallerScope>& scope) {
  if (!scope || !args.is_object()) return args;
  json::Object s;
  s.push_back("agent", scope->agent);
  if (scope->projects) {
    json::Array ids;
    for (const auto& p : *scope->projects) ids.push_back(p);
    s.push_back("projects", std::move(ids));
  } else {
    s.push_back("projects", "*");
  }
  args.as_object().push_back("scope", std::move(s));
  return args;
}

json::Value drop_null_args(json::Value args) {
  if (!args.is_object()) return args;
  json::Object out;
  for (auto& [k, v] : args.as_object()) {
    if (!v.is_null()) out.push_back(k, std::move(v));
  }
  return json::Value(std::move(out));
}

// Cuts at commas, trims blanks and drops empty items: " a, ,b" gives "a" and "b". Text with
// nothing but commas and blanks gives nullopt, the same as absent text, so a caller never gets an
// empty list.
std::optional<std::vector<std::string>> split_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  std::size_t at = 0;
  // The bound is <= so that the piece after the last comma is read too; at ends up at size + 1,
  // because a missing comma is treated as one at the end.
  while (at <= text->size()) {
    auto comma = text->find(',', at);
    if (comma == std::string::npos) comma = text->size();
    std::string item = text->substr(at, comma - at);
    const auto b = item.find_first_not_of(" \t\r\n");
    const auto e = item.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    at = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Decides whether the builder may be asked, and with which cloud id. A project without a cloud id
// is "not_linked" whoever asks; after that a restricted caller needs the project's local id in its
// list. Without a project the question goes out only when ask_without_project is set and the
// caller is unrestricted, since no single project could be checked against its list.
Permission builder_permission(const std::optional<CallerScope>& scope, const std::optional<ProjectEntry>& project,
                              bool ask_without_project) {
  const bool restricted = scope && scope->restricted();
  if (project) {
    if (!project->cloud_id) return {false, std::nullopt, "not_linked"};
    if (!restricted) return {true, project->cloud_id, ""};
    // Dereferenced without a test: this relies on restricted() being true only when projects is
    // set.
    const auto& list = *scope->projects;
    if (std::find(list.begin(), list.end(), project->id) != list.end()) return {true, project->cloud_id, ""};
    return {false, std::nullopt, "not_allowed"};
  }
  if (ask_without_project && !restricted) return {true, std::nullopt, ""};
  return {false, std::nullopt, "not_allowed"};
}

// Swaps the local project id for the cloud one before a ref is sent: with id "p1" linked to "c9",
// "mg:project/p1" becomes "mg:project/c9". Refs of other kinds, unknown projects and unlinked ones
// pass through as they are. localize_refs does the reverse on the way back.
std::string to_cloud_ref(std::string_view ref, const std::vector<ProjectEntry>& projects) {
  constexpr std::string_view kProject = "mg:project/";
  if (!ref.starts_with(kProject)) return std::string(ref);
  const std::string_view id = ref.substr(kProject.size());
  for (const auto& p : projects) {
    if (p.id == id && p.cloud_id) return std::string(kProject) + *p.cloud_id;
  }
  return std::string(ref);
}

std::string hit_ref(const json::Value& element) {
  if (const auto* r = element.find("ref"); r && r->is_string()) return r->as_string();
  return {};
}

// Takes hits from both sides in turn, local first at each rank, and skips a ref already taken.
// Local [A, B] and builder [A, C] with limit 3 give A, then B and C: the builder's A is a
// duplicate and uses up none of the limit.
json::Value merge_hits(json::Value local, json::Value builder, std::size_t limit) {
  json::Array none_a, none_b;
  const auto hits_of = [](json::Value& v, json::Array& none) -> json::Array& {
    auto* o = v.get_object();
    auto* m = o ? o->find("hits") : nullptr;
    return m && m->is_array() ? m->as_array() : none;
  };
  json::Array& a = hits_of(local, none_a);
  json::Array& b = hits_of(builder, none_b);
  json::Array out;
  out.reserve(std::min(limit, a.size() + b.size()));  // the refs below view into the kept hits: no reallocation
  std::unordered_set<std::string_view> taken;
  taken.reserve(out.capacity());
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) && out.size() < limit; ++i) {
    for (auto* side : {&a, &b}) {
      if (i >= side->size() || out.size() >= limit) continue;
      // The hit is moved in before the duplicate test so that the view put into taken points at
      // its final place. A duplicate is popped again at once, and its view was never stored.
      out.push_back(std::move((*side)[i]));
      // A hit without a text ref has the empty ref, which only its first holder keeps.
      const auto* r = out.back().find("ref");
      const std::string_view ref = r && r->is_string() ? std::string_view(r->as_string()) : std::string_view();
      if (!taken.insert(ref).second) out.pop_back();
    }
  }
  // Members pushed, not listed: a braced list would copy every hit.
  json::Object o;
  o.push_back("hits", json::Value(std::move(out)));
  return json::Value(std::move(o));
}

json::Value merge_graph_answers(const json::Value& local, const json::Value& builder) {
  // Every local node, duplicates too; the index holds the last local
  // position of each ref. A cloud node takes the place of a stub of its
  // ref, is dropped beside a full node, and is appended (and indexed) when
  // its ref is new, so a later cloud node may replace an earlier cloud stub.
  json::Array nodes = history_list(local, "nodes");
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < nodes.size(); ++i) index[hit_ref(nodes[i])] = i;
  for (const auto& n : history_list(builder, "nodes")) {
    // nodes.size() is read before the push, so it is the very position the new node gets. For a
    // ref already known, try_emplace leaves the stored position alone.
    auto [at, fresh] = index.try_emplace(hit_ref(n), nodes.size());
    if (fresh) nodes.push_back(n);
    else if (history_is_stub(nodes[at->second])) nodes[at->second] = n;
  }
  json::Array edges = history_union(history_list(local, "edges"), history_list(builder, "edges"), &history_edge_key);
  bool truncated = false;
  // The merged graph is incomplete as soon as either side cut its own, so one true is enough.
  for (const auto* side : {&local, &builder}) {
    if (const auto* t = side->find("truncated"); t && t->get_bool() && *t->get_bool()) truncated = true;
  }
  json::Object o;
  o.push_back("nodes", json::Value(std::move(nodes)));
  o.push_back("edges", json::Value(std::move(edges)));
  o.push_back("truncated", truncated);
  return json::Value(std::move(o));
}

// A missing or non-integer time reads as 0, which puts such records behind those with a positive
// time.
std::int64_t occurred_at(const json::Value& record) {
  std::int64_t n = 0;
  if (const auto* at = record.find("occurredAt"); at && at->get_i64(n)) return n;
  return 0;
}

namespace {

// Newest first; at the same time the larger ref first.
void newest_first(json::Array& items) {
  std::stable_sort(items.begin(), items.end(), [](const json::Value& a, const json::Value& b) {
    const std::int64_t ta = occurred_at(a), tb = occurred_at(b);
    if (ta != tb) return ta > tb;
    return hit_ref(a) > hit_ref(b);
  });
}

// Standard Base64 with padding.
std::string history_base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte; its return value leaves that
  // NUL out, and the resize cuts it off. Four input bytes reserve 4 * 2 + 1 = 9 and end as 8
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

json::Value merge_file_items(const json::Value& local, const json::Value& builder) {
  json::Array items = history_union(history_list(local, "items"), history_list(builder, "items"));
  newest_first(items);
  json::Object o;
  o.push_back("items", json::Value(std::move(items)));
  return json::Value(std::move(o));
}

// Duplicates are removed and the union sorted before the cut, so the page holds the newest of both
// sides together. With limit 2 and times 30 and 10 locally and 20 from the builder, the page is
// 30, 20, and the cursor names the item at 20.
json::Value merge_timeline_items(const json::Value& local, const json::Value& builder, std::size_t limit) {
  json::Array all = history_union(history_list(local, "items"), history_list(builder, "items"));
  newest_first(all);
  // A side that has further pages makes the merged answer have more, even when the union fits the
  // limit. A null nextCursor counts as none.
  const bool cursor = (local.find("nextCursor") && !local.find("nextCursor")->is_null()) ||
                      (builder.find("nextCursor") && !builder.find("nextCursor")->is_null());
  const bool more = all.size() > limit || cursor;
  if (all.size() > limit) all.resize(limit);
  json::Object o;
  // The cursor is text a caller sends back as it is: the Base64 of the
  // last item's time and ref.
  std::optional<std::string> next;
  // An empty page gets no cursor, whatever the sides reported, because there is no last item to
  // build one from.
  if (more && !all.empty()) {
    json::Object c;
    c.push_back("occurredAt", occurred_at(all.back()));
    c.push_back("ref", hit_ref(all.back()));
    next = history_base64(json::write(json::Value(std::move(c))));
  }
  o.push_back("items", std::move(all));
  if (next) o.push_back("nextCursor", std::move(*next));
  return json::Value(std::move(o));
}

json::Value merge_node_answers(const json::Value& local, const json::Value& builder) {
  const json::Value* ln = local.find("node");
  const json::Value* bn = builder.find("node");
  // Null when neither has one, the one there when one has; of two, the
  // cloud's only when the local one is a stub.
  json::Value node = ln ? *ln : json::Value();
  if (bn && (!ln || history_is_stub(*ln))) node = *bn;
  json::Object o;
  o.push_back("node", std::move(node));
  o.push_back("neighbors", json::Value(history_union(history_list(local, "neighbors"), history_list(builder, "neighbors"),
                                                     &history_neighbour_key)));
  return json::Value(std::move(o));
}

// Picks one path whole and never splices the two. The builder's is used when the local path is
// empty or ends in a stub, that is, where the local graph knows no more than the ref; if the
// builder has no path either, the local one stays.
json::Value merge_trace_answers(const json::Value& local, const json::Value& builder) {
  const auto& lp = history_list(local, "path");
  const bool use_builder = lp.empty() || history_is_stub(lp.back());
  const auto& bp = history_list(builder, "path");
  return json::Value(json::Object{{"path", use_builder && !bp.empty() ? bp : lp}});
}

// Gives project stubs, at any depth, the title from the local project list. It compares with local
// ids, so merged_answer runs it after localize_refs. A stub whose project is not in the list stays
// a stub.
void fill_project_stubs(json::Value& v, const std::vector<ProjectEntry>& projects) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) fill_project_stubs(e, projects);
    return;
  }
  auto* o = v.get_object();
  if (!o) return;
  const auto* kind = v.find("kind");
  if (kind && kind->is_string() && kind->as_string() == "project" && history_is_stub(v)) {
    const std::string ref = hit_ref(v);
    for (const auto& p : projects) {
      if (ref == "mg:project/" + p.id) {
        // The object is rebuilt rather than edited so that "stub" disappears while the other
        // members keep their order; a title already there is replaced in place, and a missing one
        // goes last.
        json::Object next;
        bool titled = false;
        for (auto& [k, m] : *o) {
          if (k == "stub") continue;
          if (k == "title") {
            next.push_back("title", p.title);
            titled = true;
          } else {
            next.push_back(k, std::move(m));
          }
        }
        if (!titled) next.push_back("title", p.title);
        // This replaces the object that o and kind point into, so neither may be used from here
        // on; the walk below fetches the members from v again.
        v = json::Value(std::move(next));
        break;
      }
    }
  }
  // A filled stub's members are walked too.
  for (auto& [k, m] : v.as_object()) fill_project_stubs(m, projects);
}

// Writes one line of status per side. A local NotFound is "ok", since the graph did answer, and a
// skipped builder shows its bare reason, such as "not_linked".
void add_sources(json::Value& answer, const LocalResult& local, const BuilderResult& builder) {
  std::string l, c;
  switch (local.kind) {
    case LocalResult::Kind::Answer:
    case LocalResult::Kind::NotFound: l = "ok"; break;
    case LocalResult::Kind::Unreachable: l = "unavailable: " + local.message; break;
    case LocalResult::Kind::Failed: l = "error " + std::to_string(local.status) + ": " + local.message; break;
  }
  switch (builder.kind) {
    case BuilderResult::Kind::Answer: c = "ok"; break;
    case BuilderResult::Kind::Skipped: c = builder.message; break;
    case BuilderResult::Kind::Failed:
    case BuilderResult::Kind::Broken: c = "unavailable: " + std::to_string(builder.status) + " " + builder.message; break;
    case BuilderResult::Kind::Late: c = "unavailable: the builder did not answer in time"; break;
  }
  if (!answer.is_object()) return;  // only an object carries them
  answer.as_object().push_back("sources", json::Object{{"local", l}, {"cloud", c}});
}

// Chooses the error when neither side gave an answer; merged_answer calls it only then. A 4xx
// comes first, the local one before the builder's, because it is about the request itself. If the
// local side failed otherwise, the result is 502, or 504 for a late builder. If the local side
// merely found nothing, a builder in trouble makes it a 404 that says so. nullopt means there is
// no error to report, as for a local NotFound with a skipped builder.
std::optional<std::pair<std::uint16_t, std::string>> answer_error(const LocalResult& local, const BuilderResult& b) {
  using L = LocalResult::Kind;
  using B = BuilderResult::Kind;
  const auto is4xx = [](std::uint16_t s) { return s >= 400 && s < 500; };
  if (local.kind == L::Failed && is4xx(local.status)) return std::pair{local.status, local.message};
  if (b.kind == B::Failed && is4xx(b.status)) return std::pair{b.status, b.message};
  if (local.kind == L::Failed || local.kind == L::Unreachable) {
    if (b.kind == B::Failed || b.kind == B::Broken) return std::pair{std::uint16_t{502}, b.message};
    if (b.kind == B::Late) return std::pair{std::uint16_t{504}, std::string("the builder did not answer in time")};
    if (local.kind == L::Failed) return std::pair{std::uint16_t{502}, local.message};
    return std::nullopt;
  }
  if (b.kind == B::Failed || b.kind == B::Broken) {
    return std::pair{std::uint16_t{404}, "not found here; " + b.message + " (the builder could not be asked)"};
  }
  if (b.kind == B::Late) {
    return std::pair{std::uint16_t{404}, std::string("not found here; it did not answer in time (the builder could not be asked)")};
  }
  return std::nullopt;
}

// Compares the builder's result with the status as given, before the replacement by 502. A builder
// 404 with "no such node" therefore keeps its whole body, including members such as "code", while
// an error worded here gets a fresh error object.
ErrorAnswer error_answer(std::uint16_t status, std::string message, const LocalResult& local,
                         const BuilderResult& builder) {
  const std::uint16_t sent = status < 100 || status > 999 ? 502 : status;
  json::Value body;
  // The builder's own body, whatever JSON it is, when the error is exactly its own.
  if (builder.kind == BuilderResult::Kind::Failed && builder.status == status && builder.message == message) {
    body = builder.answer;
  } else {
    body = json::Value(api::error_object(std::move(message)));
  }
  add_sources(body, local, builder);
  return {sent, std::move(body)};
}

std::string encode_ref(std::string_view ref) {
  return text::percent_encode(ref);
}

// Skips pairs without a value, and the first pair written gets the '?'. With q "a", limit absent
// and kinds "run" the result is "?q=a&kinds=run"; with no values at all it is empty, so it can be
// appended to a path as it is.
std::string query_string(const std::vector<std::pair<std::string_view, std::optional<std::string>>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!value) continue;
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    out += encode_ref(*value);
  }
  return out;
}

// Turns the builder's project ids into local ones throughout an answer. A string changes only when
// the whole of it is "mg:project/" plus a known cloud id; longer text that mentions such a ref is
// left alone.
void localize_refs(json::Value& answer, const std::vector<ProjectEntry>& projects) {
  constexpr std::string_view kProject = "mg:project/";
  if (answer.is_array()) {
    for (auto& e : answer.as_array()) localize_refs(e, projects);
    return;
  }
  if (!answer.is_object()) {
    if (!answer.is_string()) return;
    const std::string& t = answer.as_string();
    if (t.size() <= kProject.size() || !std::string_view(t).starts_with(kProject)) return;
    const std::string_view id = std::string_view(t).substr(kProject.size());
    for (const auto& p : projects) {
      if (p.cloud_id && *p.cloud_id == id) {
        answer = json::Value(std::string(kProject) + p.id);
        return;
      }
    }
    return;
  }
  for (auto& [key, value] : answer.as_object()) {
    // A member naming the builder's project by its id gets the local one.
    if (key == "projectId" && value.is_string()) {
      for (const auto& p : projects)
        if (p.cloud_id && *p.cloud_id != p.id && *p.cloud_id == value.as_string()) {
          value = json::Value(p.id);
          break;
        }
      // A textual projectId is a bare id, not a ref, so it is finished here whether or not a
      // project matched.
      continue;
    }
    localize_refs(value, projects);
  }
}

// One answering side is enough for a 200; the other then enters the merge as an empty object. When
// neither answered and answer_error finds no error, the caller's empty answer goes out, also with
// 200 and its sources.
MergedAnswer merged_answer(const std::vector<ProjectEntry>& projects, const LocalResult& local,
                           const BuilderResult& builder, const Merge& merge, json::Value empty) {
  const bool la = local.kind == LocalResult::Kind::Answer, ba = builder.kind == BuilderResult::Kind::Answer;
  if (la || ba) {
    json::Value cloud = json::Value(json::Object{});
    if (ba) {
      cloud = builder.answer;
      // Must come before the merge: the merges match items by ref, so a project known to both
      // sides would otherwise appear twice, once under each id.
      localize_refs(cloud, projects);
    }
    json::Value merged = merge(la ? local.answer : json::Value(json::Object{}), std::move(cloud));
    fill_project_stubs(merged, projects);
    add_sources(merged, local, builder);
    return {200, std::move(merged)};
  }
  if (auto e = answer_error(local, builder)) {
    auto ea = error_answer(e->first, e->second, local, builder);
    return {ea.status, std::move(ea.body)};
  }
  add_sources(empty, local, builder);
  return {200, std::move(empty)};
}

// Only 200 to 299 is an answer, so a redirect is Failed too. The message is the body's "error"
// text or, without one, the whole body as JSON. A status below 0 or above 999 is stored as 0.
BuilderResult builder_result_of(long status, json::Value body) {
  const auto code = static_cast<std::uint16_t>(status < 0 || status > 999 ? 0 : status);
  if (status >= 200 && status <= 299) return {BuilderResult::Kind::Answer, std::move(body), code, {}};
  std::string message;
  if (const auto* e = body.find("error"); e && e->is_string()) message = e->as_string();
  else message = json::write(body);
  return {BuilderResult::Kind::Failed, std::move(body), code, std::move(message)};
}

// The call may outlive the wait: it fills a slot both sides hold.
struct PendingBuilder::Slot {
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the worker has finished; written and tested under mu.
  std::optional<BuilderResult> result;
};

PendingBuilder PendingBuilder::start(const std::string& path) {
  PendingBuilder p;
  p.slot_ = std::make_shared<Slot>();
  // Taken before the work is queued, so time spent waiting for a thread counts against the limit.
  p.started_ms_ = clock::monotonic_ms();
  // The task holds its own reference to the slot and its own copy of the path, because it may
  // still be running after the waiting side has given up and gone.
  runtime::spawn_blocking([slot = p.slot_, path] {
    BuilderResult r;
    // Nobody signed in: this machine is linked to no builder.
    auto who = cloud_auth::current_identity();
    if (!who) {
      r = {BuilderResult::Kind::Broken, {}, 502, who.error().message};
    } else if (!*who) {
      r = BuilderResult::skipped("not_linked");
    } else if (auto got = builder::request_as(**who, "GET", path, std::nullopt)) {
      r = builder_result_of(got->status, std::move(got->body));
    } else {
      r = {BuilderResult::Kind::Broken, {}, 502, got.error().message};
    }
    std::lock_guard lk(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  return p;
}

// The limit runs from start, not from this call: started at 1,000 ms with a limit of 10,000, it
// ends at 11,000, so a caller who first spends 3 s elsewhere has 7 s left. Without a limit it
// waits until the result is there. Call it once, as the result is moved out of the slot.
BuilderResult PendingBuilder::wait(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lk(slot_->mu);
  const auto done = [&] { return slot_->result.has_value(); };
  if (!limit) {
    slot_->cv.wait(lk, done);
  } else if (!clock::wait_until(slot_->cv, lk, started_ms_ + limit->count(), done)) {
    return {BuilderResult::Kind::Late, {}, 0, {}};
  }
  return std::move(*slot_->result);
}

BuilderResult ask_builder(const std::string& path, std::optional<std::chrono::milliseconds> limit) {
  return PendingBuilder::start(path).wait(limit);
}

// Sorts the local call's errors into kinds. Unreachable is tested first, before the status is
// looked at. A 404 becomes NotFound rather than Failed, so that a node missing here can still be
// answered by the builder.
LocalResult ask_local_graph(std::string_view op, const json::Value& args) {
  auto r = zuzaro::orch_call(op, args);
  if (r) return {LocalResult::Kind::Answer, std::move(*r), 0, {}};
  const auto& e = r.error();
  if (e.unreachable()) return {LocalResult::Kind::Unreachable, {}, 0, e.message};
  if (e.status == 404) return {LocalResult::Kind::NotFound, {}, 404, e.message};
  return {LocalResult::Kind::Failed, {}, e.status, e.message};
}

}  // namespace rez::history_local
