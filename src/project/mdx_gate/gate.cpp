/*
 * Decides whether text about to be written passes, passes with a report, or is refused for its MDX
 * problems. A file write and a record write each sort out what they need not check, then send
 * their text through check_text. That takes one of two process-wide slots, runs the check on a
 * worker and waits until a deadline, with the result passed through a shared Handoff. Problems
 * then meet the `force` choice in one place, while a text that could not be checked goes through
 * with its reason.
 */
#include "project/mdx_gate/gate.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "project/doc_format_resolve/resolve.hpp"
#include "service/runtime/blocking.hpp"
#include "project/mdx_hook/mdx_hook.hpp"

namespace rez::mdx_gate {

namespace {

using steady = std::chrono::steady_clock;

// The process's two check slots.
class Slots {
 public:
  // True means the caller owns one slot and owes one give_back. The condition is tested once more
  // at the deadline, so a free slot is taken even when `until` has already passed.
  bool take_until(steady::time_point until) {
    std::unique_lock lk(m_);
    if (!cv_.wait_until(lk, until, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void give_back() {
    {
      // The inner block drops the mutex before the notify, so the woken waiter does not run
      // straight into it. One slot came free, so waking one waiter is enough.
      std::lock_guard lk(m_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int free_ = 2;
};

Slots& slots() {
  static Slots s;
  return s;
}

// What the worker hands back to a gate that may have stopped waiting.
struct Handoff {
  // Guards the members below. The worker and the waiting gate each hold a share of this object, so
  // whichever ends last frees it.
  std::mutex m;
  std::condition_variable cv;
  bool done = false, stopped = false;
  json::Array problems;
};

// Each problem as the check reports it: line, col, rule, message and the
// fix when there is one.
json::Array problems_json(const mdx_hook::Report& r) {
  json::Array out;
  for (const auto& p : r.problems) {
    json::Object o{{"line", json::Value(static_cast<unsigned long long>(p.line))},
                   {"col", json::Value(static_cast<unsigned long long>(p.col))},
                   {"rule", p.rule},
                   {"message", p.message}};
    // Without a fix the key is left out, not written as null.
    if (p.fix) o.push_back("fix", *p.fix);
    out.emplace_back(std::move(o));
  }
  return out;
}

std::string not_checked_time(std::chrono::milliseconds limit) {
  // Whole seconds, rounded down: 3000 ms reads "3 s".
  return "the check took longer than " + std::to_string(limit.count() / 1000) + " s; it was not checked";
}

json::Value not_checked(std::string reason) {
  return json::Object{{"checked", false}, {"reason", std::move(reason)}};
}

// What a checked write gives: the refusal for problems unless forced, the
// forced report, or the clean one.
Gate checked(std::string_view name, json::Array problems, bool force) {
  // Exactly one of report and refusal gets set. The empty list is tested first, so a forced write
  // without problems still gets the clean report, with no `forced` mark.
  Gate g;
  if (problems.empty())
    g.report = json::Object{{"checked", true}, {"ok", true}, {"problems", json::Array{}}};
  else if (!force)
    g.refusal = refusal(name, problems);
  else
    g.report = json::Object{{"checked", true}, {"ok", false}, {"forced", true}, {"problems", std::move(problems)}};
  return g;
}

}  // namespace

CheckOutcome check_text(std::string_view text, std::chrono::milliseconds limit, std::optional<std::string_view> path) {
  CheckOutcome out;
  // Tested before a slot is asked for, so an oversized text never holds up other checks. The limit
  // is in bytes, and a text of exactly 524288 is still checked.
  if (text.size() > kLargestChecked) {
    out.reason = "the file is " + std::to_string(text.size() / 1024) + " KB, over the " +
                 std::to_string(kLargestChecked / 1024) + " KB a write is checked at; it was not checked";
    return out;
  }
  // One deadline covers both waits: with a 3 s limit, 2 s spent waiting for a slot leave 1 s for
  // the check.
  const auto until = steady::now() + limit;
  if (!slots().take_until(until)) {
    out.reason = "other checks were running and none finished in time; it was not checked";
    return out;
  }
  auto h = std::make_shared<Handoff>();
  // The slot goes back when the worker ends, also after the gate stopped
  // waiting for it.
  std::optional<std::string> owned_path;
  // The worker may outlive this call, so it gets its own copies of the path and the text instead
  // of views.
  if (path) owned_path.emplace(*path);
  runtime::spawn_blocking([h, owned = std::string(text), owned_path = std::move(owned_path)] {
    // Declared first in the worker and so destroyed last: the slot returns after the result is
    // handed over, on every way out of the body.
    struct GiveBack {
      ~GiveBack() { slots().give_back(); }
    } give_back;
    json::Array problems;
    bool ok = true;
    // A throwing check is turned into `stopped`, so the waiter gets an answer at once instead of
    // sitting out its deadline.
    try {
      problems = problems_json(mdx_hook::check_text(owned, owned_path));
    } catch (...) {
      ok = false;
    }
    {
      // All three members change under one lock, so a waiter that sees `done` also sees the final
      // problems.
      std::lock_guard lk(h->m);
      h->done = true;
      h->stopped = !ok;
      h->problems = std::move(problems);
    }
    h->cv.notify_all();
  });
  std::unique_lock lk(h->m);
  // The predicate also covers a worker that finished before this wait began. On a timeout the
  // worker runs on and keeps its slot until it ends.
  if (!h->cv.wait_until(lk, until, [&] { return h->done; })) {
    out.reason = not_checked_time(limit);
    return out;
  }
  if (h->stopped) {
    out.reason = "the check stopped; it was not checked";
    return out;
  }
  out.checked = true;
  out.problems = std::move(h->problems);
  return out;
}

bool is_mdx_path(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // A bare ".mdx" has 4 characters and is no match, "a.mdx" has 5. The test also keeps the substr
  // below from starting before the text.
  if (text::char_count(last) < 5) return false;
  std::string tail(last.substr(last.size() - 4));
  // The cast matters because tolower is undefined for negative values, which bytes of non-ASCII
  // names can be.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".mdx";
}

bool is_system_document(std::string_view path, std::string_view text) {
  while (path.starts_with("./")) path.remove_prefix(2);
  // Only the start of the path counts, with case: "docs\a.mdx" matches, "src/docs/a.mdx" has to
  // qualify by its front matter.
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.starts_with("docs/") || p.starts_with(".rez/") || p.starts_with(".claude/")) return true;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.size() <= 2 || !text.starts_with("---")) return false;
  std::string_view front = text.substr(3);
  // With no closing "---" line the whole rest of the text is searched.
  if (const auto end = front.find("\n---"); end != std::string_view::npos) front = front.substr(0, end);
  // The last line sets `at` to size + 1, which ends the loop; `at` equal to size is still a valid,
  // empty line.
  for (std::size_t at = 0; at <= front.size();) {
    std::size_t nl = front.find('\n', at);
    if (nl == std::string_view::npos) nl = front.size();
    std::string_view line = front.substr(at, nl - at);
    // The key must start the line, so an indented one is passed over. Quotes around the value are
    // dropped: kind: "spec" matches spec. An unlisted kind does not end the search.
    if (line.starts_with("kind:")) {
      std::string_view kind = text::trim(line.substr(5));
      while (!kind.empty() && (kind.front() == '"' || kind.front() == '\'')) kind.remove_prefix(1);
      while (!kind.empty() && (kind.back() == '"' || kind.back() == '\'')) kind.remove_suffix(1);
      for (std::string_view k : kDocumentKinds)
        if (kind == k) return true;
    }
    at = nl + 1;
  }
  return false;
}

json::Value refusal(std::string_view name, const json::Array& problems) {
  std::string first;
  if (!problems.empty()) {
    // Only the first problem goes into the sentence, as in "3:7 message"; a missing line or column
    // is written as null. The full list travels under `mdx`.
    const json::Value& p = problems.front();
    const json::Value* line = p.find("line");
    const json::Value* col = p.find("col");
    const json::Value* message = p.find("message");
    first = (line ? json::write(*line) : "null") + ":" + (col ? json::write(*col) : "null") + " " +
            (message && message->is_string() ? message->as_string() : "");
  }
  const std::size_t n = problems.size();
  std::string sentence = std::string(name) + " is not valid MDX (" + std::to_string(n) + " problem" +
                         (n == 1 ? "" : "s") + "; first " + first +
                         "). Fix them and write again — `rez_mdx_components` lists what a file may use, "
                         "`rez_mdx_check` checks without writing — or pass force:true to save it as it is";
  return json::Object{{"error", std::move(sentence)},
                      {"mdx", json::Object{{"ok", false}, {"problems", json::Value(problems)}}}};
}

Gate run_checks(const std::filesystem::path& root, std::optional<std::string_view> project, std::string_view name,
                const std::vector<Field>& fields, bool force) {
  Gate g;
  // An empty Gate has neither report nor refusal: the write goes ahead and its answer gains no
  // `mdx` member.
  if (!actor::client_is_not_ui() || doc_format::format_flag_for(root, project)) return g;
  json::Array problems;
  bool any_checked = false;
  std::optional<std::string> reason;
  for (const auto& f : fields) {
    // A blank field does not count as checked, so a record with nothing but blank fields ends in
    // the "no text" reason below.
    if (text::trim(f.text).empty()) continue;
    // The default limit applies to each field anew, so three slow fields can take about 9 s
    // together.
    CheckOutcome o = check_text(f.text);
    if (!o.checked) {
      // With several unchecked fields, the last one's reason is the one reported.
      reason = std::move(o.reason);
      continue;
    }
    any_checked = true;
    for (auto& p : o.problems) {
      // Line and column are relative to one field's text, so they mean little without its name.
      if (p.is_object()) p.as_object().push_back("field", f.name);
      problems.push_back(std::move(p));
    }
  }
  // Problems found in one field count even if another went unchecked. Without problems, the clean
  // report needs every non-blank field checked: one clean and one timed out gives "not checked".
  if (!problems.empty() || (any_checked && !reason)) return checked(name, std::move(problems), force);
  g.report = not_checked(reason ? std::move(*reason) : std::string("there was no text to check"));
  return g;
}

Gate gate_write(std::string_view path, std::string_view text, bool only_gated_places, bool force) {
  // The path and writer tests come first, so a write outside the gate takes no slot and does not
  // wait.
  if (!is_mdx_path(path) || !actor::client_is_not_ui()) return {};
  if (only_gated_places && !is_system_document(path, text)) return {};
  CheckOutcome o = check_text(text, kWriteLimit, only_gated_places ? std::optional(path) : std::nullopt);
  // An unchecked text passes whatever `force` says, since there are no problems to refuse it for.
  if (!o.checked) return Gate{not_checked(std::move(o.reason)), std::nullopt};
  return checked("`" + std::string(path) + "`", std::move(o.problems), force);
}

void attach_mdx(json::Value& answer, const std::optional<json::Value>& report) {
  // An answer that is not an object has no place for the member and is left as it is.
  if (report && answer.is_object()) answer.as_object().set("mdx", *report);
}

}  // namespace rez::mdx_gate
