// Fake-finger and material judgement (see fp_fakefinger.h).
#include "fp_fakefinger.h"

#include <cstdlib>
#include <cstring>

#include "fp_linear.h"
#include "fp_math.h"
#include "fp_memory.h"
#include "fp_morph.h"
#include "fp_orient.h"

namespace {

// Thinning rule indexed by the eight neighbours (bit set where the
// neighbour is 255): bit 0 lower-left, 1 below, 2 lower-right, 3 left,
// 4 right, 5 upper-left, 6 above, 7 upper-right.
constexpr uint8_t kThin[256] = {
    0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1,  //
    1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,  //
    0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1,  //
    1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,  //
    1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 1,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1,  //
    1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,  //
    0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1,  //
    1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,  //
    1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,  //
    1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0,  //
    1, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0,  //
};

// Value of the 17 x 17 ring kernel at squared distance d2 from the centre.
float ring_value(int dy, int dx) {
  // The kernel offsets run from -8 to 8, and every squared distance they can form has a case
  // below, so the default only guards other arguments.
  const int d2 = dy * dy + dx * dx;
  // Two distances come from two different offset pairs whose weights differ in the last digit: 25
  // is (5, 0), on an axis, or (3, 4); 65 is (8, 1), with a unit offset, or (7, 4).
  const bool axis = dy == 0 || dx == 0;
  const bool unit = std::abs(dy) == 1 || std::abs(dx) == 1;
  switch (d2) {
    case 0: return 0.005295f;
    case 1: return 0.00449f;
    case 2: return 0.003746f;
    case 4: return 0.00243f;
    case 5: return 0.001852f;
    case 8: return 0.000403f;
    case 9: return 0.000007f;
    case 10: return -0.000349f;
    case 13: return -0.001205f;
    case 16: return -0.001782f;
    case 17: return -0.001921f;
    case 18: return -0.002037f;
    case 20: return -0.002203f;
    case 25: return axis ? -0.002306f : -0.002307f;
    case 26: return -0.002284f;
    case 29: return -0.002151f;
    case 32: return -0.001939f;
    case 34: return -0.001766f;
    case 36: return -0.001573f;
    case 37: return -0.001472f;
    case 40: return -0.001153f;
    case 41: return -0.001043f;
    case 45: return -0.000601f;
    case 49: return -0.000172f;
    case 50: return -0.000069f;
    case 52: return 0.000129f;
    case 53: return 0.000225f;
    case 58: return 0.000658f;
    case 61: return 0.000878f;
    case 64: return 0.001065f;
    case 65: return unit ? 0.001119f : 0.001118f;
    case 68: return 0.00126f;
    case 72: return 0.001397f;
    case 73: return 0.00142f;
    case 74: return 0.001442f;
    case 80: return 0.001496f;
    case 85: return 0.001457f;
    case 89: return 0.001374f;
    case 98: return 0.001067f;
    case 100: return 0.000977f;
    case 113: return 0.000321f;
    case 128: return -0.000459f;
    default: return 0.0f;
  }
}

// Pool blocks of one call, all freed together.
class Blocks {
 public:
  // Runs on each return path of the caller, so an early return needs no freeing of its own; the
  // blocks go back in the reverse of the order they were taken.
  ~Blocks() {
    for (int i = n_ - 1; i >= 0; --i) finger_free(p_[i]);
  }
  // A failed take is remembered in ok_, so a caller can take all its planes in a row and test ok()
  // once before touching any of them. An empty count, a size past the int range of finger_malloc
  // or a full table fails the same way as a pool shortage.
  template <class T>
  T* take(int64_t count, bool zero = false) {
    if (count < 1 || count * static_cast<int64_t>(sizeof(T)) > 0x7FFFFFFF || n_ == kMax) {
      ok_ = false;
      return nullptr;
    }
    void* b = finger_malloc(static_cast<int>(count * sizeof(T)), zero ? 1 : 0);
    if (!b) {
      ok_ = false;
      return nullptr;
    }
    p_[n_++] = b;
    return static_cast<T*>(b);
  }
  bool ok() const { return ok_; }

 private:
  // The largest user here, cv_differentiate_material, takes seven blocks; a function that needs
  // more than twelve must raise this or its take fails.
  static constexpr int kMax = 12;
  void* p_[kMax] = {};
  int n_ = 0;
  bool ok_ = true;
};

// Index 8 is the skeleton pixel itself, 9 to 16 lie on one side of the ridge and 7 down to 0 on
// the other. o holds the map bytes as they are, so readers reduce them modulo 180 before indexing
// a table.
struct Profile {
  int p[17];
  int o[17];
};

// The 17 samples across the ridge at (r, c) and their orientations.
void profile(const uint8_t* img, const uint8_t* map, int width, const FakeFingerTables& t, int r,
             int c, Profile* out) {
  // The step is at right angles to the ridge: for a = 0, ridges along a row, dr is k and dc is 0,
  // so the samples run down the column. There is no bounds check; the caller must keep (r, c) at
  // least 8 pixels from each edge.
  const int a = map[static_cast<int64_t>(r) * width + c] % 180;
  out->p[8] = img[static_cast<int64_t>(r) * width + c];
  out->o[8] = map[static_cast<int64_t>(r) * width + c];
  for (int k = 1; k <= 8; ++k) {
    const int dr = t.dr[a][k], dc = t.dc[a][k];
    const int64_t fwd = static_cast<int64_t>(r + dr) * width + (c - dc);
    const int64_t back = static_cast<int64_t>(r - dr) * width + (c + dc);
    out->p[8 + k] = img[fwd];
    out->o[8 + k] = map[fwd];
    out->p[8 - k] = img[back];
    out->o[8 - k] = map[back];
  }
}

// Sums the 17 orientations as unit vectors of the doubled angle, so that 179 and 0 degrees count
// as neighbours, and returns the squared length of the sum. It reaches 17 x 17 = 289 when all
// agree and falls towards 0 as they scatter.
float coherence_r2(const Profile& pr, const FakeFingerTables& t) {
  float s = 0.0f, c = 0.0f;
  for (int j = 0; j < 17; ++j) {
    s += t.sin2[pr.o[j] % 180];
    c += t.cos2[pr.o[j] % 180];
  }
  return s * s + c * c;
}

// The library's quadratic log2: for x = m 2^(e - 127), m in [1, 2).
float log2_quad(float x) {
  // The quadratic gives 1 at m = 1 and 2 at m = 2, so the pieces join without a jump and powers of
  // two are exact: x = 8 has e = 130 and m = 1, giving 2 + 1 = 3. Meant for positive normal
  // values, as the sign bit is ignored.
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  const int e = static_cast<int>((bits >> 23) & 0xFF);
  const uint32_t mbits = (bits & 0x007FFFFFu) | 0x3F800000u;
  float m;
  std::memcpy(&m, &mbits, 4);
  return static_cast<float>(e - 128) + (2.0f - m / 3.0f) * m - 2.0f / 3.0f;
}

}  // namespace

// Must run before profile or coherence_r2 use the table. For a = 45 and k = 3 both sums are about
// 2.12, so both offsets are 2; no offset exceeds 8 in size, which is what the loop margins of the
// callers rely on.
void fakefinger_tables(FakeFingerTables* t) {
  for (int a = 0; a < 180; ++a) {
    const float ang = static_cast<float>(a) * 0.017453292f;
    const float ca = cv_cos(ang), sa = cv_sin(ang);
    float kc = 0.0f, ks = 0.0f;
    t->dr[a][0] = t->dc[a][0] = 0;
    for (int k = 1; k <= 8; ++k) {
      // The running sum, not k * ca, is what gets rounded; the two can differ in the last bits and
      // so land on different sides of a half, for instance near a = 60.
      kc += ca;
      ks += sa;
      t->dr[a][k] = static_cast<int8_t>(fp_trunc_sat<int32_t>(cv_round(kc)));
      t->dc[a][k] = static_cast<int8_t>(fp_trunc_sat<int32_t>(cv_round(ks)));
    }
    t->cos2[a] = ca * ca - sa * sa;
    t->sin2[a] = 2.0f * ca * sa;
  }
}

// Sums the two tensor components over 3 x 3 pixels first and takes the angle afterwards, because
// angles themselves cannot be averaged across the 0 / 180 seam. Bad arguments or a pool shortage
// leave the map as it was, which is why the callers take it zeroed.
void getOrientMap_BOX2(const uint8_t* image, int width, int height, uint8_t* map) {
  if (!image || !map || width < 1 || height < 1) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  Blocks b;
  auto* A = b.take<int32_t>(n, true);
  auto* B = b.take<int32_t>(n, true);
  auto* fa = b.take<float>(n);
  auto* fb = b.take<float>(n);
  if (!b.ok()) return;
  sobelOrient3x3(image, A, B, height, width);
  for (int64_t i = 0; i < n; ++i) {
    fa[i] = static_cast<float>(A[i]);
    fb[i] = static_cast<float>(B[i]);
  }
  static const float kOnes[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  // The kernel of ones is not normalised: both components grow by the same factor, and the
  // arctangent depends only on their ratio.
  filter_2d(fa, height, width, fa, kOnes, 3, 3);
  filter_2d(fb, height, width, fb, kOnes, 3, 3);
  for (int64_t i = 0; i < n; ++i) {
    const float sa = static_cast<float>(fp_trunc_sat<int32_t>(fa[i]));
    const float sb = static_cast<float>(fp_trunc_sat<int32_t>(fb[i]));
    const float phi = fastArctan(sb, sa);
    // phi is the doubled angle in degrees, so half of it, rounded, is 0 to 180.
    const int v = fp_trunc_sat<int32_t>(static_cast<double>(phi) * 0.5 + 0.5);
    // Turns and mirrors the angle into the map's convention while staying within 0 to 179: v = 135
    // gives 0, v = 136 gives 179, and v = 0 and v = 180 both give 135.
    map[i] = static_cast<uint8_t>(v <= 135 ? 135 - v : 315 - v);
  }
}

// Alternates a sweep along rows with one along columns until neither removes a pixel. The input
// plane is consumed: the rule reads its neighbours from bilevel, so both planes must receive each
// removal and end up equal.
int imageThin(uint8_t* bilevel, uint8_t* skeleton, int width, int height) {
  if (!bilevel || !skeleton || width < 1 || height < 1) return 0;
  const int64_t n = static_cast<int64_t>(width) * height;
  std::memmove(skeleton, bilevel, static_cast<size_t>(n));
  // Without an interior pixel there is nothing to thin, and the skeleton is simply the copied
  // input.
  if (width < 3 || height < 3) return 0;
  auto at = [&](int r, int c) -> uint8_t& { return bilevel[static_cast<int64_t>(r) * width + c]; };
  auto index = [&](int r, int c) {
    int idx = 0;
    if (at(r + 1, c - 1) == 255) idx |= 1;
    if (at(r + 1, c) == 255) idx |= 2;
    if (at(r + 1, c + 1) == 255) idx |= 4;
    if (at(r, c - 1) == 255) idx |= 8;
    if (at(r, c + 1) == 255) idx |= 16;
    if (at(r - 1, c - 1) == 255) idx |= 32;
    if (at(r - 1, c) == 255) idx |= 64;
    if (at(r - 1, c + 1) == 255) idx |= 128;
    return idx;
  };
  auto remove = [&](int r, int c) {
    at(r, c) = 255;
    skeleton[static_cast<int64_t>(r) * width + c] = 255;
  };
  // Each repeated round has turned at least one 0 into 255 and nothing turns back, so the loop
  // ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (int r = 1; r < height - 1; ++r) {
      for (int c = 1; c < width - 1; ++c) {
        // Only object pixels with background directly to the left or right are candidates here;
        // the second sweep asks the same of above and below.
        if (at(r, c) != 0 || (at(r, c - 1) != 255 && at(r, c + 1) != 255)) continue;
        if (kThin[index(r, c)]) {
          remove(r, c);
          changed = true;
          // Skips the right neighbour, whose left side has just become background. Without this a
          // run in columns 5 to 9 could be eaten from the left in one sweep instead of losing
          // pixels from both ends.
          ++c;
        }
      }
    }
    for (int c = 1; c < width - 1; ++c) {
      for (int r = 1; r < height - 1; ++r) {
        if (at(r, c) != 0 || (at(r - 1, c) != 255 && at(r + 1, c) != 255)) continue;
        if (kThin[index(r, c)]) {
          remove(r, c);
          changed = true;
          ++r;
        }
      }
    }
  }
  return 0;
}

int cv_judge_fakefinger(const uint8_t* image, int width, int height, float coherence,
                        float contrast, float texture) {
  (void)coherence;
  (void)texture;
  if (!image || width < 1 || height < 1) return -1;
  const int64_t n = static_cast<int64_t>(width) * height;
  Blocks b;
  auto* t = b.take<FakeFingerTables>(1);
  auto* map = b.take<uint8_t>(n, true);
  auto* bil = b.take<uint8_t>(n);
  auto* skel = b.take<uint8_t>(n);
  auto* mask = b.take<uint8_t>(n);
  // Sized for the larger element; the 5 x 5 one is built in the same block first and must be used
  // before it is overwritten.
  auto* elem = b.take<uint8_t>(15 * 15);
  if (!b.ok()) return -1;
  fakefinger_tables(t);
  getOrientMap_BOX2(image, width, height, map);
  for (int64_t i = 0; i < n; ++i) {
    // The dark pixels, 128 and below, are the object that gets thinned here; cv_detect_fakefinger
    // thins the bright ones.
    bil[i] = image[i] > 128 ? 255 : 0;
    mask[i] = image[i] == 0 ? 1 : 0;
  }
  getStructuringMorpho(elem, 5, 5, 0);
  // The erosion drops small groups of zero pixels, then the wider dilation grows the remaining
  // empty areas beyond their old border, so that skeleton points close to them are left out as
  // well.
  erode(mask, height, width, mask, elem, 5, 5);
  getStructuringMorpho(elem, 15, 15, 0);
  dilate(mask, height, width, mask, elem, 15, 15);
  imageThin(bil, skel, width, height);

  int64_t samples = 0, coherent = 0;
  float total = 0.0f;
  Profile pr;
  // Profiles reach 8 pixels out, so this margin keeps them inside the image. A side below 19
  // pixels gives no samples at all.
  for (int r = 9; r <= height - 10; ++r) {
    for (int c = 9; c <= width - 10; ++c) {
      const int64_t i = static_cast<int64_t>(r) * width + c;
      if (skel[i] != 0 || mask[i] != 0) continue;
      ++samples;
      profile(image, map, width, *t, r, c, &pr);
      // Grey steps are taken between samples two apart, 15 per profile, so one profile adds at
      // most 15 x 255 = 3825.
      for (int j = 0; j <= 14; ++j) total += static_cast<float>(std::abs(pr.p[j + 2] - pr.p[j]));
      const double r2 = coherence_r2(pr, *t);
      // The band is 0.8 to 0.99 of the 289 maximum, so a profile whose orientations are all
      // identical does not count as coherent.
      if (r2 > 231.2 && r2 < 286.11) ++coherent;
    }
  }
  const float score =
      samples == 0 ? 0.0f : static_cast<float>(total / (static_cast<double>(samples) * 15 * 255));
  // Both tests are strict: of 1000 samples at least 51 must be coherent. With no samples the
  // second test is 0 > 0 and the answer is -1.
  const bool live = score > contrast && static_cast<double>(coherent) > 0.05 * static_cast<double>(samples);
  return live ? 1 : -1;
}

// Averages three measures over the skeleton of the bright ridges. Contrast and coherence are gates
// that must both be passed before the texture mean decides; no mask of empty areas is used.
int cv_detect_fakefinger(const uint8_t* image, int width, int height, float coherence,
                         float contrast, float texture) {
  if (!image || width < 1 || height < 1) return -1;
  const int64_t n = static_cast<int64_t>(width) * height;
  Blocks b;
  auto* t = b.take<FakeFingerTables>(1);
  auto* map = b.take<uint8_t>(n, true);
  auto* bil = b.take<uint8_t>(n);
  auto* skel = b.take<uint8_t>(n);
  auto* resp = b.take<float>(n);
  auto* ring = b.take<float>(17 * 17);
  if (!b.ok()) return -1;
  fakefinger_tables(t);
  getOrientMap_BOX2(image, width, height, map);
  for (int64_t i = 0; i < n; ++i) {
    bil[i] = image[i] >= 128 ? 0 : 255;
    resp[i] = static_cast<float>(image[i]);
  }
  imageThin(bil, skel, width, height);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 17; ++x) ring[y * 17 + x] = ring_value(y - 8, x - 8);
  // Filters in place, so from here on resp holds the ring response and no longer the grey levels.
  // The kernel is symmetric, so flipping it would change nothing.
  filter_2d(resp, height, width, resp, ring, 17, 17);

  int64_t samples = 0;
  float tex = 0.0f, coh = 0.0f;
  double con = 0.0;
  Profile pr;
  for (int r = 9; r <= height - 10; ++r) {
    for (int c = 9; c <= width - 10; ++c) {
      const int64_t i = static_cast<int64_t>(r) * width + c;
      if (skel[i] != 0) continue;
      ++samples;
      profile(image, map, width, *t, r, c, &pr);
      tex += resp[i];
      int s = 0;
      for (int j = 0; j <= 14; ++j) s += std::abs(pr.p[j + 2] - pr.p[j]);
      con += s * (1.0 / 3825.0);
      // The factor is 1 / 289, which brings the squared length to the range 0 to 1.
      coh += coherence_r2(pr, *t) * 0.0034602077f;
    }
  }
  float tex_mean = 0.0f, con_mean = 0.0f, coh_mean = 0.0f;
  // With skeleton points on less than 3 % of the pixels, 300 for a 100 x 100 image, the means stay
  // 0, and any threshold of 0 or more then gives -1.
  if (samples >= fp_trunc_sat<int32_t>(0.03 * static_cast<double>(width) * height) && samples > 0) {
    tex_mean = tex / (12.0f * static_cast<float>(samples));
    if (tex_mean > 1.0f) tex_mean = 1.0f;
    con_mean = static_cast<float>(con / static_cast<double>(samples));
    coh_mean = coh / static_cast<float>(samples);
  }
  if (con_mean <= contrast || coh_mean <= coherence) return -1;
  return tex_mean > texture ? 1 : -1;
}

int cv_differentiate_material(const uint8_t* image, int width, int height, float ratio,
                              float entropy) {
  if (!image || width < 1 || height < 1) return -1;
  const int64_t n = static_cast<int64_t>(width) * height;
  const int hw = width / 2, hh = height / 2;
  Blocks b;
  auto* t = b.take<FakeFingerTables>(1);
  auto* map = b.take<uint8_t>(n, true);
  auto* bil = b.take<uint8_t>(n);
  auto* skel = b.take<uint8_t>(n);
  auto* mask = b.take<uint8_t>(n);
  auto* elem = b.take<uint8_t>(9);
  // A side of one pixel halves to 0; asking for at least one byte keeps take from reporting that
  // as a shortage. The map then stays at orientation 0.
  auto* half = b.take<uint8_t>(static_cast<int64_t>(hw > 0 ? hw : 1) * (hh > 0 ? hh : 1), true);
  if (!b.ok()) return -1;
  fakefinger_tables(t);
  if (hw >= 1 && hh >= 1) {
    // Orientation is estimated on the half-size image but written for the full-size plane, so map
    // can be indexed like image.
    zoomImage(image, width, height, half, hw, hh, 2);
    getOrientMap_BOX(half, hw, hh, map, width, height, 3);
  }
  for (int64_t i = 0; i < n; ++i) {
    bil[i] = image[i] >= 128 ? 0 : 255;
    mask[i] = image[i] == 0 ? 1 : 0;
  }
  getStructuringMorpho(elem, 3, 3, 0);
  erode(mask, height, width, mask, elem, 3, 3);
  imageThin(bil, skel, width, height);

  int64_t along = 0, across = 0, visited = 0;
  for (int r = 4; r <= height - 6; ++r) {
    for (int c = 4; c <= width - 6; ++c) {
      const int64_t i = static_cast<int64_t>(r) * width + c;
      if (skel[i] != 0) continue;
      ++visited;
      const int v = image[i];
      const int a = map[i] % 180;
      // k = 0 compares the pixel with itself and adds nothing, leaving two neighbours on each
      // side.
      for (int k = -2; k <= 2; ++k) {
        const int s = k < 0 ? -1 : 1, m = k < 0 ? -k : k;
        const int dr = s * t->dr[a][m], dc = s * t->dc[a][m];
        const int across_v = image[static_cast<int64_t>(r + dr) * width + (c - dc)];
        // Swapping the two offsets turns the step by 90 degrees: for a = 0 it moves along the row,
        // and so along the ridge.
        const int along_v = image[static_cast<int64_t>(r + dc) * width + (c + dr)];
        along += std::abs(v - along_v);
        // Only drops below the bright ridge pixel count: with v = 200, neighbours of 150 and 210
        // add 50 and 0.
        across += v - across_v > 0 ? v - across_v : 0;
      }
    }
  }
  // The small term avoids a division by zero; without any drop across the ridge the quotient
  // becomes huge and is capped at 1, or is 0 if nothing varies along it either.
  double rat = static_cast<double>(along) / (static_cast<double>(across) + 1e-7);
  if (rat > 1.0) rat = 1.0;
  if (visited < fp_trunc_sat<int32_t>(0.03 * static_cast<double>(width) * height)) rat = 1.0;

  // Gradient directions of the interior pixels, folded to 0 .. 179.
  for (int r = 1; r < height - 1; ++r) {
    // Reuses map for gradient directions, so this must follow the ratio loop, which still needs
    // the ridge orientations.
    for (int c = 1; c < width - 1; ++c) {
      const int64_t i = static_cast<int64_t>(r) * width + c;
      const float gy = static_cast<float>(image[i + width]) - static_cast<float>(image[i - width]);
      const float gx = static_cast<float>(image[i + 1]) - static_cast<float>(image[i - 1]) + 1e-7f;
      int ang = fp_trunc_sat<int32_t>(cv_round(fastArctan(gy, gx)));
      // Opposite gradients share a direction: 270 becomes 90, and 360 becomes 180 and then 0.
      if (ang > 180) ang -= 180;
      if (ang == 180) ang = 0;
      map[i] = static_cast<uint8_t>(ang);
    }
  }
  double ent_total = 0.0;
  int blocks = 0;
  for (int by = 0; by < height - 12; by += 12) {
    for (int bx = 0; bx < width - 12; bx += 12) {
      int bins[36] = {};
      int count = 0;
      for (int y = by; y < by + 12; ++y) {
        for (int x = bx; x < bx + 12; ++x) {
          const int64_t i = static_cast<int64_t>(y) * width + x;
          if (mask[i] != 0) continue;
          // Bins are 5 degrees wide, so 179 falls in bin 35; the clamp covers larger byte values.
          int bin = fp_trunc_sat<int32_t>(static_cast<float>(map[i]) * 0.2f);
          if (bin > 35) bin = 35;
          ++bins[bin];
          ++count;
        }
      }
      // A block counts only with at least 115 of its 144 pixels outside the mask.
      if (count <= 114) continue;
      float e = 0.0f;
      for (int k = 0; k < 36; ++k) {
        const float p = static_cast<float>(bins[k]) / static_cast<float>(count);
        e -= p * log2_quad(p + 1e-7f);
      }
      ent_total += e;
      ++blocks;
    }
  }
  // An even spread over the 36 bins comes out near 1 and a single filled bin near 0. Without a
  // usable block the value is 1, the least ordered case.
  const double ent = blocks == 0 ? 1.0 : ent_total / blocks / 5.161458;
  return rat < ratio && ent < entropy ? 1 : -1;
}
