/*
 * Merges the bundled question bank with the user's file and edits that file. `load` chooses the
 * rounds first, since questions are validated against them, then takes the bundled questions and
 * lays the user's over them by id; what it cannot use becomes a warning. `save_question` and
 * `remove_override` change the user file under one lock. The bundled bank is parsed once, while
 * the user file is read again on each load.
 */
#include "planning/question_bank/bank.hpp"

#include <algorithm>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"

namespace rez::question_bank {

extern const char* const kBundledBank;

namespace {

// 1 to 64 characters of a-z, 0-9 and '-', with no '-' in front: "a-1" passes, "-a" does not.
bool bank_usable_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

// Parsed on first use and then shared. If the text does not parse, the bank is empty: no bundled
// questions, and the rounds come from `builtin_rounds`.
const BankFile& bank_bundled() {
  static const BankFile f = [] {
    auto r = json::read<BankFile>(kBundledBank);
    return r ? std::move(*r) : BankFile{};
  }();
  return f;
}

}  // namespace

// `builtin` is written but not read, so `load` and `save_question` set it themselves.
const json::Record<Question>& Question::json_record() {
  using R = Question;
  static const auto r = json::record<R>(
      "Question", json::field("id", &R::id), json::field("category", &R::category), json::field("round", &R::round),
      json::field("question", &R::question), json::field("hint", &R::hint).skip_if_empty(),
      json::field("tags", &R::tags).defaulted().skip_if_empty(), json::field("builtin", &R::builtin).write_only());
  return r;
}

const json::Record<Round>& Round::json_record() {
  using R = Round;
  static const auto r = json::record<R>("Round", json::field("id", &R::id), json::field("label", &R::label));
  return r;
}

// Both lists may be left out. A user file with questions alone has empty `rounds`, which keeps the
// bundled rounds in force.
const json::Record<BankFile>& BankFile::json_record() {
  using R = BankFile;
  static const auto r = json::record<R>("BankFile", json::field("rounds", &R::rounds).defaulted(),
                                        json::field("questions", &R::questions).defaulted());
  return r;
}

const json::Record<CustomQuestion>& CustomQuestion::json_record() {
  using R = CustomQuestion;
  static const auto r =
      json::record<R>("CustomQuestion", json::field("title", &R::title), json::field("round", &R::round),
                      json::field("body", &R::body).defaulted().skip_if_empty());
  return r;
}

const json::Record<AddBody>& AddBody::json_record() {
  using R = AddBody;
  static const auto r = json::record<R>("AddBody", json::field("ids", &R::ids).defaulted(),
                                        json::field("custom", &R::custom).defaulted());
  return r;
}

// The environment variable wins over the config folder and is asked on every call.
std::filesystem::path user_path() {
  if (auto p = env::given("REZ_QUESTION_BANK")) return *p;
  return config::json_file_path("question-bank.json");
}

// Reports the first problem found, starting with the id because the later sentences quote it.
// `rounds` must be the list in force for the bank the question goes into.
Status validate_question(const Question& q, const std::vector<Round>& rounds) {
  if (!bank_usable_id(q.id)) return fail("'" + q.id + "' is not a usable question id — lowercase letters, digits, '-' only");
  if (text::trim(q.question).empty()) return fail("'" + q.id + "' has no question text");
  // The comparison is exact, case included. The sentence spells the categories out by hand, so it
  // has to change together with `kCategories`.
  if (std::find(std::begin(kCategories), std::end(kCategories), q.category) == std::end(kCategories))
    return fail("'" + q.id + "' has category '" + q.category +
                "', which is not one of: architecture, security, data, design, tech-choices, delivery, business, "
                "operations");
  if (std::none_of(rounds.begin(), rounds.end(), [&](const Round& r) { return r.id == q.round; })) {
    std::vector<std::string> ids;
    for (const auto& r : rounds) ids.push_back(r.id);
    return fail("'" + q.id + "' names round '" + q.round + "', which this bank does not declare (known: " +
                text::join(ids, ", ") + ")");
  }
  return {};
}

Status validate_round(const Round& r) {
  if (!bank_usable_id(r.id)) return fail("round '" + r.id + "' is not a usable id — lowercase letters, digits, '-' only");
  if (text::trim(r.label).empty()) return fail("round '" + r.id + "' has no label");
  return {};
}

// A file without text to read gives an empty bank; one that cannot be read or parsed is an error
// naming the path.
Result<BankFile> load_user() {
  const auto path = user_path();
  auto text = json_file::read_text(path);
  if (!text) return fail(path.string() + ": " + text.error());
  if (!*text) return BankFile{};
  auto f = json::read<BankFile>(**text);
  if (!f) return fail(path.string() + ": " + f.error().message);
  return std::move(*f);
}

Status save_user(const BankFile& f) {
  const auto path = user_path();
  std::error_code ec;
  // An error here is not reported by itself; if the folder is missing, the write below fails and
  // says so.
  std::filesystem::create_directories(path.parent_path(), ec);
  json::Value v = json::to_value(f);
  auto ok = paths::write_atomic(path, json::write_pretty(v) + "\n", 0600);
  if (!ok) return fail("write " + path.string() + ": " + ok.error().message);
  return {};
}

// Has no failure result: a problem becomes a warning, and the rest of the bank is still returned.
Bank load() {
  Bank b;
  const BankFile& bundled = bank_bundled();
  b.rounds = rounds_or_builtin(bundled.rounds);
  const auto path = user_path();
  std::optional<BankFile> user;
  {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      auto u = load_user();
      if (u)
        user = std::move(*u);
      else
        b.warnings.push_back(u.error().message);
    }
  }
  // The user's rounds apply all or nothing. One bad round leaves the bundled list in place; a good
  // list replaces it and is not merged. Bundled questions on a round the new list lacks are then
  // dropped with a warning below.
  if (user && !user->rounds.empty()) {
    std::vector<std::string> problems;
    for (const auto& r : user->rounds)
      if (auto ok = validate_round(r); !ok) problems.push_back(ok.error().message);
    if (!problems.empty())
      b.warnings.push_back(path.string() + ": the declared `rounds` list is not applied — " +
                           text::join(problems, "; ") + " (the bundled rounds stand until it is fixed)");
    else
      b.rounds = user->rounds;
  }
  for (Question q : bundled.questions) {
    if (auto ok = validate_question(q, b.rounds); !ok) {
      b.warnings.push_back("question-bank.json (bundled): " + ok.error().message);
      continue;
    }
    q.builtin = true;
    b.questions.push_back(std::move(q));
  }
  if (user)
    for (Question q : user->questions) {
      if (auto ok = validate_question(q, b.rounds); !ok) {
        b.warnings.push_back(path.string() + ": " + ok.error().message);
        continue;
      }
      q.builtin = false;
      // An override takes the place of the question with the same id, so the order is kept; a new
      // id goes to the end. If the user file has an id twice, the later entry wins.
      auto at = std::find_if(b.questions.begin(), b.questions.end(), [&](const Question& e) { return e.id == q.id; });
      if (at != b.questions.end())
        *at = std::move(q);
      else
        b.questions.push_back(std::move(q));
    }
  return b;
}

std::vector<Round> rounds() { return load().rounds; }

const std::vector<Round>& builtin_rounds() {
  static const std::vector<Round> r{{"users-workflows", "Users & workflows"},
                                    {"data-state", "Data & state"},
                                    {"edge-cases", "Edge cases & failure modes"},
                                    {"success-criteria", "Success criteria & non-goals"}};
  return r;
}

std::vector<Round> rounds_or_builtin(std::vector<Round> declared) {
  return declared.empty() ? builtin_rounds() : std::move(declared);
}

// One entry per round, in the order given, even when it has no questions. Any status other than
// `resolved` or `deferred` counts as open, so total is the sum of the three: one resolved, one
// deferred and one unanswered give total 3. Questions on an unlisted round are not counted.
std::vector<RoundProgress> round_progress(const std::vector<Round>& rounds, const std::vector<RoundQuestion>& questions) {
  std::vector<RoundProgress> out;
  out.reserve(rounds.size());
  for (const auto& r : rounds) {
    RoundProgress p{r.id, r.label};
    for (const auto& q : questions) {
      if (q.round != r.id) continue;
      ++p.total;
      if (q.status == "resolved") ++p.resolved;
      else if (q.status == "deferred") ++p.deferred;
      else ++p.open;
    }
    out.push_back(std::move(p));
  }
  return out;
}

namespace {
// Saves and removals of the user file, one at a time.
std::mutex& bank_file_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

// The lock covers the read, the edit and the write, so two saves in this process cannot lose each
// other's question. `load` takes no lock, so it may be called while holding it.
Result<Question> save_question(Question q) {
  std::lock_guard lk(bank_file_lock());
  if (auto ok = validate_question(q, load().rounds); !ok) return fail(ok.error().message);
  // An unreadable user file stops the save; going on would replace its contents with this one
  // question.
  auto user = load_user();
  if (!user) return fail(user.error().message);
  q.builtin = false;
  // Removing the old entry first keeps the id unique in the file; a question saved again moves to
  // the end.
  std::erase_if(user->questions, [&](const Question& e) { return e.id == q.id; });
  user->questions.push_back(q);
  if (auto ok = save_user(*user); !ok) return fail(ok.error().message);
  return q;
}

// Removes the user's entry, so a bundled question with that id shows again on the next load.
Status remove_override(std::string_view id) {
  std::lock_guard lk(bank_file_lock());
  auto user = load_user();
  if (!user) return fail(user.error().message);
  const auto before = user->questions.size();
  std::erase_if(user->questions, [&](const Question& e) { return e.id == id; });
  // Nothing was removed, so the file is left alone. The merged bank then tells a bundled question
  // from an unknown id.
  if (user->questions.size() == before) {
    const Bank b = load();
    if (std::any_of(b.questions.begin(), b.questions.end(), [&](const Question& e) { return e.id == id; }))
      return fail("'" + std::string(id) +
                  "' comes from the bundled bank with no user override — nothing to remove (save a question with this "
                  "id to override it first)");
    return fail("no such question: " + std::string(id));
  }
  return save_user(*user);
}

// An absent filter passes. Only the question's side is lowercased, so the caller must pass
// lowercase filters: category "Data" would match nothing. Category and round must be equal, while
// `t` may occur anywhere in the text, the hint or a tag, as "auth" does in a tag "OAuth".
bool matches(const Question& q, const std::optional<std::string>& t, const std::optional<std::string>& category,
             const std::optional<std::string>& round) {
  if (category && *category != text::to_lower(q.category)) return false;
  if (round && *round != text::to_lower(q.round)) return false;
  if (t) {
    bool hit = text::to_lower(q.question).find(*t) != std::string::npos ||
               text::to_lower(q.hint.value_or("")).find(*t) != std::string::npos;
    for (const auto& tag : q.tags) hit = hit || text::to_lower(tag).find(*t) != std::string::npos;
    if (!hit) return false;
  }
  return true;
}

}  // namespace rez::question_bank

REZ_JSON_RECORD(rez::question_bank::Question);
REZ_JSON_RECORD(rez::question_bank::Round);
REZ_JSON_RECORD(rez::question_bank::BankFile);
REZ_JSON_RECORD(rez::question_bank::CustomQuestion);
REZ_JSON_RECORD(rez::question_bank::AddBody);
