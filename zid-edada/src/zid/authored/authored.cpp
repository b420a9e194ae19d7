/*
 * Reads, checks and answers writes made to the graph by a named actor. Four request records turn
 * JSON bodies into structs, a row of checks judges their fields, and the last functions turn
 * stored nodes, edges and link results back into JSON. Most checks return nothing when the value
 * is fine and a ready GraphError when it is not; check_node_file returns a plain message instead.
 * check_actor should run first, as check_locks tests the start of the actor text and needs it
 * trimmed. The functions that take a connection only look nodes up, and nothing is kept between
 * calls but the record tables.
 */
#include "zid/authored/authored.hpp"

#include <cmath>

#include "base/json/record.hpp"
#include "zid/model/object_codec.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "zid/provenance/provenance.hpp"
#include "zid/registry/registry.hpp"



namespace rez::authored {

using Kind = GraphError::Kind;

// The table is indexed by the enum's number, so its entries must stay in the order of Kind. A new
// kind needs its status at the same position, or it reads a neighbour's status or runs past the
// end.
int GraphError::status() const {
  static constexpr int kStatus[] = {400, 400, 404, 403, 409, 422, 500};
  return kStatus[static_cast<int>(kind)];
}

// Built once, on the first call, and shared after that. Every field is defaulted, so a body
// without an actor can still be read and is then refused by check_actor with its own message, not
// by the JSON reader.
const json::Record<NodeSet>& NodeSet::json_record() {
  static const auto r = json::record<NodeSet>(
      "NodeSet", json::field("actor", &NodeSet::actor).defaulted(), json::field("id", &NodeSet::id).defaulted(),
      json::field("kind", &NodeSet::kind).defaulted(), json::field("title", &NodeSet::title).defaulted(),
      json::field("summary", &NodeSet::summary).defaulted(), json::field("status", &NodeSet::status).defaulted(),
      json::field("props", &NodeSet::props).defaulted(), json::field("locator", &NodeSet::locator).defaulted(),
      json::field("locked", &NodeSet::locked).defaulted(), json::field("via", &NodeSet::via).defaulted(),
      json::field("confidence", &NodeSet::confidence).defaulted(),
      json::field("baseRev", &NodeSet::base_rev).defaulted());
  return r;
}

// All fields are defaulted here too, so reading a body does not prove that src, rel and dst were
// given. An empty end is caught by check_endpoint_id.
const json::Record<LinkSet>& LinkSet::json_record() {
  static const auto r = json::record<LinkSet>(
      "LinkSet", json::field("actor", &LinkSet::actor).defaulted(), json::field("src", &LinkSet::src).defaulted(),
      json::field("rel", &LinkSet::rel).defaulted(), json::field("dst", &LinkSet::dst).defaulted(),
      json::field("props", &LinkSet::props).defaulted(), json::field("weight", &LinkSet::weight).defaulted(),
      json::field("via", &LinkSet::via).defaulted(), json::field("confidence", &LinkSet::confidence).defaulted(),
      json::field("baseRev", &LinkSet::base_rev).defaulted());
  return r;
}

const json::Record<Unlink>& Unlink::json_record() {
  static const auto r = json::record<Unlink>(
      "Unlink", json::field("actor", &Unlink::actor).defaulted(), json::field("src", &Unlink::src).defaulted(),
      json::field("rel", &Unlink::rel).defaulted(), json::field("dst", &Unlink::dst).defaulted(),
      json::field("via", &Unlink::via).defaulted(), json::field("baseRev", &Unlink::base_rev).defaulted());
  return r;
}

const json::Record<NodeRemove>& NodeRemove::json_record() {
  static const auto r = json::record<NodeRemove>(
      "NodeRemove", json::field("actor", &NodeRemove::actor).defaulted(),
      json::field("id", &NodeRemove::id).defaulted(), json::field("via", &NodeRemove::via).defaulted(),
      json::field("baseRev", &NodeRemove::base_rev).defaulted());
  return r;
}

namespace {
// Covers the range below space, DEL and 0x80 to 0x9F. It takes a code point, not a byte: "Ü" is
// stored as the bytes C3 9C, and testing bytes would wrongly refuse it for the 9C.
bool authored_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
bool authored_has_control(std::string_view s, bool allow_lf) {
  for (std::size_t at = 0; at < s.size();) {
    const auto d = text::decode_step(s.substr(at));
    if (authored_control(d.cp) && !(allow_lf && d.cp == U'\n')) return true;
    // Moves on by at least one byte, or a decode step of length 0 would loop forever.
    at += d.len ? d.len : 1;
  }
  return false;
}
}  // namespace

// Only builds the error; the caller compares the two revisions. The order of the numbers matters:
// first the revision stored now, then the one the write was based on.
GraphError stale_rev(std::string_view subject, std::int64_t rev, std::int64_t base) {
  return GraphError::make(Kind::Conflict, "stale_rev",
                          std::string(subject) + " is at revision " + std::to_string(rev) +
                              ", but this write was made against revision " + std::to_string(base) +
                              ": read it again and retry (nothing was changed)");
}

json::Value rev_payload(std::int64_t r) {
  json::Object o;
  o.push_back("rev", json::Value(static_cast<long long>(r)));
  return json::Value(std::move(o));
}

// A missing, an empty and a blank actor get the same answer. Otherwise the trimmed text is
// returned, and callers should go on with that rather than with the raw field.
Written<std::string> check_actor(const std::optional<std::string>& actor) {
  const std::string_view t = actor ? text::trim(*actor) : std::string_view();
  if (t.empty())
    return fail_with(GraphError::make(
        Kind::Actor, "actor_required", R"(every write names its actor: "actor": "agent:<seat>" or "person:<id>")"));
  const auto colon = t.find(':');
  bool ok = colon != std::string_view::npos;
  if (ok) {
    // Splits at the first colon. A second one lands in the name, where the loop below refuses it,
    // so "agent:a:b" fails.
    const std::string_view prefix = t.substr(0, colon), name = t.substr(colon + 1);
    // The prefixes are matched with their case, and the limit of 80 counts the name alone, without
    // the prefix.
    ok = (prefix == "agent" || prefix == "person") && !name.empty() && name.size() <= 80;
    for (char c : name)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '@' || c == '-');
  }
  if (!ok)
    return fail_with(GraphError::make(Kind::Actor, "actor_required",
                                      "the actor '" + std::string(t) +
                                          "' is not agent:<seat> or person:<id> (letters, digits, . _ @ -, at most 80)"));
  return std::string(t);
}

// Needs text on both sides of the first colon: ":x" and "file:" are refused, "file:a:b" passes.
// Only the form is checked, not whether the kind is known or the node exists.
std::optional<GraphError> check_endpoint_id(std::string_view id, std::string_view label) {
  const auto colon = id.find(':');
  if (id.empty() || id.size() > 100 || authored_has_control(id, false) || colon == std::string_view::npos ||
      colon == 0 || colon + 1 == id.size())
    return GraphError::make(Kind::BadRequest, "bad_request",
                            "'" + std::string(label) +
                                "' is a node id like '<kind>:<name>' (at most 100 bytes, no control characters)");
  return std::nullopt;
}

// Newlines are allowed, but other control characters are not, so a tab or a carriage return is
// refused. The limit counts bytes, not characters.
std::optional<GraphError> check_via(const std::optional<std::string>& via) {
  if (!via) return std::nullopt;
  if (via->size() > 1000 || authored_has_control(*via, true))
    return GraphError::make(Kind::BadRequest, "bad_request", "'via' (why the link holds) is text of at most 1000 bytes");
  return std::nullopt;
}

std::optional<GraphError> check_confidence(const std::optional<double>& c) {
  // NaN fails both comparisons and is therefore refused like any number out of range.
  if (!c || (*c >= 0.0 && *c <= 1.0)) return std::nullopt;
  return GraphError::make(Kind::BadRequest, "bad_request",
                          "confidence " + json::format_f64(*c) + " is outside 0..1");
}

// Measures the object as it is written out, with braces, quotes and escapes: an object holding a
// as 1 takes 7 bytes and an empty one 2.
std::optional<GraphError> check_json_size(const json::Object& o, std::size_t limit, std::string_view name) {
  const std::size_t n = json::write(json::Value(o)).size();
  if (n <= limit) return std::nullopt;
  return GraphError::make(Kind::BadRequest, "bad_request",
                          "'" + std::string(name) + "' is " + std::to_string(n) + " bytes as JSON; the limit is " +
                              std::to_string(limit));
}

// A person passes without a lookup. For others the first locked id ends the check. A node that
// does not exist passes, and a failed lookup is an error, so it never counts as unlocked.
std::optional<GraphError> check_locks(Conn& c, std::string_view actor, const std::vector<std::string>& ids,
                                      std::string_view verb) {
  if (actor.starts_with("person:")) return std::nullopt;
  for (const std::string& id : ids) {
    auto n = sqlite::get_node(c, id);
    if (!n) return GraphError::internal(n.error().message);
    if (*n && (*n)->locked)
      return GraphError::make(Kind::Forbidden, "locked",
                              "node " + id + " is locked: only a person " + std::string(verb) + " it");
  }
  return std::nullopt;
}

// A given value is used as it is, so its range must have been checked before. Without one the
// actor's prefix decides, and 0.7 stands in when the actor cannot be parsed.
double default_confidence(const std::optional<double>& given, std::string_view actor) {
  if (given) return *given;
  auto a = provenance::parse_actor(actor);
  return a ? provenance::actor_confidence(a->prefix) : 0.7;
}

// Lists the ends that are missing or marked removed, src first. This is information and not a
// refusal: the link result carries the list. A link from a missing node to itself names that node
// once.
Result<std::vector<std::string>> dangling_ends(Conn& c, std::string_view src, std::string_view dst) {
  std::vector<std::string> out;
  for (std::string_view id : {src, dst}) {
    auto n = sqlite::get_node(c, id);
    if (!n) return fail_with(std::move(n.error()));
    if ((!*n || (*n)->removed) && std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
  }
  return out;
}

// Returns the first problem found, or nothing. The kind is looked up first because the status
// check below reads its list of statuses.
std::optional<std::string> check_node_file(const model::NodeDoc& d) {
  const registry::Kind* k = registry::kind(d.kind);
  if (!k) return "'" + d.kind + "' is not a kind of the registry";
  if (model::kind_of(d.id) != d.kind)
    return "the id starts with '" + std::string(model::kind_of(d.id)) + ":' but the kind is '" + d.kind + "'";
  if (d.status) {
    // Compared in lower case, so a status that differs only in case passes, but the message shows
    // it as written. A kind with an empty status list accepts any status.
    const std::string low = text::to_lower(*d.status);
    if (!k->statuses.empty() && std::find(k->statuses.begin(), k->statuses.end(), low) == k->statuses.end())
      return "a " + d.kind + " is " + text::join(k->statuses) + ", not '" + *d.status + "'";
  }
  // The title is limited in bytes and the summary below in characters, so 4000 umlauts fit there
  // although they take 8000 bytes.
  if (text::trim(d.title).empty() || d.title.size() > 300 || authored_has_control(d.title, false))
    return std::string("the title is 1 to 300 bytes of one line");
  if (text::char_count(d.body) > 4000) return std::string("the summary is over 4000 characters");
  if (auto bad = provenance::check_locator(json::Value(d.locator))) return bad;
  // An empty source or createdBy means not given and is skipped; only a filled one has to parse as
  // an actor.
  if (!d.source.empty())
    if (auto a = provenance::parse_actor(d.source); !a) return "source: " + a.error().message;
  if (!d.created_by.empty())
    if (auto a = provenance::parse_actor(d.created_by); !a) return "createdBy: " + a.error().message;
  // Written as a negated range so that NaN is refused as well.
  if (d.confidence && !(*d.confidence >= 0.0 && *d.confidence <= 1.0)) return std::string("confidence is outside 0..1");
  return std::nullopt;
}

// Tells whether the file would change the stored row. Confidence and createdBy are not compared,
// so a difference in those alone counts as unchanged.
bool node_unchanged(const sqlite::StoredNode& row, const model::NodeDoc& d) {
  const model::Node& n = row.node;
  if (n.title != d.title || n.summary != d.body || n.status != d.status) return false;
  if (!(n.props == d.props)) return false;
  // A locator left out can be an empty object in the file and null in the row. Both sides are
  // brought to an empty object first, or such a node would look changed each time.
  const json::Value file_locator = d.locator.empty() ? json::Value(json::Object()) : json::Value(d.locator);
  const json::Value row_locator = n.origin.is_null() ? json::Value(json::Object()) : n.origin;
  if (!(row_locator == file_locator)) return false;
  if (row.locked != d.locked || row.removed != d.removed || row.via != d.via) return false;
  // A file that names no source does not count as a change. Otherwise both are normalized, so two
  // spellings of the same actor compare equal.
  if (!d.source.empty() && provenance::normalize_actor(n.source) != provenance::normalize_actor(d.source)) return false;
  return true;
}

namespace {
// Writes null when there is no value, so the key is present either way.
void authored_put_optional(json::Object& o, std::string_view key, const std::optional<std::string>& v) {
  o.push_back(std::string(key), v ? json::Value(*v) : json::Value());
}
// JSON has no NaN or infinity, so these become null like a missing number.
json::Value authored_number(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? json::Value(*v) : json::Value();
}
}  // namespace

json::Value stored_node_json(const sqlite::StoredNode& n) {
  json::Value v = json::to_value(sqlite_store::node_answer(n.node));
  // Points into v, so the fields pushed below land in the value that is returned. v must not be
  // replaced while o is in use.
  json::Object& o = *v.get_object();
  authored_put_optional(o, "createdBy", n.created_by);
  o.push_back("confidence", authored_number(n.confidence));
  authored_put_optional(o, "via", n.via);
  o.push_back("removed", json::Value(n.removed));
  o.push_back("locked", json::Value(n.locked));
  o.push_back("rev", json::Value(static_cast<long long>(n.rev)));
  return v;
}

// Built like the node's answer, with the bookkeeping fields after the edge's own, but without a
// locked field.
json::Value stored_edge_json(const sqlite::StoredEdge& e) {
  json::Value v = json::to_value(e.edge);
  json::Object& o = *v.get_object();
  authored_put_optional(o, "createdBy", e.created_by);
  o.push_back("confidence", authored_number(e.confidence));
  authored_put_optional(o, "via", e.via);
  o.push_back("removed", json::Value(e.removed));
  o.push_back("rev", json::Value(static_cast<long long>(e.rev)));
  return v;
}

json::Value link_outcome_json(const LinkOutcome& out) {
  json::Object o;
  o.push_back("edge", stored_edge_json(out.edge));
  // With no dangling ends this stays an empty array and the key is still written, so a reader need
  // not test for it.
  json::Array d;
  for (const auto& id : out.dangling) d.emplace_back(id);
  o.push_back("dangling", json::Value(std::move(d)));
  o.push_back("changed", json::Value(out.changed));
  return json::Value(std::move(o));
}

}  // namespace rez::authored

REZ_JSON_RECORD(rez::authored::NodeSet);
REZ_JSON_RECORD(rez::authored::LinkSet);
REZ_JSON_RECORD(rez::authored::Unlink);
REZ_JSON_RECORD(rez::authored::NodeRemove);
