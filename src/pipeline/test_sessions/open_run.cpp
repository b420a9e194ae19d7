/*
 * Opens the manual-test session of a release run and asks the tester about it. A run is first
 * looked up among the stored sessions; only when none matches is a checklist gathered, a session
 * created, the question sent through the installed asker and its outcome recorded on the session.
 * The asker and the answer reader are process-wide slots sharing one mutex, and they are copied
 * out under it rather than used in place. A second mutex makes the lookup and the creation one
 * step.
 */
#include "pipeline/test_sessions/open_run.hpp"

#include <algorithm>
#include <mutex>

#include "base/filesys/regular_file.hpp"
#include "base/text/text.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"
#include "project/collections/load.hpp"

namespace rez::test_sessions {

namespace {

// Guards both slots below. Being function-local, the mutex and the slots are built on first use,
// so a setter also works during static initialization.
std::mutex& asker_mutex() {
  static std::mutex m;
  return m;
}

// Returns a reference, so the caller must hold asker_mutex for as long as it uses it.
Asker& asker_slot() {
  static Asker a;
  return a;
}

AnswerReader& reader_slot() {
  static AnswerReader r;
  return r;
}

// The wording for the question's title and body; an id other than phone and browser reads as the
// emulator.
std::string_view target_name(std::string_view target) {
  if (target == "phone") return "a phone";
  if (target == "browser") return "the browser";
  return "the emulator";
}

constexpr std::uint64_t kMaxPlanBytes = 1u << 20;

void test_plan_steps(std::vector<Item>& steps, const std::filesystem::path& repo) {
  const filesys::SmallRead read = filesys::read_regular(repo / ".rez/test-plan.md", kMaxPlanBytes, /*no_links=*/true);
  // The plan is optional: a file that can't be read, or is refused by the limits above, adds no
  // steps.
  if (!read.bytes) return;
  // A view into the bytes held by read, which must outlive the loop.
  std::string_view rest = *read.bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The checkbox forms come first because "- [ ] Log in" also begins with "- ", and the second
    // branch would keep "[ ]" in the step. The space left after the five characters is trimmed by
    // add_step.
    if (line.starts_with("- [ ]") || line.starts_with("- [x]") || line.starts_with("* [ ]"))
      add_step(steps, line.substr(5), "test-plan");
    else if (line.starts_with("- ") || line.starts_with("* "))
      add_step(steps, line.substr(2), "test-plan");
  }
}

}  // namespace

void set_asker(Asker asker) {
  std::lock_guard lock(asker_mutex());
  asker_slot() = std::move(asker);
}

void set_answer_reader(AnswerReader reader) {
  std::lock_guard lock(asker_mutex());
  reader_slot() = std::move(reader);
}

// Hands out a copy, so the caller runs the reader without holding the lock.
AnswerReader answer_reader() {
  std::lock_guard lock(asker_mutex());
  return reader_slot();
}

std::string step_bullet(const Item& step) { return "- " + step.text; }

void add_step(std::vector<Item>& steps, std::string_view text, std::string_view source,
              const std::optional<std::string>& ref) {
  // Duplicates are compared after trimming and cutting, so two texts that differ only beyond the
  // 400th character count as one. The first to arrive stays, with its source and ref.
  const std::string cut(text::truncate_chars(text::trim(text), kMaxStepChars));
  if (cut.empty() || steps.size() >= kMaxSteps) return;
  if (std::any_of(steps.begin(), steps.end(), [&](const Item& i) { return i.text == cut; })) return;
  Item item;
  // Steps are only appended here, so the size gives the next free number: with three listed, the
  // new one is "it_4".
  item.id = "it_" + std::to_string(steps.size() + 1);
  item.text = cut;
  item.source = std::string(source);
  item.ref = ref;
  steps.push_back(std::move(item));
}

std::vector<Item> plan_steps(const std::filesystem::path& root, std::string_view project_id,
                             const std::optional<std::filesystem::path>& repo, const pipeline::PipelineSpec& spec) {
  std::vector<Item> steps;
  if (auto prd = collections::load_prd(root, project_id)) {
    // Pointers into prd, used only while it lives in this block.
    std::vector<const item_file::PrdSection*> sections;
    for (const auto& s : prd->doc.sections) sections.push_back(&s);
    // Must-have sections move to the front and both groups keep their document order. The order
    // matters because add_step drops what comes after the 60th step.
    std::stable_partition(sections.begin(), sections.end(),
                          [](const item_file::PrdSection* s) { return s->priority == "must"; });
    for (const item_file::PrdSection* s : sections)
      for (const item_file::Acceptance& a : s->acceptance)
        if (a.kind == "e2e" || a.kind == "manual") add_step(steps, a.text, "acceptance", "prd:" + s->id + ":" + a.id);
  }
  if (repo) test_plan_steps(steps, *repo);
  for (const std::string& c : spec.stages.manual_test.checklist) add_step(steps, c, "pipeline");
  // The defaults are a last resort: one step from the sources above is enough to leave them out.
  if (steps.empty())
    for (std::string_view d : {"The build installs and opens", "The main flow works from start to finish",
                               "Nothing looks broken or cut off"})
      add_step(steps, d, "default");
  return steps;
}

Result<Opened> open_for_run(const std::filesystem::path& root, std::string_view project_id,
                            const std::optional<std::filesystem::path>& repo, const pipeline::PipelineSpec& spec,
                            const ReleaseRun& run) {
  // Two read-backs of one run at once (the route beside the loop) must open
  // one session: the look for it and its making are one step.
  static std::mutex opening;
  std::unique_lock one(opening);
  auto file = load_all(root, project_id);
  if (!file) return std::unexpected(file.error());
  // All three values must match, so a new run of the same tag and commit gets a session of its
  // own. A match returns before a checklist is built or a question asked.
  for (const Session& s : file->sessions)
    if (s.tag == run.tag && s.sha == run.sha && s.run_id == run.run_id) return Opened{s, false};
  NewSession fresh;
  fresh.items = plan_steps(root, project_id, repo, spec);
  fresh.version = run.version;
  fresh.tag = run.tag;
  fresh.sha = run.sha;
  fresh.run_url = run.run_url;
  fresh.run_id = run.run_id;
  fresh.build = run.build;
  fresh.target = std::string(pipeline::target_id(spec.stages.manual_test.target));
  auto made = create(root, project_id, std::move(fresh));
  // The session is stored by now, so a second caller finds it, and the asker can take its time
  // without holding up other runs. That caller may receive the session before the question's
  // outcome is recorded.
  one.unlock();
  if (!made) return std::unexpected(made.error());
  const std::string_view where = target_name(made->target);
  InboxQuestion q;
  q.title = "Manual test: " + made->tag + " on " + std::string(where);
  q.body = made->tag + " " + made->sha.substr(0, 7) + " is built, hosted on a draft release and waiting for a test on " +
           std::string(where) + ".\n\nOpen **Ship > Pipeline > Manual test** to walk the checklist (" +
           std::to_string(made->items.size()) +
           " steps) with screenshots, or answer here: Passed starts the release, Failed keeps it a draft.\n";
  for (const Item& step : made->items) q.body += "\n" + step_bullet(step);
  Asker asker;
  {
    // Copied under the lock and called outside it: an asker that called set_asker while this
    // thread held the mutex would deadlock.
    std::lock_guard lock(asker_mutex());
    asker = asker_slot();
  }
  // A missing asker becomes a failed result instead of an early return, so the session stays open
  // and the reason reaches record_ask.
  const Result<std::string> asked =
      asker ? asker(root, project_id, q) : Result<std::string>(fail("the Inbox is not reachable from the pipeline"));
  auto recorded = record_ask(root, project_id, made->id, asked);
  if (!recorded) return std::unexpected(recorded.error());
  return Opened{std::move(*recorded), true};
}

}  // namespace rez::test_sessions
