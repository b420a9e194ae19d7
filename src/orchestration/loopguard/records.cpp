#include "orchestration/loopguard/records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/json/record.hpp"

namespace rez::json {

// The turn's latest calls, read and written as the JSON list a vector is.
template <class T>
struct Codec<std::deque<T>> {
  static constexpr std::string_view expected = ListCodec<T>::expected;
  static bool read(TextIn& in, std::deque<T>& out) {
    std::vector<T> v;
    const bool ok = ListCodec<T>::read(in, v);
    out.assign(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    return ok;
  }
  static bool read(ValueIn& in, const Value& value, std::deque<T>& out) {
    std::vector<T> v;
    const bool ok = ListCodec<T>::read(in, value, v);
    out.assign(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    return ok;
  }
  static Value write(const std::deque<T>& d) {
    Array a;
    a.reserve(d.size());
    for (const auto& e : d) a.push_back(Codec<T>::write(e));
    return Value(std::move(a));
  }
  static void write_text(TextOut& out, const std::deque<T>& d) { detail::write_text_items<Codec<T>>(out, d); }
};

}  // namespace rez::json

namespace rez::loopguard {

const json::Words<Mode>& json_words(Mode) {
  static const json::Words<Mode> w{{"off", Mode::Off}, {"propose", Mode::Propose}, {"auto", Mode::Auto}};
  return w;
}

std::string_view mode_name(Mode m) { return json_words(m).text(m); }

const json::Record<Settings>& Settings::json_record() {
  using R = Settings;
  static const auto r = json::record<R>(
      "Settings", json::field("mode", &R::mode).defaults_to(Mode::Propose), json::field("confidence", &R::confidence).defaults_to(0.7),
      json::field("envelopePercentile", &R::envelope_percentile).defaults_to(90u),
      json::field("minTurns", &R::min_turns).defaults_to(5u),
      json::field("backstopFactor", &R::backstop_factor).defaults_to(2.5),
      json::field("judgeEveryCalls", &R::judge_every_calls).defaults_to(6u),
      json::field("maxJudgesPerTurn", &R::max_judges_per_turn).defaults_to(3u));
  return r;
}

std::optional<std::string> validate(const Settings& s) {
  if (!(s.confidence >= 0.5 && s.confidence <= 0.95)) return "confidence is 0.5 to 0.95";
  if (s.envelope_percentile < 50 || s.envelope_percentile > 99) return "envelopePercentile is 50 to 99";
  if (s.min_turns < 3 || s.min_turns > 50) return "minTurns is 3 to 50";
  if (!std::isfinite(s.backstop_factor) || !(s.backstop_factor >= 1.5 && s.backstop_factor <= 10))
    return "backstopFactor is 1.5 to 10";
  if (s.judge_every_calls < 3 || s.judge_every_calls > 30) return "judgeEveryCalls is 3 to 30";
  if (s.max_judges_per_turn < 1 || s.max_judges_per_turn > 5) return "maxJudgesPerTurn is 1 to 5";
  return std::nullopt;
}

const json::Record<RecentCall>& RecentCall::json_record() {
  using R = RecentCall;
  static const auto r = json::record<R>("Line", json::field("n", &R::n).defaulted(),
                                        json::field("tool", &R::tool).defaulted(),
                                        json::field("what", &R::what).defaulted(),
                                        json::field("failed", &R::failed).defaulted(),
                                        json::field("error", &R::error).defaulted());
  return r;
}

const json::Record<Verdict>& Verdict::json_record() {
  using R = Verdict;
  static const auto r = json::record<R>(
      "Verdict", json::field("stuck", &R::stuck).defaulted(), json::field("confidence", &R::confidence).defaulted(),
      json::field("reason", &R::reason).defaulted(), json::field("redirect", &R::redirect).defaulted(),
      json::field("source", &R::source).defaulted(), json::field("at_calls", &R::at_calls).defaulted(),
      json::field("cost_usd", &R::cost_usd).defaulted(), json::field("model", &R::model).defaulted());
  return r;
}

const json::Record<TurnState>& TurnState::json_record() {
  using R = TurnState;
  static const auto r = json::record<R>(
      "Turn", json::field("session", &R::session).defaulted(), json::field("cwd", &R::cwd).defaulted(),
      json::field("repo", &R::repo).defaulted(), json::field("n", &R::n).defaulted(),
      json::field("started_ms", &R::started_ms).defaulted(), json::field("updated_ms", &R::updated_ms).defaulted(),
      json::field("calls", &R::calls).defaulted(), json::field("errors", &R::errors).defaulted(),
      json::field("edits", &R::edits).defaulted(), json::field("shell_edits", &R::shell_edits).defaulted(),
      json::field("failures", &R::failures).defaulted(), json::field("verify_runs", &R::verify_runs).defaulted(),
      json::field("verify_fails", &R::verify_fails).defaulted(),
      json::field("verify_fail_streak", &R::verify_fail_streak).defaulted(),
      json::field("last_verify_ok", &R::last_verify_ok).defaulted(),
      json::field("last_verify_at", &R::last_verify_at).defaulted(),
      json::field("last_edit_at", &R::last_edit_at).defaulted(), json::field("recent", &R::recent).defaulted(),
      json::field("judging", &R::judging).defaulted(), json::field("judge_runs", &R::judge_runs).defaulted(),
      json::field("judged_at", &R::judged_at).defaulted(), json::field("verdict", &R::verdict).defaulted(),
      json::field("redirected_at", &R::redirected_at).defaulted(),
      json::field("failures_since_redirect", &R::failures_since_redirect).defaulted(),
      json::field("noticed", &R::noticed).defaulted(), json::field("backstopped", &R::backstopped).defaulted(),
      json::field("backstop_logged", &R::backstop_logged).defaulted(),
      json::field("recorded", &R::recorded).defaulted(), json::field("orchestration", &R::orchestration).defaulted(),
      json::field("node", &R::node).defaulted(), json::field("tab", &R::tab).defaulted(),
      json::field("seat", &R::seat).defaulted());
  return r;
}

const json::Record<EnvelopeSamples>& EnvelopeSamples::json_record() {
  using R = EnvelopeSamples;
  static const auto r = json::record<R>("Envelope", json::field("samples", &R::samples));
  return r;
}

const json::Record<TurnsFile>& TurnsFile::json_record() {
  using R = TurnsFile;
  static const auto r =
      json::record<R>("Book", json::field("turns", &R::turns), json::field("envelopes", &R::envelopes));
  return r;
}

const json::Record<JournalEntry>& JournalEntry::json_record() {
  using R = JournalEntry;
  static const auto r = json::record<R>(
      "JournalEntry", json::field("at", &R::at).defaulted(), json::field("session", &R::session).defaulted(),
      json::field("turn", &R::turn).defaulted(), json::field("cwd", &R::cwd).defaulted(),
      json::field("repo", &R::repo).defaulted(), json::field("calls", &R::calls).defaulted(),
      json::field("errors", &R::errors).defaulted(), json::field("orchestration", &R::orchestration),
      json::field("node", &R::node), json::field("seat", &R::seat), json::field("action", &R::action).defaulted(),
      json::field("stuck", &R::stuck), json::field("confidence", &R::confidence), json::field("source", &R::source),
      json::field("reason", &R::reason), json::field("costUsd", &R::cost_usd), json::field("model", &R::model),
      json::field("text", &R::text));
  return r;
}

std::string repo_root(const std::string& cwd) {
  namespace fs = std::filesystem;
  if (cwd.empty()) return cwd;
  for (fs::path dir = cwd;;) {
    // lstat as symlink_status does, without its status record.
    struct stat st;
    if (::lstat((dir / ".git").c_str(), &st) == 0) return dir.string();
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = std::move(parent);
  }
  return cwd;
}

TurnState new_turn(std::string session, std::string cwd, std::string repo, std::uint32_t n, std::uint64_t now_ms) {
  TurnState t;
  t.repo = std::move(repo);
  t.session = std::move(session);
  t.cwd = std::move(cwd);
  t.n = n;
  t.started_ms = t.updated_ms = now_ms;
  return t;
}

TurnState new_turn(std::string session, std::string cwd, std::uint32_t n, std::uint64_t now_ms) {
  std::string repo = repo_root(cwd);
  return new_turn(std::move(session), std::move(cwd), std::move(repo), n, now_ms);
}

std::optional<std::uint32_t> percentile(std::vector<std::uint32_t> samples, std::uint32_t p) {
  if (samples.empty()) return std::nullopt;
  const std::size_t count = samples.size();
  std::size_t k = (count * p + 99) / 100;
  k = std::clamp<std::size_t>(k, 1, count);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k - 1), samples.end());
  return samples[k - 1];
}

bool envelope_ready(const EnvelopeSamples& e, const Settings& s) { return e.samples.size() >= s.min_turns; }

namespace {
constexpr std::string_view kEnvelopeAgent = "|claude";
}  // namespace

std::string envelope_key(std::string_view repo) { return std::string(repo) + std::string(kEnvelopeAgent); }

std::optional<std::uint32_t> envelope_of(const TurnsFile& state, std::string_view repo, const Settings& s) {
  // Asked with every tool call: the key is built in a buffer kept per thread.
  thread_local std::string key;
  key.assign(repo);
  key += kEnvelopeAgent;
  auto it = state.envelopes.find(key);
  if (it == state.envelopes.end() || !envelope_ready(it->second, s)) return std::nullopt;
  // The samples change only when a turn ends well: the last answer is kept
  // per thread with the samples and percentile it was for.
  struct Last {
    std::vector<std::uint32_t> samples;
    std::uint32_t p = 0;
    std::optional<std::uint32_t> value;
  };
  thread_local Last last;
  if (last.value && last.p == s.envelope_percentile && last.samples == it->second.samples) return last.value;
  last.samples = it->second.samples;
  last.p = s.envelope_percentile;
  last.value = percentile(it->second.samples, s.envelope_percentile);
  return last.value;
}

}  // namespace rez::loopguard

REZ_JSON_RECORD(rez::loopguard::Settings);
REZ_JSON_RECORD(rez::loopguard::Verdict);
REZ_JSON_RECORD(rez::loopguard::EnvelopeSamples);
REZ_JSON_RECORD(rez::loopguard::RecentCall);
REZ_JSON_RECORD(rez::loopguard::TurnState);
REZ_JSON_RECORD(rez::loopguard::TurnsFile);
REZ_JSON_RECORD(rez::loopguard::JournalEntry);
