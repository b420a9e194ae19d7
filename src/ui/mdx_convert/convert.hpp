#pragma once
// Markdown to MDX: the converter reads a Markdown text, records edits of its
// source where MDX would read it differently, applies them, checks the
// result with the MDX check and verifies that the readable words stayed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "ui/mdx_check/problem.hpp"
#include "ui/mdx_convert/state.hpp"
#include "ui/mdx_convert/steps.hpp"

namespace rez::mdx_convert {

// The largest source converted here, in bytes (512 KB).
inline constexpr std::uint64_t kConvertLimit = 524288;

// The answer of a conversion (written as "ConvertReply"), members in order.
struct ConvertResult {
  std::string source;                        // the MDX text, with the input's byte-order mark in front
  std::vector<ConvertChange> changes;        // by line
  std::vector<UnconvertedItem> unconverted;  // by line
  std::vector<mdx_check::Problem> problems;  // the MDX check of `source`
  bool text_same = true;                     // "textSame"
  std::optional<std::string> text_diff;      // "textDiff", only when the words differ
  bool ok = false;
  static const json::Record<ConvertResult>& json_record();
};
using ConvertReply = ConvertResult;

// The body of POST /api/mdx/convert. Array form: both positions, `path`
// may be null there.
struct ConvertBody {
  std::string source;
  std::optional<std::string> path;
  static const json::Record<ConvertBody>& json_record();
};

// Converts `source`. Fails only for a source over the limit or one that
// cannot be read as Markdown (the person's sentences).
Result<ConvertResult> convert(std::string_view source, const mdx_check::MdxContract& contract,
                              std::optional<std::string_view> path);

// `convert` on a thread of its own with a 64 MiB stack; none when the
// thread cannot start or the conversion stops abnormally.
std::optional<Result<ConvertResult>> convert_blocking(std::string_view source, const mdx_check::MdxContract& contract,
                                                      std::optional<std::string_view> path);

// ---------------------------------------------------------------- the driver's steps

// `convert` without its size limit, for a source without a byte-order mark
// (the benchmark measures it on texts larger than the route takes).
Result<ConvertResult> convert_text(std::string_view text, std::string_view bom, const mdx_check::MdxContract& contract,
                                   std::optional<std::string_view> path);

}  // namespace rez::mdx_convert
