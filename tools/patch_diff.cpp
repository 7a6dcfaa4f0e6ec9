// Suffix-array matching of a new file against an old one.
#include "tools/patch_diff.h"

#include <divsufsort.h>
#include <string.h>

#include <vector>

namespace {

// A candidate match must beat the current alignment by this many bytes
// before the scan gives up on that alignment. Larger margins keep long
// near-matches together (fewer entries, diff bytes that are mostly zero);
// on pairs of real program builds 32 gave the smallest compressed patches.
constexpr int64_t kMatchMargin = 32;

class Matcher {
 public:
  Matcher(const uint8_t* old_data, int64_t old_size, const std::vector<saidx_t>& sa)
      : old_(old_data), old_size_(old_size), sa_(sa) {}

  // Longest prefix of `target` found in the old file; its start goes to *pos.
  int64_t Longest(const uint8_t* target, int64_t size, int64_t* pos) const {
    // Binary search for the first suffix not below the target; the best
    // match is that suffix or the one before. Every suffix between the two
    // bounds shares with the target at least the shorter of the bounds'
    // common prefixes, so comparisons start there.
    int64_t lo = 0, hi = old_size_;
    int64_t lcp_lo = 0, lcp_hi = 0;  // with suffixes sa_[lo - 1] and sa_[hi]
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      const int64_t start = sa_[mid];
      const int64_t suffix_size = old_size_ - start;
      const int64_t n = suffix_size < size ? suffix_size : size;
      int64_t k = lcp_lo < lcp_hi ? lcp_lo : lcp_hi;
      while (k < n && old_[start + k] == target[k]) {
        ++k;
      }
      const bool below = k < n ? old_[start + k] < target[k] : suffix_size < size;
      if (below) {
        lo = mid + 1;
        lcp_lo = k;
      } else {
        hi = mid;
        lcp_hi = k;
      }
    }
    *pos = 0;
    int64_t best = 0;
    if (lo > 0 && lcp_lo > best) {
      best = lcp_lo;
      *pos = sa_[lo - 1];
    }
    if (lo < old_size_ && lcp_hi > best) {
      best = lcp_hi;
      *pos = sa_[lo];
    }
    return best;
  }

 private:
  const uint8_t* old_;
  int64_t old_size_;
  const std::vector<saidx_t>& sa_;
};

struct Scan {
  const uint8_t* old_data;
  int64_t old_size;
  const uint8_t* new_data;
  int64_t new_size;

  bool Same(int64_t old_pos, int64_t new_pos) const {
    return old_pos >= 0 && old_pos < old_size && old_data[old_pos] == new_data[new_pos];
  }
};

// How far the region after the last match keeps agreeing with the old file
// at the last alignment: the length that maximises 2 * agreements - length.
int64_t extend_forward(const Scan& s, int64_t last_scan, int64_t last_pos, int64_t scan) {
  int64_t agree = 0, best_score = 0, best_len = 0;
  for (int64_t i = 0; last_scan + i < scan && last_pos + i < s.old_size; ++i) {
    agree += s.Same(last_pos + i, last_scan + i);
    if (agree * 2 - (i + 1) > best_score) {
      best_score = agree * 2 - (i + 1);
      best_len = i + 1;
    }
  }
  return best_len;
}

// The same, backwards from the new match at (scan, pos).
int64_t extend_backward(const Scan& s, int64_t last_scan, int64_t scan, int64_t pos) {
  int64_t agree = 0, best_score = 0, best_len = 0;
  for (int64_t i = 1; scan - i >= last_scan && pos - i >= 0; ++i) {
    agree += s.Same(pos - i, scan - i);
    if (agree * 2 - i > best_score) {
      best_score = agree * 2 - i;
      best_len = i;
    }
  }
  return best_len;
}

}  // namespace

bool patch_diff(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                size_t new_size, PatchContents* out, std::string* error) {
  if (old_size > 0x7fffffffu || new_size > 0xffffffffu) {
    *error = "file too large for a patch";
    return false;
  }
  std::vector<saidx_t> sa(old_size);
  if (old_size > 0 && divsufsort(old_data, sa.data(), static_cast<saidx_t>(old_size)) != 0) {
    *error = "suffix sort failed";
    return false;
  }
  const Scan s{old_data, static_cast<int64_t>(old_size), new_data, static_cast<int64_t>(new_size)};
  const Matcher matcher(old_data, s.old_size, sa);
  out->control.clear();
  out->diff.clear();
  out->extra.clear();
  // Diff bytes never outnumber the new file; one reservation avoids the
  // doubling growth that would dominate peak memory on large files.
  out->diff.reserve(new_size);

  int64_t scan = 0, len = 0, pos = 0;
  int64_t last_scan = 0, last_pos = 0, last_offset = 0;
  while (scan < s.new_size) {
    // Find the next match that the current alignment (last_offset) does not
    // already explain; `old_score` counts what that alignment gets right.
    int64_t old_score = 0;
    int64_t scored = scan += len;
    for (; scan < s.new_size; ++scan) {
      len = matcher.Longest(new_data + scan, s.new_size - scan, &pos);
      for (; scored < scan + len; ++scored) {
        old_score += s.Same(scored + last_offset, scored);
      }
      if ((len == old_score && len != 0) || len > old_score + kMatchMargin) {
        break;
      }
      old_score -= s.Same(scan + last_offset, scan);
    }
    if (len == old_score && scan != s.new_size) {
      continue;
    }

    int64_t len_f = extend_forward(s, last_scan, last_pos, scan);
    int64_t len_b = scan < s.new_size ? extend_backward(s, last_scan, scan, pos) : 0;
    if (last_scan + len_f > scan - len_b) {
      // The two extensions overlap: split where the sum of agreements peaks.
      const int64_t overlap = (last_scan + len_f) - (scan - len_b);
      int64_t score = 0, best = 0, split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        score += s.Same(last_pos + len_f - overlap + i, last_scan + len_f - overlap + i);
        score -= s.Same(pos - len_b + i, scan - len_b + i);
        if (score > best) {
          best = score;
          split = i + 1;
        }
      }
      len_f += split - overlap;
      len_b -= split;
    }

    for (int64_t i = 0; i < len_f; ++i) {
      out->diff.push_back(static_cast<uint8_t>(new_data[last_scan + i] - old_data[last_pos + i]));
    }
    out->extra.insert(out->extra.end(), new_data + last_scan + len_f, new_data + scan - len_b);
    out->control.push_back({static_cast<uint32_t>(len_f),
                            static_cast<uint32_t>((scan - len_b) - (last_scan + len_f)),
                            static_cast<int32_t>((pos - len_b) - (last_pos + len_f))});
    last_scan = scan - len_b;
    last_pos = pos - len_b;
    last_offset = pos - scan;
  }
  // The applier wants at least one entry, even for an empty new file.
  if (out->control.empty()) {
    out->control.push_back({0, 0, 0});
  }
  return true;
}
