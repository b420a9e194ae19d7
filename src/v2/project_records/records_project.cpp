// The project record and the records of its own keys.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/json/record.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

using json::field;

namespace {

// A block: `id` and `type` are its own keys (required, not repeated); every
// other key is kept in order with its value.
struct BlockCodec {
  // Both readers hand this phrase to their type error, so a block that is not an object is
  // described alike whichever way it arrives.
  static constexpr std::string_view kExpecting = "struct Block";

  static bool read(json::TextIn& in, Block& out) {
    // Checked before anything is consumed, so the error refers to the value itself.
    if (in.peek_ws() != '{') return in.fail_invalid_type(kExpecting);
    // Paired with the leave() below; nothing may return between the two, or the reader would stay
    // one level too deep.
    if (!in.enter()) return false;
    in.eat();
    // The result is kept and not acted on yet, so that leave() and end_map() run after a failure
    // too.
    const bool ok = read_members(in, out);
    in.leave();
    const bool ended = in.end_map();
    if (!ok || !ended) {
      in.fix_position();
      return false;
    }
    return true;
  }

  // The counterpart for a value already parsed. It applies the same rules for `id`, `type` and the
  // remaining keys as the text reader.
  static bool read(json::ValueIn& in, const json::Value& v, Block& out) {
    const json::Object* o = v.get_object();
    if (!o) return in.fail_type(v, kExpecting);
    bool have_id = false, have_type = false;
    for (const auto& [k, val] : *o) {
      if (k == "id" || k == "type") {
        // The conditional picks the target string itself, so one call serves both keys. On failure
        // the key is noted to show where in the block the error lies.
        if (!json::Codec<std::string>::read(in, val, k == "id" ? out.id : out.type)) {
          in.note_key(k);
          return false;
        }
        (k == "id" ? have_id : have_type) = true;
      } else {
        out.rest.set(k, val);
      }
    }
    // Tested only after the loop because the keys may come in any order. With both absent, `id` is
    // the one reported.
    if (!have_id) return in.fail("missing field `id`");
    if (!have_type) return in.fail("missing field `type`");
    return true;
  }

  // `id` and `type` go first wherever they stood on input: {"text": "hi", "type": "p", "id": "b1"}
  // comes out as id, type, text. The readers never put those two keys into `rest`, and code that
  // builds a Block by hand must keep to that, or the output would repeat them.
  static json::Value write(const Block& b) {
    json::Object o;
    o.push_back("id", json::Value(b.id));
    o.push_back("type", json::Value(b.type));
    for (const auto& [k, v] : b.rest) o.push_back(k, v);
    return json::Value(std::move(o));
  }

 private:
  static bool read_members(json::TextIn& in, Block& out) {
    bool first = true, have_id = false, have_type = false;
    while (true) {
      std::string key;
      // Zero marks the end of the object and a negative number an error; otherwise `key` holds the
      // next member's name.
      const int n = in.map_key(first, key);
      if (n == 0) break;
      if (n < 0) return false;
      if (key == "id" || key == "type") {
        // A reference to the flag, so the test and the update below act on the same one. A second
        // `id` or `type` is refused before its value is read; other keys are not tracked for
        // repeats.
        bool& have = key == "id" ? have_id : have_type;
        if (have) return in.fail_data("duplicate field `" + key + "`");
        have = true;
        if (!in.map_colon() || !json::Codec<std::string>::read(in, key == "id" ? out.id : out.type)) {
          in.note_key(key);
          return false;
        }
      } else {
        // Taken as a plain JSON value without interpretation, so blocks of a type this code knows
        // nothing about keep their data through a read and a write.
        json::Value v;
        if (!in.map_colon() || !in.value(v)) {
          in.note_key(key);
          return false;
        }
        out.rest.set(std::move(key), std::move(v));
      }
    }
    if (!have_id) return in.fail_data("missing field `id`");
    if (!have_type) return in.fail_data("missing field `type`");
    return true;
  }
};

using BlocksCodec = json::ListCodec<Block, BlockCodec>;

}  // namespace

// The default is exactly no skills and the single server "rez". An empty `mcp` does not count as
// default, so Project writes it out and the choice of no servers is kept.
bool Ai::is_default() const { return skills.empty() && mcp.size() == 1 && mcp[0] == "rez"; }

namespace {
// Supplies the list when `mcp` is absent.
std::vector<std::string> rez_only() { return {"rez"}; }
bool ai_is_default(const Ai& a) { return a.is_default(); }
}  // namespace

// An absent `mcp` becomes ["rez"], whereas "mcp": [] stays empty. Neither key has a skip rule, so
// an Ai that is written at all shows both.
const json::Record<Ai>& Ai::json_record() {
  static const auto r = json::record<Ai>("Ai",  //
      field("skills", &Ai::skills).defaulted(), field("mcp", &Ai::mcp).default_with(&rez_only));
  return r;
}

// `blocks` names its codec because a Block keeps keys of its own choosing, which a fixed list of
// fields cannot express. The list is written even when empty, unlike eyebrow and narration.
const json::Record<Step>& Step::json_record() {
  using S = Step;
  static const auto r = json::record<S>("Step",                  //
      field("id", &S::id), field("title", &S::title),             //
      field("eyebrow", &S::eyebrow).defaulted().skip_if_empty(),  //
      field("narration", &S::narration).defaulted().skip_if_empty(),  //
      field<BlocksCodec>("blocks", &S::blocks).defaulted());
  return r;
}

const json::Record<Artifact>& Artifact::json_record() {
  using S = Artifact;
  static const auto r = json::record<S>("Artifact",  //
      field("path", &S::path), field("description", &S::description).defaulted().skip_if_empty());
  return r;
}

// A part without `qty` counts as one. The number is written back even when it is 1, so the output
// is explicit.
const json::Record<Part>& Part::json_record() {
  using S = Part;
  static const auto r = json::record<S>("Part",                          //
      field("sku", &S::sku), field("label", &S::label),                   //
      field("qty", &S::qty).defaults_to(1),                               //
      field("substitutes", &S::substitutes).defaulted().skip_if_empty(),  //
      field("note", &S::note).defaulted().skip_if_empty());
  return r;
}

const json::Words<TechStatus>& json_words(TechStatus) {
  static const json::Words<TechStatus> w{
      {"proposed", TechStatus::Proposed}, {"approved", TechStatus::Approved}, {"rejected", TechStatus::Rejected}};
  return w;
}

// `status` is defaulted without a skip rule, so a choice that came without one shows its status
// after the next write.
const json::Record<TechChoice>& TechChoice::json_record() {
  using S = TechChoice;
  static const auto r = json::record<S>("TechChoice",                                   //
      field("id", &S::id), field("layer", &S::layer), field("choice", &S::choice),       //
      field("why", &S::why).defaulted().skip_if_empty(),                                 //
      field("rejected", &S::rejected).defaulted().skip_if_empty(),                       //
      field("status", &S::status).defaulted(),                                           //
      field("updatedAt", &S::updated_at).defaulted().skip_if_empty());
  return r;
}

// Serves the branding records below and is undefined before Branding, which spells its fields out.
// It needs `using S = ...` in the function around it.
#define OPT(key, member) field(key, &S::member).defaulted().skip_if_empty()

// `hex` is taken as given; its form is not checked here.
const json::Record<Swatch>& Swatch::json_record() {
  using S = Swatch;
  static const auto r = json::record<S>("Swatch",  //
      field("name", &S::name), field("hex", &S::hex), OPT("role", role), OPT("note", note));
  return r;
}

const json::Record<FontChoice>& FontChoice::json_record() {
  using S = FontChoice;
  static const auto r = json::record<S>("FontChoice",  //
      field("role", &S::role), field("family", &S::family), OPT("weights", weights), OPT("source", source),
      OPT("note", note));
  return r;
}

const json::Record<BrandAsset>& BrandAsset::json_record() {
  using S = BrandAsset;
  static const auto r = json::record<S>("BrandAsset",  //
      field("kind", &S::kind), field("path", &S::path), OPT("size", size), OPT("note", note));
  return r;
}

// `body` is required along with id and title, while a missing `status` falls back to its default
// and is then written.
const json::Record<GuideSection>& GuideSection::json_record() {
  using S = GuideSection;
  static const auto r = json::record<S>("GuideSection",  //
      field("id", &S::id), field("title", &S::title), field("body", &S::body), field("status", &S::status).defaulted(),
      OPT("note", note));
  return r;
}

// Neither key is required and neither is skipped, so a guide that is written shows both even when
// it has no sections yet.
const json::Record<StyleGuide>& StyleGuide::json_record() {
  using S = StyleGuide;
  static const auto r = json::record<S>("StyleGuide",  //
      field("generatedAt", &S::generated_at).defaulted(), field("sections", &S::sections).defaulted());
  return r;
}

#undef OPT

// Every key is optional and dropped when empty, so a partly filled branding shows only what has
// been decided.
const json::Record<Branding>& Branding::json_record() {
  using S = Branding;
  static const auto r = json::record<S>("Branding",                //
      field("name", &S::name).defaulted().skip_if_empty(),          //
      field("tagline", &S::tagline).defaulted().skip_if_empty(),    //
      field("palette", &S::palette).defaulted().skip_if_empty(),    //
      field("fonts", &S::fonts).defaulted().skip_if_empty(),        //
      field("assets", &S::assets).defaulted().skip_if_empty(),      //
      field("guide", &S::guide).defaulted().skip_if_empty());
  return r;
}

// Only `meta` is required. parts, steps and artifacts are written even when empty; the other keys
// are left out when they hold nothing. An absent `ai` reads as Ai{}, and `ai` is omitted on
// writing only when Ai::is_default holds.
const json::Record<Project>& Project::json_record() {
  using S = Project;
  static const auto r = json::record<S>("Project",                                  //
      field("meta", &S::meta),                                                       //
      field("parts", &S::parts).defaulted(),                                         //
      field("steps", &S::steps).defaulted(),                                         //
      field("artifacts", &S::artifacts).defaulted(),                                 //
      field("branding", &S::branding).defaulted().skip_if_empty(),                   //
      field("technology", &S::technology).defaulted().skip_if_empty(),               //
      field("technologyNext", &S::technology_next).defaulted().skip_if_empty(),      //
      field("ai", &S::ai).default_with([] { return Ai{}; }).skip_if(&ai_is_default),  //
      field("layout", &S::layout).defaulted().skip_if_empty(),                       //
      field("collections", &S::collections).defaulted().skip_if_empty(),             //
      field("process", &S::process).defaulted().skip_if_empty());
  return r;
}

namespace {
// The number of "tech_<n>" (an optional '+', then decimal digits within 64 bits).
std::optional<std::uint64_t> tech_number(std::string_view id) {
  constexpr std::string_view kPrefix = "tech_";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kPrefix.size());
  // Removes one sign at most: "tech_+7" gives 7, while "tech_++7" fails at the second '+' in the
  // loop.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  // Catches "tech_" and "tech_+", which would otherwise pass the loop and count as 0.
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest) {
    // One character that is not a digit disqualifies the whole id, so "tech_12a" gives no number
    // instead of 12.
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + d against the 64-bit limit without computing it. With n = 1844674407370955161
    // and d = 5 the bound equals n and the digit is taken, giving the largest value; with d = 6
    // the bound is one lower and the id is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}
}  // namespace

// Hands out an id and records it in the project, so the project must be saved for the number to
// stay taken. The caller adds the TechChoice itself. Both the stored counter and the ids present
// are consulted: the counter keeps the number of a removed choice from returning, and the scan
// covers ids above the counter. With a counter of 4 and ids tech_002 and tech_009, the result is
// "tech_010".
std::string take_technology_id(Project& p) {
  std::uint64_t top = p.technology_next.value_or(0);
  for (const auto& t : p.technology)
    if (auto n = tech_number(t.id)) top = std::max(top, *n);
  const std::uint64_t next = top + 1;
  // Stores the number just given out, not the one to come; the next call adds 1 to it.
  p.technology_next = next;
  std::string digits = std::to_string(next);
  // Pads to at least three digits: 7 becomes "007", and 1000 stays as it is.
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "tech_" + digits;
}

namespace {
// Turns the reader's structured error into its text, so callers of the two functions below deal
// with a message and not with json::ReadError.
Result<Project> text_result_records_project(Result<Project, json::ReadError> r) {
  if (!r) return fail(r.error().text());
  return std::move(*r);
}
}  // namespace

Result<Project> read_project(std::string_view text) { return text_result_records_project(json::read<Project>(text)); }
Result<Project> project_from_value(const json::Value& v) { return text_result_records_project(json::from_value<Project>(v)); }
json::Value project_to_value(const Project& p) { return json::to_value(p); }
// The pretty and compact forms start from the same json::to_value result, so they share one set of
// skip rules and key choices and differ only in layout.
std::string project_to_pretty(const Project& p) { return json::write_pretty(json::to_value(p)); }
std::string project_to_compact(const Project& p) { return json::write(json::to_value(p)); }

}  // namespace rez::project

// Block has no line here because it has no record; BlockCodec handles it and is named directly in
// Step.
REZ_JSON_RECORD(rez::project::Ai);
REZ_JSON_RECORD(rez::project::Step);
REZ_JSON_RECORD(rez::project::Artifact);
REZ_JSON_RECORD(rez::project::Part);
REZ_JSON_RECORD(rez::project::TechChoice);
REZ_JSON_RECORD(rez::project::Swatch);
REZ_JSON_RECORD(rez::project::FontChoice);
REZ_JSON_RECORD(rez::project::BrandAsset);
REZ_JSON_RECORD(rez::project::GuideSection);
REZ_JSON_RECORD(rez::project::StyleGuide);
REZ_JSON_RECORD(rez::project::Branding);
REZ_JSON_RECORD(rez::project::Project);
