/*
 * Turns each graph-store operation into one JSON request and reads the reply back as a typed
 * result or an error sentence. Small helpers build the request text, `send` posts it, and
 * `read_answer_store` unwraps the `result` member. `apply` is the involved path: it serialises
 * each item of the batch once, measures the whole request, and sends it as it is when it fits.
 * Otherwise `cut_batch` chooses item indexes by their sizes and the same texts are assembled part
 * by part, with the reports summed. A batch that re-sends a source must have its skeleton sent
 * before its parts. The set of trimmed nodes already warned about is shared by the whole process.
 */
#include "kg/zavava/store.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/json/record.hpp"
#include "service/logs/logs.hpp"

namespace rez::zavava {

namespace {

// Ends with an open parenthesis: whoever uses it appends the reason and the closing one.
constexpr const char* kUnreadableStore = "the graph daemon is not running: its answer is not what this app reads (";

// The service answers every store operation as {"result": <answer>}.
template <class T>
struct AnswerStore {
  T result{};
  static const json::Record<AnswerStore>& json_record() {
    static const auto r = json::record<AnswerStore>("Resp", json::field("result", &AnswerStore::result));
    return r;
  }
};

struct SnapshotStore {
  std::vector<model::NodeRow> nodes;
  std::vector<model::Edge> edges;
  static const json::Record<SnapshotStore>& json_record() {
    // The record's name shows up in read errors, as in "expected struct Wire with 2 elements", so
    // renaming it changes messages that the tests compare.
    static const auto r = json::record<SnapshotStore>("Wire", json::field("nodes", &SnapshotStore::nodes),
                                                      json::field("edges", &SnapshotStore::edges));
    return r;
  }
};

// Passes a failed request's error through untouched. A reply that arrived but cannot be read as
// `T` becomes the unreadable-store sentence with the JSON reader's reason in the parentheses.
template <class T>
Result<T> read_answer_store(const Result<std::string>& body) {
  if (!body) return std::unexpected(body.error());
  auto r = json::read<AnswerStore<T>>(*body);
  if (!r) return fail(std::string(kUnreadableStore) + r.error().text() + ")");
  return std::move(r->result);
}

template <class T>
void put_store(std::string& out, const T& v) {
  json::write_json_to(out, v);
}

// The request's opening: {"op":"<op>"
std::string open_store_body(std::string_view op) {
  std::string out;
  out.reserve(128);
  out += "{\"op\":";
  put_store(out, std::string(op));
  return out;
}

// A string member: ,"key":"value"
void member_store(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  // The key is copied as it stands, so it must need no JSON escaping. The value goes through the
  // JSON writer, because an id or a query may hold quotes or backslashes.
  out += key;
  out += "\":";
  put_store(out, std::string(value));
}

void number_store(std::string& out, std::string_view key, std::uint64_t n) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(n);
}

// Builds a complete request, closing brace included, such as {"op":"nodes","ids":["a","b"]}.
std::string ids_body_store(std::string_view op, std::string_view key, const std::vector<std::string>& ids) {
  std::string out = open_store_body(op);
  out += ",\"";
  out += key;
  out += "\":";
  put_store(out, ids);
  out += "}";
  return out;
}

// The items of a batch written once each, the deletions as array texts.
struct TextsStore {
  // Each text sits at the same index as its item in the batch, which is what lets a `BatchPart`
  // name items by index alone.
  std::vector<std::string> nodes, edges, chunks;
  std::string delete_nodes, delete_edges, source;
};

// Room for an item's text before it is written: 128 bytes, and for a
// chunk its text and a tenth more for what escaping adds, so a long one is
// written without growing.
template <class T>
std::size_t room_store(const T&) {
  return 128;
}
// Overload resolution prefers this to the template for a chunk. The figure is a reservation and no
// limit: 1000 bytes of text reserve 1228 plus the two ids, and text that escapes to more just
// makes the string grow.
std::size_t room_store(const model::Chunk& c) { return 128 + c.id.size() + c.node_id.size() + c.text.size() * 11 / 10; }

template <class T>
std::vector<std::string> each_text_store(const std::vector<T>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    std::string s;
    s.reserve(room_store(it));
    json::write_json_to(s, it);
    out.push_back(std::move(s));
  }
  return out;
}

// Serialises everything up front, so measuring, cutting and sending all work from the same bytes.
// `source` stays empty when the batch completes no source, and `assemble_store` relies on that.
TextsStore texts_store(const model::Batch& b) {
  TextsStore t;
  t.nodes = each_text_store(b.nodes);
  t.edges = each_text_store(b.edges);
  t.chunks = each_text_store(b.chunks);
  json::write_json_to(t.delete_nodes, b.delete_nodes);
  json::write_json_to(t.delete_edges, b.delete_edges);
  if (b.complete_for_source) json::write_json_to(t.source, *b.complete_for_source);
  return t;
}

std::vector<std::size_t> sizes_store(const std::vector<std::string>& texts) {
  std::vector<std::size_t> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(item_size(t.size()));
  return out;
}

// Writes one apply request of a part into the sink (a text, or a counter).
template <class Sink>
void assemble_store(Sink& sink, const TextsStore& t, const BatchPart& p) {
  // The `key` argument brings its own opening bracket, and for the first list the opening of the
  // whole request too, so the lambda adds just the commas, the items and the closing bracket.
  auto list = [&](std::string_view key, const std::vector<std::string>& texts, const std::vector<std::size_t>& at) {
    sink(key);
    for (std::size_t i = 0; i < at.size(); ++i) {
      if (i) sink(",");
      sink(texts[at[i]]);
    }
    sink("]");
  };
  list("{\"op\":\"apply\",\"batch\":{\"nodes\":[", t.nodes, p.nodes);
  list(",\"edges\":[", t.edges, p.edges);
  list(",\"chunks\":[", t.chunks, p.chunks);
  sink(",\"deleteNodes\":");
  // A part without the deletions still sends both delete members, as empty lists.
  sink(p.deletions ? std::string_view(t.delete_nodes) : std::string_view("[]"));
  // Both checks count: `apply` sets the flag on its whole-batch part even when the batch names no
  // source, and then there is no text to write.
  if (p.complete_for_source && !t.source.empty()) {
    sink(",\"completeForSource\":");
    sink(t.source);
  }
  sink(",\"deleteEdges\":");
  sink(p.deletions ? std::string_view(t.delete_edges) : std::string_view("[]"));
  sink("}}");
}

// Runs the same assembly with a sink that adds up lengths, so the result is the exact byte count
// of the request, envelope included. A change to `assemble_store` is therefore measured without
// further work here.
std::size_t length_store(const TextsStore& t, const BatchPart& p) {
  std::size_t n = 0;
  auto count = [&n](std::string_view s) { n += s.size(); };
  assemble_store(count, t, p);
  return n;
}

// The request of a part written into `out`, whose room is kept from one
// part to the next.
const std::string& request_store(std::string& out, const TextsStore& t, const BatchPart& p, std::size_t length) {
  out.clear();
  out.reserve(length);
  auto add = [&out](std::string_view s) { out.append(s); };
  assemble_store(add, t, p);
  return out;
}

// `nodes` is false for parts that follow a skeleton. Those nodes were counted when the skeleton
// went out, and adding them again would report them twice.
void add_report_store(graph_store::ApplyReport& sum, const graph_store::ApplyReport& r, bool nodes) {
  if (nodes) sum.nodes_upserted += r.nodes_upserted;
  sum.edges_upserted += r.edges_upserted;
  sum.chunks_upserted += r.chunks_upserted;
  sum.nodes_deleted += r.nodes_deleted;
  sum.chunks_kept_embedding += r.chunks_kept_embedding;
}

bool part_empty_store(const BatchPart& p) { return p.nodes.empty() && p.edges.empty() && p.chunks.empty(); }

std::string too_large_store(std::string_view item) {
  return "one " + std::string(item) + " of the batch is larger than a request to the graph daemon";
}

// The chunks of one group that fit, first by `ord`, from a running sum.
std::vector<std::size_t> trim_group_store(const model::Batch& b, std::vector<std::size_t> group,
                                          const std::vector<std::size_t>& chunk_sizes, std::size_t start,
                                          std::size_t budget, std::size_t& sum) {
  // The group is a copy, so sorting it leaves the caller's order alone. Being stable, the sort
  // keeps chunks with equal `ord` in batch order.
  std::stable_sort(group.begin(), group.end(),
                   [&](std::size_t x, std::size_t y) { return b.chunks[x].ord < b.chunks[y].ord; });
  std::vector<std::size_t> taken;
  sum = start;
  for (std::size_t i : group) {
    // Stops at the first chunk that does not fit and does not look for a smaller one later, so the
    // kept text is an unbroken run from the lowest `ord`. With a start of 20, a budget of 100 and
    // two chunks of 50, the sum reaches 70, the second would make 120, and one chunk is taken.
    if (sum + chunk_sizes[i] > budget) break;
    sum += chunk_sizes[i];
    taken.push_back(i);
  }
  return taken;
}

}  // namespace

// The extra byte pays for the comma between items. A list of n items has n - 1 commas, so the
// charge is one byte above the list's real length.
std::size_t item_size(std::size_t serialised_length) { return serialised_length + 1; }

// Works on sizes and indexes alone and writes no JSON. Each size vector must have one entry per
// item of its kind, since they are read by the batch's index. The budget covers items, not the
// envelope or the delete lists; `apply` measures each assembled part again before sending it.
Result<CutBatch> cut_batch(const model::Batch& b, const std::vector<std::size_t>& node_sizes,
                           const std::vector<std::size_t>& edge_sizes, const std::vector<std::size_t>& chunk_sizes,
                           std::size_t part_budget) {
  CutBatch out;
  BatchPart cur;
  std::size_t total = 0;
  // Resets the running total together with the part; the two must change together or the next part
  // would be charged for items it does not hold.
  auto close = [&] {
    out.parts.push_back(std::move(cur));
    cur = BatchPart{};
    total = 0;
  };
  // A group that would pass the budget starts a fresh part.
  auto room = [&](std::size_t size) {
    // The check for an empty part keeps an item from leaving an empty part in front of it. A total
    // equal to the budget still fits: 40 + 60 stays within 100, while 80 + 40 opens a new part.
    if (total + size > part_budget && !part_empty_store(cur)) close();
    total += size;
  };
  // Chunk groups by node id, in the order each node id first occurs.
  std::vector<std::string> group_ids;
  std::vector<std::vector<std::size_t>> groups;
  {
    // The keys are views into the batch's own node ids, which outlive this map. The mapped value
    // is the group's position, the same in `group_ids` and `groups`.
    std::unordered_map<std::string_view, std::size_t> at;
    for (std::size_t i = 0; i < b.chunks.size(); ++i) {
      auto [it, fresh] = at.emplace(b.chunks[i].node_id, groups.size());
      if (fresh) {
        group_ids.push_back(b.chunks[i].node_id);
        groups.emplace_back();
      }
      groups[it->second].push_back(i);
    }
  }
  auto group_sum = [&](const std::vector<std::size_t>& g) {
    std::size_t s = 0;
    for (std::size_t i : g) s += chunk_sizes[i];
    return s;
  };

  // Without a source to sweep, no request needs to see the whole graph, so nodes, chunks and edges
  // simply fill parts in that order.
  if (!b.complete_for_source) {
    for (std::size_t i = 0; i < b.nodes.size(); ++i) {
      if (node_sizes[i] > part_budget) return fail(too_large_store("node"));
      room(node_sizes[i]);
      cur.nodes.push_back(i);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::size_t sum = group_sum(groups[g]);
      // A group is placed as a unit, so one node's chunks are never spread over two parts: either
      // the whole group fits or it is trimmed to one part's budget.
      if (sum <= part_budget) {
        room(sum);
        cur.chunks.insert(cur.chunks.end(), groups[g].begin(), groups[g].end());
        continue;
      }
      std::size_t kept = 0;
      auto taken = trim_group_store(b, groups[g], chunk_sizes, 0, part_budget, kept);
      out.trimmed.push_back({group_ids[g], taken.size(), groups[g].size()});
      // Charges what the trimming kept, not the group's full size. The trimmed chunks may then
      // join the current part if they still fit there.
      room(kept);
      cur.chunks.insert(cur.chunks.end(), taken.begin(), taken.end());
    }
    for (std::size_t i = 0; i < b.edges.size(); ++i) {
      // Taking off the comma's byte compares the edge's text with the budget. For a budget of 100,
      // a size of 101 is refused and a size of 100 passes.
      if (edge_sizes[i] - 1 >= part_budget) return fail(too_large_store("edge"));
      room(edge_sizes[i]);
      cur.edges.push_back(i);
    }
    // The last part is closed even when it holds no item, so a batch of nothing but deletions
    // still yields one part to carry them.
    cur.deletions = true;
    close();
    return out;
  }

  std::unordered_map<std::string_view, std::size_t> node_at;
  // `emplace` keeps the first entry, so when an id occurs twice the first node is the one paired
  // with the chunks.
  for (std::size_t i = 0; i < b.nodes.size(); ++i) node_at.emplace(b.nodes[i].id, i);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto found = node_at.find(group_ids[g]);
    const std::optional<std::size_t> node =
        found == node_at.end() ? std::nullopt : std::optional<std::size_t>(found->second);
    // A group whose node is not in the batch is charged for its chunks alone and travels without a
    // node.
    const std::size_t node_size = node ? node_sizes[*node] : 0;
    const std::size_t sum = node_size + group_sum(groups[g]);
    if (sum <= part_budget) {
      room(sum);
      if (node) cur.nodes.push_back(*node);
      cur.chunks.insert(cur.chunks.end(), groups[g].begin(), groups[g].end());
      continue;
    }
    std::size_t kept = 0;
    // The trimmed group gets a part of its own and leaves `cur` open, so later groups can go on
    // filling it. That is why a trimmed part can come before one begun earlier; the skeleton has
    // already carried every node of the batch, so the order of these parts is free.
    BatchPart own;
    if (node) own.nodes.push_back(*node);
    own.chunks = trim_group_store(b, groups[g], chunk_sizes, node_size, part_budget, kept);
    out.trimmed.push_back({group_ids[g], own.chunks.size(), groups[g].size()});
    out.parts.push_back(std::move(own));
  }
  // Looking at the chunks is enough, because each group added here has at least one. A node
  // without chunks gets no part and travels in the skeleton alone.
  if (!cur.chunks.empty()) out.parts.push_back(std::move(cur));
  BatchPart skeleton;
  skeleton.nodes.resize(b.nodes.size());
  for (std::size_t i = 0; i < b.nodes.size(); ++i) skeleton.nodes[i] = i;
  skeleton.edges.resize(b.edges.size());
  for (std::size_t i = 0; i < b.edges.size(); ++i) skeleton.edges[i] = i;
  skeleton.deletions = true;
  skeleton.complete_for_source = true;
  out.skeleton = std::move(skeleton);
  return out;
}

// An id counts as named once it enters the set, so a later call with other counts for the same id
// says nothing. The lock covers the whole loop, which keeps two concurrent calls from both naming
// one node.
std::optional<std::string> note_trimmed(const std::vector<TrimmedNode>& trimmed) {
  static std::mutex mu;
  static std::set<std::string> noted;
  std::lock_guard lock(mu);
  std::size_t count = 0;
  std::string list;
  for (const auto& t : trimmed) {
    // Once the set is full, new ids are neither stored nor reported; otherwise they would be
    // warned about on every call.
    if (noted.size() >= 10000) break;
    if (!noted.insert(t.id).second) continue;
    // Lists the first five newly named nodes, while `count` goes on to cover the rest.
    if (count < 5) {
      if (count) list += ", ";
      list += t.id + " (" + std::to_string(t.taken) + " of " + std::to_string(t.total) + " chunks)";
    }
    ++count;
  }
  if (count == 0) return std::nullopt;
  return std::to_string(count) +
         " node(s) have more text than one request to the graph daemon (100 MB): indexed with what fits: " + list;
}

ZavavaStore::ZavavaStore(std::string project_id, std::shared_ptr<ZavavaClient> client, StoreLimits limits)
    : project_id_(std::move(project_id)), client_(std::move(client)), limits_(limits) {}

Result<std::string> ZavavaStore::send(std::string_view body) {
  return post_project_op(*client_, project_id_, "store", body);
}

graph_store::Answer<model::IndexMeta> ZavavaStore::meta() {
  return read_answer_store<model::IndexMeta>(send("{\"op\":\"meta\"}"));
}

// The answer's content is not read; a request that did not fail counts as success.
graph_store::Answer<void> ZavavaStore::put_meta(const model::IndexMeta& m) {
  std::string body = open_store_body("put_meta");
  body += ",\"meta\":";
  put_store(body, m);
  body += "}";
  auto r = send(body);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Returns the summed report, or the first error met. A batch that needs several requests is not
// undone on failure: what was sent before the failing request has already gone out.
graph_store::Answer<graph_store::ApplyReport> ZavavaStore::apply(const model::Batch& b) {
  Writing writing{*this};
  const TextsStore texts = texts_store(b);
  // The whole batch in one request when it fits.
  BatchPart whole;
  whole.nodes.resize(b.nodes.size());
  for (std::size_t i = 0; i < whole.nodes.size(); ++i) whole.nodes[i] = i;
  whole.edges.resize(b.edges.size());
  for (std::size_t i = 0; i < whole.edges.size(); ++i) whole.edges[i] = i;
  whole.chunks.resize(b.chunks.size());
  for (std::size_t i = 0; i < whole.chunks.size(); ++i) whole.chunks[i] = i;
  whole.deletions = true;
  whole.complete_for_source = true;
  // Compares the exact length with the request limit, not with the smaller part budget, so a batch
  // between the two still goes out whole.
  if (const std::size_t n = length_store(texts, whole); n <= limits_.request) {
    std::string body;
    return read_answer_store<graph_store::ApplyReport>(send(request_store(body, texts, whole, n)));
  }

  auto cut = cut_batch(b, sizes_store(texts.nodes), sizes_store(texts.edges), sizes_store(texts.chunks),
                       limits_.part);
  if (!cut) return std::unexpected(cut.error());
  graph_store::ApplyReport sum;
  std::string body;  // one request's room for every part
  if (cut->skeleton) {
    // The skeleton is never split, so its length is checked here before anything is sent.
    // `complete_for_source` holds a value at this point, since `cut_batch` makes a skeleton for
    // such batches alone.
    const std::size_t n = length_store(texts, *cut->skeleton);
    if (n > limits_.request)
      return fail("the batch for source '" + *b.complete_for_source +
                  "' is larger than one request to the graph daemon (100 MB) without its text, and a full-source "
                  "batch cannot be cut further: its sweep of what the source no longer has needs every node and edge "
                  "in one call");
    auto r = read_answer_store<graph_store::ApplyReport>(send(request_store(body, texts, *cut->skeleton, n)));
    if (!r) return std::unexpected(r.error());
    add_report_store(sum, *r, true);
  }
  // Trimming is a warning and no failure: the call goes on with the text that fits.
  if (auto warning = note_trimmed(cut->trimmed)) logs::warn("kg", *warning);
  for (const auto& part : cut->parts) {
    const std::size_t n = length_store(texts, part);
    // Needed even after cutting, because the delete lists and the envelope were not charged to the
    // part's budget.
    if (n > limits_.request) return fail("a part of the batch is still larger than one request to the graph daemon");
    auto r = read_answer_store<graph_store::ApplyReport>(send(request_store(body, texts, part, n)));
    if (!r) return std::unexpected(r.error());
    add_report_store(sum, *r, !cut->skeleton);
  }
  return sum;
}

graph_store::Answer<std::optional<model::Node>> ZavavaStore::node(std::string_view id) {
  std::string body = open_store_body("node");
  member_store(body, "id", id);
  body += "}";
  return read_answer_store<std::optional<model::Node>>(send(body));
}

graph_store::Answer<std::vector<model::Node>> ZavavaStore::nodes(const std::vector<std::string>& ids) {
  return read_answer_store<std::vector<model::Node>>(send(ids_body_store("nodes", "ids", ids)));
}

graph_store::Answer<std::vector<std::string>> ZavavaStore::node_ids() {
  return read_answer_store<std::vector<std::string>>(send("{\"op\":\"node_ids\"}"));
}

graph_store::Answer<std::vector<model::NodeRow>> ZavavaStore::nodes_of_source(std::string_view source) {
  std::string body = open_store_body("nodes_of_source");
  member_store(body, "source", source);
  body += "}";
  return read_answer_store<std::vector<model::NodeRow>>(send(body));
}

graph_store::Answer<std::vector<model::Chunk>> ZavavaStore::chunks_of(std::string_view node_id) {
  std::string body = open_store_body("chunks_of");
  member_store(body, "id", node_id);
  body += "}";
  return read_answer_store<std::vector<model::Chunk>>(send(body));
}

graph_store::Answer<std::vector<model::Chunk>> ZavavaStore::chunks(const std::vector<std::string>& ids) {
  return read_answer_store<std::vector<model::Chunk>>(send(ids_body_store("chunks", "ids", ids)));
}

graph_store::Answer<std::vector<graph_store::ChunkLite>> ZavavaStore::all_chunks_lite() {
  // Each row comes as a bare array of three strings. The length is checked before indexing, and
  // one row of another length fails the whole answer.
  auto rows = read_answer_store<std::vector<std::vector<std::string>>>(send("{\"op\":\"all_chunks_lite\"}"));
  if (!rows) return std::unexpected(rows.error());
  std::vector<graph_store::ChunkLite> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    if (row.size() != 3)
      return fail(std::string(kUnreadableStore) + "a light chunk is [id, nodeId, text])");
    out.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2])});
  }
  return out;
}

graph_store::Answer<graph_store::Snapshot> ZavavaStore::snapshot() {
  auto r = read_answer_store<SnapshotStore>(send("{\"op\":\"snapshot\"}"));
  if (!r) return std::unexpected(r.error());
  return graph_store::Snapshot{std::move(r->nodes), std::move(r->edges)};
}

graph_store::Answer<std::vector<model::Chunk>> ZavavaStore::chunks_missing_embedding(std::string_view model,
                                                                                     std::size_t limit) {
  std::string body = open_store_body("chunks_missing_embedding");
  member_store(body, "model", model);
  number_store(body, "limit", limit);
  body += "}";
  return read_answer_store<std::vector<model::Chunk>>(send(body));
}

// Packs as many embeddings into a request as the limit allows, each written as [chunk id, hash,
// vector]. With no items nothing is sent and the call succeeds. When a later request fails, the
// earlier ones have already gone out.
graph_store::Answer<void> ZavavaStore::put_embeddings(std::string_view model,
                                                      const std::vector<graph_store::Embedding>& items) {
  std::string head = open_store_body("put_embeddings");
  member_store(head, "model", model);
  head += ",\"items\":[";
  constexpr std::string_view tail = "]}";
  std::string body = head;
  bool any = false;
  // Puts `body` back to the bare head whether or not the request worked, so the next item starts a
  // fresh list.
  auto send_items = [&]() -> Status {
    if (!any) return {};
    body += tail;
    auto r = send(body);
    body = head;
    any = false;
    if (!r) return std::unexpected(r.error());
    return {};
  };
  for (const auto& e : items) {
    std::string item = "[";
    put_store(item, e.chunk_id);
    item += ",";
    put_store(item, e.hash);
    item += ",";
    put_store(item, e.vec);
    item += "]";
    // An item that would not fit even alone is refused first; after that check, flushing always
    // makes enough room for it.
    if (head.size() + item.size() + tail.size() > limits_.request)
      return fail("one embedding is larger than a request to the graph daemon");
    // Counts the comma that would come before the item and the closing text that `send_items`
    // adds, so a finished body never passes the limit.
    if (body.size() + (any ? 1 : 0) + item.size() + tail.size() > limits_.request)
      if (auto sent = send_items(); !sent) return sent;
    if (any) body += ",";
    body += item;
    any = true;
  }
  return send_items();
}

graph_store::Answer<graph_store::Hits> ZavavaStore::lexical(std::string_view query, std::size_t limit) {
  std::string body = open_store_body("lexical");
  member_store(body, "q", query);
  number_store(body, "limit", limit);
  body += "}";
  return read_answer_store<graph_store::Hits>(send(body));
}

graph_store::Answer<graph_store::Hits> ZavavaStore::vector(std::string_view model, const std::vector<float>& query,
                                                           std::size_t limit) {
  std::string body = open_store_body("vector");
  member_store(body, "model", model);
  body += ",\"v\":";
  put_store(body, query);
  number_store(body, "limit", limit);
  body += "}";
  return read_answer_store<graph_store::Hits>(send(body));
}

graph_store::Answer<graph_store::Hits> ZavavaStore::name_match(const std::vector<std::string>& tokens,
                                                               std::size_t limit) {
  std::string body = open_store_body("name_match");
  body += ",\"tokens\":";
  put_store(body, tokens);
  number_store(body, "limit", limit);
  body += "}";
  return read_answer_store<graph_store::Hits>(send(body));
}

// The return type has no room for an error, so a failed request, an unreadable answer and a null
// version all come back as 0.
std::uint64_t ZavavaStore::lexical_version() {
  auto r = read_answer_store<std::optional<std::uint64_t>>(send("{\"op\":\"lexical_version\"}"));
  return r && *r ? **r : 0;
}

graph_store::Answer<graph_store::Stats> ZavavaStore::stats() {
  return read_answer_store<graph_store::Stats>(send("{\"op\":\"stats\"}"));
}

graph_store::Answer<graph_store::Presence> ZavavaStore::presence(std::string_view model) {
  std::string body = open_store_body("presence");
  member_store(body, "model", model);
  body += "}";
  auto r = read_answer_store<graph_store::Presence>(send(body));
  // Just the service's "no such store operation" reply leads to the fallback below; success and
  // every other error are returned as they are.
  if (r || r.error().message.find("no such store operation") == std::string::npos) return r;
  // A service from before the question: worked out from its counts.
  auto s = stats();
  if (!s) return std::unexpected(s.error());
  // Embeddings count for the asked model alone: 3 embedded chunks under "m-old" give no vectors
  // for "m-new".
  return graph_store::Presence{s->chunks != 0, s->embedded != 0 && s->model && *s->model == model};
}

graph_store::Answer<void> ZavavaStore::clear() {
  Writing writing{*this};
  auto r = send("{\"op\":\"clear\"}");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace rez::zavava

REZ_JSON_RECORD(rez::zavava::AnswerStore<rez::json::Value>);
REZ_JSON_RECORD(rez::zavava::SnapshotStore);
