/*
 * Chooses the model for a scan's passes, reads the JSON in its answers and records what each call
 * costs. client_for_tier returns either a fake model, when the environment asks for it, or a real
 * client built by the caller's function. The fake takes the request out of the prompt and builds a
 * fixed kind of answer for each pass, so scans can run without a network. extract_json reads an
 * answer's text, and meter_call then books the tokens under the model's own id, provider and
 * gateway.
 */
#include "app_scan/model/model.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ai/spend/ledger.hpp"
#include "ai/spend/prices.hpp"
#include "ai/tiers/tiers.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::model {

namespace {

// Answers from the prompt alone and keeps no state between calls, so equal requests get equal
// answers. It names the provider a real client would have but "fake" as its gateway, which tells
// its rows in the meter apart.
class FakeModel final : public ScanModel {
 public:
  FakeModel(std::string id, std::uint64_t delay) : id_(std::move(id)), delay_(delay) {}
  Result<ScanModelAnswer> complete(const ScanModelRequest& r) const override {
    // A longer delay is cut to 10,000 ms, so a mistyped setting can't hang a scan.
    if (delay_) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(delay_, 10'000)));
    // Stays null when the prompt has no complete <request> block or the block isn't valid JSON;
    // the call still succeeds.
    json::Value request = nullptr;
    const auto a = r.prompt.find("<request>");
    if (a != std::string::npos) {
      // The opening tag is 9 characters long, so the content starts at a + 9. With the tag at 10
      // and the closing one at 30, it is the 11 characters from 19 on.
      const auto b = r.prompt.find("</request>", a + 9);
      if (b != std::string::npos)
        if (auto v = json::parse(std::string_view(r.prompt).substr(a + 9, b - a - 9))) request = std::move(*v);
    }
    ScanModelAnswer out;
    // Fenced the way a chat model often replies, so the fake exercises the first branch of
    // extract_json too.
    out.text = "```json\n" + json::write_pretty(fake_answer(r.pass, request)) + "\n```";
    // A rough count of one token for four bytes: 400 bytes of system text and prompt give 100
    // tokens.
    out.input_tokens = (r.system.size() + r.prompt.size()) / 4;
    out.output_tokens = out.text.size() / 4;
    return out;
  }
  std::string model_id() const override { return id_; }
  std::string provider() const override { return "anthropic"; }
  std::string gateway() const override { return "fake"; }

 private:
  std::string id_;
  std::uint64_t delay_;
};

// A missing key or a value that isn't an array gives an empty list, and entries that aren't
// strings are skipped.
std::vector<std::string> texts_model(const json::Value& o, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* a = o.find(key); a && a->is_array())
    for (const auto& x : a->as_array())
      if (x.is_string()) out.push_back(x.as_string());
  return out;
}

json::Array array_model(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// Accepts digits with an optional leading plus; anything else means no delay. "+250" gives 250,
// while "12ms", "-5" and a number too large for 64 bits give 0.
std::uint64_t parse_delay(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since an unsigned value would wrap silently. With n
    // at 1844674407370955161 a next digit of 5 still fits exactly, and 6 does not.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// The tiers' own normalisation: one rule for every Claude id sent out.
std::string family_of(std::string_view id) { return tiers::claude_id(id); }

// Normalises the id in the same way as for a real client, so both report the same model.
ScanModelPtr fake_model(const std::string& model_id, std::uint64_t delay_ms) {
  return std::make_shared<FakeModel>(family_of(model_id), delay_ms);
}

// The fake is chosen before the id is checked, so a tier set to some other maker's model still
// works in tests. After that the id must be a Claude one, and a function to build the real client
// must have been given.
Result<ScanModelPtr> client_for_tier(const std::string& model_id, const RealClient& real) {
  if (env::raw("REZ_APP_SCAN_MODEL") == std::optional<std::string>("fake"))
    return fake_model(model_id, parse_delay(env::raw("REZ_APP_SCAN_FAKE_DELAY_MS").value_or("")));
  const std::string lower = text::ascii_lower(model_id);
  bool claude = false;
  // Matches the start of the lower-cased id, so short names such as "Haiku-x" pass and a name with
  // "claude" further in does not.
  for (std::string_view p : {"claude", "haiku", "sonnet", "opus", "fable"})
    if (lower.starts_with(p)) claude = true;
  if (!claude)
    return fail("the scan's model passes speak Anthropic's API, and the tier's model '" + model_id +
                "' is not a Claude model: set the light tier to a Claude model, or run a deterministic scan (free)");
  if (!real) return fail("a model scan without a model");
  return real(family_of(model_id));
}

// Each branch builds its answer from ids and names found in the request, so the references in it
// point at things the scan sent. A pass without a branch gets an empty object.
json::Value fake_answer(std::string_view pass, const json::Value& req) {
  if (pass == "tour") {
    json::Array steps;
    const auto ids = texts_model(req, "nodeIds");
    // At most six stops, each on one node; with no ids the tour has a purpose but no steps.
    for (std::size_t i = 0; i < ids.size() && i < 6; ++i)
      steps.push_back(json::Object{{"order", i + 1},
                                   {"title", "Stop " + std::to_string(i + 1)},
                                   {"description", "Look at " + ids[i] + "."},
                                   {"nodeIds", json::Array{ids[i]}}});
    return json::Object{{"purpose", "An application the fake model read."},
                        {"howBuilt", "Files and functions."},
                        {"howItRuns", "It runs when started."},
                        {"steps", std::move(steps)}};
  }
  if (pass == "layers") {
    std::vector<std::string> front, back;
    for (const auto& id : texts_model(req, "fileIds")) {
      // The folder needs a slash on both sides: "src/ui/card.tsx" counts as interface,
      // "ui/card.tsx" does not.
      const bool outer = id.find("/routes/") != std::string::npos || id.find("/ui/") != std::string::npos ||
                         id.find("/components/") != std::string::npos || id.find("/pages/") != std::string::npos;
      (outer ? front : back).push_back(id);
    }
    json::Array layers;
    // A layer without files is left out, not sent empty.
    if (!front.empty())
      layers.push_back(json::Object{{"name", "Interface"}, {"description", "What a caller reaches."},
                                    {"nodeIds", array_model(front)}});
    if (!back.empty())
      layers.push_back(json::Object{{"name", "Core"}, {"description", "Everything behind it."},
                                    {"nodeIds", array_model(back)}});
    return json::Object{{"layers", std::move(layers)}};
  }
  if (pass == "features") {
    const auto ids = texts_model(req, "fileIds");
    // Half the files, rounded up, so there are at most two areas: five files split into three and
    // two, and one file makes a single area. The lower bound of 1 keeps the loop's step from being
    // zero.
    const std::size_t chunk = std::max<std::size_t>(1, (ids.size() + 1) / 2);
    json::Array areas;
    for (std::size_t at = 0, k = 1; at < ids.size(); at += chunk, ++k) {
      std::vector<std::string> part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                    ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + chunk)));
      const std::string n = std::to_string(k);
      areas.push_back(json::Object{
          {"name", "Area " + n},
          {"summary", "A part of the application."},
          {"features", json::Array{json::Object{
                           {"name", "Feature " + n},
                           {"summary", "Does one thing."},
                           {"files", array_model(part)},
                           {"capabilities", json::Array{json::Object{{"name", "Capability " + n},
                                                                     {"summary", "One verb of it."}}}}}}}});
    }
    return json::Object{{"areas", std::move(areas)}};
  }
  if (pass == "file-analysis") {
    json::Array files;
    if (const auto* fs = req.find("files"); fs && fs->is_array())
      for (const auto& f : fs->as_array()) {
        // A file without a text path is still answered, with an empty path.
        const auto* p = f.find("path");
        const std::string path = p && p->is_string() ? p->as_string() : std::string();
        json::Array syms, edges;
        // Symbols and imports are echoed back, so each summary and edge belongs to something the
        // request listed for that file.
        for (const auto& s : texts_model(f, "symbols"))
          syms.push_back(json::Object{{"name", s}, {"summary", s + " in " + path + "."}});
        for (const auto& t : texts_model(f, "imports"))
          edges.push_back(json::Object{{"target", t}, {"type", "depends_on"}, {"description", "uses it"}});
        files.push_back(json::Object{{"path", path},
                                     {"summary", "What " + path + " does, as the fake model says it."},
                                     {"tags", json::Array{"fake", "scanned"}},
                                     {"complexity", "simple"},
                                     {"symbols", std::move(syms)},
                                     {"edges", std::move(edges)}});
      }
    return json::Object{{"files", std::move(files)}};
  }
  if (pass == "business-logic") {
    json::Array steps;
    const auto files = texts_model(req, "fileIds");
    const json::Array* entries = req.find("entryPoints") ? req.find("entryPoints")->get_array() : nullptr;
    // Each step takes the entry point at its index, or else the file there, and is skipped if
    // there is neither. With one entry point and two files, step 1 uses the entry point, step 2
    // the second file, and there is no step 3.
    for (std::size_t i = 0; i < 3; ++i) {
      std::optional<std::string> id;
      if (entries && i < entries->size())
        if (const auto* n = (*entries)[i].find("nodeId"); n && n->is_string()) id = n->as_string();
      if (!id && i < files.size()) id = files[i];
      if (!id) continue;
      steps.push_back(json::Object{{"name", "Step " + std::to_string(i + 1)}, {"summary", "One step."}, {"nodeId", *id}});
    }
    json::Array domains;
    // A flow needs steps, so without them the list of domains stays empty.
    if (!steps.empty())
      domains.push_back(json::Object{
          {"name", "Core work"},
          {"summary", "What the application does."},
          {"entities", json::Array{"Thing"}},
          {"businessRules", json::Array{"A thing has a name."}},
          {"crossDomainInteractions", json::Array{}},
          {"flows", json::Array{json::Object{{"name", "Handle a request"},
                                             {"summary", "From the entry to the answer."},
                                             {"entryPoint", "GET /"},
                                             {"entryType", "http"},
                                             {"steps", std::move(steps)}}}}});
    return json::Object{{"domains", std::move(domains)}};
  }
  return json::Object{};
}

// Tries the first fenced block, then the stretch from the first brace to the last, and returns the
// first that parses as an object. An array or a bare value is turned down, so callers can look up
// keys straight away.
std::optional<json::Value> extract_json(std::string_view t) {
  std::vector<std::string_view> candidates;
  if (const auto open = t.find("```"); open != std::string_view::npos) {
    std::size_t from = open + 3;
    // Skips the language tag, which would otherwise make the block invalid JSON.
    if (t.substr(from).starts_with("json")) from += 4;
    if (const auto close = t.find("```", from); close != std::string_view::npos)
      candidates.push_back(t.substr(from, close - from));
  }
  const auto a = t.find('{'), b = t.rfind('}');
  // Catches an object with prose around it, and also a fenced block that was never closed.
  if (a != std::string_view::npos && b != std::string_view::npos && a < b) candidates.push_back(t.substr(a, b - a + 1));
  for (auto c : candidates) {
    auto v = json::parse(text::trim(c));
    if (v && v->is_object()) return std::move(*v);
  }
  return std::nullopt;
}

// Writes one usage row for a call and returns its cost, with a warning when the row could not be
// written. The cost is estimated in that case, so a spending limit that adds up these results
// still counts the call.
Metered meter_call(const ScanModel& m, const MeterContext& ctx, std::string_view label, std::uint64_t input,
                   std::uint64_t output) {
  spend::UsageBody row;
  // Session and label form the key, as in "app-scan:s1:tour", so two calls with the same label in
  // one session share it.
  row.key = "app-scan:" + ctx.session + ":" + std::string(label);
  row.source = "sdk";
  row.provider = m.provider();
  row.agent_cli = "application-scan";
  row.model = m.model_id();
  row.session = ctx.session;
  row.project = ctx.project;
  row.gateway = m.gateway();
  row.purpose = "scan";
  row.input_tokens = input;
  row.output_tokens = output;
  // The highest input price and the highest output price are found separately and may come from
  // different models. Prices are per million tokens: at 3 and 15, a call with 2000 in and 1000 out
  // costs 0.021.
  auto dearest = [&] {
    double in = 0, out = 0;
    for (const auto& [_, p] : spend::load_prices()) {
      in = std::max(in, p.input);
      out = std::max(out, p.output);
    }
    return (in * static_cast<double>(input) + out * static_cast<double>(output)) / 1'000'000;
  };
  // Takes the model's own price when the table has one, and the dearest otherwise.
  auto priced = [&] {
    if (auto p = spend::price_for_model(spend::load_prices(), m.model_id()))
      return spend::call_cost(*p, input, output, 0, 0);
    return dearest();
  };
  auto r = spend::record_usage(row);
  if (!r) {
    // The call is still priced, so a broken meter never makes the scan free.
    return {priced(), "a scan call could not be written to the spend meter: " + r.error().message};
  }
  // A model without a known price is charged at the dearest rate unless the recorded cost is
  // higher, so it doesn't pass as free. A call without tokens keeps its recorded cost.
  if (r->priced_by == "unpriced" && input + output > 0) return {std::max(r->cost_usd, dearest()), std::nullopt};
  return {r->cost_usd, std::nullopt};
}

}  // namespace rez::model
