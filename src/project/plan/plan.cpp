// The plan's steps: ids, lookups and the five step edits.
#include "project/plan/plan.hpp"

#include <algorithm>
#include <utility>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

namespace {

// The numeric suffix of an id: the text after its last '_' as an unsigned
// decimal with an optional leading '+'; none when there is no '_', the text
// is empty, a lone sign, holds anything else or does not fit 64 bits.
std::optional<std::uint64_t> numeric_suffix(std::string_view id) {
  // The last '_' decides, so a_b_9 gives 9.
  auto us = id.rfind('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view s = id.substr(us + 1);
  // One sign at most is dropped; a second '+' fails the digit test below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since n * 10 + d would wrap silently. With n at
    // 1844674407370955161, a last digit of 5 still fits (UINT64_MAX itself), while 6 makes the
    // bound 1844674407370955160 and the id counts as having no suffix.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// n is counted past 64 bits so an id ending in the largest suffix still gets
// a larger, unused one.
std::string decimal(unsigned __int128 n) {
  std::string out;
  // The body runs once before the test, so 0 gives "0" and not an empty text. Digits come out
  // lowest first, hence the insertion at the front.
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n);
  return out;
}

// A patch of one optional text: not given keeps it, null or a blank text
// clears it, any other text is kept exactly as given.
void apply_text(std::optional<std::string>& slot, const json::Patch<std::string>& patch) {
  if (!patch.given()) return;
  // The clear state is tested first, so value() is read only from a patch that holds a text.
  // Trimming only decides whether the text is blank; the untrimmed text is what gets stored.
  if (patch.is_clear() || text::trim(patch.value()).empty())
    slot.reset();
  else
    slot = patch.value();
}

}  // namespace

std::string next_numbered_id(std::string_view prefix, std::span<const std::string> existing) {
  unsigned __int128 n = static_cast<unsigned __int128>(existing.size()) + 1;
  // The suffix is widened before 1 is added, as UINT64_MAX + 1 would wrap to 0 in 64 bits. The
  // prefix of an existing id is not looked at: blk_007 pushes a new stp id to 8 as well.
  for (const std::string& id : existing)
    if (auto s = numeric_suffix(id)) n = std::max(n, static_cast<unsigned __int128>(*s) + 1);
  for (;;) {
    // n is already above each suffix that counted, so a clash comes from an id whose suffix did
    // not. With stp_18446744073709551615 and stp_18446744073709551616 present, only the first
    // counts, n starts at the second's number, and the loop goes on to ...617.
    std::string id = std::string(prefix) + "_" + decimal(n);
    if (std::find(existing.begin(), existing.end(), id) == existing.end()) return id;
    ++n;
  }
}

// The match is exact, case included. The index holds only until steps are inserted or erased, so
// callers look it up again or use it at once.
Result<std::size_t> find_step(const Project& p, std::string_view step_id) {
  for (std::size_t i = 0; i < p.steps.size(); ++i)
    if (p.steps[i].id == step_id) return i;
  return fail("no such step: " + std::string(step_id));
}

Result<BlockAt> find_block(const Project& p, std::string_view block_id) {
  for (std::size_t s = 0; s < p.steps.size(); ++s)
    for (std::size_t b = 0; b < p.steps[s].blocks.size(); ++b)
      if (p.steps[s].blocks[b].id == block_id) return BlockAt{s, b};
  return fail("no such block: " + std::string(block_id));
}

Block make_block(std::string id, std::string type, const json::Object& props) {
  Block b;
  b.id = std::move(id);
  b.type = std::move(type);
  // The keys id and type are skipped, so the block's own two values can't be shadowed by a
  // property of the same name.
  for (const auto& [k, v] : props)
    if (k != "id" && k != "type") b.rest.push_back(k, v);
  return b;
}

namespace plan {

// The new step goes behind the step named by after, or last without one. The title is stored
// untrimmed, unlike in step_update, and "start" has no special meaning here: it is looked up as a
// step id.
Result<Edited<std::string>> step_add(Project& p, std::string title, const std::optional<std::string>& after) {
  std::vector<std::string> ids;
  ids.reserve(p.steps.size());
  for (const Step& s : p.steps) ids.push_back(s.id);
  std::size_t at = p.steps.size();
  if (after) {
    auto i = find_step(p, *after);
    if (!i) return std::unexpected(i.error());
    at = *i + 1;
  }
  Step step;
  step.id = next_numbered_id("stp", ids);
  step.title = title;
  // Kept aside because the step is moved into the list on the next line.
  std::string id = step.id;
  p.steps.insert(p.steps.begin() + static_cast<std::ptrdiff_t>(at), std::move(step));
  json::Object args;
  args.push_back("title", std::move(title));
  args.push_back("after", after ? json::Value(*after) : json::Value(nullptr));
  args.push_back("id", id);
  return Edited<std::string>{std::move(id), std::move(args)};
}

// Kept apart from step_update so that the stored operation can refuse an empty request before
// loading the project. An eyebrow of null counts as given.
Status step_update_given(const std::optional<std::string>& title, const json::Patch<std::string>& eyebrow) {
  if (!title && !eyebrow.given())
    return fail(
        "nothing to update — send title (a non-empty string) and/or eyebrow (a string, or null to clear)");
  return {};
}

Result<Edited<Step>> step_update(Project& p, std::string_view step_id, const std::optional<std::string>& title,
                                 const json::Patch<std::string>& eyebrow) {
  if (auto given = step_update_given(title, eyebrow); !given) return std::unexpected(given.error());
  auto found = find_step(p, step_id);
  if (!found) return std::unexpected(found.error());
  Step& step = p.steps[*found];
  // The title is settled in a local before either field is written, so a blank title sent with a
  // valid eyebrow changes neither.
  std::optional<std::string> new_title;
  if (title) {
    std::string_view t = text::trim(*title);
    if (t.empty()) return fail("a step title cannot be empty");
    new_title.emplace(t);
  }
  if (new_title) step.title = std::move(*new_title);
  apply_text(step.eyebrow, eyebrow);
  return Edited<Step>{step, json::Object{{"stepId", std::string(step_id)}}};
}

Result<Edited<std::vector<std::string>>> step_remove(Project& p, std::string_view step_id) {
  auto i = find_step(p, step_id);
  if (!i) return std::unexpected(i.error());
  // The ids are collected before the erase, which destroys the step's blocks along with it. The
  // caller gets the ids, the changelog only their number.
  std::vector<std::string> blocks;
  for (const Block& b : p.steps[*i].blocks) blocks.push_back(b.id);
  p.steps.erase(p.steps.begin() + static_cast<std::ptrdiff_t>(*i));
  json::Object args;
  args.push_back("stepId", std::string(step_id));
  args.push_back("blocks", blocks.size());
  return Edited<std::vector<std::string>>{std::move(blocks), std::move(args)};
}

Result<Edited<std::vector<std::string>>> step_move(Project& p, std::string_view step_id, std::uint64_t to) {
  auto i = find_step(p, step_id);
  if (!i) return std::unexpected(i.error());
  Step step = std::move(p.steps[*i]);
  p.steps.erase(p.steps.begin() + static_cast<std::ptrdiff_t>(*i));
  // The position counts in the list without the moved step: of three steps, stp_1 to 1 ends up
  // second, and 99 is cut to 2, the end. The comparison is made on the 64-bit value, so the cast
  // can't truncate it.
  const std::size_t at = to < p.steps.size() ? static_cast<std::size_t>(to) : p.steps.size();
  p.steps.insert(p.steps.begin() + static_cast<std::ptrdiff_t>(at), std::move(step));
  std::vector<std::string> order;
  for (const Step& s : p.steps) order.push_back(s.id);
  json::Object args;
  args.push_back("stepId", std::string(step_id));
  // The position actually used is recorded, not the one asked for.
  args.push_back("to", at);
  return Edited<std::vector<std::string>>{std::move(order), std::move(args)};
}

Result<Edited<Nothing>> step_narration(Project& p, std::string_view step_id, const json::Patch<std::string>& short_text,
                                       const json::Patch<std::string>& long_text) {
  auto found = find_step(p, step_id);
  if (!found) return std::unexpected(found.error());
  Step& step = p.steps[*found];
  // A step without narration starts from an empty one, so a single given text is enough to create
  // it. Giving neither text is not refused here and leaves the step unchanged.
  Narration n = step.narration.value_or(Narration{});
  apply_text(n.short_text, short_text);
  apply_text(n.long_text, long_text);
  if (!n.short_text && !n.long_text)
    step.narration.reset();
  else
    step.narration = std::move(n);
  return Edited<Nothing>{{}, json::Object{{"stepId", std::string(step_id)}}};
}

}  // namespace plan

}  // namespace rez::project
