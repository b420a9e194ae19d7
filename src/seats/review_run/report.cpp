// A seat's report held to its slot and to the schema, and the merge of the
// reviewers' findings into the run's list.
#include <algorithm>
#include <cmath>
#include <compare>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "seats/review_run/run.hpp"

namespace rez::review_run {

namespace {

// Trimmed first, so a text of nothing but spaces counts as missing.
bool blank(std::string_view s) { return text::trim(s).empty(); }
bool unit(double c) { return c >= 0 && c <= 1; }  // a NaN fails both

// Meant for slots that closed without a report. accept_report has dealt with Reported and the open
// states by then, so the default stands for Failed.
std::string ended_text(SlotState s) {
  switch (s) {
    case SlotState::Died: return "its seat died";
    case SlotState::TimedOut: return "timed out";
    default: return "could not start";
  }
}

// Every byte compared whatever the result.
bool same_key(std::string_view want, std::string_view given) {
  // An empty wanted key is refused first: without that, a slot with no key would match a report
  // that sent none.
  if (want.empty() || want.size() != given.size()) return false;
  unsigned char diff = 0;
  // The XOR of two equal bytes is 0, and the OR keeps any bit that differed, so `diff` ends at 0
  // only when all bytes match. Leaving the loop early would make the time taken tell how many
  // bytes were right.
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(want[i] ^ given[i]);
  return diff == 0;
}

// Filler that would make unrelated titles look alike. The words are in lower case, so the text has
// to be lowered before it is checked against them.
const std::set<std::string_view>& stop_words() {
  static const std::set<std::string_view> w{"the", "a",   "an",  "is",   "of",   "in",  "on", "to",  "and",  "or",
                                            "it",  "its", "for", "when", "with", "not", "be", "can", "this", "that"};
  return w;
}

// ASCII only and independent of the locale; any other byte, such as those of an accented letter in
// UTF-8, ends a word.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

// Decides whether a new finding repeats a merged one: same file, lines close together where both
// have one, and titles that share at least half of their words.
bool same_problem(const Finding& q, const FindingIn& p) {
  if (normalize_path(q.file) != normalize_path(p.file)) return false;
  if (q.line && p.line) {
    const auto d = static_cast<std::int64_t>(*q.line) - static_cast<std::int64_t>(*p.line);
    if (d > 3 || d < -3) return false;
  }
  const auto a = title_words(q.title), b = title_words(p.title);
  // Two titles without any usable word would make the division below 0 by 0. They count as alike,
  // while one with words and one without do not.
  if (a.empty() || b.empty()) return a == b;
  std::size_t both = 0;
  for (const auto& w : a) both += b.count(w);
  // Words found in either title, the shared ones counted once. "unchecked array index" and
  // "unchecked index read" share 2 of 3 + 3 - 2 = 4, which is 0.5 and just enough.
  const std::size_t any = a.size() + b.size() - both;
  if (static_cast<double>(both) / static_cast<double>(any) >= 0.5) return true;
  return lower_equal(text::trim(q.title), text::trim(p.title));
}

}  // namespace

// Gathers every problem before it answers, so a seat can mend its report in one go. Findings are
// numbered from 1 in the text, and no value means the report is fine.
std::optional<std::string> check_findings(const std::vector<FindingIn>& findings) {
  std::vector<std::string> problems;
  // The 40 is spelled out in the message, so it has to change together with kMaxReportFindings.
  if (findings.size() > kMaxReportFindings)
    problems.push_back("at most 40 findings per report (this one has " + std::to_string(findings.size()) +
                       "): keep the most important");
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const auto& f = findings[i];
    const std::string n = "finding " + std::to_string(i + 1) + ": ";
    if (blank(f.title) || f.title.size() > 200) problems.push_back(n + "title is one line of 1 to 200 characters");
    if (blank(f.file) || f.file.size() > 400) problems.push_back(n + "file is the repository path the finding is in");
    if (blank(f.detail) || f.detail.size() > 4000)
      problems.push_back(n + "detail says what is wrong and why (1 to 4000 characters)");
    if (!unit(f.confidence)) problems.push_back(n + "confidence is a number from 0 to 1");
    // Proof is optional for LOW and MEDIUM; for a blocking finding, blank proof is as bad as none.
    if (blocks(f.severity) && (!f.proof || blank(*f.proof)))
      problems.push_back(n + "a " + severity_word(f.severity) +
                         " finding needs proof: the line, command or output that shows it");
    if (f.proof && f.proof->size() > 4000) problems.push_back(n + "proof is at most 4000 characters");
  }
  if (problems.empty()) return std::nullopt;
  std::string out = "the report does not fit the schema: ";
  for (std::size_t i = 0; i < problems.size(); ++i) out += (i ? "; " : "") + problems[i];
  return out;
}

std::optional<std::string> check_verdict(const VerdictIn& verdict) {
  if (!unit(verdict.confidence)) return "verdict.confidence is a number from 0 to 1";
  if (blank(verdict.reason) || verdict.reason.size() > 4000) return "verdict.reason says why, in 1 to 4000 characters";
  return std::nullopt;
}

// A refutation takes effect only with a confidence of at least kRefuteConfidence; below that the
// finding stays real. Confidence and reason are kept as sent, so a finding kept as real may carry
// a reason that argues against it.
Verified verified_from(const VerdictIn& verdict, std::string_view seat) {
  return Verified{verdict.is_real || verdict.confidence < kRefuteConfidence, verdict.confidence, verdict.reason,
                  std::string(seat)};
}

// Checks only the shape of the body. Lengths, ranges and whether the slot's kind may send this are
// left to accept_report.
Said<ReadReport> read_report(const ReportBody& body) {
  ReadReport out;
  if (body.findings) {
    // Made before the loop so that an empty list stays an empty list: accept_report takes that as
    // a clean review but refuses a report with no list at all.
    out.findings.emplace();
    for (std::size_t i = 0; i < body.findings->size(); ++i) {
      auto f = json::from_value<FindingIn>((*body.findings)[i]);
      if (!f)
        return std::unexpected("finding " + std::to_string(i + 1) + " does not fit the schema: " + f.error().message +
                               " (fields: severity CRITICAL|HIGH|MEDIUM|LOW, title, file, line?, detail, proof?, "
                               "confidence 0 to 1)");
      out.findings->push_back(std::move(*f));
    }
  }
  if (body.verdict) {
    auto v = json::from_value<VerdictIn>(*body.verdict);
    if (!v)
      return std::unexpected("the verdict does not fit the schema: " + v.error().message +
                             " (fields: isReal, confidence 0 to 1, reason)");
    out.verdict = std::move(*v);
  }
  return out;
}

// Nothing in the run is touched until every check has passed, so a refused report leaves the slot
// open and the seat can send a better one. The change is made in memory only; saving the run is up
// to the caller.
Said<void> accept_report(Run& run, std::string_view caller, std::string_view slot_id, std::string_view key,
                         const ReadReport& report, std::int64_t now) {
  const std::string sid(slot_id);
  Slot* slot = find_slot(run, slot_id);
  if (!slot) return std::unexpected("run " + run.id + " has no slot " + sid);
  if (slot->seat != caller)
    return std::unexpected("slot " + sid + " of run " + run.id + " was given to seat '" + slot->seat + "', not to '" +
                           std::string(caller) + "': only that seat reports on it");
  if (!same_key(slot->key, key))
    return std::unexpected("the key does not match slot " + sid + ": send the key your brief gave you");
  // Has to come before the open() check: a reported slot is not open either, and ended_text would
  // say that it could not start.
  if (slot->state == SlotState::Reported) return std::unexpected("slot " + sid + " has reported already: a slot reports once");
  if (!slot->open())
    return std::unexpected("slot " + sid + " ended (" + ended_text(slot->state) + ") before this report");
  if (slot->kind == "reviewer") {
    if (!report.findings) return std::unexpected("a reviewer reports `findings` (an empty list is a clean review)");
    if (report.verdict) return std::unexpected("a reviewer reports `findings`, not a `verdict`");
    if (auto bad = check_findings(*report.findings)) return std::unexpected(*bad);
    slot->findings = *report.findings;
  } else {
    if (!report.verdict) return std::unexpected("a verifier reports a `verdict` {isReal, confidence, reason}");
    if (report.findings) return std::unexpected("a verifier reports a `verdict`, not `findings`");
    if (auto bad = check_verdict(*report.verdict)) return std::unexpected(*bad);
    slot->verdict = *report.verdict;
    // The verdict is kept on the slot in any case; the finding gets its effective form only if the
    // id still leads to one.
    if (Finding* f = find_finding(run, slot->finding)) f->verified = verified_from(*report.verdict, slot->seat);
  }
  // This closes the slot, so a second report is turned away above.
  slot->state = SlotState::Reported;
  slot->ended_at = now;
  return {};
}

// Makes the spellings of one path comparable: " ././src/a.c" and "src\a.c" both become "src/a.c".
// It works on the text alone and never looks at the disk.
std::string normalize_path(std::string_view path) {
  std::string_view p = text::trim(path);
  while (p.starts_with("./")) p.remove_prefix(2);
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Keeps the order and repeats of the text, and drops stop words and single characters. Expects
// lowered text, since "The" would get past the stop words.
std::vector<std::string> keywords(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto end_word = [&] {
    if (word.size() >= 2 && !stop_words().count(word)) out.push_back(word);
    word.clear();
  };
  for (char c : text) {
    if (ascii_alnum(c)) word += c;
    else end_word();
  }
  // The last word has no separator after it to end it.
  end_word();
  return out;
}

// A set, so word order and repeats do not matter: "The index is unchecked" and "Unchecked index"
// both give "index" and "unchecked".
std::set<std::string> title_words(std::string_view title) {
  std::string lowered(title);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto words = keywords(lowered);
  return {words.begin(), words.end()};
}

std::string fingerprint(const Finding& f) {
  std::string words;
  std::size_t n = 0;
  for (const auto& w : title_words(f.title)) {
    if (n++ == 8) break;
    words += (words.empty() ? "" : "-") + w;
  }
  return normalize_path(f.file) + ":" + (f.line ? std::to_string(*f.line / 10) : std::string("-")) + ":" + words;
}

// Each finding joins the first merged one it matches, or starts its own. The comparison is with
// the merged entry as it stands by then, so the order of the reports can affect the result.
std::vector<Finding> merge_findings(const std::vector<Reported>& reports) {
  std::vector<Finding> merged;
  for (const auto& r : reports) {
    for (const auto& p : r.findings) {
      auto q = std::find_if(merged.begin(), merged.end(), [&](const Finding& f) { return same_problem(f, p); });
      if (q == merged.end()) {
        Finding f;
        f.severity = p.severity;
        f.title = p.title;
        f.file = p.file;
        f.line = p.line;
        f.detail = p.detail;
        f.proof = p.proof;
        f.confidence = p.confidence;
        f.dimensions = {r.dimension};
        merged.push_back(std::move(f));
        // Needed here because push_back may have moved the list, which leaves `q` unusable.
        continue;
      }
      // The title and detail come from the graver report so that the text fits the severity shown;
      // at equal severity the earlier wording stays.
      if (p.severity > q->severity) {
        q->severity = p.severity;
        q->title = p.title;
        q->detail = p.detail;
      }
      q->confidence = std::max(q->confidence, p.confidence);
      if (!q->line) q->line = p.line;
      // Proof from several reviewers is joined, but not when the text already contains it, so the
      // same quoted line is not repeated.
      if (!q->proof) q->proof = p.proof;
      else if (p.proof && q->proof->find(*p.proof) == std::string::npos) *q->proof += "\n---\n" + *p.proof;
      if (std::find(q->dimensions.begin(), q->dimensions.end(), r.dimension) == q->dimensions.end())
        q->dimensions.push_back(r.dimension);
    }
  }
  // Gravest first, then most confident; the stable sort leaves equals in the order they were
  // reported. strong_order ranks every double, even a NaN, which a plain > would not, and the sort
  // needs a consistent order.
  std::stable_sort(merged.begin(), merged.end(), [](const Finding& a, const Finding& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return std::strong_order(a.confidence, b.confidence) == std::strong_ordering::greater;
  });
  // Cut only after the sort, so what is dropped is the least severe and least confident.
  if (merged.size() > kMaxMerged) merged.resize(kMaxMerged);
  // Ids come last so that they follow the final order without gaps, f1 being the gravest. The
  // fingerprint also has to wait, as merging may have changed the title or filled in the line.
  for (std::size_t i = 0; i < merged.size(); ++i) {
    merged[i].id = "f" + std::to_string(i + 1);
    merged[i].blocker = blocks(merged[i].severity);
    merged[i].fingerprint = fingerprint(merged[i]);
  }
  return merged;
}

}  // namespace rez::review_run
