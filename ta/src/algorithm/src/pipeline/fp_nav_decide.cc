// Direction decision over a burst of swipe-navigation frames.
#include "fp_nav_decide.h"

#include <cstring>

#include "fp_math.h"
#include "fp_memory.h"
#include "fp_nav_kernels.h"
#include "fp_nav_prep.h"
#include "fp_nav_search.h"

namespace {

// Turns the pixel shifts measured between pairs of swipe frames into one direction code. The two
// entry points at the end check the burst's geometry, have the frames preprocessed and pass them
// to a matching routine that fills one record per pair. A judging routine then median-filters the
// shifts, sums them and holds the sums against the process-wide thresholds. The order preprocess,
// match, judge must stay, since each step reads what the one before left. Turning a burst sets
// rotate_angle_90, which decide() uses later to rotate the sums.
constexpr float kEps = 1.1920929e-7f;
constexpr int kCrop = 48;

// Scratch from the pool, aligned for T (pool blocks are only 4-byte aligned,
// pointer lists need 8).
template <class T>
struct Scratch {
  // The extra alignof(T) bytes leave room to move the start up to an aligned address: with 8-byte
  // alignment a block at 0x1004 is used from 0x1008. A count of zero or less, a size above
  // INT32_MAX or a full pool leaves p null, so callers must test p.
  explicit Scratch(int64_t count, bool zero = true) {
    const int64_t bytes = count * static_cast<int64_t>(sizeof(T)) + alignof(T);
    if (count > 0 && bytes <= INT32_MAX) {
      raw = finger_malloc(static_cast<int>(bytes), zero ? 1 : 0);
      if (raw != nullptr) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(raw);
        p = reinterpret_cast<T*>((a + alignof(T) - 1) & ~static_cast<uintptr_t>(alignof(T) - 1));
      }
    }
  }
  ~Scratch() { finger_free(raw); }
  // A copy would hand the same block back to the pool twice.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // Start of the block as the pool returned it; this, not the aligned p, is what must be freed.
  void* raw = nullptr;
  T* p = nullptr;
};

float fabs32(float v) { return fabsf_c(v); }

// tan 30 degrees with the library root.
float tan30() { return na_sqrt(3.0f) * 0.33333334f; }

// Rotates the shift vector by `angle` degrees: at 90, a shift along +x ends up along +y, so up
// becomes right. Both results are computed before either is written back, and their fractions are
// dropped. Angle 0 returns early and keeps the integers exact.
void rotate(int32_t* sx, int32_t* sy, int32_t angle) {
  if (angle == 0) return;
  const float theta = static_cast<float>(static_cast<double>(angle) * 0.01745329237161969);
  const float c = na_cos(theta), s = na_sin(theta);
  const float fx = static_cast<float>(*sx), fy = static_cast<float>(*sy);
  const float nx = c * fx - s * fy;
  const float ny = s * fx + c * fy;
  *sx = fp_trunc_sat<int32_t>(nx);
  *sy = fp_trunc_sat<int32_t>(ny);
}

int rowRule(int32_t sy) { return sy < 0 ? CV_NAV_LEFT : CV_NAV_RIGHT; }
int columnRule(int32_t sx) { return sx < 0 ? CV_NAV_DOWN : CV_NAV_UP; }

// The consecutive (interval = false) and interval decisions.
int decide(const cv_navigation_info_t* records, int n, int32_t* result, int mode, bool interval) {
  if (result == nullptr) return -1;
  // F consecutive frames give F - 1 records, hence the limit of min_frame_num - 1.
  if (records == nullptr || n < min_frame_num - 1 || n < 0) {
    *result = CV_NAV_INVALID;
    return -1;
  }
  *result = CV_NAV_NONE;
  // Must come before the allocation: a zero count leaves Scratch null, which would be reported as
  // a failure.
  if (n == 0) return 1;
  // Each buffer holds the n column shifts followed by the n row shifts.
  Scratch<int32_t> raw(2 * static_cast<int64_t>(n)), filt(2 * static_cast<int64_t>(n));
  if (!raw.p || !filt.p) {
    *result = CV_NAV_INVALID;
    return -1;
  }
  int32_t* X = raw.p;
  int32_t* Y = raw.p + n;
  for (int i = 0; i < n; ++i) {
    X[i] = records[i].dx;
    Y[i] = records[i].dy;
  }
  // A width of 3 removes a single outlier: among shifts 0, 9, 0 the median is 0.
  if (medfilter_1_recu(X, filt.p, n, 3) != 1 || medfilter_1_recu(Y, filt.p + n, n, 3) != 1) {
    *result = CV_NAV_INVALID;
    return -1;
  }
  X = filt.p;
  Y = filt.p + n;
  int64_t sum_x = 0, sum_y = 0;
  int moving = 0, valid = 0;
  for (int i = 0; i < n; ++i) {
    sum_x += X[i];
    sum_y += Y[i];
    // Counts pairs that still move after filtering, whereas `valid` reads the unfiltered records
    // and counts those with a positive ratio.
    moving += X[i] != 0 || Y[i] != 0;
    valid += records[i].ratio > 0.0f;
  }
  int32_t Sx = static_cast<int32_t>(sum_x), Sy = static_cast<int32_t>(sum_y);
  // The turn made to fit the search comes first, then the mounting angle. Both act on the sums, so
  // the thresholds below apply to the rotated axes.
  rotate(&Sx, &Sy, rotate_angle_90);
  rotate(&Sx, &Sy, rotate_angle);
  // kEps avoids a division by zero when no pair is valid; from 2 upwards it is lost in float
  // rounding.
  const float vdiv = static_cast<float>(valid) + kEps;
  const float Mx = static_cast<float>(Sx) / vdiv, My = static_cast<float>(Sy) / vdiv;
  // No direction when the mean shift is under 0.6 pixel on both axes, or when fewer than two pairs
  // moved.
  if ((fabs32(Mx) < 0.6f && fabs32(My) < 0.6f) || moving < 2) return 1;

  const float k = tan30();
  // Widened before negation, so that INT32_MIN has a magnitude too.
  const int64_t ax = Sx < 0 ? -static_cast<int64_t>(Sx) : Sx;
  const int64_t ay = Sy < 0 ? -static_cast<int64_t>(Sy) : Sy;
  const float fax = static_cast<float>(ax), fay = static_cast<float>(ay);
  switch (mode) {
    case 0: {
      const int64_t t = sum_slip_dist_x < sum_slip_dist_y ? sum_slip_dist_x : sum_slip_dist_y;
      const int64_t D = ax * ax + ay * ay;
      bool none;
      if (interval) {
        none = D < t * t;
      } else {
        // Fewer valid pairs lower the required length: t above 12 pairs, t - 1 for 11 or 12, t - 2
        // for 9 or 10, t - 3 for 8 or fewer. With t = 10 and sums 8 and 1, D is 65: 10 valid pairs
        // need 64 and decide, 11 need 81 and do not.
        none = D < t * t && (D < (t - 1) * (t - 1) || valid > 12) &&
               (D < (t - 2) * (t - 2) || valid > 10) && (D < (t - 3) * (t - 3) || valid > 8);
      }
      // Equal sums go to the row axis.
      if (!none) *result = ax <= ay ? rowRule(Sy) : columnRule(Sx);
      return 1;
    }
    case 1:
      // Row axis only: either sum may reach its threshold, but the row sum must be at least tan 30
      // (about 0.577) times the column sum. Sums of 10 columns and 6 rows pass, as 6 exceeds 5.77.
      if ((ay < sum_slip_dist_y && ax < sum_slip_dist_x) || fay < k * fax ||
          fabs32(My) < k * fabs32(Mx))
        return 1;
      *result = rowRule(Sy);
      return 1;
    case 2:
      // The mirror of mode 1 for the column axis. The two cones overlap between 30 and 60 degrees,
      // so a diagonal swipe can satisfy either mode.
      if ((ay < sum_slip_dist_y && ax < sum_slip_dist_x) || !(k * fay < fax) ||
          !(k * fabs32(My) < fabs32(Mx)))
        return 1;
      *result = columnRule(Sx);
      return 1;
    default:
      return 1;
  }
}

// Accepts widths of 32, 40 and 48 pixels and at least 25 rows.
bool searchable(int rows, int cols) { return cols % 8 == 0 && cols >= 32 && cols <= 48 && rows >= 25; }

}  // namespace

int navigation_status_priate(const cv_navigation_info_t* records, int n, int32_t* result,
                             int mode) {
  return decide(records, n, result, mode, false);
}

int navigation_status_priate_interval(const cv_navigation_info_t* records, int n,
                                      int32_t* result, int mode) {
  return decide(records, n, result, mode, true);
}

// Judges a pair list in which only the even records hold a measured shift, so n entries give n / 2
// shifts. Unlike decide(), it applies neither rotation angle and divides by all pairs, not just
// the valid ones.
int navigation_status_priate_fast(const cv_navigation_info_t* records, int n, int32_t* result,
                                  int mode) {
  if (result == nullptr) return -1;
  if (records == nullptr || n < min_frame_num - 1 || n < 0) {
    *result = CV_NAV_INVALID;
    return -1;
  }
  *result = CV_NAV_NONE;
  const int m = n / 2;
  if (m == 0) return 1;
  Scratch<int32_t> raw(3 * static_cast<int64_t>(m)), filt(3 * static_cast<int64_t>(m));
  if (!raw.p || !filt.p) {
    *result = CV_NAV_INVALID;
    return -1;
  }
  for (int i = 0; i < m; ++i) {
    raw.p[i] = records[2 * i].dx;
    raw.p[m + i] = records[2 * i].dy;
    raw.p[2 * m + i] = records[2 * i].dist;
  }
  // The filter widens with the burst: 3 below 20 entries, 5 up to 34, then 7.
  const int width = n < 20 ? 3 : (n <= 34 ? 5 : 7);
  for (int a = 0; a < 3; ++a)
    if (medfilter_1(raw.p + a * m, filt.p + a * m, m, width) != 1) {
      *result = CV_NAV_INVALID;
      return -1;
    }
  int32_t* X = filt.p;
  int32_t* Y = filt.p + m;
  // Blanks q pairs at both ends of the burst. For n = 30, q is 4 (4.5 cut), so 7 of the 15 pairs
  // count. With two pairs or fewer nothing is left and the result stays CV_NAV_NONE.
  const int q = n < 20 ? 1 : static_cast<int>(static_cast<float>(n) * 0.15f);
  for (int i = 0; i < q && i < m; ++i) {
    X[i] = Y[i] = 0;
    X[m - 1 - i] = Y[m - 1 - i] = 0;
  }
  int64_t sx = 0, sy = 0;
  for (int i = 0; i < m; ++i) {
    sx += X[i];
    sy += Y[i];
  }
  const int32_t Sx = static_cast<int32_t>(sx), Sy = static_cast<int32_t>(sy);
  const float Mx = static_cast<float>(Sx) / static_cast<float>(m);
  const float My = static_cast<float>(Sy) / static_cast<float>(m);
  const float amx = fabs32(Mx), amy = fabs32(My);
  if (amx <= kEps && amy <= kEps && Sx == 0 && Sy == 0) return 1;
  const int64_t ax = Sx < 0 ? -static_cast<int64_t>(Sx) : Sx;
  const int64_t ay = Sy < 0 ? -static_cast<int64_t>(Sy) : Sy;
  if (ay < sum_slip_dist_y && ax < sum_slip_dist_x) return 1;
  const float k = tan30();
  const float fax = static_cast<float>(ax), fay = static_cast<float>(ay);
  switch (mode) {
    case 0:
      // Sum and mean must agree on the larger axis; a tie goes to the row axis, as in decide().
      if (ay < ax && amy < amx)
        *result = columnRule(Sx);
      else if (!(ay < ax || amy < amx))
        *result = rowRule(Sy);
      return 1;
    case 1:
      if (!(fay < k * fax || amy < k * amx)) *result = rowRule(Sy);
      return 1;
    case 2:
      if (k * fay < fax && k * amy < amx) *result = columnRule(Sx);
      return 1;
    default:
      return 1;
  }
}

// Matches each frame with the next, then judges the last m frames through their m - 1 records: n =
// 20 and m = 5 use records 15 to 18. Bad arguments or a failed match return -1 with the result
// unwritten, so the caller sets it.
int get_local_navigation(uint8_t* frames, int n, int m, int rows, int cols,
                         cv_navigation_info_t* records, int32_t* result, int mode) {
  if (frames == nullptr || records == nullptr || result == nullptr || n < 2 || m < 1 || m > n ||
      !searchable(rows, cols))
    return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  for (int i = 0; i + 1 < n; ++i)
    if (shiftCalculateHammingEx(frames + i * area, frames + (i + 1) * area, cols, rows,
                                &records[i]) != 1)
      return -1;
  return navigation_status_priate(records + (n - m), m - 1, result, mode);
}

int get_local_navigation_interval(uint8_t* const* list, int n, int m, int rows, int cols,
                                  cv_navigation_info_t* records, int32_t* result, int mode) {
  // m may exceed n here: judgeLongBurst passes a window of new frames with the length of the whole
  // prefix.
  if (list == nullptr || records == nullptr || result == nullptr || n < 3 || m < 2 ||
      !searchable(rows, cols))
    return -1;
  for (int i = 0; i + 2 < n; ++i)
    if (shiftCalculateHammingEx(list[i], list[i + 2], cols, rows, &records[i]) != 1) return -1;
  // The m - 2 records ending at record n - 3 start at record n - m (which the
  // caller's pointer makes the very first of the burst).
  return navigation_status_priate_interval(records + (n - m), m - 2, result, mode);
}

int get_local_navigation_fast(uint8_t* const* list, int n, int m, int rows, int cols,
                              cv_navigation_info_t* records, int32_t* result, int mode) {
  if (list == nullptr || records == nullptr || result == nullptr || n < 0 || m < 0 ||
      !searchable(rows, cols))
    return -1;
  // Steps by two because list slots 2p and 2p + 1 form a pair; its shift goes into record 2p,
  // where the fast decision looks.
  for (int i = 0; i + 1 < n; i += 2) {
    if (shiftCalculateHammingEx(list[i], list[i + 1], cols, rows, &records[i]) != 1) return -1;
    matchinfo_imshow(list[i], list[i + 1], rows, cols, &records[i]);
  }
  return navigation_status_priate_fast(records, m, result, mode);
}

namespace {

int refuse(int32_t* result) {
  *result = CV_NAV_INVALID;
  return -1;
}

// The long path: frames two apart, judged on the first 20 frames and then on
// prefixes growing by 10 frames until one decides.
int judgeLongBurst(uint8_t* frames, int n, int rows, int cols, cv_navigation_info_t* records,
                   int32_t* result, int mode) {
  const int64_t area = static_cast<int64_t>(rows) * cols;
  Scratch<uint8_t*> list(n);
  if (!list.p) return -1;
  for (int i = 0; i < n; ++i) list.p[i] = frames + i * area;
  if (allimage_precess_interval(list.p, 20, rows, cols, records) != 1) return -1;
  if (get_local_navigation_interval(list.p, 20, 20, rows, cols, records, result, mode) != 1)
    return -1;
  int k = 20;
  // CV_NAV_NONE and CV_NAV_INVALID both lie outside this range and ask for more frames.
  while (*result < CV_NAV_UP || *result > CV_NAV_RIGHT) {
    const int end = k + 10 < n ? k + 10 : n;
    // Preprocesses the new frames alone; those before k were done in earlier rounds.
    if (allimage_precess_interval(list.p + k, end - k, rows, cols, records + k - 2) != 1)
      return -1;
    // Starts two frames back so that the pairs across the seam, such as 18 with 20 and 19 with 21,
    // are matched too. The decision then covers all end - 2 records from the start of the burst.
    if (get_local_navigation_interval(list.p + k - 2, end - k + 2, end, rows, cols,
                                      records + k - 2, result, mode) != 1)
      return -1;
    if (end == n) break;
    k += 10;
  }
  return 1;
}

}  // namespace

int cv_allimages_navigation(uint8_t* frames, int count, int rows, int cols, int32_t* result,
                            int mode) {
  if (result == nullptr) return -1;
  if (frames == nullptr || cols < 1 || rows < 1 || count < min_frame_num) return refuse(result);
  const int n = count < kNavMaxFrames ? count : kNavMaxFrames;
  // The geometry after crop or turn; sizes the search cannot take are
  // refused before any frame is changed.
  const bool crop = (cols > kCrop && rows >= kCrop) || (cols >= kCrop && rows > kCrop);
  const bool turn = !crop && cols % 8 != 0;
  const int r2 = crop ? kCrop : (turn ? cols : rows);
  const int c2 = crop ? kCrop : (turn ? rows : cols);
  if (c2 % 8 != 0 || c2 < 32 || c2 > 48 || r2 % 2 != 0 || r2 < 26) return refuse(result);

  const int64_t area = static_cast<int64_t>(rows) * cols;
  if (crop) {
    // Packs the top left 48 x 48 of each frame in place, 2304 bytes apart as the later steps
    // expect. Targets never lie beyond their sources, so ascending order keeps unread rows intact;
    // memmove is needed because a row can overlap its own target.
    for (int i = 0; i < n; ++i)
      for (int r = 0; r < kCrop; ++r)
        std::memmove(frames + static_cast<int64_t>(i) * kCrop * kCrop + r * kCrop,
                     frames + i * area + static_cast<int64_t>(r) * cols, kCrop);
  } else if (turn) {
    for (int i = 0; i < n; ++i)
      if (Rotation90_8U(frames + i * area, cols, rows, 1, 1) != 0) return refuse(result);
    // Set only after every frame has turned; decide() then rotates the sums to match.
    rotate_angle_90 = 90;
  }
  rows = r2;
  cols = c2;

  *result = CV_NAV_INVALID;
  Scratch<cv_navigation_info_t> records(n);
  if (!records.p) return refuse(result);
  int status;
  // The long path judges 20 frames first and then needs at least one more, so it starts at 21.
  if (n <= 20) {
    status = allimage_precess(frames, n, rows, cols, records.p);
    if (status == 1) status = get_local_navigation(frames, n, n, rows, cols, records.p, result, mode);
  } else {
    status = judgeLongBurst(frames, n, rows, cols, records.p, result, mode);
  }
  if (status != 1) return refuse(result);
  return 1;
}

int allimages_navigation_100(uint8_t* frames, int count, int rows, int cols, int32_t* result,
                             int mode) {
  if (result == nullptr) return -1;
  if (frames == nullptr || count < 1 || !searchable(rows, cols)) return refuse(result);
  *result = CV_NAV_INVALID;
  // Pairs even frames two apart: 9 frames give 4 pairs, listed as 0,2, 2,4, 4,6, 6,8. A tenth
  // frame would change nothing.
  const int pairs = (count - 1) / 2;
  const int len = 2 * pairs;
  // Too few pairs: the sparse decision has nothing to judge.
  if (len == 0 || len < min_frame_num - 1) return 1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  Scratch<uint8_t*> list(len);
  Scratch<uint8_t*> distinct(pairs + 1);
  Scratch<cv_navigation_info_t> records(len);
  Scratch<cv_navigation_info_t> frame_recs(pairs + 1);
  if (!list.p || !distinct.p || !records.p || !frame_recs.p) return refuse(result);
  for (int p = 0; p < pairs; ++p) {
    list.p[2 * p] = frames + static_cast<int64_t>(2 * p) * area;
    list.p[2 * p + 1] = frames + static_cast<int64_t>(2 * p + 2) * area;
  }
  for (int i = 0; i <= pairs; ++i) distinct.p[i] = frames + static_cast<int64_t>(2 * i) * area;
  // Frames 2, 4 ... end one pair and start the next: each is preprocessed
  // once, its fields copied to both of its list slots.
  if (allimage_precess_interval(distinct.p, pairs + 1, rows, cols, frame_recs.p) != 1)
    return refuse(result);
  for (int i = 0; i < len; ++i) {
    // Maps a list slot to its distinct frame: slot 3 ends pair 1 and takes entry 2, which is frame
    // 4.
    const int f = i % 2 == 0 ? i / 2 : i / 2 + 1;
    records.p[i].cx = frame_recs.p[f].cx;
    records.p[i].cy = frame_recs.p[f].cy;
    records.p[i].ratio = frame_recs.p[f].ratio;
  }
  if (get_local_navigation_fast(list.p, len, len, rows, cols, records.p, result, mode) != 1)
    return refuse(result);
  return 1;
}
