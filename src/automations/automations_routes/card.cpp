/*
 * Builds the card that asks the owner about a proposed automation, from the automation's JSON
 * document. `proposal_card` writes the facts first, line by line, then measures them against a
 * character budget, adds the quoted prompt in the room left, and ends with the closing text and
 * the answers. Approve is among the answers only if both the facts and the prompt came through
 * that measuring uncut. Free text such as the automation's name, the descriptions and the setting
 * values goes through `one_line` or a quoting helper, which write invisible characters out before
 * cutting. `card_ref` ties the card to the document's content by a digest.
 */
#include "automations/automations_routes/card.hpp"

#include <algorithm>
#include <map>

#include "automations/automation_spec.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "store/digest/digest.hpp"

namespace rez::automations_routes {

namespace {

constexpr std::size_t kBudgetTotal = 19000;
constexpr std::string_view kApprove =
    "\n**Approve** switches it on, as shown here. **Edit first** leaves it off and opens it so you can change it. "
    "**Reject** removes it.\n";
constexpr std::string_view kNotOffered =
    "\n**Approve is not offered: this card cannot show all of it.** **Edit first** leaves it off and opens it so you "
    "can read it whole and change it. **Reject** removes it.\n";

bool card_invisible(char32_t c) {
  static constexpr char32_t kOne[] = {0x00AD, 0x034F, 0x061C, 0x06DD, 0x070F, 0x115F, 0x1160,
                                      0x17B4, 0x17B5, 0x2800, 0x3164, 0xFEFF, 0xFFA0};
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0600, 0x0605}, {0x180B, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
      {0x2066, 0x206F}, {0xFE00, 0xFE0F}, {0xFFF9, 0xFFFB}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
      {0xE0100, 0xE01EF}};
  for (char32_t o : kOne)
    if (c == o) return true;
  for (auto [lo, hi] : kRanges)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Hex digits are taken from the low end and put in front, then padded to four: 0xAD gives
// `{U+00AD}`, 0x202E gives `{U+202E}`, 0xE0001 gives `{U+E0001}`.
std::string card_hex(char32_t c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char32_t v = c; v; v >>= 4) out.insert(out.begin(), kDigits[v & 0xF]);
  while (out.size() < 4) out.insert(out.begin(), '0');
  return "{U+" + out + "}";
}

std::size_t card_chars(std::string_view s) { return text::char_count(s); }

// The text's whole lines that fit the budget, each with its line break.
std::string card_cut_lines(std::string_view s, std::size_t budget) {
  // Each line costs its characters plus one for the break, so the lines "ab", "cd" and "ef" under
  // a budget of 6 keep "ab" and "cd" (3 + 3) and stop before "ef". A first line over the budget
  // leaves the result empty.
  std::string out;
  std::size_t used = 0, at = 0;
  while (at <= s.size()) {
    std::size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t n = card_chars(line) + 1;
    if (used + n > budget) break;
    used += n;
    out.append(line);
    out += '\n';
    if (nl == s.size()) break;
    at = nl + 1;
  }
  return out;
}

// Back quotes inside the text become apostrophes, since one of them would end the code span early
// and let the rest be read as the card's own markup.
std::string card_quoted_line(std::string_view s, std::size_t limit) {
  std::string t = one_line(s, limit);
  std::replace(t.begin(), t.end(), '`', '\'');
  return "`" + t + "`";
}

std::string card_quoted_value(const json::Value& v, std::size_t limit) {
  const std::string t = escape_invisible(v.is_string() ? v.as_string() : json::write(v));
  // The length is taken before the cut, so the note can tell how much there was: 5000 characters
  // under a limit of 2000 read "the first 2000 of 5000 characters".
  const std::size_t m = card_chars(t);
  std::string out = card_quoted_line(t, limit);
  if (m > limit) out += " (the first " + std::to_string(limit) + " of " + std::to_string(m) + " characters)";
  return out;
}

// The prompt as the card quotes it: invisible characters written out, line
// ends made one, other control characters a space, each line behind "> ".
std::string card_quote_prompt(std::string_view prompt) {
  const std::string escaped = escape_invisible(prompt);
  std::string flat;
  std::string_view s = escaped;
  while (!s.empty()) {
    const text::Decoded d = text::decode_step(s);
    const char32_t c = d.cp;
    const std::size_t len = d.len ? d.len : 1;
    if (c == '\r') {
      flat += '\n';
      // For CR LF this drops the CR here and the LF by the `remove_prefix(len)` below, so the pair
      // makes one line break, not two.
      if (s.size() > 1 && s[1] == '\n') s.remove_prefix(1);
    } else if (c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029) {
      flat += '\n';
    } else if (c != '\t' && c != '\n' && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      flat += ' ';
    } else {
      flat.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t nl = flat.find('\n', at);
    // The prefix goes on blank lines too: a bare blank line would end the block quote, and the
    // prompt text after it would look like the card's own words.
    out += "> " + flat.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (nl == std::string::npos) break;
    out += '\n';
    at = nl + 1;
  }
  return out;
}

}  // namespace

std::string escape_invisible(std::string_view s) {
  std::string out;
  char32_t prev = 0;
  bool prev_listed = false;
  while (!s.empty()) {
    const text::Decoded d = text::decode_step(s);
    const std::size_t len = d.len ? d.len : 1;
    // U+FE0F is itself in the listed ranges but is part of ordinary emoji, so it is kept right
    // after a character above U+2000 that is not listed. After a plain letter it is written out,
    // and so is the second of two in a row, because the first is listed.
    const bool keep_selector = d.cp == 0xFE0F && prev > 0x2000 && !prev_listed;
    if (card_invisible(d.cp) && !keep_selector) out += card_hex(d.cp);
    else out.append(s.substr(0, len));
    prev_listed = card_invisible(d.cp);
    prev = d.cp;
    s.remove_prefix(len);
  }
  return out;
}

std::string one_line(std::string_view s, std::size_t limit) {
  const std::string escaped = escape_invisible(s);
  std::string out;
  bool blank = false;
  std::string_view rest = escaped;
  while (!rest.empty()) {
    const text::Decoded d = text::decode_step(rest);
    const std::size_t len = d.len ? d.len : 1;
    const std::string_view piece = rest.substr(0, len);
    if (text::trim(piece).empty()) {
      blank = true;
    } else {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out.append(piece);
    }
    rest.remove_prefix(len);
  }
  if (card_chars(out) <= limit) return out;
  // The ellipsis comes on top of `limit`: six characters under a limit of 3 become three and the
  // ellipsis, four in all.
  return std::string(text::truncate_chars(out, limit)) + "\u2026";
}

std::string proposal_digest(const json::Value& doc) {
  json::Value copy = doc;
  if (json::Object* o = copy.get_object()) {
    // Switching the automation on, or stamping new times or the proposal link on it, must not
    // change the digest, or the card's reference would stop matching the same content. A document
    // that is not an object is hashed as it is.
    o->set("enabled", false);
    o->erase("proposal");
    o->erase("createdAt");
    o->erase("updatedAt");
  }
  return store::digest::sha256_hex(json::write(copy)).substr(0, 16);
}

std::string card_ref(const json::Value& doc) {
  const json::Value* id = doc.find("id");
  return "automation-proposal:" + (id && id->is_string() ? id->as_string() : std::string()) + ":" +
         proposal_digest(doc);
}

ProposalCard proposal_card(const json::Value& doc, const std::optional<std::string>& proposer,
                           std::string_view asked_in) {
  ProposalCard card;
  card.ref = card_ref(doc);
  const std::string who = proposer ? *proposer : "an agent";
  const json::Value* idv = doc.find("id");
  const std::string id = idv && idv->is_string() ? idv->as_string() : std::string();
  const json::Value* scope = doc.find("scope");
  const json::Value* project = scope ? scope->find("project") : nullptr;
  std::string body = one_line(who, 80) +
                     " proposed this automation. It is stored **switched off**, so nothing runs until you decide.\n\n";
  body += "- **When:** " + one_line(automation_spec::describe_trigger(doc), 300) + "\n";
  body += "- **Does:** " + one_line(automation_spec::describe_action(doc), 300) + "\n";
  if (project && project->is_string()) body += "- **In:** " + project->as_string() + "\n";
  else body += "- **In:** the whole machine (asked here, in " + std::string(asked_in) + ")\n";
  if (const json::Value* ps = doc.find("params"); ps && ps->is_array() && !ps->as_array().empty()) {
    std::vector<std::string> parts;
    for (const auto& p : ps->as_array()) {
      const json::Value* n = p.find("name");
      std::string part = n && n->is_string() ? n->as_string() : std::string();
      if (const json::Value* d = p.find("default"); d && !d->is_null())
        part += " (default " + card_quoted_value(*d, 2000) + ")";
      parts.push_back(std::move(part));
    }
    body += "- **Takes:** " + text::join(parts, ", ") + "\n";
  }
  const json::Value* action = doc.find("action");
  // The map sorts the settings by name whatever their order in the document. It holds pointers
  // into `doc`, which must outlive it.
  std::map<std::string, const json::Value*> settings;
  std::optional<std::string> prompt;
  if (const json::Object* a = action ? action->get_object() : nullptr)
    for (const auto& [k, v] : *a) {
      if (k == "kind") continue;
      if (k == "prompt") {
        if (v.is_string() && !text::trim(v.as_string()).empty()) prompt = v.as_string();
        continue;
      }
      settings[k] = &v;
    }
  if (!settings.empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : settings) parts.push_back(k + " " + card_quoted_value(*v, k == "goal" ? 4000 : 300));
    body += "- **Settings:** " + text::join(parts, ", ") + "\n";
  }
  // The limits that differ from the default guard's, in the guard's order.
  if (auto read = automation_spec::parse(doc)) {
    const json::Value set = json::to_value(read->guard), unset = json::to_value(automation_spec::Guard{});
    std::vector<std::string> parts;
    for (const auto& [k, v] : set.as_object()) {
      const json::Value* d = unset.find(k);
      if (v.is_null() || (d && *d == v)) continue;
      parts.push_back(k + " " + card_quoted_line(json::write(v), 80));
    }
    if (!parts.empty()) body += "- **Limits:** " + text::join(parts, ", ") + "\n";
  }
  const std::string closing = "\nAutomation `" + id + "`, in the Automations view.";
  // Room is kept for the longer of the two endings, the closing line and the sentences added
  // around a cut. For the id `auto_card0001` that is 167 + 53 + 400 = 620, which leaves 18380
  // characters for the facts and the quoted prompt.
  const std::size_t reserve = kNotOffered.size() + card_chars(closing) + 400;
  // Both values are unsigned, so a very long id must be caught here before the subtraction wraps
  // to a huge budget.
  const std::size_t budget = reserve > kBudgetTotal ? 0 : kBudgetTotal - reserve;
  bool approve = true;
  if (card_chars(body) > budget) {
    body = card_cut_lines(body, budget) + "\nThe rest of what this automation says is more than a card can hold and is not shown" +
           (prompt ? ", and neither is its prompt.\n" : ".\n");
    approve = false;
  } else if (prompt) {
    // The prompt is measured as quoted, with its `> ` prefixes, because that is the text that
    // takes up the card.
    const std::string quoted = card_quote_prompt(*prompt);
    const std::size_t used = card_chars(body);
    const std::size_t room = used > budget ? 0 : budget - used;
    if (card_chars(quoted) > room) {
      const std::string kept = card_cut_lines(quoted, room);
      body += "\nThe prompt it would give an agent (only the first " + std::to_string(card_chars(kept)) + " of " +
              std::to_string(card_chars(quoted)) + " characters of it, quoted, fit on this card):\n\n" + kept;
      approve = false;
    } else {
      body += "\nThe prompt it would give an agent:\n\n" + quoted + "\n";
    }
  }
  body += std::string(approve ? kApprove : kNotOffered) + closing;
  card.body = std::move(body);
  if (approve) card.options.push_back({"enable", "Approve", "Switch it on now. It runs as it is written."});
  card.options.push_back(
      {"edit", "Edit first", "Leave it off and open it so you can change it; switching it on is the approval."});
  card.options.push_back({"discard", "Reject", "Remove it."});
  const json::Value* name = doc.find("name");
  std::string title = who + " proposes \"" + one_line(name && name->is_string() ? name->as_string() : id, 80) + "\": ";
  const std::size_t prefix = card_chars(title);
  // The description gets what the opening words left of 460 characters: a prefix of 40 leaves 420,
  // and one of 460 or more leaves at most the ellipsis.
  title += one_line(automation_spec::describe(doc), prefix >= 460 ? 0 : 460 - prefix);
  card.title = std::move(title);
  return card;
}

}  // namespace rez::automations_routes
