/*
 * Pairs the key points of two templates by descriptor distance and estimates the affine transform
 * that carries one set of paired points onto the other. The first matcher searches from f1 to f2
 * only, the second in both directions. Each keeps a list of distances sorted beside its table of
 * pairs; the two must change together, because a collision is found through the pairs and judged
 * by the list. Both estimators run Search, which tries the triples of pairs and keeps the
 * transform that the most points agree with.
 */
#include "quillon_keymatch.h"

#include <string.h>

#include <initializer_list>

#include "quillon_heap.h"
#include "quillon_wrap.h"

// Entry v is the number of one bits in v. Each macro level puts two more bits in front, adding 0,
// 1, 1 or 2; entry 11 (binary 1011) is 3.
const int32_t table[256] = {
#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
    B6(0), B6(1), B6(1), B6(2)
#undef B6
#undef B4
#undef B2
};

namespace {

constexpr int32_t kSpan1 = 65536;     // the first matcher's distances are below it
constexpr int32_t kSpan2 = 16843009;  // the second matcher's (bytes 0x01 repeated)
constexpr int32_t kReversePlaces = 21;
// Error reported when nothing fits; it lies above 409599, the largest squared error of a fitting
// point, so a real mean is always smaller.
constexpr int32_t kNoFit = 1638400;
constexpr int32_t kNear = 640;  // 2.5 pixels in 8.8

// Clamps the stored count, which keeps the loops inside the key point arrays and the second
// matcher's fixed tables.
int32_t Count(const gTemplate* f) {
  return f->keyPointNum < 0 ? 0 : f->keyPointNum > kMaxKeyPoints ? kMaxKeyPoints : f->keyPointNum;
}

// Compares the first four descriptor words, so the result is 0 to 128.
int32_t D128(const gCruxPoint& a, const gCruxPoint& b) {
  return hammingDistance(a.quillonCast_des, b.quillonCast_des, 4);
}
// Compares words 4 and 5, so the result is 0 to 64.
int32_t D64(const gCruxPoint& a, const gCruxPoint& b) {
  return hammingDistance(a.quillonCast_des + 4, b.quillonCast_des + 4, 2);
}

// Less than one pixel apart.
bool Near(const gCruxPoint& a, const gCruxPoint& b) {
  const int64_t ex = a.dx - b.dx, ey = a.dy - b.dy;
  // Coordinates are in 1/256 pixel and one pixel squared is 65536, so a distance of exactly one
  // pixel is not near.
  return ex * ex + ey * ey <= 65535;
}

// The nearest two candidates of one query; a distance equal to the best
// changes nothing.
struct NearestTwo {
  int32_t d1, d2, j1, j2;
  // Starting both distances at the span lets the first real candidate win. With no candidate at
  // all d1 equals d2, which fails every ratio test below, so j1 = -1 is never used as an index.
  explicit NearestTwo(int32_t span = 0) : d1(span), d2(span), j1(-1), j2(-1) {}
  void offer(int32_t dist, int32_t j) {
    if (dist < d1) {
      d2 = d1;
      j2 = j1;
      d1 = dist;
      j1 = j;
    } else if (d1 < dist && dist < d2) {
      d2 = dist;
      j2 = j;
    }
  }
};

void ClearList(fpValueType_t* list, int32_t n) {
  for (int32_t k = 0; k < n; ++k) list[k] = {-1, -1};
}

// Removes place p of n places: the later ones move up one, the last becomes
// unused.
void RemovePlace(fpValueType_t* list, int32_t p, int32_t n) {
  // n must be at least 1, since the last place is always written.
  for (int32_t k = p; k + 1 < n; ++k) list[k] = list[k + 1];
  list[n - 1] = {-1, -1};
}
void RemovePair(int32_t* pairs, int32_t p, int32_t n) {
  for (int32_t k = p; k + 1 < n; ++k) {
    pairs[2 * k] = pairs[2 * k + 2];
    pairs[2 * k + 1] = pairs[2 * k + 3];
  }
  pairs[2 * (n - 1)] = -1;
  pairs[2 * (n - 1) + 1] = -1;
}

int32_t FindValue(const fpValueType_t* list, int32_t n, int32_t index) {
  for (int32_t q = 0; q < n; ++q)
    if (list[q].iValue == index) return q;
  return -1;
}
// The first pair among n whose first index is `first` becomes {i, j}.
void ReplacePair(int32_t* pairs, int32_t n, int32_t first, int32_t i, int32_t j) {
  for (int32_t q = 0; q < n; ++q) {
    // Pairs are not kept in list order, so the entry is searched for by its first index; nothing
    // changes when it is absent.
    if (pairs[2 * q] != first) continue;
    pairs[2 * q] = i;
    pairs[2 * q + 1] = j;
    return;
  }
}

bool Matrix3x3(const gIpImage* H) {
  // Room for nine int32 values in three columns, which WriteTransform relies on.
  return H && H->data && H->dataType == 4 && H->dataSize >= 9 * 4 && H->cols == 3;
}

void WriteTransform(gIpImage* H, const int32_t* a) {
  int32_t* h = reinterpret_cast<int32_t*>(H->data);
  // The first two rows hold the transform, or zeros when there is none; the last row is always 0 0
  // 1.
  for (int32_t k = 0; k < 6; ++k) h[k] = a ? a[k] : 0;
  h[6] = 0;
  h[7] = 0;
  h[8] = 1;
}

int32_t Wrap(int32_t d) {
  // Brings a difference of two orientations back into -12868 to 12868, one period being 25736:
  // 20000 becomes -5736. One correction is enough for inputs up to a period and a half either way.
  if (d > 12868) d -= 25736;
  if (d < -12868) d += 25736;
  return d;
}
int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// The search shared by both estimators; srcOri none for the first.
bool Search(const fpCoordinate_fixed_t* p1, const fpCoordinate_fixed_t* p2, const int32_t* srcOri,
            const int32_t* dstOri, int32_t n, gIpImage* H, gIpImage* inliers, int32_t* error) {
  // The orientations choose the stricter estimator, which adds checks before and after the fit.
  const bool second = srcOri != nullptr;
  if (!p1 || !p2 || !Matrix3x3(H) || !inliers || !inliers->data || !error) return false;
  if (n < 0) n = 0;
  if (inliers->dataSize < n) return false;
  auto* work = static_cast<uint8_t*>(GR_MALLOC(size_t(n > 0 ? n : 1)));
  if (!work) return false;
  *error = kNoFit;
  int32_t best = 0;
  int32_t bestA[6];
  bool have = false;
  // Visits each unordered triple once, so the work grows with the fourth power of n: 20 pairs give
  // 1140 triples, each tested on 20 points. Fewer than three pairs give no triple and end as no
  // fit.
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i + 1; j < n; ++j)
      for (int32_t k = j + 1; k < n; ++k) {
        const int32_t t3[3] = {i, j, k};
        if (second) {
          int32_t d[3];
          for (int32_t q = 0; q < 3; ++q) d[q] = Wrap(srcOri[t3[q]] - dstOri[t3[q]]);
          // The three pairs must turn by about the same angle. Differences of 100, 200 and 6000
          // have the mean 2100, and the last is 3900 away, so the triple is skipped before the
          // costlier fit.
          const int32_t mean = (d[0] + d[1] + d[2]) / 3;
          if (Abs(d[0] - mean) > 2048 || Abs(d[1] - mean) > 2048 || Abs(d[2] - mean) > 2048)
            continue;
        }
        const fpCoordinate_fixed_t s[3] = {p1[i], p1[j], p1[k]};
        const fpCoordinate_fixed_t t[3] = {p2[i], p2[j], p2[k]};
        int32_t a[6];
        GainAffineMatrix(a, s, t);
        if (second) {
          // A rotation with one common scale has a[0] = a[4] and a[1] = -a[3]. With 256 standing
          // for 1.0, the limits allow a deviation of about 0.19 and coefficients up to about 1.17.
          if (Abs(a[0] - a[4]) > 49 || Abs(a[1] + a[3]) > 49) continue;
          bool inRange = true;
          for (int32_t q : {0, 1, 3, 4}) inRange = inRange && a[q] >= -299 && a[q] <= 299;
          if (!inRange) continue;
        } else {
          // quillonWas_fitTrans judges the matrix in H, so the candidate has to be there before
          // the comparison below; H is scratch space until the loops end.
          WriteTransform(H, a);
        }
        memset(work, 0, size_t(n > 0 ? n : 1));
        int32_t count = 0;
        int64_t sum = 0;
        for (int32_t m = 0; m < n; ++m) {
          // The coefficients are scaled by 256, hence the shift; a[2] and a[5] are offsets in
          // coordinate units and take none. The products are 64-bit so that they do not overflow.
          const int64_t lx = (int64_t(a[0]) * p1[m].x + int64_t(a[1]) * p1[m].y) >> 8;
          const int64_t ly = (int64_t(a[3]) * p1[m].x + int64_t(a[4]) * p1[m].y) >> 8;
          int64_t ex, ey;
          if (second) {
            ex = qwrap::sub32(int32_t(qwrap::add64(a[2], lx)), p2[m].x);
            ey = qwrap::sub32(int32_t(qwrap::add64(a[5], ly)), p2[m].y);
          } else {
            // This estimator skips a point mapped outside the int32 range, while the other narrows
            // the sum to int32.
            const int64_t x = a[2] + lx, y = a[5] + ly;
            if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) continue;
            ex = x - p2[m].x;
            ey = y - p2[m].y;
          }
          // The box test comes first and keeps the squares small; the circle test then drops the
          // corners, leaving points less than 2.5 pixels off.
          if (ex < -kNear || ex > kNear || ey < -kNear || ey > kNear) continue;
          const int64_t e2 = ex * ex + ey * ey;
          if (e2 > 409599) continue;
          ++count;
          sum += e2;
          work[m] = 1;
        }
        if (second) {
          if (count < 5) continue;
          WriteTransform(H, a);
        }
        // Mean squared error, rounded to nearest: a sum of 7 over 2 points gives 4.
        const int64_t e = count > 0 ? (sum + count / 2) / count : kNoFit;
        // More fitting points win, and a smaller error breaks a tie. A triple that no point fits
        // cannot win, as its error only equals the starting one. The matrix check runs last, only
        // for a triple that would take the lead.
        if ((count > best || (count == best && e < *error)) && quillonWas_fitTrans(H)) {
          *error = int32_t(e);
          memcpy(bestA, a, sizeof bestA);
          memcpy(inliers->data, work, size_t(n));
          best = count;
          have = true;
        }
      }
  // H still holds the last triple tried, so the winner is written back, or zeros if there was
  // none. The result is true even then, and inliers keeps its old content; the caller can tell by
  // *error still being 1638400.
  WriteTransform(H, have ? bestA : nullptr);
  GR_FREE(work);
  return true;
}

}  // namespace

int32_t hammingDistance(const int32_t* a, const int32_t* b, int32_t dim) {
  int32_t d = 0;
  for (int32_t k = 0; k < dim; ++k) {
    // Unsigned words make the shift by 24 bring in zeros, so the table index stays within 0 to
    // 255.
    const uint32_t x = uint32_t(a[k]) ^ uint32_t(b[k]);
    d += table[x & 0xFF] + table[(x >> 8) & 0xFF] + table[(x >> 16) & 0xFF] + table[x >> 24];
  }
  return d;
}

void quillonCastKeyPointMatch1(const gTemplate* f1, const gTemplate* f2, int32_t matchnum,
                               int32_t* map) {
  if (!f1 || !f2 || !map) return;
  const int32_t n1 = Count(f1), n2 = Count(f2);
  const gCruxPoint* k1 = f1->keyPoint;
  const gCruxPoint* k2 = f2->keyPoint;
  // One entry per f1 point in use; entries past that count are not touched.
  for (int32_t i = 0; i < n1; ++i) map[i] = -1;
  fpValueType_t sec_acos_v[kMatchPlaces];
  ClearList(sec_acos_v, kMatchPlaces);
  // Index of the last place in use, so -1 means an empty list and num + 1 is its length.
  int32_t num = -1;
  for (int32_t i = 0; i < n1; ++i) {
    NearestTwo nt(kSpan1);
    // The distance is a product, so it is 0 as soon as either descriptor part agrees completely.
    for (int32_t j = 0; j < n2; ++j) nt.offer(D128(k1[i], k2[j]) * D64(k1[i], k2[j]), j);
    // The best must be under 0.81 of the second best: against 100, a distance of 80 passes and 81
    // does not. A lone candidate always passes, its rival being the span.
    if (!(400 * int64_t(nt.d1) < 324 * int64_t(nt.d2))) continue;
    const int32_t j1 = nt.j1, d1 = nt.d1;
    bool replaced = false, dropped = false;
    for (int32_t p = 0; p <= num; ++p) {
      const fpValueType_t e = sec_acos_v[p];
      const int32_t je = map[e.iValue];
      if (je < 0 || !Near(k2[j1], k2[je])) continue;
      // Two f1 points may not claim nearly the same f2 position. The earlier match stays on an
      // equal or smaller distance, and the new one is dropped.
      if (e.dbValue <= d1) {
        if (!replaced) {
          dropped = true;
          break;
        }
      } else if (!replaced) {
        // The old match leaves the map and the new one takes over its place in the list, so the
        // length does not change. The list is sorted again because the distance did.
        map[e.iValue] = -1;
        map[i] = j1;
        sec_acos_v[p] = {d1, i};
        quillonSortMinMax(sec_acos_v, num + 1);
        replaced = true;
      } else {
        map[e.iValue] = -1;
        RemovePlace(sec_acos_v, p, num + 1);
        --num;
      }
    }
    if (dropped || replaced) continue;
    if (num == kMatchPlaces - 1) {
      // The list is full and its last place holds the weakest match, which gives way only to a
      // strictly smaller distance.
      if (d1 < sec_acos_v[num].dbValue) {
        map[sec_acos_v[num].iValue] = -1;
        sec_acos_v[num] = {d1, i};
        map[i] = j1;
        quillonSortMinMax(sec_acos_v, kMatchPlaces);
      }
    } else {
      ++num;
      sec_acos_v[num] = {d1, i};
      map[i] = j1;
      quillonSortMinMax(sec_acos_v, num + 1);
    }
  }
  // Keeps places 0 to matchnum, so 9 keeps the ten best; a negative value clears every match, and
  // one above 20 trims nothing.
  if (matchnum <= 20)
    for (int32_t p = matchnum + 1 < 0 ? 0 : matchnum + 1; p < kMatchPlaces; ++p)
      if (sec_acos_v[p].iValue >= 0) map[sec_acos_v[p].iValue] = -1;
}

void quillonCastKeyPointMatch2(const gTemplate* f1, const gTemplate* f2, int32_t matchnum,
                               int32_t* map_tt, int32_t temp_num, int32_t* map_lhs) {
  if (!f1 || !f2 || !map_tt || !map_lhs || temp_num < 0) return;
  const int32_t n1 = Count(f1), n2 = Count(f2);
  const gCruxPoint* k1 = f1->keyPoint;
  const gCruxPoint* k2 = f2->keyPoint;
  NearestTwo fwd[kMaxKeyPoints], rev[kMaxKeyPoints];
  for (int32_t i = 0; i < n1; ++i) fwd[i] = NearestTwo(kSpan2);
  for (int32_t j = 0; j < n2; ++j) rev[j] = NearestTwo(kSpan2);
  for (int32_t i = 0; i < n1; ++i)
    for (int32_t j = 0; j < n2; ++j) {
      // Each distance serves both directions, so one pass over all the pairs fills both tables.
      // Here the two parts are added, not multiplied as in the first matcher.
      const int32_t dist = D128(k1[i], k2[j]) + D64(k1[i], k2[j]);
      fwd[i].offer(dist, j);
      rev[j].offer(dist, i);
    }
  int32_t map_t[2 * kReversePlaces];
  for (int32_t& v : map_t) v = -1;
  fpValueType_t sec_acos_v[kMatchPlaces], sec_acos_v_t[kMatchPlaces];
  ClearList(sec_acos_v, kMatchPlaces);
  ClearList(sec_acos_v_t, kMatchPlaces);

  // Forward: collisions on f2 positions.
  int32_t num = -1;
  for (int32_t i = 0; i < n1; ++i) {
    // Looser than the reverse test: the best must be under 0.9 of the second best here, and under
    // 0.825 there.
    if (!(400 * int64_t(fwd[i].d1) < 360 * int64_t(fwd[i].d2))) continue;
    const int32_t j = fwd[i].j1, d = fwd[i].d1;
    bool replaced = false, dropped = false;
    for (int32_t p = 0; p <= num; ++p) {
      const int32_t ip = map_lhs[2 * p], jp = map_lhs[2 * p + 1];
      if (jp < 0 || jp >= n2 || !Near(k2[j], k2[jp])) continue;
      // map_lhs keeps the order in which matches were added while the list is sorted, so the
      // distance has to be looked up by the f1 index.
      const int32_t q = FindValue(sec_acos_v, num + 1, ip);
      if (q < 0) continue;
      if (sec_acos_v[q].dbValue <= d) {
        if (!replaced) {
          dropped = true;
          break;
        }
      } else if (!replaced) {
        ReplacePair(map_lhs, num + 1, ip, i, j);
        sec_acos_v[q] = {d, i};
        quillonSortMinMax(sec_acos_v, num + 1);
        replaced = true;
      } else {
        // A later collision of the same candidate withdraws that match from
        // both lists, which keep their order.
        RemovePlace(sec_acos_v, q, num + 1);
        RemovePair(map_lhs, p, num + 1);
        --num;
      }
    }
    if (dropped || replaced) continue;
    if (num == kMatchPlaces - 1) {
      if (d < sec_acos_v[num].dbValue) {
        ReplacePair(map_lhs, kMatchPlaces, sec_acos_v[num].iValue, i, j);
        sec_acos_v[num] = {d, i};
        quillonSortMinMax(sec_acos_v, kMatchPlaces);
      }
    } else {
      ++num;
      map_lhs[2 * num] = i;
      map_lhs[2 * num + 1] = j;
      sec_acos_v[num] = {d, i};
      quillonSortMinMax(sec_acos_v, num + 1);
    }
  }
  // Keep the best matchnum + 1 forward matches.
  const int32_t kept = matchnum + 1 < 0 ? 0 : matchnum + 1;
  const int32_t last = kept < kMatchPlaces - 1 ? kept : kMatchPlaces - 1;
  for (int32_t p = kept; p < kMatchPlaces; ++p) {
    if (sec_acos_v[p].iValue < 0) continue;
    for (int32_t q = 0; q <= last; ++q) {
      if (map_lhs[2 * q] != sec_acos_v[p].iValue) continue;
      // Withdrawn pairs are blanked where they stand, so map_lhs can have gaps and readers must
      // skip -1.
      map_lhs[2 * q] = -1;
      map_lhs[2 * q + 1] = -1;
    }
  }

  // Reverse: collisions on f1 positions.
  int32_t count = 0;
  for (int32_t j = 0; j < n2; ++j) {
    if (!(400 * int64_t(rev[j].d1) < 330 * int64_t(rev[j].d2))) continue;
    // The search runs from f2, but the pairs are still stored as f1 index, then f2 index, as in
    // the forward table.
    const int32_t i = rev[j].j1, d = rev[j].d1;
    if (count == 0) {
      sec_acos_v_t[0] = {d, i};
      map_t[0] = i;
      map_t[1] = j;
      count = 1;
      continue;
    }
    bool replaced = false, dropped = false;
    for (int32_t q = 0; q < count; ++q) {
      const int32_t iv = sec_acos_v_t[q].iValue;
      if (iv < 0 || iv >= n1 || !Near(k1[i], k1[iv])) continue;
      if (sec_acos_v_t[q].dbValue <= d) {
        dropped = true;
        break;
      }
      ReplacePair(map_t, count, iv, i, j);
      sec_acos_v_t[q] = {d, i};
      quillonSortMinMax(sec_acos_v_t, count);
      replaced = true;
    }
    if (dropped || replaced) continue;
    if (count < kReversePlaces) {
      sec_acos_v_t[count] = {d, i};
      map_t[2 * count] = i;
      map_t[2 * count + 1] = j;
      ++count;
      quillonSortMinMax(sec_acos_v_t, count);
    } else if (d < sec_acos_v_t[kReversePlaces - 1].dbValue) {
      ReplacePair(map_t, count, sec_acos_v_t[kReversePlaces - 1].iValue, i, j);
      sec_acos_v_t[kReversePlaces - 1] = {d, i};
      quillonSortMinMax(sec_acos_v_t, kReversePlaces);
    }
  }
  // Each template has its own row of kept pairs: with matchnum 19 and temp_num 2 the row starts at
  // element 80. map_tt must reach to the end of that row; places past the 21 reverse ones are
  // filled with -1.
  int32_t* row = map_tt + int64_t(temp_num) * 2 * kept;
  for (int32_t k = 0; k < kept; ++k) {
    row[2 * k] = k < kReversePlaces ? map_t[2 * k] : -1;
    row[2 * k + 1] = k < kReversePlaces ? map_t[2 * k + 1] : -1;
  }
}

bool findAffineMatrix1(const fpCoordinate_fixed_t* p1, const fpCoordinate_fixed_t* p2, int32_t n,
                       gIpImage* H, gIpImage* inliers, int32_t* error) {
  return Search(p1, p2, nullptr, nullptr, n, H, inliers, error);
}

bool findAffineMatrix2(const fpCoordinate_fixed_t* p1, const fpCoordinate_fixed_t* p2,
                       const int32_t* srcOri, const int32_t* dstOri, int32_t n, gIpImage* H,
                       gIpImage* inliers, int32_t* error) {
  // Search takes missing source orientations as a request for the first estimator, so without this
  // check the orientation tests would silently be left out.
  if (!srcOri || !dstOri) return false;
  return Search(p1, p2, srcOri, dstOri, n, H, inliers, error);
}
