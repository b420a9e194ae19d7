#include "sync/text_merge/text_merge.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace rez::merge_text {
namespace {

// Above this many line pairs the middles of a diff are not compared at all:
// they become one change.
constexpr std::size_t kMaxPairs = 16'000'000;

struct Run {
  std::size_t a = 0;  // base index
  std::size_t b = 0;  // other index
  std::size_t len = 0;
};

// Myers' difference algorithm in linear space (the "middle snake" bisection),
// over lines turned into small integers. Reports the runs of equal lines.
class Myers {
 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b) : a_(a), b_(b) {}

  void run(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, std::vector<Run>& out) {
    std::size_t p = 0;
    while (a0 + p < a1 && b0 + p < b1 && a_[a0 + p] == b_[b0 + p]) ++p;
    if (p) out.push_back({a0, b0, p});
    a0 += p;
    b0 += p;
    std::size_t s = 0;
    while (a0 < a1 - s && b0 < b1 - s && a_[a1 - 1 - s] == b_[b1 - 1 - s]) ++s;
    if (s) out.push_back({a1 - s, b1 - s, s});
    a1 -= s;
    b1 -= s;
    if (a0 == a1 || b0 == b1) return;
    std::size_t x = 0, y = 0;
    if (!bisect(a0, a1, b0, b1, x, y)) return;  // nothing in common
    run(a0, x, b0, y, out);
    run(x, a1, y, b1, out);
  }

 private:
  // Finds a point (x, y) on a shortest edit path strictly inside the box.
  bool bisect(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, std::size_t& sx,
              std::size_t& sy) {
    const long n = static_cast<long>(a1 - a0);
    const long m = static_cast<long>(b1 - b0);
    const long max_d = (n + m + 1) / 2;
    const long off = max_d;
    const long len = 2 * max_d;
    v1_.assign(static_cast<std::size_t>(len + 2), -1);
    v2_.assign(static_cast<std::size_t>(len + 2), -1);
    v1_[off + 1] = 0;
    v2_[off + 1] = 0;
    const long delta = n - m;
    const bool front = (delta % 2) != 0;
    long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto A = [&](long i) { return a_[a0 + static_cast<std::size_t>(i)]; };
    auto B = [&](long i) { return b_[b0 + static_cast<std::size_t>(i)]; };
    auto split = [&](long x, long y) {
      if ((x == 0 && y == 0) || (x == n && y == m)) return false;
      sx = a0 + static_cast<std::size_t>(x);
      sy = b0 + static_cast<std::size_t>(y);
      return true;
    };
    // The furthest x on diagonal k after d edits, following the snake of
    // equal lines; the reverse search walks both texts from their ends.
    auto reach = [&](std::vector<long>& v, long k, long d, bool reverse) {
      const long ko = off + k;
      long x = (k == -d || (k != d && v[ko - 1] < v[ko + 1])) ? v[ko + 1] : v[ko - 1] + 1;
      long y = x - k;
      while (x < n && y < m && (reverse ? A(n - x - 1) == B(m - y - 1) : A(x) == B(y))) {
        ++x;
        ++y;
      }
      v[ko] = x;
      return std::pair{x, y};
    };
    for (long d = 0; d < max_d; ++d) {
      for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const auto [x1, y1] = reach(v1_, k1, d, false);
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          const long k2o = off + delta - k1;
          if (k2o >= 0 && k2o < len && v2_[k2o] != -1 && x1 >= n - v2_[k2o]) return split(x1, y1);
        }
      }
      for (long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const auto [x2, y2] = reach(v2_, k2, d, true);
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const long k1o = off + delta - k2;
          if (k1o >= 0 && k1o < len && v1_[k1o] != -1) {
            const long x1 = v1_[k1o];
            const long y1 = off + x1 - k1o;
            if (x1 >= n - x2) return split(x1, y1);
          }
        }
      }
    }
    return false;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<long> v1_, v2_;
};

bool same_lines(std::span<const Line> a, std::span<const Line> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool is_insertion(const LineHunk& h) { return h.base_start == h.base_end; }

}  // namespace

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<Line> apply_hunks(std::span<const Line> base, std::size_t from, std::size_t to,
                              std::span<const LineHunk> hunks) {
  std::vector<Line> out;
  std::size_t pos = from;
  for (const auto& h : hunks) {
    for (; pos < h.base_start && pos < base.size(); ++pos) out.push_back(base[pos]);
    out.insert(out.end(), h.lines.begin(), h.lines.end());
    pos = std::max(pos, h.base_end);
  }
  for (; pos < to && pos < base.size(); ++pos) out.push_back(base[pos]);
  return out;
}

std::vector<LineHunk> diff_lines(std::span<const Line> base, std::span<const Line> other) {
  const std::size_t nb = base.size(), no = other.size();
  std::size_t prefix = 0;
  while (prefix < nb && prefix < no && base[prefix] == other[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < nb - prefix && suffix < no - prefix &&
         base[nb - 1 - suffix] == other[no - 1 - suffix])
    ++suffix;

  std::vector<Run> runs;
  if (prefix) runs.push_back({0, 0, prefix});
  const std::size_t n = nb - prefix - suffix, m = no - prefix - suffix;
  if (n > 0 && m > 0 && (n <= kMaxPairs / m)) {
    std::unordered_map<std::string_view, int> ids;
    ids.reserve(n + m);
    std::vector<int> a(n), b(m);
    for (std::size_t i = 0; i < n; ++i)
      a[i] = ids.try_emplace(base[prefix + i], static_cast<int>(ids.size())).first->second;
    for (std::size_t i = 0; i < m; ++i)
      b[i] = ids.try_emplace(other[prefix + i], static_cast<int>(ids.size())).first->second;
    std::vector<Run> mid;
    Myers(a, b).run(0, n, 0, m, mid);
    for (const auto& r : mid) runs.push_back({r.a + prefix, r.b + prefix, r.len});
  }
  if (suffix) runs.push_back({nb - suffix, no - suffix, suffix});
  std::sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) {
    if (x.a != y.a) return x.a < y.a;
    if (x.b != y.b) return x.b < y.b;
    return x.len < y.len;
  });

  std::vector<Run> kept;
  std::size_t end_a = 0, end_b = 0;
  for (const auto& r : runs) {
    if (r.len == 0 || r.a < end_a || r.b < end_b) continue;
    if (r.a + r.len > nb || r.b + r.len > no) continue;
    if (!same_lines(base.subspan(r.a, r.len), other.subspan(r.b, r.len))) continue;
    kept.push_back(r);
    end_a = r.a + r.len;
    end_b = r.b + r.len;
  }

  std::vector<LineHunk> hunks;
  std::size_t pa = 0, pb = 0;
  auto gap = [&](std::size_t to_a, std::size_t to_b) {
    if (pa < to_a || pb < to_b) {
      LineHunk h{pa, to_a, {}};
      h.lines.assign(other.begin() + static_cast<std::ptrdiff_t>(pb),
                     other.begin() + static_cast<std::ptrdiff_t>(to_b));
      hunks.push_back(std::move(h));
    }
  };
  for (const auto& r : kept) {
    gap(r.a, r.b);
    pa = r.a + r.len;
    pb = r.b + r.len;
  }
  gap(nb, no);

  if (!same_lines(apply_hunks(base, 0, nb, hunks), other)) {
    LineHunk whole{0, nb, std::vector<Line>(other.begin(), other.end())};
    hunks.clear();
    hunks.push_back(std::move(whole));
  }
  return hunks;
}

MergedText merge(std::string_view base, std::string_view ours, std::string_view theirs,
                 bool prefer_theirs) {
  if (ours == theirs) return {std::string(ours), false};
  if (base == ours) return {std::string(theirs), false};
  if (base == theirs) return {std::string(ours), false};

  const auto b = split_lines(base);
  const auto o = split_lines(ours);
  const auto t = split_lines(theirs);
  const auto ho = diff_lines(b, o);
  const auto ht = diff_lines(b, t);

  std::vector<Line> out;
  out.reserve(std::max(o.size(), t.size()));
  bool conflicted = false;
  std::size_t io = 0, it = 0, cursor = 0;
  while (io < ho.size() || it < ht.size()) {
    bool take_theirs;
    if (io == ho.size()) {
      take_theirs = true;
    } else if (it == ht.size()) {
      take_theirs = false;
    } else if (ht[it].base_start != ho[io].base_start) {
      take_theirs = ht[it].base_start < ho[io].base_start;
    } else {
      take_theirs = is_insertion(ht[it]) && !is_insertion(ho[io]);
    }
    const std::size_t o_first = io, t_first = it;
    const LineHunk& first = take_theirs ? ht[it++] : ho[io++];
    std::size_t lo = first.base_start, hi = first.base_end;

    // A hunk joins the region when it overlaps it, and an insertion also
    // when it touches it: at its first base line or right after its last
    // (else lines both sides added beside a change would be taken twice).
    // Two changes of base lines that only touch stay apart.
    auto overlaps = [&](const LineHunk& h) {
      if (is_insertion(h)) return lo <= h.base_start && h.base_start <= hi;
      if (lo == hi) return h.base_start <= lo && lo <= h.base_end;
      return h.base_start < hi && h.base_end > lo;
    };
    auto widen = [&](const LineHunk& h) {
      lo = std::min(lo, h.base_start);
      hi = std::max(hi, h.base_end);
    };
    for (bool added = true; added;) {
      added = false;
      while (io < ho.size() && overlaps(ho[io])) {
        widen(ho[io++]);
        added = true;
      }
      while (it < ht.size() && overlaps(ht[it])) {
        widen(ht[it++]);
        added = true;
      }
    }

    for (; cursor < lo; ++cursor) out.push_back(b[cursor]);
    const std::span<const LineHunk> oh(ho.data() + o_first, io - o_first);
    const std::span<const LineHunk> th(ht.data() + t_first, it - t_first);
    if (th.empty()) {
      auto v = apply_hunks(b, lo, hi, oh);
      out.insert(out.end(), v.begin(), v.end());
    } else if (oh.empty()) {
      auto v = apply_hunks(b, lo, hi, th);
      out.insert(out.end(), v.begin(), v.end());
    } else {
      auto vo = apply_hunks(b, lo, hi, oh);
      auto vt = apply_hunks(b, lo, hi, th);
      if (!same_lines(vo, vt)) {
        conflicted = true;
        if (prefer_theirs) vo.swap(vt);
      }
      out.insert(out.end(), vo.begin(), vo.end());
    }
    cursor = std::max(cursor, hi);
  }
  for (; cursor < b.size(); ++cursor) out.push_back(b[cursor]);

  std::size_t total = 0;
  for (auto l : out) total += l.size();
  MergedText result;
  result.text.reserve(total);
  for (auto l : out) result.text.append(l);
  result.conflicted = conflicted;
  return result;
}

std::string hlc_of(const json::Value& item) {
  if (const auto* h = item.find("hlc"); h && h->is_string()) return h->as_string();
  return {};
}

std::vector<json::Value> merge_items(std::vector<json::Value> items) {
  std::vector<json::Value> kept;
  kept.reserve(items.size());
  std::unordered_set<std::string> seen;
  for (auto& item : items) {
    if (const auto* id = item.find("id"); id && id->is_string()) {
      if (!seen.insert(id->as_string()).second) continue;
    }
    kept.push_back(std::move(item));
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) keys.emplace_back(hlc_of(kept[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<json::Value> out;
  out.reserve(kept.size());
  for (const auto& [stamp, i] : keys) out.push_back(std::move(kept[i]));
  return out;
}

}  // namespace rez::merge_text
