// Agent status reports: OSC 7501 bodies and the per-terminal status table.
#include <algorithm>

#include "base/clock/clock.hpp"
#include "term/osc/scanner.hpp"
#include "term/vt/utf8.hpp"

namespace rez::osc {

namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}
// Covers the base64 alphabet with its padding plus a few plain-text marks. A colon can't appear in
// a value because parse_status splits fields on it.
bool value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == ',' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}
bool known_key(std::string_view k) {
  return k == "state" || k == "id" || k == "kind" || k == "progress" || k == "app" || k == "title" ||
         k == "msg";
}

// Callers collect the ids first and pass them by value, so no map entry is erased while the table
// is being walked. Removal events go out in id order.
void remove_sorted(OutputScanner& s, std::vector<std::string> ids, std::string_view reason, std::int64_t at) {
  std::sort(ids.begin(), ids.end());
  for (auto& id : ids) {
    // The erase has to come before the event, which moves the string away.
    s.statuses.erase(id);
    push_event(s, ev::StatusRemoved{std::move(id), std::string(reason)}, at);
  }
}

}  // namespace

// Decodes base64 with or without padding, then checks the text. The limit counts decoded bytes,
// before invisible characters are dropped.
std::optional<std::string> decode_text_field(std::string_view value, std::size_t limit) {
  while (!value.empty() && value.back() == '=') value.remove_suffix(1);
  // One leftover character carries only 6 bits, too few for a byte.
  if (value.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(value.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : value) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    // Old high bits shift out of the unsigned accumulator harmlessly, as only the low bits are
    // read. "aGk" gives 18 bits: two bytes, "hi", and 2 spare bits that are discarded.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  if (out.size() > limit || !vt::is_valid_utf8(out)) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < out.size();) {
    char32_t c = 0;
    std::size_t bad;
    std::size_t n = vt::decode_utf8(out, i, c, bad);
    // A control character rejects the whole field, while an invisible format character is just
    // left out.
    if (is_control(c)) return std::nullopt;
    if (!is_invisible_format(c)) text.append(out, i, n);
    i += n;
  }
  return text;
}

// Splits the body into key=value fields and checks id, app, msg, title and progress before looking
// at state, so a bad one makes the report malformed even when its state is missing or unknown.
StatusReport parse_status(std::string_view input) {
  std::string text = trim(input);
  if (text == "?") return StatusIgnored{};
  std::vector<std::pair<std::string, std::string>> fields;
  // A repeated key keeps its last value.
  auto remember = [&](std::string key, std::string value) {
    for (auto& f : fields)
      if (f.first == key) { f.second = std::move(value); return; }
    fields.emplace_back(std::move(key), std::move(value));
  };
  std::string_view t(text);
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = t.find(':', start);
    std::string_view field = t.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Only the first equals sign separates key from value, so base64 padding stays in the value.
    std::size_t eq = field.find('=');
    if (eq != std::string_view::npos) {
      std::string key = trim(field.substr(0, eq));
      std::string value = trim(field.substr(eq + 1));
      if (!key.empty()) {
        if (key.size() > 16) return StatusMalformed{};
        bool lower = std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (lower) {
          bool ok = std::all_of(value.begin(), value.end(), value_char);
          if (!ok) {
            // A bad value spoils the report only under a known key; under other keys the field is
            // skipped.
            if (known_key(key)) return StatusMalformed{};
          } else {
            remember(std::move(key), std::move(value));
          }
        }
      }
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.empty()) return StatusIgnored{};
  // The returned pointers point into fields, which must not change from here on.
  auto get = [&](std::string_view k) -> const std::string* {
    for (auto& f : fields)
      if (f.first == k) return &f.second;
    return nullptr;
  };
  const std::string* id = get("id");
  // An empty id counts as none. Otherwise it is 1 to 8 segments of 1 to 32 characters joined by
  // slashes, so "a//b" and "a/" are malformed.
  if (id && !id->empty()) {
    if (id->size() > 128) return StatusMalformed{};
    std::size_t segs = 0, s0 = 0;
    for (;;) {
      std::size_t sl = id->find('/', s0);
      std::string_view seg = std::string_view(*id).substr(s0, sl == std::string::npos ? std::string::npos : sl - s0);
      ++segs;
      if (seg.empty() || seg.size() > 32 || !std::all_of(seg.begin(), seg.end(), id_char)) return StatusMalformed{};
      if (sl == std::string::npos) break;
      s0 = sl + 1;
    }
    if (segs > 8) return StatusMalformed{};
  }
  const std::string* app = get("app");
  if (app && (app->empty() || app->size() > 32 || !std::all_of(app->begin(), app->end(), id_char)))
    return StatusMalformed{};
  const std::string* msg = get("msg");
  // 2048 bytes, the decoded limit used below, take 683 groups of 4 base64 characters, or 2732. For
  // title, 192 bytes take 256.
  if (msg && msg->size() > 2732) return StatusMalformed{};
  const std::string* title = get("title");
  if (title && title->size() > 256) return StatusMalformed{};
  std::optional<std::uint8_t> progress;
  if (const std::string* p = get("progress")) {
    std::string_view v(*p);
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return StatusMalformed{};
    unsigned n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return StatusMalformed{};
      n = n * 10 + unsigned(c - '0');
      // Stopping inside the loop keeps a long run of digits from overflowing n.
      if (n > 255) return StatusMalformed{};
    }
    if (n > 100) return StatusMalformed{};
    progress = std::uint8_t(n);
  }
  const std::string* state = get("state");
  if (!state) return StatusIgnored{};
  AgentStatus st;
  if (*state == "idle") st.state = 0;
  else if (*state == "working") st.state = 1;
  else if (*state == "done") st.state = 2;
  else if (*state == "blocked") st.state = 3;
  else if (*state == "error") st.state = 4;
  else if (*state == "clear") {
    // Without an id, a clear applies to the whole table.
    if (id && !id->empty()) return StatusClear{*id};
    return StatusClear{std::nullopt};
  } else {
    return StatusIgnored{};
  }
  // Text is decoded only once the state is known to set a status, so a clear still works when its
  // msg would not decode.
  if (msg) {
    auto d = decode_text_field(*msg, 2048);
    if (!d) return StatusMalformed{};
    st.msg = std::move(*d);
  }
  if (title) {
    auto d = decode_text_field(*title, 192);
    if (!d) return StatusMalformed{};
    st.title = std::move(*d);
  }
  // Kind matters only for a blocked status; an unrecognised kind leaves 255.
  if (st.state == 3) {
    if (const std::string* k = get("kind")) {
      if (*k == "permission") st.kind = 0;
      else if (*k == "question") st.kind = 1;
      else if (*k == "auth") st.kind = 2;
    }
  }
  if (st.state == 1 || st.state == 3) st.progress = progress;
  st.id = id ? *id : std::string();
  if (app) st.app = *app;
  return StatusSet{std::move(st)};
}

void apply_status(OutputScanner& s, const StatusReport& report, std::int64_t at) {
  ++s.generation;
  if (const auto* c = std::get_if<StatusClear>(&report)) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : s.statuses) {
      // Clearing "a" removes "a" and "a/b" but not "ab". The size comparison also keeps the index
      // of the slash in range.
      if (!c->id || id == *c->id || (id.size() > c->id->size() && id.compare(0, c->id->size(), *c->id) == 0 &&
                                     id[c->id->size()] == '/'))
        ids.push_back(id);
    }
    remove_sorted(s, std::move(ids), "clear", at);
    return;
  }
  const auto* set = std::get_if<StatusSet>(&report);
  if (!set) return;
  const AgentStatus& st = set->status;
  s.status_at = at;
  s.status_state = st.state;
  // Only a new id can evict; updating an existing one never grows the table. The lowest sequence
  // number marks the entry updated longest ago.
  if (!s.statuses.contains(st.id) && s.statuses.size() >= kStatusesMax) {
    auto oldest = std::min_element(s.statuses.begin(), s.statuses.end(), [](const auto& a, const auto& b) {
      return a.second.second < b.second.second;
    });
    // Copied because the erase destroys the key.
    std::string id = oldest->first;
    s.statuses.erase(oldest);
    push_event(s, ev::StatusRemoved{std::move(id), "evicted"}, at);
  }
  ++s.status_seq;
  s.statuses[st.id] = {st, s.status_seq};
  // The event may carry an inherited app, but the stored entry stays without one, so each later
  // report looks its ancestors up afresh.
  AgentStatus reported = st;
  if (!reported.app) {
    std::string anc = st.id;
    // For "a/b/c" this tries "a/b", "a" and then the empty id, stopping at the nearest one with an
    // app.
    while (!anc.empty()) {
      std::size_t sl = anc.rfind('/');
      anc = sl == std::string::npos ? std::string() : anc.substr(0, sl);
      auto it = s.statuses.find(anc);
      if (it != s.statuses.end() && it->second.first.app) {
        reported.app = it->second.first.app;
        break;
      }
    }
  }
  push_event(s, ev::Status{std::move(reported)}, at);
}

void status_report(OutputScanner& s, std::string_view rest, std::int64_t at) {
  StatusReport r = parse_status(rest);
  if (std::holds_alternative<StatusMalformed>(r)) {
    // Only malformed reports are counted as dropped; ignored ones leave no trace.
    ++s.dropped_reports;
    return;
  }
  if (std::holds_alternative<StatusIgnored>(r)) return;
  apply_status(s, r, at);
}

void clear_active_statuses(OutputScanner& s, std::string_view reason) {
  std::int64_t at = clock::now_unix_ms();
  std::vector<std::string> ids;
  // Takes out working and blocked statuses; idle, done and error ones stay in the table.
  for (const auto& [id, entry] : s.statuses)
    if (entry.first.state == 1 || entry.first.state == 3) ids.push_back(id);
  remove_sorted(s, std::move(ids), reason, at);
}

}  // namespace rez::osc
