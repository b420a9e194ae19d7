// The converter's driver: read, walk, apply the edits, check the result and
// verify its readable words.
#include "ui/mdx_convert/convert.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <stdexcept>

#include "base/json/record.hpp"
#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "ui/mdast/mdast.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_convert/html.hpp"
#include "ui/mdx_convert/walk.hpp"

namespace rez::mdx_convert {

namespace {

// Taken off before reading and put back in front of the result, so the reader's text starts at its
// first real character.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The reader's failure in plain words.
std::string reading_failure(const mdast::ParseError& e) {
  // The reader's own sentence wins; the kinds below only serve when it gave none.
  if (!e.detail.empty()) return e.detail;
  switch (e.kind) {
    case mdast::ErrorKind::TooDeep: return "it nests too deeply";
    case mdast::ErrorKind::UnclosedTag: return "a tag is never closed";
    case mdast::ErrorKind::WrongClosingTag: return "a closing tag does not match the open one";
    case mdast::ErrorKind::ClosingTagClosesNothing: return "a closing tag closes nothing";
    case mdast::ErrorKind::OpenExpression: return "an expression does not end";
    case mdast::ErrorKind::EmptyExpression: return "an expression is empty";
    case mdast::ErrorKind::LtBeforeName: return "a `<` is not followed by a name";
    case mdast::ErrorKind::EndOfFileInTag: return "the text ends inside a tag";
    case mdast::ErrorKind::Other: break;
  }
  return "the reader stopped";
}

std::string readable_text(const mdast::Node& root) {
  std::string out;
  collect_text(root, out);
  return out;
}

// How the readable words of the edited text differ from the source's (its
// tree as read at the start: the same text read with the same options gives
// the same tree), or none.
std::optional<std::string> words_differ(const mdast::Node& original, std::string_view edited) {
  // Both readings work on text without the byte-order mark, so the mark cannot show up as a
  // difference.
  mdx_check::ParseOutcome again = mdx_check::parse_mdx(edited, mdast::Options::mdx());
  if (again.kind != mdx_check::ParseOutcome::Kind::Ok || !again.tree) return "the result could not be read as MDX";
  return text_difference(readable_text(original), readable_text(*again.tree));
}

}  // namespace

const json::Record<ConvertResult>& ConvertResult::json_record() {
  // Built once, on the first call. The order of the fields is the order of the written members,
  // and textDiff is left out when there is no difference.
  static const auto r = json::record<ConvertResult>(
      "ConvertReply", json::field("source", &ConvertResult::source), json::field("changes", &ConvertResult::changes),
      json::field("unconverted", &ConvertResult::unconverted), json::field("problems", &ConvertResult::problems),
      json::field("textSame", &ConvertResult::text_same),
      json::field("textDiff", &ConvertResult::text_diff).skip_if_empty(), json::field("ok", &ConvertResult::ok));
  return r;
}

const json::Record<ConvertBody>& ConvertBody::json_record() {
  static const auto r = json::record<ConvertBody>("ConvertBody", json::field("source", &ConvertBody::source),
                                                  json::field("path", &ConvertBody::path));
  return r;
}

Result<ConvertResult> convert_text(std::string_view text, std::string_view bom, const mdx_check::MdxContract& contract,
                                   std::optional<std::string_view> path) {
  mdast::ParseResult read = mdast::parse(text, mdast::Options::markdown());
  if (!read.ok()) return fail("this Markdown could not be read: " + reading_failure(read.error));
  ConvertState state(text, contract);
  // The state gathers what the walk records. apply_edits builds the new text from it, so a step
  // that alters the recorded edits, as merge_first_letters does, has to run before that.
  walk(state, *read.tree, "none");
  merge_first_letters(state);
  const std::string edited = apply_edits(state);
  report_dropped_tags(state);

  ConvertResult result;
  result.source.reserve(bom.size() + edited.size());
  result.source.append(bom);
  result.source += edited;
  // The check of the result and the reading of its words run side by side.
  mdx_check::CheckReport report;
  // The two jobs may overlap because they write to different places: this one only to `report`,
  // the other only to result.text_diff. Both read texts that are finished by now and must not
  // change until both are done.
  const auto check = [&] { report = mdx_check::check_source(result.source, contract, path, {}); };
  const auto verify = [&] { result.text_diff = words_differ(*read.tree, edited); };
  // Tells a thread that never started from a failure later on. It is set only after spawn has
  // returned.
  bool side_by_side = false;
  try {
    parallel::scope([&](parallel::Scope& scope) {
      parallel::Worker checker = scope.spawn(check);
      side_by_side = true;
      // Runs on the calling thread while the check runs on the other.
      verify();
      // The flag is already set here, so this error reaches the caller and does not lead to a
      // second, serial run.
      if (!checker.join()) throw std::runtime_error("the check of the result stopped");
    });
  } catch (...) {
    if (side_by_side) throw;
    // No thread for the check: one after the other.
    check();
    // Repeating both jobs is harmless: each one assigns its result anew.
    verify();
  }
  // A refused address appears in both lists, as a problem and as work left to the person. This has
  // to come before the problems are moved out and before the sort, which puts the added items in
  // line order.
  for (const auto& p : report.problems)
    if (p.rule == "url") state.leave(p.line, p.message, "a link the contract refuses; change its address by hand");
  result.problems = std::move(report.problems);
  // Only the line is compared. The stable sort keeps entries of one line in the order they were
  // recorded.
  const auto by_line = [](const auto& x, const auto& y) { return x.line < y.line; };
  std::stable_sort(state.changes.begin(), state.changes.end(), by_line);
  std::stable_sort(state.unconverted.begin(), state.unconverted.end(), by_line);
  result.changes = std::move(state.changes);
  result.unconverted = std::move(state.unconverted);
  result.text_same = !result.text_diff.has_value();
  // Changes alone do not spoil the result: a text with many edits is still ok if nothing is left
  // over and the words stayed.
  result.ok = result.problems.empty() && result.unconverted.empty() && result.text_same;
  return result;
}

Result<ConvertResult> convert(std::string_view source, const mdx_check::MdxContract& contract,
                              std::optional<std::string_view> path) {
  // The size includes a byte-order mark, and exactly 524288 bytes still pass. The message divides
  // in whole KB, so a file one byte over is called 512 KB against a limit of 512 KB.
  if (source.size() > kConvertLimit)
    return fail("the file is " + std::to_string(source.size() / 1024) + " KB, too big to convert here (the limit is " +
                std::to_string(kConvertLimit / 1024) + " KB): split it first");
  const bool bom = source.starts_with(kBom);
  return convert_text(bom ? source.substr(kBom.size()) : source, bom ? kBom : std::string_view(), contract, path);
}

// Two layers of outcome: the outer optional is empty when no answer came back from the thread,
// while a refusal such as the size limit is a failed Result inside it.
std::optional<Result<ConvertResult>> convert_blocking(std::string_view source, const mdx_check::MdxContract& contract,
                                                      std::optional<std::string_view> path) {
  return parallel::on_large_stack_value([&] { return convert(source, contract, path); });
}

}  // namespace rez::mdx_convert

REZ_JSON_RECORD(rez::mdx_convert::ConvertResult);
REZ_JSON_RECORD(rez::mdx_convert::ConvertBody);
