/*
 * Prices a model pass over an application's documents and hands out the access that pass runs on.
 * Folders are walked into word and byte counts, the counts become input and output tokens, and the
 * tokens at the model's price become a rounded cost with a run, ask or refuse decision. The walk
 * uses the same name exclusions as the fingerprint code, so what is left out there by pattern is
 * not paid for here. The grant is separate from the estimate: it does not look at the decision, so
 * the caller has to act on that first.
 */
#include "kg/graphify/estimate.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_gateway/tokens.hpp"
#include "ai/spend/prices.hpp"
#include "ai/tiers/tiers.hpp"
#include "kg/graphify/fingerprint.hpp"

namespace rez::graphify::estimate {

namespace {

namespace fs = std::filesystem;

// Compares in lower case, so README.MD counts as .md; the extensions passed in must therefore be
// lower case themselves.
bool estimate_ends(const std::string& name, std::initializer_list<const char*> exts) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(exts.begin(), exts.end(), [&](const char* e) { return lower.ends_with(e); });
}

bool estimate_excluded(const std::string& name) {
  for (const auto& p : default_excludes()) {
    if (matches_exclude(p, name)) return true;
  }
  return false;
}

// Counts the steps from white space into a word, so "a  b" gives 2 however wide the gap. A file
// that cannot be opened gives 0.
std::uint64_t estimate_words(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::uint64_t n = 0;
  // Lives outside the read loop so that a word cut by the 65536-byte buffer edge is counted once,
  // not twice.
  bool in_word = false;
  char buf[65536];
  // The last, short read fails but still delivers bytes; the gcount test lets that tail be counted
  // before the loop ends.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      const bool space = std::isspace(static_cast<unsigned char>(buf[i])) != 0;
      if (!space && !in_word) ++n;
      in_word = !space;
    }
  }
  return n;
}

}  // namespace

// Sums over all folders into one total, without removing duplicates: a folder given twice, or one
// inside another, is counted twice. A folder that cannot be opened adds nothing, and an error
// while stepping ends the walk of that folder only.
DocCounts count_documents(const std::vector<std::string>& folders) {
  DocCounts c;
  for (const auto& f : folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(f, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (estimate_excluded(name)) {
        // Skipping the name alone would still descend into the folder, so node_modules and the
        // like are also cut off here.
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      // is_regular_file follows links, so a link to a document would pass without the second test.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (estimate_ends(name, {".md", ".mdx", ".txt", ".rst", ".adoc"})) {
        ++c.files;
        c.words += estimate_words(it->path());
      } else if (estimate_ends(name, {".pdf", ".png", ".jpg", ".jpeg", ".gif", ".webp"})) {
        ++c.binary_files;
        c.binary_bytes += it->file_size(ec);
      }
    }
  }
  return c;
}

std::string light_model() {
  const auto t = tiers::default_tiers();
  if (auto it = t.find("light"); it != t.end()) return it->second.model;
  return "claude-haiku-4-5";
}

json::Value semantic_estimate(const DocCounts& d, const std::string& model) {
  const auto table = spend::load_prices();
  spend::Price price;
  if (auto p = spend::price_for_model(table, model)) {
    price = *p;
  } else {
    // A model without a price gets the highest input price and the highest output price in the
    // table, taken separately and possibly from two models, so the estimate leans high rather than
    // low.
    for (const auto& [_, p] : table) price.input = std::max(price.input, p.input), price.output = std::max(price.output, p.output);
  }
  // A quarter token per byte, capped at 40000 per file on average: two files of 1,000,000 bytes
  // together give min(80000, 250000) = 80000, one of 20,000 bytes gives 5000.
  std::uint64_t input = std::min<std::uint64_t>(40000 * d.binary_files, d.binary_bytes / 4);
  // Adds 2500 for each full 6000 words and at least once when there is any text file: 15000 words
  // give 2 x 2500 = 5000, and with the 20250 of the next step 25250 input tokens.
  if (d.files > 0) input += 2500 * std::max<std::uint64_t>(1, d.words / 6000);
  input += static_cast<std::uint64_t>(std::floor(static_cast<double>(d.words) * 1.35));
  const std::uint64_t output = input / 3;
  // Prices are per million tokens and the result is rounded to a thousandth. With 25250 in, 8416
  // out and prices of 1 and 5, the sum 67330 becomes 0.06733 and then 0.067.
  const double usd = std::round((static_cast<double>(output) * price.output + static_cast<double>(input) * price.input) /
                                1'000'000.0 * 1000.0) / 1000.0;
  json::Object docs{{"files", d.files}, {"words", d.words}, {"binaryFiles", d.binary_files}, {"binaryBytes", d.binary_bytes}};
  json::Object o;
  o.push_back("docs", std::move(docs));
  o.push_back("tier", "light");
  o.push_back("model", model);
  o.push_back("price", json::Object{{"input", price.input}, {"output", price.output}});
  o.push_back("inputTokens", input);
  o.push_back("outputTokens", output);
  o.push_back("usd", usd);
  // Both limits are exclusive and see the rounded figure: 2.000 still runs, 2.001 asks, 10.000
  // asks and 10.001 is refused. The two fields below repeat the limits as separate literals, so
  // they have to be changed together with this line.
  o.push_back("decision", usd > 10 ? "refuse" : usd > 2 ? "ask" : "run");
  o.push_back("askAboveUsd", 2);
  o.push_back("refuseAboveUsd", 10);
  o.push_back("basis",
              "estimate from the document words (1.35 tokens a word, a PDF or image by size), the answer a third of the "
              "reading, at the light tier's price; the code-only graph costs nothing");
  return json::Value(std::move(o));
}

// Checks everything that can refuse before the token is minted, so a refused pass leaves no token
// behind.
Result<runner::SemanticPass> gateway_grant(const std::string& application, const std::string& model) {
  const auto address = ai_gateway::listening_address();
  const auto* preset = ai_gateway::preset_for_provider("anthropic");
  if (!address || !preset || ai_gateway::active_gateway() != "builtin") {
    return std::unexpected(to_error(std::string(
        "the semantic pass goes through Rez's built-in gateway, which is not the active one or not listening: the "
        "code-only graph is free and complete for code; documents wait for the gateway")));
  }
  ai_gateway::tokens::IssueSpec spec;
  spec.subject = "graphify-" + application;
  spec.provider = std::string(preset->id);
  spec.project = application;
  spec.kind = "graphify";
  spec.lifetime = 3 * 3600;
  auto [token, record] = ai_gateway::tokens::mint(spec);
  (void)record;
  // The suffix is joined to the preset's id without a separator, so a slash between them has to
  // come from the suffix.
  return runner::SemanticPass{"http://" + *address + "/" + std::string(preset->id) + std::string(preset->base_suffix),
                              token, model};
}

}  // namespace rez::graphify::estimate
