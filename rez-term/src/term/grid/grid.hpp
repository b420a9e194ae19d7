#pragma once
// The headless screen kept beside every terminal: TerminalGrid owns the
// output scanner, the string filter that bounds escape-sequence strings and
// the emulator core behind the TerminalCore interface.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "term/grid/filter.hpp"
#include "term/osc/scanner.hpp"
#include "term/search/search.hpp"
#include "term/snapshot/snapshot.hpp"
#include "term/vt/rowtext.hpp"

namespace rez::grid {

using vt::RowText;
using vt::ScrollbackRow;

// The two known core kinds; only the first has an implementation.
enum class CoreKind : std::uint8_t { Builtin, Second };
std::string_view core_kind_name(CoreKind kind);

inline constexpr int kMinCols = 2, kMaxCols = 1024, kMinRows = 2, kMaxRows = 512;
inline constexpr std::uint64_t kScrollbackMax = 100000;
inline constexpr std::size_t kTitleMax = 4096;
inline constexpr std::size_t kReplyMax = 65536;

class TerminalCore {
 public:
  virtual ~TerminalCore() = default;
  virtual CoreKind kind() const = 0;
  virtual std::string feed(std::string_view bytes) = 0;
  virtual void set_answer_queries(bool on) = 0;
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual bool is_poisoned() const = 0;
  virtual std::uint16_t cols() const = 0;
  virtual std::uint16_t rows() const = 0;
  virtual std::uint64_t history_lines() const = 0;
  virtual std::uint64_t primary_history_lines() = 0;
  virtual std::optional<std::string> title() const = 0;
  virtual snapshot::GridInfo grid_info() = 0;
  virtual std::vector<RowText> screen_rows() = 0;
  virtual std::vector<RowText> history_rows(std::uint64_t n) = 0;
  virtual std::vector<RowText> primary_history_rows(std::uint64_t n) = 0;
  // The last `n` rows of the main screen's history, then the shown screen's
  // rows, appended to `out`.
  virtual void append_rows_with_history(std::uint64_t n, vt::RowTexts& out) = 0;
  virtual Result<search::ScrollbackResult, search::ScrollbackError> search(const search::ScrollbackQuery& q) = 0;
  virtual snapshot::ScreenSnapshot render_ansi(std::uint64_t history_rows) = 0;
  virtual snapshot::ScreenTranscript transcript(std::uint64_t history_rows) = 0;
};

// Shared between the built-in core and its listener.
struct ListenerState {
  std::mutex title_lock;
  std::optional<std::string> title;
  std::mutex reply_lock;
  std::string replies;
};

class BuiltinCore final : public TerminalCore {
 public:
  BuiltinCore(std::uint16_t cols, std::uint16_t rows, std::uint64_t scrollback);
  ~BuiltinCore() override;

  CoreKind kind() const override { return CoreKind::Builtin; }
  std::string feed(std::string_view bytes) override;
  void set_answer_queries(bool on) override;
  void resize(std::uint16_t cols, std::uint16_t rows) override;
  bool is_poisoned() const override { return poisoned_; }
  std::uint16_t cols() const override;
  std::uint16_t rows() const override;
  std::uint64_t history_lines() const override;
  std::uint64_t primary_history_lines() override;
  std::optional<std::string> title() const override;
  snapshot::GridInfo grid_info() override;
  std::vector<RowText> screen_rows() override;
  std::vector<RowText> history_rows(std::uint64_t n) override;
  std::vector<RowText> primary_history_rows(std::uint64_t n) override;
  void append_rows_with_history(std::uint64_t n, vt::RowTexts& out) override;
  Result<search::ScrollbackResult, search::ScrollbackError> search(const search::ScrollbackQuery& q) override;
  snapshot::ScreenSnapshot render_ansi(std::uint64_t history_rows) override;
  snapshot::ScreenTranscript transcript(std::uint64_t history_rows) override;

  // The emulator itself, for readers inside this library.
  const vt::Terminal& terminal() const;
  // Tests: the next feed fails inside the emulator.
  void fail_next_feed_for_tests() { fail_next_ = true; }

 private:
  class Listener;
  std::shared_ptr<ListenerState> state_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<vt::Terminal> emulator_;
  bool hand_out_replies_ = false;
  bool poisoned_ = false;
  bool fail_next_ = false;
};

class TerminalGrid {
 public:
  // Size clamped into 2..1024 columns and 2..512 rows; scrollback capped.
  static TerminalGrid create(std::uint16_t cols, std::uint16_t rows, std::uint64_t scrollback);

  // Applies one chunk of output; returns the reply bytes for the program.
  std::string feed(std::string_view bytes);
  snapshot::GridInfo info();
  std::vector<RowText> rows_with_history(std::uint64_t n);
  // The same rows, their texts appended to one buffer.
  void rows_with_history(std::uint64_t n, vt::RowTexts& out) { core_->append_rows_with_history(n, out); }

  TerminalCore& core() { return *core_; }
  const TerminalCore& core() const { return *core_; }
  osc::OutputScanner& scanner() { return scanner_; }
  std::uint64_t bytes_fed() const { return bytes_fed_; }
  std::uint64_t scrollback_limit() const { return scrollback_limit_; }

 private:
  TerminalGrid() = default;

  osc::OutputScanner scanner_;
  std::uint64_t string_body_len_ = 0;
  bool in_string_ = false;
  bool after_escape_ = false;
  std::unique_ptr<TerminalCore> core_;
  std::uint64_t bytes_fed_ = 0;
  std::uint64_t scrollback_limit_ = 0;
};

}  // namespace rez::grid
