/*
 * Asks the model for the application's business domains and turns an accepted answer into map
 * nodes and edges. domains_pass picks entry points and the most connected nodes for the prompt,
 * reads the reply through the json records, then cuts it down to real node ids and to the limits.
 * It hands the domains back as plain JSON, and link_edges builds its nodes from JSON of that
 * shape, so the two agree through the key names the records write. prune_business is the last cut
 * of the pass and takes any set of ids, so the same tree can be cut again against other nodes.
 */
#include "app_scan/passes/business.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "app_scan/redact/redact.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::passes {

namespace {

// The three placeholders in braces are filled by domains_pass. The sample object is left alone by
// that replacement because a quote follows its opening brace. Its keys have to match the field
// names in the records below, or a value the model sends would not reach its member.
constexpr std::string_view kInstructionsBusiness = R"(<!-- the business-logic pass -->
You describe what a software application does in business terms: its domains, the flows through them and the steps of each flow, each step pointing at the code that does it. You are given the entry points a parser found, the file and function nodes with their summaries, and the application's description.

Rules:
- {domains} domains (fewer is fine for a small application), {flows} flows per domain, {steps} steps per flow.
- Do not invent: every domain, flow and step must be visible in the code given, named in the application's own business words.
- A domain has a `summary` of two or three sentences, `entities`, `businessRules` and `crossDomainInteractions`.
- A flow has a `summary`, an `entryPoint` (an HTTP method and path, a command of the system's own command line, or a nightly schedule) and an `entryType` out of http, cli, event, cron or manual.
- A step has a `name`, a one-sentence `summary` and a `nodeId` exactly as given. A step without a real node id is dropped.
- `crossDomain` lists interactions between two domains by name with a short description.

Answer with one JSON object and nothing else:
{"domains":[{"name":"...","summary":"...","entities":["..."],"businessRules":["..."],"crossDomainInteractions":["..."],"flows":[{"name":"...","summary":"...","entryPoint":"...","entryType":"http|cli|event|cron|manual","steps":[{"name":"...","summary":"...","nodeId":"<node id>"}]}]}],"crossDomain":[{"from":"...","to":"...","description":"..."}]})";

// A missing key and a value that is not a string both come back as empty text, so callers need no
// separate case for them.
std::string text_business(const json::Value& o, std::string_view k) {
  const auto* v = o.find(k);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The pointer leads into the tree itself, so callers erase and resize in place. It is null when
// the value is no object, the key is absent or its value is no array.
json::Array* array_business(json::Value& o, std::string_view k) {
  auto* obj = o.get_object();
  auto* v = obj ? obj->find(k) : nullptr;
  return v && v->is_array() ? &v->as_array() : nullptr;
}

// The first caller keeps the plain id and later ones get a number: asking three times for
// "flow:pay" gives "flow:pay", "flow:pay~2" and "flow:pay~3". The result is entered in `taken`, so
// a numbered id is reserved as well.
std::string unique_business(std::set<std::string>& taken, const std::string& id) {
  std::string out = id;
  for (int n = 2; taken.contains(out); ++n) out = id + "~" + std::to_string(n);
  taken.insert(out);
  return out;
}

std::string range_business(const std::pair<std::size_t, std::size_t>& r) {
  return std::to_string(r.first) + " to " + std::to_string(r.second);
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty pattern matches at every position.
void replace_all_business(std::string& s, std::string_view from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

// The record is a function static, built on the first call and shared afterwards. An absent nodeId
// reads as empty text, which domains_pass then treats like any other unknown id.
const json::Record<Step>& Step::json_record() {
  static const auto r = json::record<Step>("Step", json::field("name", &Step::name).defaulted(),
                                           json::field("summary", &Step::summary).defaulted(),
                                           json::field("nodeId", &Step::node_id).defaulted());
  return r;
}

// entryType is taken as free text here; domains_pass narrows it to the five known kinds
// afterwards, so an odd value does not cost the whole answer.
const json::Record<Flow>& Flow::json_record() {
  static const auto r = json::record<Flow>(
      "Flow", json::field("name", &Flow::name).defaulted(), json::field("summary", &Flow::summary).defaulted(),
      json::field("entryPoint", &Flow::entry_point).defaulted(), json::field("entryType", &Flow::entry_type).defaulted(),
      json::field("steps", &Flow::steps).defaulted());
  return r;
}

const json::Record<Domain>& Domain::json_record() {
  using D = Domain;
  static const auto r = json::record<D>(
      "Domain", json::field("name", &D::name).defaulted(), json::field("summary", &D::summary).defaulted(),
      json::field("entities", &D::entities).defaulted(), json::field("businessRules", &D::business_rules).defaulted(),
      json::field("crossDomainInteractions", &D::cross_domain_interactions).defaulted(),
      json::field("flows", &D::flows).defaulted());
  return r;
}

// `from` and `to` hold domain names as the model wrote them, not node ids; link_edges resolves
// them by exact text.
const json::Record<CrossDomain>& CrossDomain::json_record() {
  using C = CrossDomain;
  static const auto r = json::record<C>("CrossDomain", json::field("from", &C::from).defaulted(),
                                        json::field("to", &C::to).defaulted(),
                                        json::field("description", &C::description).defaulted());
  return r;
}

// With both lists defaulted, an empty object reads as an answer without domains, which the check
// in domains_pass accepts.
const json::Record<Business>& Business::json_record() {
  static const auto r = json::record<Business>("Business", json::field("domains", &Business::domains).defaulted(),
                                               json::field("crossDomain", &Business::cross_domain).defaulted());
  return r;
}

// Ranks the nodes of the wanted types by how many edge ends touch them, with the id as
// tie-breaker, so the order of the input does not change the choice when ids are distinct. The
// returned pointers lead into `nodes`, which must outlive them and not be resized meanwhile.
std::vector<const assemble::MapNode*> top_nodes(const std::vector<assemble::MapNode>& nodes,
                                                const std::vector<assemble::MapEdge>& edges,
                                                const std::set<std::string>& types, std::size_t max) {
  std::unordered_map<std::string, std::size_t> touch;
  // Edges of every type count, in both directions; one from a node to itself adds two.
  for (const auto& e : edges) ++touch[e.source], ++touch[e.target];
  std::vector<const assemble::MapNode*> out;
  for (const auto& n : nodes)
    if (types.contains(n.type)) out.push_back(&n);
  // operator[] gives a node without edges the count 0, so it sorts last instead of needing a
  // lookup test. With counts 3, 1 and 1 for "c", "b" and "a", the order is c, a, b.
  std::stable_sort(out.begin(), out.end(), [&](const auto* a, const auto* b) {
    const auto x = touch[a->id], y = touch[b->id];
    return x != y ? x > y : a->id < b->id;
  });
  if (out.size() > max) out.resize(max);
  return out;
}

// Gathers the prompt, asks, then cuts the answer in a fixed order: domains, flows, unknown steps,
// surplus steps, and at last whatever was left empty. On failure `business` and `cross_domain`
// keep their empty arrays, while usage and notes are still filled in.
BusinessResult domains_pass(const ScanContext& ctx, const std::vector<assemble::MapNode>& nodes,
                            const std::vector<assemble::MapEdge>& edges, const BusinessLimits& limits) {
  BusinessResult out;
  static const std::set<std::string> kEntryFiles{"cli.ts",  "cli.js",   "app.ts",    "main.rs",  "main.go",  "main.py",
                                                 "main.ts", "index.ts", "index.js",  "server.ts", "worker.ts", "__main__.py"};
  json::Array entries;
  std::vector<std::string> lines{"Entry points:"};
  for (const auto& n : nodes) {
    // The cap counts accepted entries, not nodes looked at, and the first 150 in node order win. A
    // later one can still appear in the ranked list below.
    if (entries.size() >= 150) break;
    std::string kind;
    if (n.type == "endpoint") kind = "http";
    if (n.type == "pipeline") kind = "event";
    // A file with a route is settled here, before its name is looked at, so an index.ts that
    // serves a page is "http" and not "manual".
    if (n.type == "file" && n.file_path && route_of_file(*n.file_path)) kind = "http";
    if (kind.empty() && n.type == "file" && n.file_path) {
      const auto& p = *n.file_path;
      const auto slash = p.rfind('/');
      // The last path segment is compared, at any depth: "tools/cli.ts" is looked up as "cli.ts".
      if (kEntryFiles.contains(slash == std::string::npos ? p : p.substr(slash + 1))) kind = "manual";
    }
    if (kind.empty()) continue;
    lines.push_back(n.id + " (" + kind + ") " + n.summary);
    entries.push_back(json::Object{{"nodeId", n.id}, {"kind", kind}, {"name", n.name}, {"summary", clip(n.summary, 120)}});
  }
  lines.push_back("Nodes:");
  json::Array ids;
  for (const auto* n : top_nodes(nodes, edges, {"file", "function", "class", "endpoint", "table", "service"}, 300)) {
    lines.push_back(n->id + " " + clip(n->summary, 120));
    ids.emplace_back(n->id);
  }
  std::string instructions(kInstructionsBusiness);
  // The ranges come from the same pairs that do the cutting below, so prompt and code stay in
  // step. The default for domains becomes "2 to 6"; the lower number is a request to the model
  // only, the upper one is also enforced.
  replace_all_business(instructions, "{domains}", range_business(limits.domains));
  replace_all_business(instructions, "{flows}", range_business(limits.flows));
  replace_all_business(instructions, "{steps}", range_business(limits.steps));
  std::vector<std::string> headers{"Application: " + ctx.name};
  std::string fws;
  for (const auto& f : ctx.frameworks) fws += (fws.empty() ? "" : ", ") + f;
  headers.push_back("Frameworks: " + fws);
  std::vector<std::string> blocks{redact::context_block("description", ctx.description, 600),
                                  redact::context_block("readme", ctx.readme, 4000)};
  const json::Value request = json::Object{{"entryPoints", std::move(entries)}, {"fileIds", std::move(ids)}};
  // Holds the ids of all nodes, more than the 300 listed above. A step may thus point at a
  // pipeline that was shown only among the entry points.
  std::set<std::string> all;
  for (const auto& n : nodes) all.insert(n.id);
  // The answer is used only as the record reads it, or not at all.
  std::optional<Business> answer;
  // Called for each attempt that yields an object. `answer` is emptied first, so a refused attempt
  // cannot leave an earlier reading behind, and the text returned here is the reason given to the
  // model when it is asked again.
  auto check = [&](const json::Value& v) -> std::optional<std::string> {
    answer.reset();
    auto read = json::from_value<Business>(v);
    if (!read) return "the JSON does not fit the schema: " + read.error().detail();
    // An answer without domains passes. Otherwise one step on a real node is enough, because the
    // unknown ones are removed further down.
    bool named = read->domains.empty();
    for (const auto& d : read->domains)
      for (const auto& f : d.flows)
        for (const auto& st : f.steps) named = named || all.contains(st.node_id);
    if (!named) return std::string("no step names a node id that was given");
    answer = std::move(*read);
    return std::nullopt;
  };
  model::ScanModelRequest req{system_prompt(instructions), build_prompt(headers, blocks, lines, request),
                              "business-logic", 8000};
  auto asked = ask_answer(*ctx.model, ctx.meter, req, "business-logic", "", check, ctx.may_call_again);
  // Copied before the failure test, so that calls which led to nothing are still accounted for.
  out.usage = asked.usage;
  out.notes = asked.warnings;
  if (!asked.answer || !answer) {
    out.failure = asked.failure;
    return out;
  }
  // Kept as the records write them, every key present.
  json::Array read_domains;
  for (const auto& d : answer->domains) read_domains.push_back(json::to_value(d));
  json::Value domains(std::move(read_domains));
  auto& list = domains.as_array();
  // The cut comes before pruning, so a domain that later turns out empty has already used one of
  // the places and the result can hold fewer than the limit.
  if (list.size() > limits.domains.second) {
    out.notes.push_back(std::to_string(list.size()) + " domains, more than " + std::to_string(limits.domains.second) +
                        ": the rest dropped");
    list.resize(limits.domains.second);
  }
  for (auto& d : list) {
    auto* flows = array_business(d, "flows");
    if (!flows) continue;
    if (flows->size() > limits.flows.second) flows->resize(limits.flows.second);
    for (auto& f : *flows) {
      if (auto* steps = array_business(f, "steps")) {
        const auto before = steps->size();
        // Unknown steps go before the limit is applied, so they take no places. Of ten steps with
        // three unknown, seven stay under a limit of eight; cutting to eight first could leave
        // only five.
        std::erase_if(*steps, [&](const json::Value& s) { return !all.contains(text_business(s, "nodeId")); });
        if (steps->size() < before)
          out.notes.push_back("flow '" + text_business(f, "name") + "': " + std::to_string(before - steps->size()) +
                              " steps named no real node: dropped (do not invent)");
        if (steps->size() > limits.steps.second) steps->resize(limits.steps.second);
      }
      // The comparison is exact, so "HTTP" or an absent type also becomes "manual".
      const std::string et = text_business(f, "entryType");
      if (et != "http" && et != "cron" && et != "event" && et != "manual" && et != "cli")
        if (auto* fo = f.get_object()) fo->set("entryType", "manual");
    }
  }
  prune_business(domains, all);
  json::Array cross;
  // The links are passed on as written. Those that name a domain which was dropped are skipped in
  // link_edges.
  for (const auto& c : answer->cross_domain) cross.push_back(json::to_value(c));
  out.cross_domain = json::Value(std::move(cross));
  out.business = std::move(domains);
  return out;
}

// Works from the inside out, because each level is judged by what the one below has left. A domain
// whose single flow has a single step on a missing id loses the step, then the flow, then goes
// itself. A value that is no array is left as it is.
void prune_business(json::Value& domains, const std::set<std::string>& node_ids) {
  auto* list = domains.get_array() ? &domains.as_array() : nullptr;
  if (!list) return;
  for (auto& d : *list)
    if (auto* flows = array_business(d, "flows")) {
      for (auto& f : *flows)
        if (auto* steps = array_business(f, "steps"))
          std::erase_if(*steps, [&](const json::Value& s) { return !node_ids.contains(text_business(s, "nodeId")); });
      // A flow without a `steps` array counts as empty too.
      std::erase_if(*flows, [](json::Value& f) {
        auto* steps = array_business(f, "steps");
        return !steps || steps->empty();
      });
    }
  std::erase_if(*list, [](json::Value& d) {
    auto* flows = array_business(d, "flows");
    return !flows || flows->empty();
  });
}

// Lays out each domain, then its flows, each followed by its steps, and adds the links between
// domains at the end. It expects pruned domains: the "implements" edge is drawn from a step's
// nodeId whether or not `nodes` holds it.
std::pair<std::vector<assemble::MapNode>, std::vector<assemble::MapEdge>> link_edges(
    const json::Value& domains, const json::Value& cross_domain, const std::vector<assemble::MapNode>& nodes) {
  // The nodes by id, looked into for flow steps only: made when there are
  // domains, its keys the nodes' own ids.
  std::unordered_map<std::string_view, const assemble::MapNode*> by_id;
  if (const auto* list = domains.get_array(); list && !list->empty()) {
    by_id.reserve(nodes.size());
    for (const auto& n : nodes) by_id.emplace(n.id, &n);
  }
  // One set serves all three kinds of node, so no two nodes made here share an id.
  std::set<std::string> used;
  std::map<std::string, std::string> domain_of;
  std::vector<assemble::MapNode> out;
  std::vector<assemble::MapEdge> edges;
  // Gives an empty array for a missing or mistyped list, so domain_meta has all three keys as
  // arrays.
  auto texts = [](const json::Value& o, std::string_view k) {
    const auto* v = o.find(k);
    return v && v->is_array() ? *v : json::Value(json::Array{});
  };
  if (const auto* list = domains.get_array())
    for (const auto& d : *list) {
      assemble::MapNode dn;
      dn.id = unique_business(used, "domain:" + slug(text_business(d, "name")));
      dn.type = "domain";
      dn.name = std::string(text::trim(text_business(d, "name")));
      dn.summary = text_business(d, "summary");
      dn.tags = {"domain"};
      dn.domain_meta = json::Value(json::Object{{"entities", texts(d, "entities")},
                                                {"businessRules", texts(d, "businessRules")},
                                                {"crossDomainInteractions", texts(d, "crossDomainInteractions")}});
      // Keyed by the untrimmed name, the text a link has to repeat. When two domains share a name,
      // links go to the later one.
      domain_of[text_business(d, "name")] = dn.id;
      // The id is copied out because `dn` is moved into the list on the next line and the edges
      // still need it.
      const std::string did = dn.id;
      out.push_back(std::move(dn));
      const auto* flows = d.find("flows");
      if (!flows || !flows->is_array()) continue;
      for (const auto& f : flows->as_array()) {
        assemble::MapNode fn;
        fn.id = unique_business(used, "flow:" + slug(text_business(f, "name")));
        fn.type = "flow";
        fn.name = std::string(text::trim(text_business(f, "name")));
        fn.summary = text_business(f, "summary");
        fn.tags = {"flow", text_business(f, "entryType")};
        fn.domain_meta = json::Value(
            json::Object{{"entryPoint", text_business(f, "entryPoint")}, {"entryType", text_business(f, "entryType")}});
        const std::string fid = fn.id;
        out.push_back(std::move(fn));
        edges.push_back(assemble::new_edge(did, fid, "contains_flow", 1.0));
        const auto* steps = f.find("steps");
        if (!steps || !steps->is_array()) continue;
        const std::size_t n = steps->as_array().size();
        for (std::size_t i = 0; i < n; ++i) {
          const auto& s = steps->as_array()[i];
          assemble::MapNode sn;
          // substr(5) takes off "flow:", so a step of "flow:checkout~2" starts with
          // "step:checkout~2:". The flow's number is kept, which holds the steps of equally named
          // flows apart.
          sn.id = unique_business(used, "step:" + fid.substr(5) + ":" + slug(text_business(s, "name")));
          sn.type = "step";
          sn.name = std::string(text::trim(text_business(s, "name")));
          sn.summary = text_business(s, "summary");
          sn.tags = {"step"};
          const std::string target = text_business(s, "nodeId");
          sn.meta = json::Value(json::Object{{"order", i + 1}, {"nodeId", target}});
          // A step borrows file and lines from the code it points at, and has neither when the id
          // is not found.
          if (auto it = by_id.find(target); it != by_id.end()) {
            sn.file_path = it->second->file_path;
            sn.line_range = it->second->line_range;
          }
          const std::string sid = sn.id;
          out.push_back(std::move(sn));
          // The weight is the step's position as a share of the flow, in hundredths: three steps
          // get 0.33, 0.67 and 1. The lower bound matters for very long flows, where the first of
          // 201 steps would round to 0.
          const double w = std::clamp(std::round(static_cast<double>(i + 1) / static_cast<double>(n) * 100) / 100, 0.01, 1.0);
          edges.push_back(assemble::new_edge(fid, sid, "flow_step", w));
          // Runs from the code to the step, unlike "flow_step", which runs from the flow to the
          // step.
          edges.push_back(assemble::new_edge(target, sid, "implements", 0.7));
        }
      }
    }
  // Done after all domains have their ids, since a link may name one that comes later in the list.
  if (const auto* links = cross_domain.get_array())
    for (const auto& l : *links) {
      auto a = domain_of.find(text_business(l, "from")), b = domain_of.find(text_business(l, "to"));
      // Skips a link with an unknown end, and one whose two names lead to the same domain node.
      if (a == domain_of.end() || b == domain_of.end() || a->second == b->second) continue;
      auto e = assemble::new_edge(a->second, b->second, "cross_domain", 0.6);
      if (const auto d = text_business(l, "description"); !d.empty()) e.description = std::string(text::truncate_chars(d, 300));
      edges.push_back(std::move(e));
    }
  return {std::move(out), std::move(edges)};
}

}  // namespace rez::passes

REZ_JSON_RECORD(rez::passes::Step);
REZ_JSON_RECORD(rez::passes::Flow);
REZ_JSON_RECORD(rez::passes::Domain);
REZ_JSON_RECORD(rez::passes::CrossDomain);
REZ_JSON_RECORD(rez::passes::Business);
