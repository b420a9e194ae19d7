#include "sync/text_merge/text_merge.hpp"

#include <algorithm>
#include <limits>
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

// Myers' difference algorithm in linear space, over lines turned into small
// integers: a box of the two texts is cut at a point of a shortest edit path,
// found by searching from both corners at once until the two searches meet
// (the "middle snake"), and both halves are compared the same way. Each
// search takes its diagonals from the highest down and, on a tie, the step
// that leaves a base line; among equally short paths this picks the one
// git's diff picks. Reports the matched line pairs in order.
class Myers {
 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a),
        b_(b),
        shift_(static_cast<long>(b.size()) + 1),
        fwd_(a.size() + b.size() + 3),
        bwd_(a.size() + b.size() + 3) {}

  void run(std::vector<std::pair<long, long>>& out) {
    compare(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size()), out);
  }

 private:
  // The furthest base position reached on diagonal d (base minus other
  // position) by the forward and by the backward search.
  long& fwd(long d) { return fwd_[static_cast<std::size_t>(d + shift_)]; }
  long& bwd(long d) { return bwd_[static_cast<std::size_t>(d + shift_)]; }
  bool same(long x, long y) const {
    return a_[static_cast<std::size_t>(x)] == b_[static_cast<std::size_t>(y)];
  }

  void compare(long x0, long x1, long y0, long y1, std::vector<std::pair<long, long>>& out) {
    while (x0 < x1 && y0 < y1 && same(x0, y0)) out.emplace_back(x0++, y0++);
    long tail = 0;
    while (x0 < x1 - tail && y0 < y1 - tail && same(x1 - 1 - tail, y1 - 1 - tail)) ++tail;
    x1 -= tail;
    y1 -= tail;
    if (x0 < x1 && y0 < y1) {
      const auto [x, y] = middle(x0, x1, y0, y1);
      // Both searches start beyond the equal ends, so the cut lies inside.
      if ((x != x0 || y != y0) && (x != x1 || y != y1)) {
        compare(x0, x, y0, y, out);
        compare(x, x1, y, y1, out);
      }
    }
    for (long k = 0; k < tail; ++k) out.emplace_back(x1 + k, y1 + k);
  }

  std::pair<long, long> middle(long x0, long x1, long y0, long y1) {
    constexpr long kFar = std::numeric_limits<long>::max();
    const long dmin = x0 - y1, dmax = x1 - y0;
    const long fmid = x0 - y0, bmid = x1 - y1;
    const bool odd = ((fmid - bmid) & 1) != 0;
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    fwd(fmid) = x0;
    bwd(bmid) = x1;
    for (;;) {
      // Widen the forward diagonals by one on each side the box allows;
      // the diagonal just beyond reads as unreached.
      if (fmin > dmin) {
        fwd(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fwd(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (long d = fmax; d >= fmin; d -= 2) {
        long x = fwd(d - 1) >= fwd(d + 1) ? fwd(d - 1) + 1 : fwd(d + 1);
        long y = x - d;
        while (x < x1 && y < y1 && same(x, y)) {
          ++x;
          ++y;
        }
        fwd(d) = x;
        if (odd && bmin <= d && d <= bmax && bwd(d) <= x) return {x, y};
      }
      if (bmin > dmin) {
        bwd(--bmin - 1) = kFar;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bwd(++bmax + 1) = kFar;
      } else {
        --bmax;
      }
      for (long d = bmax; d >= bmin; d -= 2) {
        long x = bwd(d - 1) < bwd(d + 1) ? bwd(d - 1) : bwd(d + 1) - 1;
        long y = x - d;
        while (x > x0 && y > y0 && same(x - 1, y - 1)) {
          --x;
          --y;
        }
        bwd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fwd(d)) return {x, y};
      }
    }
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  long shift_;
  std::vector<long> fwd_, bwd_;
};

bool same_lines(std::span<const Line> a, std::span<const Line> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool is_insertion(const LineHunk& h) { return h.base_start == h.base_end; }

// The changed lines of one text of a diff, for settling ambiguous hunks.
// A group is a run [start, end) of changed lines; between any two unchanged
// lines there is one (often empty) group, and the k-th group of the base
// stands against the k-th group of the other text.
struct Group {
  long start = 0;
  long end = 0;
};

class Marks {
 public:
  explicit Marks(std::span<const Line> lines) : lines_(lines), changed_(lines.size() + 2, 0) {}

  long size() const { return static_cast<long>(lines_.size()); }
  // Either end reads as unchanged, so walks need no bounds checks.
  bool changed(long i) const { return changed_[static_cast<std::size_t>(i + 1)] != 0; }
  void mark(long from, long to) {
    for (long i = from; i < to; ++i) changed_[static_cast<std::size_t>(i + 1)] = 1;
  }

  Group first() const {
    Group g;
    while (changed(g.end)) ++g.end;
    return g;
  }
  bool next(Group& g) const {
    if (g.end == size()) return false;
    g.start = g.end + 1;
    for (g.end = g.start; changed(g.end);) ++g.end;
    return true;
  }
  bool previous(Group& g) const {
    if (g.start == 0) return false;
    g.end = g.start - 1;
    for (g.start = g.end; changed(g.start - 1);) --g.start;
    return true;
  }
  // A group whose first line equals the line after it can move down one
  // line (and swallows a group it then touches); likewise up.
  bool slide_down(Group& g) {
    if (g.end >= size() || line(g.start) != line(g.end)) return false;
    set(g.start++, false);
    set(g.end++, true);
    while (changed(g.end)) ++g.end;
    return true;
  }
  bool slide_up(Group& g) {
    if (g.start == 0 || line(g.start - 1) != line(g.end - 1)) return false;
    set(--g.start, true);
    set(--g.end, false);
    while (changed(g.start - 1)) --g.start;
    return true;
  }

 private:
  Line line(long i) const { return lines_[static_cast<std::size_t>(i)]; }
  void set(long i, bool c) { changed_[static_cast<std::size_t>(i + 1)] = c ? 1 : 0; }

  std::span<const Line> lines_;
  std::vector<char> changed_;
};

// Moves every group of `side` to one canonical place among the places its
// repeated lines allow, so that equal edits get equal hunks however the
// alignment chose between copies of a line: first as far up as it goes,
// joining groups it meets, then down; it stays lined up with the last
// changed group of `other` it can stand against, else at its lowest place.
// This is where git's diff puts such hunks, so both read texts alike.
void settle(Marks& side, const Marks& other) {
  Group g = side.first();
  Group go = other.first();
  for (;;) {
    if (g.end != g.start) {
      long size = 0, earliest_end = 0, end_against_change = -1;
      do {
        size = g.end - g.start;
        end_against_change = -1;
        while (side.slide_up(g)) other.previous(go);
        earliest_end = g.end;
        if (go.end > go.start) end_against_change = g.end;
        while (side.slide_down(g)) {
          other.next(go);
          if (go.end > go.start) end_against_change = g.end;
        }
      } while (size != g.end - g.start);
      if (g.end != earliest_end && end_against_change != -1) {
        while (go.end == go.start && side.slide_up(g)) other.previous(go);
      }
    }
    if (!side.next(g) || !other.next(go)) break;
  }
}

// The hunks as marks, settled on the base side, then on the other side,
// and read back as hunks.
std::vector<LineHunk> settle_hunks(std::span<const Line> base, std::span<const Line> other,
                                   const std::vector<LineHunk>& hunks) {
  Marks mb(base), mo(other);
  std::size_t pb = 0, po = 0;
  for (const auto& h : hunks) {
    po += h.base_start - pb;
    mb.mark(static_cast<long>(h.base_start), static_cast<long>(h.base_end));
    mo.mark(static_cast<long>(po), static_cast<long>(po + h.lines.size()));
    pb = h.base_end;
    po += h.lines.size();
  }
  settle(mb, mo);
  settle(mo, mb);

  std::vector<LineHunk> out;
  long i = 0, j = 0;
  const long nb = mb.size(), no = mo.size();
  while (i < nb || j < no) {
    if (i < nb && j < no && !mb.changed(i) && !mo.changed(j)) {
      ++i;
      ++j;
      continue;
    }
    const long si = i, sj = j;
    while (i < nb && mb.changed(i)) ++i;
    while (j < no && mo.changed(j)) ++j;
    if (si == i && sj == j) break;  // unchanged lines ran out on one side only
    LineHunk h{static_cast<std::size_t>(si), static_cast<std::size_t>(i), {}};
    h.lines.assign(other.begin() + sj, other.begin() + j);
    out.push_back(std::move(h));
  }
  return out;
}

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
    // Every line of both texts as a small integer. A middle line that the
    // other text does not hold anywhere can match nothing: it is left out
    // of the comparison (as git's diff leaves it out, which keeps the two
    // choosing alike among equally short alignments).
    std::unordered_map<std::string_view, int> ids;
    ids.reserve(nb + no);
    std::vector<int> ib(nb), io(no);
    for (std::size_t i = 0; i < nb; ++i)
      ib[i] = ids.try_emplace(base[i], static_cast<int>(ids.size())).first->second;
    for (std::size_t i = 0; i < no; ++i)
      io[i] = ids.try_emplace(other[i], static_cast<int>(ids.size())).first->second;
    std::vector<char> in_base(ids.size()), in_other(ids.size());
    for (int id : ib) in_base[static_cast<std::size_t>(id)] = 1;
    for (int id : io) in_other[static_cast<std::size_t>(id)] = 1;
    std::vector<int> a, b;
    std::vector<std::size_t> at_a, at_b;  // each compared line's index in its text
    for (std::size_t i = prefix; i < nb - suffix; ++i)
      if (in_other[static_cast<std::size_t>(ib[i])]) {
        a.push_back(ib[i]);
        at_a.push_back(i);
      }
    for (std::size_t i = prefix; i < no - suffix; ++i)
      if (in_base[static_cast<std::size_t>(io[i])]) {
        b.push_back(io[i]);
        at_b.push_back(i);
      }
    std::vector<std::pair<long, long>> pairs;
    if (!a.empty() && !b.empty()) Myers(a, b).run(pairs);
    for (const auto& [x, y] : pairs) {
      const std::size_t ra = at_a[static_cast<std::size_t>(x)], rb = at_b[static_cast<std::size_t>(y)];
      if (!runs.empty() && runs.back().a + runs.back().len == ra &&
          runs.back().b + runs.back().len == rb) {
        ++runs.back().len;
      } else {
        runs.push_back({ra, rb, 1});
      }
    }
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
  hunks = settle_hunks(base, other, hunks);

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
