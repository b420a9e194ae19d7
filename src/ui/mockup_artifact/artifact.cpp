/*
 * Turns snapshots sent for a design-file mockup or page into one HTML page and stores it as an
 * artifact. A request is validated first, then rendered with its markup, styles and tokens
 * filtered, then created or remade in the project's artifacts folder, after which the changelog
 * and the bus are told. Rendering relies on validation having passed, because it dereferences the
 * hash and the device frame unchecked. Separate helpers check a requested target against the
 * design summary, shape list entries, and pass recall queries to a function held in a
 * mutex-guarded slot.
 */
#include "ui/mockup_artifact/artifact.hpp"

#include <algorithm>
#include <mutex>

#include "artifacts/artifacts/store.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/changelog/changelog.hpp"
#include "service/bus/bus.hpp"
#include "ui/mockup_sanitize/sanitize.hpp"

namespace rez::mockup_artifact {

namespace {

constexpr std::size_t kMaxSnapshots = 24;
// Applies to the HTML and the CSS of a snapshot separately, counted in UTF-16 units and not in
// bytes.
constexpr std::size_t kMaxSnapshotUnits = 2000000;

// Placed last in the page's style element, after the component styles and the tokens. The device
// frame reads `--background` and `--foreground` with fixed fallbacks, so design tokens of those
// names colour it. Its content-box sizing keeps the border outside the set width: a 393px phone
// with 6px borders spans 405px, unless max-width shrinks it.
constexpr std::string_view kBaseStyle =
    ":root{color-scheme:light}html.dark{color-scheme:dark}"
    ".dm-body{margin:0;padding:24px;font:14px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif;"
    "background:#f4f4f5;color:#18181b}html.dark .dm-body{background:#0f0f10;color:#f4f4f5}"
    ".dm-head h1{margin:0 0 4px;font-size:20px}.dm-head p{margin:0 0 20px;color:#71717a;font-size:12.5px}"
    ".dm-row{display:flex;flex-wrap:wrap;align-items:flex-start;gap:32px}.dm-fig{margin:0;max-width:100%}"
    ".dm-fig figcaption{margin:0 0 8px;font:12px/1.3 ui-monospace,SFMono-Regular,Menlo,monospace;color:#52525b}"
    "html.dark .dm-fig figcaption{color:#a1a1aa}.dm-fig figcaption b{color:inherit;font-weight:600}"
    ".dm-device{box-sizing:content-box;max-width:100%;overflow-x:auto;border:2px solid #a1a1aa;"
    "background:var(--background,#fff);color:var(--foreground,#18181b);box-shadow:0 1px 3px rgba(0,0,0,.12)}"
    "html.dark .dm-device{border-color:#52525b;background:var(--background,#18181b);color:var(--foreground,#fafafa)}"
    ".dm-phone{border-width:6px;border-radius:44px}.dm-tablet{border-width:5px;border-radius:24px}"
    ".dm-desktop{border-radius:8px}.dm-screen{box-sizing:border-box;min-height:200px}"
    ".dm-phone .dm-screen{padding-top:47px}";

// Counts the length as UTF-16 would: a valid code point from 0x10000 up takes two units,
// everything else one, and an undecodable step also counts as one. The letter `a` followed by one
// emoji is 5 bytes but 3 units.
std::size_t utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_step(s.substr(i));
    n += (d.valid && d.cp >= 0x10000) ? 2 : 1;
    // A zero-length step still moves on by one byte, or the loop would never end.
    i += d.len ? d.len : 1;
  }
  return n;
}

// An absent hash fails as well, so once validate has passed, `*b.hash` may be dereferenced. Both
// letter cases are accepted.
bool is_hex16(const std::optional<std::string>& h) {
  return h && h->size() == 16 && std::all_of(h->begin(), h->end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Looser than is_valid_id about hyphens, since a leading one is allowed, but shorter: at most 32
// characters.
bool is_set_name(std::string_view s) {
  return !s.empty() && s.size() <= 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Returns the message of the first rule that fails, or nothing when the body is good. The order
// decides which message a body with several faults gets. render_page depends on the hash and
// device checks made here, so dropping either would let it dereference an empty optional.
std::optional<std::string> validate(const MakeBody& b) {
  if (b.kind != "mockup" && b.kind != "page") return "kind is `mockup` or `page`";
  if (!is_valid_id(b.id)) return "`" + b.id + "` is not a mockup or page id: lowercase letters, digits and hyphens";
  if (!is_hex16(b.hash)) return "send hash: the 16 hex characters of the mockup as it is now";
  if (b.mockups.empty() || b.mockups.size() > kMaxSnapshots)
    return "send 1 to " + std::to_string(kMaxSnapshots) + " mockups with their snapshots";
  // The theme may be left out; when sent it must match exactly, so `Dark` is refused.
  if (b.theme && *b.theme != "light" && *b.theme != "dark") return "theme is light or dark";
  // Holds views into the ids of `b.mockups`, which outlive this function's use of them. A linear
  // search is enough because the count was capped just above.
  std::vector<std::string_view> seen;
  for (const auto& s : b.mockups) {
    if (!is_valid_id(s.id) || std::find(seen.begin(), seen.end(), s.id) != seen.end())
      return "mockup id `" + s.id + "` is not valid, or is sent twice";
    seen.push_back(s.id);
    if (!is_set_name(s.set)) return "`" + s.set + "` is not a set name";
    if (!device_frame(s.device)) return "`" + s.device + "` is not a device (iphone-15, pixel-8, tablet, desktop)";
    if (utf16_units(s.html) > kMaxSnapshotUnits || utf16_units(s.css) > kMaxSnapshotUnits)
      return "the snapshot of `" + s.id + "` is over " + std::to_string(kMaxSnapshotUnits) + " characters";
  }
  return std::nullopt;
}

// Levenshtein distance over bytes, kept in a single row: before step i, `row[j]` is the cost of
// turning the first i-1 bytes of `a` into the first j bytes of `b`. From `heros` to `hero` it is
// 1, a single deletion.
std::size_t edit_distance_artifact(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old value must be saved before it is overwritten, because it is the diagonal for the
      // next column.
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

const json::Record<SnapshotIn>& SnapshotIn::json_record() {
  using T = SnapshotIn;
  static const auto r = json::record<T>("SnapshotIn", json::field("id", &T::id), json::field("set", &T::set),
                                        json::field("device", &T::device), json::field("html", &T::html),
                                        json::field("css", &T::css).defaulted());
  return r;
}

// The JSON key `reqId` fills `req_id`. Neither it nor `error` is read by the validation or
// rendering here.
const json::Record<MakeBody>& MakeBody::json_record() {
  using T = MakeBody;
  static const auto r = json::record<T>(
      "MakeBody", json::field("kind", &T::kind), json::field("id", &T::id), json::field("title", &T::title),
      json::field("hash", &T::hash), json::field("theme", &T::theme), json::field("tokens", &T::tokens).defaulted(),
      json::field("mockups", &T::mockups).defaulted(), json::field("reqId", &T::req_id),
      json::field("error", &T::error));
  return r;
}

const json::Record<RequestBody>& RequestBody::json_record() {
  using T = RequestBody;
  static const auto r = json::record<T>("RequestBody", json::field("mockup", &T::mockup),
                                        json::field("page", &T::page), json::field("wait", &T::wait));
  return r;
}

Reply error_response(std::uint16_t status, std::string message) {
  return Reply{status, json::Value(json::Object{{"error", json::Value(std::move(message))}})};
}

// Hyphens may end an id or stand in a row, as in `a-` and `a--b`, but may not start one. The limit
// is 48 characters.
bool is_valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 48 && id.front() != '-' &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Exact names only; anything else gives no frame, which is how validate recognises an unknown
// device. The views in the result point at string literals, so they stay valid after the call.
std::optional<DeviceFrame> device_frame(std::string_view d) {
  if (d == "desktop") return DeviceFrame{"desktop", 1280, "Desktop"};
  if (d == "tablet") return DeviceFrame{"tablet", 820, "Tablet"};
  if (d == "pixel-8") return DeviceFrame{"phone", 412, "Pixel 8"};
  if (d == "iphone-15") return DeviceFrame{"phone", 393, "iPhone 15"};
  return std::nullopt;
}

bool design_token_allowed(std::string_view name, std::string_view value) {
  // Two hyphens plus 1 to 64 characters, which gives the bounds 3 and 66.
  if (name.size() < 3 || name.size() > 66 || !name.starts_with("--")) return false;
  if (!std::all_of(name.begin() + 2, name.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
    return false;
  // These characters could end the declaration, open a block, start a tag or begin an escape. With
  // the value `a;b`, everything after the semicolon would become a declaration of its own.
  if (value.size() > 160 || value.find_first_of(";{}<>\\@") != std::string_view::npos) return false;
  return mockup_sanitize::style_value_is_safe(value);
}

// A page and a mockup may share an id, so the page form carries a marker: `home` gives
// `#page=home` for a page and `#home` for a mockup.
std::string artifact_source(std::string_view kind, std::string_view id) {
  return std::string(kDesignPath) + (kind == "page" ? "#page=" : "#") + std::string(id);
}

// Call it only with a body that validate accepted. Text fields go through escape_html, while
// snapshot HTML and CSS go through the sanitiser, so no field of the body should be added to the
// page without one of the two.
std::string render_page(const MakeBody& b, std::string_view made) {
  using artifacts::escape_html;
  const std::string source = artifact_source(b.kind, b.id);
  std::string title = b.title ? std::string(text::trim(*b.title)) : std::string();
  // A title that is missing or only spaces falls back to the id; a longer one is cut to 120
  // characters.
  title = title.empty() ? b.id : std::string(text::truncate_chars(title, 120));
  std::vector<std::string> blocks;
  std::string figures;
  for (const auto& s : b.mockups) {
    std::string css = mockup_sanitize::sanitize_css(s.css, mockup_sanitize::kMockupLimit);
    // Compared after sanitising, so mockups that share a stylesheet add it once, in the order
    // first met.
    if (!css.empty() && std::find(blocks.begin(), blocks.end(), css) == blocks.end()) blocks.push_back(std::move(css));
    const DeviceFrame f = *device_frame(s.device);
    figures += "<figure class=\"dm-fig\" data-mockup=\"" + escape_html(s.id) + "\"><figcaption><b>" +
               escape_html(s.id) + "</b> \u00b7 " + escape_html(s.set) + " \u00b7 " + std::string(f.caption) +
               "</figcaption><div class=\"dm-device dm-" + std::string(f.frame_class) + "\" style=\"width:" +
               std::to_string(f.width) + "px\"><div class=\"dm-screen\">" +
               mockup_sanitize::sanitize_html(s.html, mockup_sanitize::kMockupLimit) + "</div></div></figure>\n";
  }
  std::string tokens;
  std::size_t looked = 0;
  for (const auto& [name, value] : b.tokens) {
    // Counts every token looked at, not just those accepted. The map is sorted by name, so the
    // first 64 names in that order are considered, and refused ones use up places.
    if (looked++ == 64) break;
    if (design_token_allowed(name, value)) tokens += name + ":" + value + ";";
  }
  // `html:root` is more specific than a plain `:root`, so the tokens win over values that a
  // component stylesheet sets there.
  const std::string tokens_css = tokens.empty() ? std::string() : "html:root{" + tokens + "}\n";
  std::string component_css;
  for (std::size_t i = 0; i < blocks.size(); ++i) component_css += (i ? "\n" : "") + blocks[i];
  const std::size_t n = b.mockups.size();
  std::string page = "<!doctype html>\n<html lang=\"en\"";
  if (b.theme && *b.theme == "dark") page += " class=\"dark\"";
  // The policy starts from `'none'` and opens only inline styles and data: images and fonts. The
  // page therefore runs no script and fetches nothing from the network, so whatever it shows must
  // be inside it.
  page += ">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
          "img-src data:; font-src data:\">\n<title>" +
          escape_html(title) + "</title>\n<meta name=\"rez:kind\" content=\"mockup\">\n<meta name=\"rez:source\" content=\"" +
          escape_html(source) + "\">\n<meta name=\"rez:source-hash\" content=\"" + escape_html(*b.hash) +
          "\">\n<style>\n" + component_css + tokens_css + std::string(kBaseStyle) +
          "</style>\n</head>\n<body class=\"dm-body\">\n<header class=\"dm-head\"><h1>" + escape_html(title) +
          "</h1><p>Drawn from " + escape_html(source) + " \u00b7 " + std::to_string(n) + " mockup" +
          (n == 1 ? "" : "s") + " \u00b7 made " + escape_html(made) + "</p></header>\n<main class=\"dm-row\">\n" +
          figures + "</main>\n</body>\n</html>\n";
  return page;
}

Reply make_artifact(const std::filesystem::path& root, std::string_view project_id, const MakeBody& b) {
  // Comes before anything touches the disk, so a refused body leaves no trace.
  if (auto bad = validate(b)) return error_response(400, *bad);
  const std::string made = time::now_rfc3339();
  artifacts::NewArtifact draft;
  draft.kind = "mockup";
  draft.source = artifact_source(b.kind, b.id);
  // Must follow the same rule as the title in render_page, or the stored title and the page's
  // heading would differ.
  std::string title = b.title ? std::string(text::trim(*b.title)) : std::string();
  draft.title = title.empty() ? b.id : std::string(text::truncate_chars(title, 120));
  draft.html = render_page(b, made);
  draft.description = std::string(b.kind == "page" ? "A page and its mockups" : "A mockup") +
                      " of the design file, drawn with the component library";
  auto folder = artifacts::dir(root, project_id);
  // Failing to resolve the folder is answered with 400, whereas a store error below keeps its own
  // status, such as 409 for a locked artifact.
  if (!folder) return error_response(400, folder.error().message);
  auto put = artifacts::create_or_remake(*folder, draft);
  if (!put) return error_response(put.error().status, put.error().message);
  // By now the artifact is stored. The results of the changelog entry and the bus notice are
  // dropped, so a failure of either does not change the reply.
  const std::string id = put->artifact.sidecar.id;
  (void)changelog::append(root, project_id, put->remade ? "mockup_artifact_regenerate" : "mockup_artifact",
                          json::Value(json::Object{{"id", json::Value(id)}, {"source", json::Value(draft.source)}}));
  (void)bus::notify_project(std::string(project_id), "artifacts");
  return Reply{200, json::Value(json::Object{{"ok", json::Value(true)},
                                             {"replaced", json::Value(put->remade)},
                                             {"source", json::Value(draft.source)},
                                             {"hash", json::Value(*b.hash)},
                                             {"artifact", std::move(put->artifact.row)}})};
}

json::Value list_entry(const json::Value& side, const std::optional<std::string>& hash) {
  // A missing key or a value that is not a string becomes null, so the entry has the same keys
  // whatever the sidecar holds.
  auto text = [&](std::string_view key) -> json::Value {
    const json::Value* v = side.find(key);
    return v && v->is_string() ? *v : json::Value(nullptr);
  };
  const json::Value* locked = side.find("locked");
  return json::Value(json::Object{{"id", text("id")},
                                  {"title", text("title")},
                                  {"source", text("source")},
                                  {"hash", hash ? json::Value(*hash) : json::Value(nullptr)},
                                  {"updatedAt", text("updatedAt")},
                                  {"locked", json::Value(locked && locked->is_bool() && locked->as_bool())}});
}

std::optional<std::string> check_target(const json::Value& summary, std::string_view kind, std::string_view id) {
  const json::Value* exists = summary.find("exists");
  // A missing flag, one that is not a boolean and a plain false are treated alike.
  if (!(exists && exists->is_bool() && exists->as_bool()))
    return "the project has no design file (" + std::string(kDesignPath) +
           "): write one first (rez_design_get says what it holds)";
  // Serves both as the key looked up in the summary and as the word in the message.
  const std::string list = kind == "page" ? "pages" : "mockups";
  std::vector<std::string> known;
  if (const json::Value* items = summary.find(list); items && items->is_array())
    for (const auto& e : items->as_array())
      if (const json::Value* i = e.find("id"); i && i->is_string()) known.push_back(i->as_string());
  if (std::find(known.begin(), known.end(), id) != known.end()) return std::nullopt;
  std::string msg = "the design file has no " + std::string(kind) + " `" + std::string(id) + "`";
  std::optional<std::string> nearest;
  // Allows a suggestion at distance 1 or 2 only, and on a tie the earlier id stays. The distance
  // must also be below the length of the id asked for: `x` is 1 away from `a`, but that replaces
  // the whole id, so nothing is suggested.
  std::size_t best = 3;
  for (const auto& k : known) {
    const std::size_t d = edit_distance_artifact(id, k);
    if (d < best && d < id.size()) {
      best = d;
      nearest = k;
    }
  }
  if (nearest) msg += " (did you mean `" + *nearest + "`?)";
  std::string names;
  for (std::size_t i = 0; i < known.size(); ++i) names += (i ? ", " : "") + known[i];
  return msg + "; its " + list + " are: " + (known.empty() ? "none" : names);
}

namespace {
// A function-local static is built on first use, so a recall may be installed even while other
// globals are still being initialised.
std::mutex& recall_lock() {
  static std::mutex m;
  return m;
}
MemoryRecall& recall_slot() {
  static MemoryRecall r;
  return r;
}
}  // namespace

// Replaces whatever was installed; an empty function removes it.
void set_memory_recall(MemoryRecall recall) {
  std::lock_guard lk(recall_lock());
  recall_slot() = std::move(recall);
}

std::optional<json::Array> recall_context(const std::string& bank, const std::string& artifact_text,
                                          std::uint32_t max_tokens, float min_score, std::chrono::milliseconds limit) {
  // The function is copied under the lock and called after its release. A slow recall thus does
  // not hold up set_memory_recall, and a recall may itself call it without deadlock. A call
  // already running can also outlast a replacement, so what the function captures must live that
  // long.
  MemoryRecall recall;
  {
    std::lock_guard lk(recall_lock());
    recall = recall_slot();
  }
  if (!recall) return std::nullopt;
  return recall(bank, artifact_text, max_tokens, min_score, limit);
}

}  // namespace rez::mockup_artifact

REZ_JSON_RECORD(rez::mockup_artifact::SnapshotIn);
REZ_JSON_RECORD(rez::mockup_artifact::MakeBody);
REZ_JSON_RECORD(rez::mockup_artifact::RequestBody);
