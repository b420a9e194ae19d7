/*
 * Checks text as MDX around a write and shapes the answer: nothing to report, a JSON report, or a
 * refusal with status 422. Files and groups of fields go through a shared routine that takes one
 * of a fixed number of process-wide slots, runs the validator on a blocking worker and waits up to
 * a deadline; a single field can also be checked directly on the calling thread. Problems refuse
 * the write unless it is forced. A check that could not run or finish does not refuse it, but the
 * report then says so and gives the reason.
 */
#include "ui/mdx_gate/mdx_gate.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "service/runtime/blocking.hpp"
#include "ui/mdx_check/mdx_check.hpp"

namespace rez::mdx_gate {

namespace {

using Clock = std::chrono::steady_clock;

// Values of `kind:` in the front matter that make a file a system document wherever it lies. They
// are compared exactly, so `Spec` does not match.
constexpr std::array<std::string_view, 6> kDocumentKinds = {"doc", "spec", "decision", "design", "artifact", "note"};
constexpr std::string_view kBusy = "other checks were running and none finished in time; it was not checked";
constexpr std::string_view kStopped = "the check stopped; it was not checked";
constexpr std::string_view kNoText = "there was no text to check";

// The process's check slots.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  // Read and changed only under `mu`. Each successful take() must be paired with exactly one
  // give(), or slots are lost or the limit grows.
  std::size_t free = kSlots;

  // Returns false at the deadline with no slot taken, so the caller must not call give() then.
  bool take(Clock::time_point until) {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, until, [&] { return free > 0; })) return false;
    --free;
    return true;
  }
  void give() {
    {
      std::lock_guard lk(mu);
      ++free;
    }
    // One slot was freed, so waking one waiter is enough. The lock is already released, so that
    // waiter does not wake only to block on it.
    cv.notify_one();
  }
};

Slots& slots() {
  static Slots s;
  return s;
}

// One check's result, shared by the worker and the caller that may stop
// waiting for it.
struct Run {
  // Guards the fields below. Worker and caller each hold a shared_ptr to the Run, so it outlives
  // whichever of them leaves first.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool failed = false;
  Problems problems;
};

std::string size_reason(std::size_t bytes, std::string_view what) {
  // Whole KB, rounded down: 1500000 bytes read as 1464 KB.
  return "the " + std::string(what) + " is " + std::to_string(bytes / 1024) + " KB, over the " +
         std::to_string(kMaxCheckedBytes / 1024) + " KB a write is checked at; it was not checked";
}

CheckOutcome not_checked(std::string reason) { return CheckOutcome{false, {}, std::move(reason)}; }

json::Value not_checked_json(std::string_view reason) {
  // There is no `ok` key here, since nothing is known about the text; a reader has to look at
  // `checked` first.
  return json::Value(json::Object{{"checked", false}, {"reason", std::string(reason)}});
}

json::Value forced_json(const Problems& problems) {
  json::Array list(problems.begin(), problems.end());
  return json::Value(json::Object{{"checked", true}, {"ok", false}, {"forced", true}, {"problems", std::move(list)}});
}

json::Value clean_json() {
  return json::Value(json::Object{{"checked", true}, {"ok", true}, {"problems", json::Array{}}});
}

// Must run before the lists of several fields are joined, as afterwards nothing tells which field
// a problem came from.
void tag_field(Problems& problems, std::string_view field) {
  for (auto& p : problems) p.set("field", std::string(field));
}

}  // namespace

Problems validate(std::string_view text, const std::optional<std::string>&) {
  Problems out;
  for (const auto& p : mdx_check::check_text(text).problems)
    out.push_back(json::Object{{"line", static_cast<std::uint64_t>(p.line)},
                               {"col", static_cast<std::uint64_t>(p.col)},
                               {"rule", p.rule},
                               {"message", p.message}});
  return out;
}

bool is_mdx_path(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // At least one character must stand before the extension, so a file named just `.mdx` does not
  // count. Five characters are at least five bytes, which also keeps the `size() - 4` below from
  // wrapping.
  if (text::char_count(last) < 5) return false;
  return text::ascii_iequals(last.substr(last.size() - 4), ".mdx");
}

// True for a path under one of three top folders, or for any path whose front matter names a known
// kind. The path is tried first, so the text matters only outside those folders.
bool is_system_document(std::string_view path, std::string_view doc) {
  while (path.starts_with("./")) path.remove_prefix(2);
  std::string normal(path);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  for (std::string_view top : {"docs/", ".rez/", ".claude/"})
    if (normal.starts_with(top)) return true;
  while (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  if (doc.size() <= 2 || !doc.starts_with("---")) return false;
  std::string_view front = doc.substr(3);
  // Without a closing `---` the whole rest of the text is searched as front matter.
  if (const std::size_t end = front.find("\n---"); end != std::string_view::npos) front = front.substr(0, end);
  while (!front.empty()) {
    const std::size_t nl = front.find('\n');
    std::string_view line = front.substr(0, nl);
    front.remove_prefix(nl == std::string_view::npos ? front.size() : nl + 1);
    // The key must start its line, so an indented `kind:` is passed over. A line with an unknown
    // kind does not end the search either; a later one can still match.
    if (!line.starts_with("kind:")) continue;
    std::string_view kind = text::trim(line.substr(5));
    while (!kind.empty() && (kind.front() == '"' || kind.front() == '\'')) kind.remove_prefix(1);
    while (!kind.empty() && (kind.back() == '"' || kind.back() == '\'')) kind.remove_suffix(1);
    if (std::find(kDocumentKinds.begin(), kDocumentKinds.end(), kind) != kDocumentKinds.end()) return true;
  }
  return false;
}

CheckOutcome check_text(std::string_view text, const std::optional<std::string>& name,
                        std::chrono::milliseconds limit, const Validator& validator) {
  if (text.size() > kMaxCheckedBytes) return not_checked(size_reason(text.size(), "file"));
  // One deadline covers both waits: with a limit of 10 s, a check that waits 4 s for a slot has 6
  // s left to finish.
  const auto until = Clock::now() + limit;
  if (!slots().take(until)) return not_checked(std::string(kBusy));
  auto run = std::make_shared<Run>();
  try {
    // The worker may outlive this call, so it owns a copy of the text; the caller's view could be
    // gone by then.
    runtime::spawn_blocking([run, owned = std::string(text), name, validator] {
      Problems problems;
      bool failed = false;
      try {
        problems = validator(owned, name);
      } catch (...) {
        // Caught here so that the slot is given back and the waiting caller is told even when the
        // validator throws.
        failed = true;
      }
      // The worker returns the slot, not the caller. A check whose caller has stopped waiting
      // keeps its slot until the validator ends, so abandoned checks still count towards the
      // limit.
      slots().give();
      {
        std::lock_guard lk(run->mu);
        run->done = true;
        run->failed = failed;
        run->problems = std::move(problems);
      }
      run->cv.notify_all();
    });
  } catch (...) {
    // The worker was not started, so nobody else would give this slot back.
    slots().give();
    return not_checked(std::string(kStopped));
  }
  std::unique_lock lk(run->mu);
  // Leaving here does not stop the worker; it finishes later and writes into a Run that nobody
  // reads.
  if (!run->cv.wait_until(lk, until, [&] { return run->done; }))
    return not_checked("the check took longer than " + std::to_string(limit.count() / 1000) +
                       " s; it was not checked");
  if (run->failed) return not_checked(std::string(kStopped));
  return CheckOutcome{true, std::move(run->problems), {}};
}

std::pair<json::Value, int> refusal(std::string_view name, const Problems& problems) {
  std::string first;
  if (!problems.empty()) {
    const Problem& p = problems.front();
    const json::Value* line = p.find("line");
    const json::Value* col = p.find("col");
    const json::Value* message = p.find("message");
    first = (line ? json::write(*line) : "null") + ":" + (col ? json::write(*col) : "null") + " " +
            (message && message->is_string() ? message->as_string() : "");
  }
  const std::size_t n = problems.size();
  std::string error = std::string(name) + " is not valid MDX (" + std::to_string(n) + " problem" + (n == 1 ? "" : "s") +
                      "; first " + first +
                      "). Fix them and write again \u2014 `rez_mdx_components` lists what a file may use, "
                      "`rez_mdx_check` checks without writing \u2014 or pass force:true to save it as it is";
  json::Array list(problems.begin(), problems.end());
  return {json::Value(json::Object{{"error", std::move(error)},
                                   {"mdx", json::Object{{"ok", false}, {"problems", std::move(list)}}}}),
          422};
}

json::Value outcome_json(const CheckOutcome& outcome, bool forced) {
  if (!outcome.checked) return not_checked_json(outcome.reason);
  // `forced` appears only when there were problems to override; a clean text saved with force
  // reports a plain ok.
  if (!outcome.problems.empty() && forced) return forced_json(outcome.problems);
  if (!outcome.problems.empty()) {
    json::Array list(outcome.problems.begin(), outcome.problems.end());
    return json::Value(json::Object{{"checked", true}, {"ok", false}, {"problems", std::move(list)}});
  }
  return clean_json();
}

// Does nothing when there is no report or when the response is not a JSON object.
void attach_mdx(json::Value& response, const std::optional<json::Value>& mdx) {
  if (!mdx) return;
  if (json::Object* o = response.get_object()) o->set("mdx", *mdx);
}

GateResult gate_write(const Writer& who, std::string_view path, std::string_view text, bool system_documents_only,
                      bool force, const Validator& validator) {
  // An empty result, with neither report nor refusal, means that the gate did not apply and the
  // write goes on without an `mdx` entry.
  if (!is_mdx_path(path) || who.window) return {};
  if (system_documents_only && !is_system_document(path, text)) return {};
  const std::optional<std::string> name = system_documents_only ? std::optional<std::string>(path) : std::nullopt;
  CheckOutcome outcome = check_text(text, name, kWriteLimit, validator);
  // Only a finished check can refuse. One that timed out or found no slot falls through, and its
  // reason goes into the report.
  if (outcome.checked && !outcome.problems.empty() && !force) {
    auto [body, status] = refusal("`" + std::string(path) + "`", outcome.problems);
    return GateResult{std::nullopt, Refusal{std::move(body), status}};
  }
  return GateResult{outcome_json(outcome, force), std::nullopt};
}

GateResult run_checks(const Writer& who, std::string_view name,
                      const std::vector<std::pair<std::string, std::string>>& fields, bool force,
                      const Validator& validator) {
  if (who.markdown_docs || who.window) return {};
  Problems all;
  std::optional<std::string> reason;
  bool checked = false;
  for (const auto& [field, value] : fields) {
    if (text::trim(value).empty()) continue;
    // Each field gets the full kWriteLimit, so three fields can take up to three times that long.
    CheckOutcome outcome = check_text(value, std::nullopt, kWriteLimit, validator);
    if (!outcome.checked) {
      // Later fields are still checked, and if several fail to finish, the last reason is the one
      // reported.
      reason = std::move(outcome.reason);
      continue;
    }
    checked = true;
    tag_field(outcome.problems, field);
    all.insert(all.end(), std::make_move_iterator(outcome.problems.begin()),
               std::make_move_iterator(outcome.problems.end()));
  }
  // Problems found in one field count even if another field could not be checked.
  if (!all.empty()) {
    if (!force) {
      auto [body, status] = refusal(name, all);
      return GateResult{std::nullopt, Refusal{std::move(body), status}};
    }
    return GateResult{forced_json(all), std::nullopt};
  }
  // One field that went unchecked makes the whole report unchecked, though the others were clean:
  // ok is claimed only when each non-blank field passed.
  if (reason) return GateResult{not_checked_json(*reason), std::nullopt};
  if (!checked) return GateResult{not_checked_json(kNoText), std::nullopt};
  return GateResult{clean_json(), std::nullopt};
}

TextGate gate_text(const Writer& who, std::string_view name, std::string_view field, std::string_view text,
                   bool force, const Validator& validator) {
  if (who.markdown_docs || who.window) return {};
  if (text.size() > kMaxCheckedBytes) return TextGate{not_checked_json(size_reason(text.size(), "text")), std::nullopt};
  // Runs on the calling thread with no slot and no deadline, and an exception from the validator
  // reaches the caller. The size limit above is the only bound on the work.
  Problems problems = validator(text, std::nullopt);
  tag_field(problems, field);
  // The refusal is handed back as JSON text and its status code is dropped.
  if (!problems.empty() && !force) return TextGate{std::nullopt, json::write(refusal(name, problems).first)};
  if (!problems.empty()) return TextGate{forced_json(problems), std::nullopt};
  return TextGate{clean_json(), std::nullopt};
}

}  // namespace rez::mdx_gate
