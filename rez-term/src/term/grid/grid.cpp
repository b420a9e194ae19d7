/*
 * Runs a chunk of program output through the scanner and the string filter into the emulator, and
 * gives back the replies the emulator wants sent to the program. While it parses, the emulator
 * calls a listener, which stores the title and the replies in a state block shared with the core,
 * each under its own lock. Readers then take rows, history, title and repaints straight from the
 * emulator. An exception during a feed or resize poisons the core for good: later feeds and
 * resizes do nothing, while the readers go on answering from what the emulator holds.
 */
#include "term/grid/grid.hpp"

#include <algorithm>
#include <stdexcept>

#include "term/vt/terminal.hpp"
#include "term/vt/utf8.hpp"
#include "base/fault/fault.hpp"

namespace rez::grid {

std::string_view core_kind_name(CoreKind kind) {
  return kind == CoreKind::Builtin ? "ghostty" : "alacritty";
}

class BuiltinCore::Listener final : public vt::Listener {
 public:
  explicit Listener(std::shared_ptr<ListenerState> s) : state_(std::move(s)) {}
  void title_set(std::string_view title) override {
    // The cut falls on a character boundary: a three-byte character at bytes 4,094 to 4,096 is
    // dropped whole, leaving 4,094 bytes. The copy is built before the lock is taken, so a reader
    // of the title waits only for the move.
    std::string t(vt::cut_utf8(title, kTitleMax));
    std::lock_guard lock(state_->title_lock);
    state_->title = std::move(t);
  }
  void title_reset() override {
    std::lock_guard lock(state_->title_lock);
    state_->title.reset();
  }
  void write_back(std::string_view bytes) override {
    std::lock_guard lock(state_->reply_lock);
    // A reply goes in whole or not at all, so the program never gets half an escape sequence. One
    // that does not fit leaves room for a shorter one after it.
    if (state_->replies.size() + bytes.size() <= kReplyMax) state_->replies.append(bytes);
  }

 private:
  std::shared_ptr<ListenerState> state_;
};

// The emulator keeps a plain pointer to the listener, so the listener must outlive it. The
// declaration order of the members ensures this: the emulator is built last and destroyed first.
BuiltinCore::BuiltinCore(std::uint16_t cols, std::uint16_t rows, std::uint64_t scrollback)
    : state_(std::make_shared<ListenerState>()),
      listener_(std::make_unique<Listener>(state_)),
      emulator_(std::make_unique<vt::Terminal>(cols, rows, std::size_t(scrollback), listener_.get())) {}

// Defined here because destroying the unique_ptr to Listener needs the complete class, which the
// header only declares.
BuiltinCore::~BuiltinCore() = default;

const vt::Terminal& BuiltinCore::terminal() const { return *emulator_; }

std::string BuiltinCore::feed(std::string_view bytes) {
  if (poisoned_) return {};
  try {
    // Thrown inside the try block, so that the test hook takes the same path as a real failure in
    // the emulator.
    if (fail_next_) {
      fail_next_ = false;
      throw std::runtime_error("injected failure");
    }
    if (!bytes.empty()) emulator_->feed(bytes);
    // A synchronized update left open by this chunk is closed here, so readers see its text as
    // soon as the feed returns.
    if (emulator_->modes().synchronized) emulator_->end_synchronized_update();
  } catch (...) {
    fault::caught("terminal core");  // the core stays poisoned: later feeds are dropped
    poisoned_ = true;
    return {};
  }
  std::string out;
  std::lock_guard lock(state_->reply_lock);
  // Either branch empties the buffer, so a query that came in while answering was off is not
  // answered by a later feed.
  if (hand_out_replies_) out.swap(state_->replies);
  else state_->replies.clear();
  return out;
}

void BuiltinCore::set_answer_queries(bool on) {
  hand_out_replies_ = on;
  if (!on) {
    std::lock_guard lock(state_->reply_lock);
    state_->replies.clear();
  }
}

void BuiltinCore::resize(std::uint16_t cols, std::uint16_t rows) {
  if (poisoned_) return;
  try {
    emulator_->resize(cols, rows);
  } catch (...) {
    fault::caught("terminal core");
    poisoned_ = true;
  }
}

std::uint16_t BuiltinCore::cols() const { return std::uint16_t(emulator_->cols()); }
std::uint16_t BuiltinCore::rows() const { return std::uint16_t(emulator_->rows()); }

std::uint64_t BuiltinCore::history_lines() const {
  return emulator_->alt_active() ? 0 : emulator_->main_screen().history();
}

std::uint64_t BuiltinCore::primary_history_lines() { return emulator_->main_screen().history(); }

std::optional<std::string> BuiltinCore::title() const {
  std::lock_guard lock(state_->title_lock);
  return state_->title;
}

snapshot::GridInfo BuiltinCore::grid_info() { return snapshot::grid_info(*emulator_, title()); }

std::vector<RowText> BuiltinCore::screen_rows() {
  const vt::Screen& s = emulator_->active();
  std::vector<RowText> out;
  out.reserve(std::size_t(s.rows()));
  for (int y = 0; y < s.rows(); ++y) out.push_back(vt::row_text(s.line(y), std::uint16_t(s.cols())));
  return out;
}

namespace {
// History rows have negative numbers, with -1 the newest. For k = 2 the loop reads -2 and then -1,
// oldest first. Asking for more rows than exist gives those there are.
std::vector<RowText> last_history(const vt::Screen& s, std::uint64_t n) {
  std::uint64_t k = std::min<std::uint64_t>(n, s.history());
  std::vector<RowText> out;
  out.reserve(k);
  for (std::uint64_t i = 0; i < k; ++i) out.push_back(vt::row_text(s.line(-long(k) + long(i)), std::uint16_t(s.cols())));
  return out;
}
}  // namespace

std::vector<RowText> BuiltinCore::history_rows(std::uint64_t n) {
  if (emulator_->alt_active()) return {};
  return last_history(emulator_->main_screen(), n);
}

std::vector<RowText> BuiltinCore::primary_history_rows(std::uint64_t n) {
  return last_history(emulator_->main_screen(), n);
}

namespace {
// Rows' texts live apart from one another: the next few are asked for
// while this one is read. A row's text spans a few cache lines and is read
// from its end first (the trailing blanks), so every line of it is asked for.
constexpr long kReadAhead = 8;
void read_ahead(const vt::Row& r) {
  if (!r.plain_ok) {
    __builtin_prefetch(r.cells.data());
    return;
  }
  const char* p = r.plain.data();
  const std::size_t n = r.plain.size();
  for (std::size_t at = 0; at < n; at += 64) __builtin_prefetch(p + at);
  // The steps of 64 start at the text's own address, which need not be the start of a cache line,
  // so the last byte may lie on one line more. For n = 100 the requests are at 0, 64 and 99.
  if (n > 0) __builtin_prefetch(p + n - 1);
}
}  // namespace

void BuiltinCore::append_rows_with_history(std::uint64_t n, vt::RowTexts& out) {
  const vt::Screen& main = emulator_->main_screen();
  const long k = long(std::min<std::uint64_t>(n, main.history()));
  const auto cols = std::uint16_t(main.cols());
  for (long i = 0; i < k; ++i) {
    // Requests stop where the history ends: with k = 10 only i = 0 and i = 1 ask ahead, for rows
    // -2 and -1.
    if (i + kReadAhead < k) read_ahead(main.line(-k + i + kReadAhead));
    vt::append_row_text(out, main.line(-k + i), cols);
  }
  // The shown screen may be the alternate one, while the history above came from the main screen.
  const vt::Screen& s = emulator_->active();
  for (int y = 0; y < s.rows(); ++y) {
    if (y + kReadAhead < s.rows()) read_ahead(s.line(y + kReadAhead));
    vt::append_row_text(out, s.line(y), std::uint16_t(s.cols()));
  }
}

Result<search::ScrollbackResult, search::ScrollbackError> BuiltinCore::search(const search::ScrollbackQuery& q) {
  return search::search(*emulator_, q);
}

snapshot::ScreenSnapshot BuiltinCore::render_ansi(std::uint64_t history_rows) {
  return snapshot::render_ansi(*emulator_, title(), history_rows);
}

snapshot::ScreenTranscript BuiltinCore::transcript(std::uint64_t history_rows) {
  return snapshot::transcript(*emulator_, history_rows);
}

TerminalGrid TerminalGrid::create(std::uint16_t cols, std::uint16_t rows, std::uint64_t scrollback) {
  std::uint16_t w = std::uint16_t(std::clamp<int>(cols, kMinCols, kMaxCols));
  std::uint16_t h = std::uint16_t(std::clamp<int>(rows, kMinRows, kMaxRows));
  std::uint64_t limit = std::min(scrollback, kScrollbackMax);
  TerminalGrid g;
  g.core_ = std::make_unique<BuiltinCore>(w, h, limit);
  g.scrollback_limit_ = limit;
  return g;
}

std::string TerminalGrid::feed(std::string_view bytes) {
  if (core_->is_poisoned()) return {};
  // The scanner gets the chunk as it came, before the filter shortens long strings. A poisoned
  // core has already returned above, so its output is not scanned either.
  osc::scan(scanner_, bytes);
  std::optional<std::string> filtered = filter_strings(bytes, string_body_len_, in_string_, after_escape_);
  std::string replies = core_->feed(filtered ? std::string_view(*filtered) : bytes);
  if (core_->is_poisoned()) return {};
  // Counts the bytes received, including those the filter removed. A chunk that poisoned the core
  // is not counted.
  bytes_fed_ += bytes.size();
  return replies;
}

snapshot::GridInfo TerminalGrid::info() {
  snapshot::GridInfo g = core_->grid_info();
  g.core = std::string(core_kind_name(core_->kind()));
  g.scrollback_cap = scrollback_limit_;
  g.bytes_fed = bytes_fed_;
  return g;
}

std::vector<RowText> TerminalGrid::rows_with_history(std::uint64_t n) {
  std::vector<RowText> out = core_->primary_history_rows(n);
  std::vector<RowText> screen = core_->screen_rows();
  out.insert(out.end(), std::make_move_iterator(screen.begin()), std::make_move_iterator(screen.end()));
  return out;
}

}  // namespace rez::grid
