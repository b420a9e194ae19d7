#pragma once
// The escape-sequence parser: a DEC-style state machine over UTF-8 output.
// It calls its handler with runs of printable ASCII, single decoded
// characters, C0 controls and complete sequences. Raw bytes 0x80-0x9F are
// never C1 introducers: in UTF-8 they are invalid and become U+FFFD.
//
// Handler interface:
//   void print_ascii(const std::uint8_t* s, std::size_t n);   // 0x20..0x7E
//   void print(char32_t c);
//   void execute(std::uint8_t c);                             // C0 control
//   void esc_dispatch(const Intermediates&, std::uint8_t final);
//   void csi_dispatch(const Params&, const Intermediates&, std::uint8_t final);
//   void osc_dispatch(std::string_view body);
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace rez::vt {

struct Params {
  static constexpr int kMax = 32;
  std::uint32_t v[kMax];
  // Bit i set: parameter i followed the previous one after a colon.
  std::uint32_t sub = 0;
  int n = 0;
  std::uint8_t prefix = 0;  // private marker: '?', '>', '<' or '=' (0 for none)

  std::uint32_t get(int i, std::uint32_t dflt) const { return i < n && v[i] ? v[i] : dflt; }
  std::uint32_t raw(int i) const { return i < n ? v[i] : 0; }
  bool is_sub(int i) const { return i < n && (sub >> i) & 1u; }
};

struct Intermediates {
  std::uint8_t c[2] = {0, 0};
  int n = 0;
  bool overflow = false;
  std::uint8_t first() const { return n ? c[0] : 0; }
};

inline constexpr std::size_t kOscMax = 65536 + 16;

template <class Handler>
class Parser {
 public:
  enum class State : std::uint8_t {
    Ground, Escape, EscapeIntermediate, CsiEntry, CsiParam, CsiIntermediate, CsiIgnore,
    OscString, String, StringEscape
  };

  void reset() {
    state_ = State::Ground;
    utf8_need_ = 0;
    osc_.clear();
  }
  State state() const { return state_; }

  void feed(Handler& h, const std::uint8_t* p, std::size_t len) {
    const std::uint8_t* end = p + len;
    while (p < end) {
      if (state_ == State::Ground && utf8_need_ == 0) {
        // Fast path: a run of printable ASCII goes to the handler whole.
        const std::uint8_t* q = p;
        bool found = false;
        while (end - q >= 8) {
          std::uint64_t w;
          std::memcpy(&w, q, 8);
          // Any byte < 0x20 or >= 0x7F? A borrow or carry only runs from a
          // flagged byte into the bytes after it, so the lowest flag is the
          // first byte that ends the run.
          std::uint64_t lo = (w - 0x2020202020202020ull) & ~w;
          std::uint64_t hi = (w + 0x0101010101010101ull) | w;  // 0x7F+1 = 0x80 or >=0x80
          if (const std::uint64_t m = (lo | hi) & 0x8080808080808080ull) {
            q += __builtin_ctzll(m) >> 3;
            found = true;
            break;
          }
          q += 8;
        }
        if (!found)
          while (q < end && *q >= 0x20 && *q < 0x7F) ++q;
        if (q != p) {
          h.print_ascii(p, std::size_t(q - p));
          p = q;
          if (p == end) break;
        }
        if (*p == 0x1B && end - p >= 2 && p[1] == '[') {
          // ESC [ from the ground: a control sequence starts, as the two
          // steps through the escape state would start it.
          clear_seq();
          state_ = State::CsiEntry;
          p += 2;
          if (p == end) break;
        }
      }
      if (state_ == State::CsiParam || state_ == State::CsiEntry) {
        // Parameters of a control sequence, the bulk of escape-heavy output.
        while (p < end) {
          std::uint8_t b = *p;
          if (b >= '0' && b <= '9') param_digit(b);
          else if (b == ';') param_sep(false);
          else break;
          state_ = State::CsiParam;
          ++p;
        }
        if (p == end) break;
        if (*p >= 0x40 && *p <= 0x7E) {
          // The final byte right after the parameters: dispatched as the
          // step through the intermediate state would.
          finish_params();
          state_ = State::Ground;
          h.csi_dispatch(params_, inter_, *p++);
          continue;
        }
      }
      step(h, *p++);
    }
  }

 private:
  void clear_seq() {
    params_.n = 0;
    params_.sub = 0;
    params_.prefix = 0;
    inter_ = Intermediates{};
    param_started_ = false;
    param_dropped_ = false;
  }

  void utf8_invalid(Handler& h) {
    utf8_need_ = 0;
    h.print(U'\uFFFD');
  }

  void ground_byte(Handler& h, std::uint8_t b) {
    if (utf8_need_) {
      if (b >= utf8_lo_ && b <= utf8_hi_) {
        cp_ = (cp_ << 6) | (b & 0x3F);
        utf8_lo_ = 0x80;
        utf8_hi_ = 0xBF;
        if (--utf8_need_ == 0) {
          if (cp_ >= 0x80 && cp_ <= 0x9F) return;  // decoded C1 controls do nothing
          h.print(cp_);
        }
        return;
      }
      utf8_invalid(h);  // the partial sequence, then the byte on its own
    }
    if (b < 0x80) {
      if (b >= 0x20 && b < 0x7F) {
        h.print_ascii(&b, 1);
      }
      return;  // DEL is ignored
    }
    if (b >= 0xC2 && b <= 0xDF) {
      utf8_need_ = 1; cp_ = b & 0x1F; utf8_lo_ = 0x80; utf8_hi_ = 0xBF;
    } else if (b >= 0xE0 && b <= 0xEF) {
      utf8_need_ = 2; cp_ = b & 0x0F;
      utf8_lo_ = b == 0xE0 ? 0xA0 : 0x80;
      utf8_hi_ = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      utf8_need_ = 3; cp_ = b & 0x07;
      utf8_lo_ = b == 0xF0 ? 0x90 : 0x80;
      utf8_hi_ = b == 0xF4 ? 0x8F : 0xBF;
    } else {
      h.print(U'\uFFFD');
    }
  }

  void param_digit(std::uint8_t b) {
    if (!param_started_) {
      // Parameters past the last slot are dropped, not run into it.
      param_dropped_ = params_.n >= Params::kMax;
      if (!param_dropped_) params_.v[params_.n++] = 0;
      param_started_ = true;
    }
    if (!param_dropped_) {
      std::uint32_t& v = params_.v[params_.n - 1];
      v = v * 10 + (b - '0');
      if (v > 65535) v = 65535;
    }
  }
  void param_sep(bool colon) {
    if (!param_started_ && params_.n < Params::kMax) params_.v[params_.n++] = 0;
    param_started_ = false;
    // The next parameter: mark it as a sub-parameter when a colon came.
    if (colon && params_.n < Params::kMax) params_.sub |= 1u << params_.n;
  }
  void finish_params() {
    if (param_started_) return;
    // A trailing separator leaves an empty parameter.
    if (params_.n > 0 && params_.n < Params::kMax) params_.v[params_.n++] = 0;
  }

  void collect(std::uint8_t b) {
    if (inter_.n < 2) inter_.c[inter_.n++] = b;
    else inter_.overflow = true;
  }

  // Bytes that act the same in every state of an escape sequence.
  bool anywhere(Handler& h, std::uint8_t b) {
    if (b == 0x18 || b == 0x1A) {  // CAN, SUB abort
      state_ = State::Ground;
      return true;
    }
    if (b == 0x1B) {
      state_ = State::Escape;
      clear_seq();
      return true;
    }
    return false;
  }

  void step(Handler& h, std::uint8_t b) {
    switch (state_) {
      case State::Ground:
        if (b < 0x20) {
          if (utf8_need_) utf8_invalid(h);
          if (b == 0x1B) {
            state_ = State::Escape;
            clear_seq();
          } else {
            h.execute(b);
          }
          return;
        }
        ground_byte(h, b);
        return;

      case State::Escape:
        if (anywhere(h, b)) return;
        if (b < 0x20) { h.execute(b); return; }
        if (b >= 0x80) { state_ = State::Ground; ground_byte(h, b); return; }
        if (b >= 0x20 && b <= 0x2F) { collect(b); state_ = State::EscapeIntermediate; return; }
        switch (b) {
          case '[': clear_seq(); state_ = State::CsiEntry; return;
          case ']': osc_.clear(); state_ = State::OscString; return;
          case 'P': case 'X': case '^': case '_': state_ = State::String; return;
          case 0x7F: return;
          default:
            state_ = State::Ground;
            h.esc_dispatch(inter_, b);
            return;
        }

      case State::EscapeIntermediate:
        if (anywhere(h, b)) return;
        if (b < 0x20) { h.execute(b); return; }
        if (b >= 0x80) { state_ = State::Ground; ground_byte(h, b); return; }
        if (b <= 0x2F) { collect(b); return; }
        if (b == 0x7F) return;
        state_ = State::Ground;
        h.esc_dispatch(inter_, b);
        return;

      case State::CsiEntry:
      case State::CsiParam:
        if (anywhere(h, b)) return;
        if (b < 0x20) { h.execute(b); return; }
        if (b >= '0' && b <= '9') { param_digit(b); state_ = State::CsiParam; return; }
        if (b == ';' || b == ':') { param_sep(b == ':'); state_ = State::CsiParam; return; }
        if (b >= 0x3C && b <= 0x3F) {
          if (state_ == State::CsiEntry) { params_.prefix = b; state_ = State::CsiParam; }
          else state_ = State::CsiIgnore;
          return;
        }
        // Intermediates, the final byte and the rest as after an intermediate.
        if (b >= 0x20 && b <= 0x2F) state_ = State::CsiIntermediate;
        [[fallthrough]];

      case State::CsiIntermediate:
        if (anywhere(h, b)) return;
        if (b < 0x20) { h.execute(b); return; }
        if (b >= 0x20 && b <= 0x2F) { collect(b); return; }
        if (b >= 0x40 && b <= 0x7E) {
          finish_params();
          state_ = State::Ground;
          h.csi_dispatch(params_, inter_, b);
          return;
        }
        if (b == 0x7F) return;
        state_ = State::CsiIgnore;
        return;

      case State::CsiIgnore:
        if (anywhere(h, b)) return;
        if (b < 0x20) { h.execute(b); return; }
        if (b >= 0x40 && b <= 0x7E) state_ = State::Ground;
        return;

      case State::OscString:
        if (b == 0x07) {
          state_ = State::Ground;
          h.osc_dispatch(std::string_view(osc_));
          osc_.clear();
          return;
        }
        if (b == 0x1B) {
          // ESC ends the string (ST is ESC \; the backslash is then ignored).
          h.osc_dispatch(std::string_view(osc_));
          osc_.clear();
          state_ = State::Escape;
          clear_seq();
          return;
        }
        if (b == 0x18 || b == 0x1A) { osc_.clear(); state_ = State::Ground; return; }
        if (b < 0x20) return;
        if (osc_.size() < kOscMax) osc_.push_back(char(b));
        return;

      case State::String:  // DCS, SOS, PM, APC: consumed and ignored
        if (b == 0x1B) { state_ = State::StringEscape; return; }
        if (b == 0x07 || b == 0x18 || b == 0x1A) state_ = State::Ground;
        return;
      case State::StringEscape:
        if (b == '\\') { state_ = State::Ground; return; }
        state_ = State::Escape;
        clear_seq();
        step(h, b);
        return;
    }
  }

  State state_ = State::Ground;
  Params params_{};
  Intermediates inter_{};
  bool param_started_ = false;
  bool param_dropped_ = false;
  std::string osc_;
  char32_t cp_ = 0;
  int utf8_need_ = 0;
  std::uint8_t utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
};

}  // namespace rez::vt
