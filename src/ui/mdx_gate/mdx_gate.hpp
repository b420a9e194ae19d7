#pragma once
// The document gate: MDX texts that the MDX check rejects are not saved by
// agents. A write of one `.mdx` file, or of a record's text fields, whose
// text has problems is refused with 422 and a message naming the first one,
// unless it is forced; a write that passes carries an `mdx` member saying
// what the gate found. A text too large, or not checked in time, is let
// through and `mdx` says why. Writes of the window itself are never gated.
//
// The checks run on the blocking pool, at most two at a time in the
// process; a caller waits at most its time limit for a slot and the check.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::mdx_gate {

// {line, col, rule, message, fix?} and, from a record write, `field`.
using Problem = json::Object;
using Problems = std::vector<Problem>;

inline constexpr std::size_t kMaxCheckedBytes = 524288;
inline constexpr std::chrono::milliseconds kWriteLimit{3000};
inline constexpr std::chrono::milliseconds kHookLimit{2000};
inline constexpr std::size_t kSlots = 2;

struct CheckOutcome {
  bool checked = false;
  Problems problems;   // checked
  std::string reason;  // not checked
};

// The check of one text (the MDX check unless a test gives its own).
using Validator = std::function<Problems(std::string_view text, const std::optional<std::string>& name)>;
Problems validate(std::string_view text, const std::optional<std::string>& name);

// The last segment (after the last "/" or "\") is at least 5 characters
// and ends with ".mdx", ASCII case ignored.
bool is_mdx_path(std::string_view path);
// Under docs/, .rez/ or .claude/ (leading "./" dropped, "\" read as "/"),
// or front matter whose `kind:` is one of the document kinds.
bool is_system_document(std::string_view path, std::string_view text);

// Waits for one of the two slots and for the check, both within `limit`.
CheckOutcome check_text(std::string_view text, const std::optional<std::string>& name,
                        std::chrono::milliseconds limit, const Validator& validator = validate);

// The refusal: ({error, mdx: {ok: false, problems}}, 422).
std::pair<json::Value, int> refusal(std::string_view name, const Problems& problems);
// The `mdx` member of a single-file write: not checked, forced, or clean.
json::Value outcome_json(const CheckOutcome& outcome, bool forced);
// Adds `mdx` to an object response; anything else is left as it is.
void attach_mdx(json::Value& response, const std::optional<json::Value>& mdx);

// What a gate gives: nothing (it does not apply), an `mdx` value for the
// answer, or the refusal to answer instead of writing.
struct Refusal {
  json::Value body;
  int status = 422;
};
struct GateResult {
  std::optional<json::Value> mdx;
  std::optional<Refusal> refusal;
  bool applies() const { return mdx || refusal; }
};

// Who writes and where, as the caller knows it.
struct Writer {
  bool window = false;          // the window's own write: never gated
  bool markdown_docs = false;   // the project's documents are Markdown
};

// One `.mdx` file; `system_documents_only` gates only the system's own
// documents (a repository write) and names the text by its path.
GateResult gate_write(const Writer& who, std::string_view path, std::string_view text, bool system_documents_only,
                      bool force, const Validator& validator = validate);
// The text fields of a record, named as a whole by `name` ("the record's body").
GateResult run_checks(const Writer& who, std::string_view name,
                      const std::vector<std::pair<std::string, std::string>>& fields, bool force,
                      const Validator& validator = validate);
// The same for one field on the calling thread, with no slot and no time
// limit; a refusal is its body as compact JSON text.
struct TextGate {
  std::optional<json::Value> mdx;
  std::optional<std::string> error;
};
TextGate gate_text(const Writer& who, std::string_view name, std::string_view field, std::string_view text,
                   bool force, const Validator& validator = validate);

}  // namespace rez::mdx_gate
