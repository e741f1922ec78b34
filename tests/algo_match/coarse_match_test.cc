// Keypoint pair search between two feature records.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "fp_coarse_match.h"
#include "pool_fixture.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// Builds a stored feature record keypoint by keypoint. Codes are random
// unless derived from another keypoint with a given number of flipped bits:
// h1 bits in band_code bytes 0-4, h2 bits in bytes 5-9, hc bits in the code.
class Record {
 public:
  explicit Record(uint32_t seed) : rec_(new fpStoredFeature()), rng_(seed) {}

  int addRandom(int x, int y, int ridge = 1) {
    fpKeypoint kp{};
    for (auto& b : kp.code) b = static_cast<uint8_t>(rng_());
    for (auto& b : kp.band_code) b = static_cast<uint8_t>(rng_());
    return add(kp, x, y, ridge);
  }

  int addDerived(const fpKeypoint& from, int h1, int h2, int hc, int x, int y, int ridge = 1) {
    fpKeypoint kp = from;
    flip(kp.band_code, 0, h1);
    flip(kp.band_code, 40, h2);
    flip(kp.code, 0, hc);
    return add(kp, x, y, ridge);
  }

  const fpKeypoint& kp(int i) const { return rec_->kpts[i]; }
  const fpStoredFeature* get() const { return rec_.get(); }
  fpStoredFeature* get() { return rec_.get(); }

 private:
  // Flips n distinct bits from bit `first` on, spread over the field.
  static void flip(uint8_t* field, int first, int n) {
    const int span = first == 0 && n <= 40 ? 40 : 128;
    for (int k = 0; k < n; ++k) {
      const int bit = first + (k * 7) % (first == 40 ? 40 : span);
      field[bit >> 3] ^= static_cast<uint8_t>(1u << (bit & 7));
    }
  }

  int add(fpKeypoint kp, int x, int y, int ridge) {
    const int i = rec_->kpt_count++;
    kp.x = static_cast<uint8_t>(x);
    kp.y = static_cast<uint8_t>(y);
    kp.ridge = static_cast<uint8_t>(ridge);
    rec_->kpts[i] = kp;
    return i;
  }

  std::unique_ptr<fpStoredFeature> rec_;
  std::mt19937 rng_;
};

class PairSearch : public PoolTest {
 protected:
  Pairs search(const Record& p, const Record& r, int k = 25) {
    std::vector<uint32_t> out(2 * k, 0xFFFFFFFFu);
    const int before = usedBytes();
    const int n = coarse_match2(p.get(), r.get(), k, out.data());
    EXPECT_EQ(usedBytes(), before) << "working tables are freed";
    Pairs pairs;
    for (int i = 0; i < n; ++i) pairs.push_back({static_cast<int>(out[2 * i]), static_cast<int>(out[2 * i + 1])});
    return pairs;
  }

  // Grid positions 3 pixels apart, so no two keypoints suppress each other.
  static int gx(int i) { return 2 + 3 * (i % 20); }
  static int gy(int i) { return 2 + 3 * (i / 20); }
};

bool contains(const Pairs& pairs, int p, int r) {
  return std::find(pairs.begin(), pairs.end(), std::make_pair(p, r)) != pairs.end();
}

// Planted pairs: probe keypoint i has its partner at code distance i and a
// decoy at code distance i + 10, so its ratio is (i + 1) / (i + 11) and its
// pair costs i + 1. The 26th smallest ratio is the threshold, so probe
// keypoints 0..24 pass the probe side; every partner passes the reference
// side; the greedy pick takes the 25 cheapest pairs in cost order.
TEST_F(PairSearch, PlantedPairsComeBackCheapestFirst) {
  Record probe(1), ref(2);
  std::vector<int> order(60);
  for (int i = 0; i < 60; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(9));
  for (int i = 0; i < 30; ++i) probe.addRandom(gx(i), gy(i));
  // Reference keypoints in shuffled order: slot 2i the partner of i, 2i+1 its decoy.
  std::vector<int> partner(30);
  for (int pos = 0; pos < 60; ++pos) {
    const int s = order[pos];
    const int i = s / 2;
    const int idx = ref.addDerived(probe.kp(i), 0, 0, s % 2 == 0 ? i : i + 10, gx(pos), gy(pos));
    if (s % 2 == 0) partner[i] = idx;
  }
  const Pairs got = search(probe, ref);
  Pairs expected;
  for (int i = 0; i < 25; ++i) expected.push_back({i, partner[i]});
  EXPECT_EQ(got, expected);
}

// The cost is (h1 + h2 + 1) x (hc + 1): B (1 x 5) before A (3 x 2) before
// C (2 x 4). B has the largest valid ratio, which is then the threshold, so
// it fails the probe side and comes back through the reference side.
TEST_F(PairSearch, CostIsBandCostTimesCodeCost) {
  Record probe(3), ref(4);
  const int a = probe.addRandom(10, 10);
  const int b = probe.addRandom(20, 10);
  const int c = probe.addRandom(30, 10);
  const int ra = ref.addDerived(probe.kp(a), 1, 1, 1, 10, 30);
  ref.addDerived(probe.kp(a), 1, 1, 11, 10, 40);
  const int rb = ref.addDerived(probe.kp(b), 0, 0, 4, 20, 30);
  ref.addDerived(probe.kp(b), 0, 0, 14, 20, 40);
  const int rc = ref.addDerived(probe.kp(c), 1, 0, 3, 30, 30);
  ref.addDerived(probe.kp(c), 1, 0, 13, 30, 40);
  EXPECT_EQ(search(probe, ref), (Pairs{{b, rb}, {a, ra}, {c, rc}}));
}

TEST_F(PairSearch, IdenticalRecordsPairEachKeypointWithItself) {
  // Keypoints in four families of similar codes, so that every keypoint has
  // a second-best partner and a valid ratio.
  Record probe(5);
  Record base(6);
  for (int f = 0; f < 4; ++f) base.addRandom(0, 0);
  std::mt19937 rng(8);
  for (int i = 0; i < 40; ++i) {
    probe.addDerived(base.kp(i % 4), 0, static_cast<int>(rng() % 3), 2 + static_cast<int>(rng() % 12), gx(i), gy(i));
  }
  const Pairs got = search(probe, probe);
  // Many ratios tie at the threshold and fail the strict test, so fewer
  // than K may come back; never more.
  EXPECT_GT(got.size(), 0u);
  EXPECT_LE(got.size(), 25u);
  std::set<int> seen;
  for (auto [p, r] : got) {
    EXPECT_EQ(p, r);
    EXPECT_TRUE(seen.insert(p).second) << "keypoint " << p << " used twice";
  }
}

// Two probe and two reference keypoints all at the same cost from each
// other: no side can tell its partner, so none of them is paired, while the
// clear pairs beside them are.
TEST_F(PairSearch, RatioTestRejectsAmbiguousKeypoints) {
  Record probe(10), ref(11);
  for (int i = 0; i < 10; ++i) probe.addRandom(gx(i), gy(i));
  std::vector<int> partner(10);
  for (int i = 0; i < 10; ++i) {
    partner[i] = ref.addDerived(probe.kp(i), 0, 0, i, gx(2 * i), gy(2 * i));
    ref.addDerived(probe.kp(i), 0, 0, i + 10, gx(2 * i + 1), gy(2 * i + 1));
  }
  Record base(12);
  base.addRandom(0, 0);
  // Each one bit away from the common code, so two bits from each other.
  fpKeypoint k0 = base.kp(0);
  const int a1 = probe.addDerived(k0, 0, 0, 1, 50, 50);
  fpKeypoint k1 = k0;
  k1.code[1] ^= 0x10;
  const int a2 = probe.addDerived(k1, 0, 0, 0, 55, 50);
  fpKeypoint k2 = k0;
  k2.code[2] ^= 0x10;
  const int r1 = ref.addDerived(k2, 0, 0, 0, 50, 50);
  fpKeypoint k3 = k0;
  k3.code[3] ^= 0x10;
  const int r2 = ref.addDerived(k3, 0, 0, 0, 55, 50);

  const Pairs got = search(probe, ref);
  for (auto [p, r] : got) {
    EXPECT_NE(p, a1);
    EXPECT_NE(p, a2);
    EXPECT_NE(r, r1);
    EXPECT_NE(r, r2);
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(contains(got, i, partner[i])) << i;
  EXPECT_EQ(got.size(), 10u);
}

// A reference keypoint that two probe keypoints reach is ambiguous from its
// side, but each probe keypoint has it as its single candidate, which passes
// the probe side; the cheaper pair takes it and the other is dropped.
TEST_F(PairSearch, SingleCandidatesPassAndEachKeypointIsUsedOnce) {
  Record probe(20), ref(21);
  const int clear = probe.addRandom(5, 5);
  ref.addDerived(probe.kp(clear), 0, 0, 0, 5, 5);
  ref.addDerived(probe.kp(clear), 0, 0, 12, 5, 15);
  Record base(22);
  base.addRandom(0, 0);
  const int a1 = probe.addDerived(base.kp(0), 0, 0, 1, 40, 40);
  const int a2 = probe.addDerived(base.kp(0), 0, 0, 2, 60, 40);
  const int r = ref.addDerived(base.kp(0), 0, 0, 0, 40, 40);
  const Pairs got = search(probe, ref);
  EXPECT_TRUE(contains(got, a1, r));
  EXPECT_FALSE(contains(got, a2, r));
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(PairSearch, LimitsOfBandAndCodeCosts) {
  struct Case {
    int h1, h2, hc;
    bool paired;
  } cases[] = {
      {14, 17, 0, true},   // b = 32, at the limit
      {14, 18, 0, false},  // b = 33
      {15, 0, 0, false},   // band prefix distance above 14
      {0, 0, 47, true},    // c = 48, at the limit
      {0, 0, 48, false},   // c = 49
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h1 << "/" << c.h2 << "/" << c.hc);
    Record probe(30), ref(31);
    const int clear = probe.addRandom(5, 5);
    ref.addDerived(probe.kp(clear), 0, 0, 0, 5, 5);
    ref.addDerived(probe.kp(clear), 0, 0, 12, 5, 15);
    const int p = probe.addRandom(40, 40);
    const int r = ref.addDerived(probe.kp(p), c.h1, c.h2, c.hc, 40, 40);
    EXPECT_EQ(contains(search(probe, ref), p, r), c.paired);
  }
}

TEST_F(PairSearch, DifferentRidgeValuesAreNeverCompared) {
  Record probe(40), ref(41);
  const int clear = probe.addRandom(5, 5, 0);
  ref.addDerived(probe.kp(clear), 0, 0, 0, 5, 5, 0);
  ref.addDerived(probe.kp(clear), 0, 0, 12, 5, 15, 0);
  const int p = probe.addRandom(40, 40, 1);
  const int r = ref.addDerived(probe.kp(p), 0, 0, 0, 40, 40, 0);
  const Pairs got = search(probe, ref);
  EXPECT_FALSE(contains(got, p, r));
  EXPECT_EQ(got.size(), 1u);
}

// After a pair is taken, later candidates whose probe (or reference) keypoint
// lies within sqrt(5) pixels of the taken one lose that side.
TEST_F(PairSearch, PickedKeypointsKeepTheirDistance) {
  struct Case {
    int dx, dy;
    bool second_pair;
  } cases[] = {{1, 2, false}, {2, 1, false}, {2, 2, true}, {0, 3, true}};
  for (const Case& c : cases) {
    for (bool on_probe_side : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << (on_probe_side ? " probe" : " ref"));
      Record probe(50), ref(51);
      const int p1 = probe.addRandom(20, 20);
      const int p2 = on_probe_side ? probe.addRandom(20 + c.dx, 20 + c.dy) : probe.addRandom(60, 60);
      const int r1 = ref.addDerived(probe.kp(p1), 0, 0, 0, 20, 20);
      ref.addDerived(probe.kp(p1), 0, 0, 12, 5, 5);
      const int r2 = on_probe_side ? ref.addDerived(probe.kp(p2), 0, 0, 1, 60, 60)
                                   : ref.addDerived(probe.kp(p2), 0, 0, 1, 20 + c.dx, 20 + c.dy);
      ref.addDerived(probe.kp(p2), 0, 0, 13, 5, 60);
      const Pairs got = search(probe, ref);
      EXPECT_TRUE(contains(got, p1, r1));
      EXPECT_EQ(contains(got, p2, r2), c.second_pair);
    }
  }
}

// Each probe keypoint appears twice (far apart), so every partner is reached
// at equal cost from two probe keypoints and fails the reference side; pairs
// then come only from the probe side, whose threshold is the valid ratio at
// index K. Sorted ratios are r0 r0 r1 r1 r2 r2 ...: with K = 4 the threshold
// is r2 and keypoints 0 and 1 (with their copies 6 and 7) pass. The four
// candidates (0, 1), (1, 2), (6, 1), (7, 2) (probe, cost) sort to (6, 1),
// (0, 1), (7, 2), (1, 2), because the sort leaves equal costs in that order,
// so the copies take the partners.
TEST_F(PairSearch, ThresholdIsTheValidRatioAtIndexK) {
  Record probe(70), ref(71);
  for (int i = 0; i < 6; ++i) probe.addRandom(gx(i), gy(i));
  for (int i = 0; i < 6; ++i) probe.addDerived(probe.kp(i), 0, 0, 0, gx(i), gy(i) + 30);
  // Decoys come first, so the second-best cost of each keypoint is its
  // earlier best, displaced by the partner.
  std::vector<int> partner(6);
  for (int i = 0; i < 6; ++i) {
    ref.addDerived(probe.kp(i), 0, 0, i + 10, gx(2 * i + 1), gy(2 * i + 1));
    partner[i] = ref.addDerived(probe.kp(i), 0, 0, i, gx(2 * i), gy(2 * i));
  }
  const Pairs got = search(probe, ref, 4);
  EXPECT_EQ(got, (Pairs{{6, partner[0]}, {7, partner[1]}}));
}

// Fewer valid ratios than K + 1: the threshold is the largest valid ratio,
// so its own keypoint b fails the strict test. Its partner rb is ambiguous
// from the reference side (b2 reaches it too), so b stays unpaired.
TEST_F(PairSearch, LargestValidRatioFailsItsOwnTest) {
  Record probe(80), ref(81);
  const int a = probe.addRandom(5, 5);
  const int ra = ref.addDerived(probe.kp(a), 0, 0, 0, 5, 5);
  ref.addDerived(probe.kp(a), 0, 0, 5, 5, 15);
  // Codes: rb = X + bits 0-3, rx = X + bits 0-13, b2 = X + bits 0-8, so b
  // costs 5 to rb and 15 to rx (ratio 1/3), b2 costs 6 to both (ratio 1).
  fpKeypoint x{};
  x.code[5] = 0x5A;
  x.band_code[2] = 0x33;
  auto with_bits = [&](int n) {
    fpKeypoint k = x;
    for (int bit = 0; bit < n; ++bit) k.code[bit >> 3] ^= static_cast<uint8_t>(1u << (bit & 7));
    return k;
  };
  const int b = probe.addDerived(x, 0, 0, 0, 40, 40);
  const int b2 = probe.addDerived(with_bits(9), 0, 0, 0, 60, 40);
  const int rb = ref.addDerived(with_bits(4), 0, 0, 0, 40, 40);
  const int rx = ref.addDerived(with_bits(14), 0, 0, 0, 60, 40);
  const Pairs got = search(probe, ref);
  EXPECT_EQ(got, (Pairs{{a, ra}}));
  EXPECT_FALSE(contains(got, b, rb));
  EXPECT_FALSE(contains(got, b2, rx));
}

// Once a second-best partner is found the limits move halfway towards its
// band and code costs, so a later candidate that would have been cheaper but
// exceeds a halved limit is skipped and the earlier best partner stays.
TEST_F(PairSearch, HalvedLimitsSkipLaterCandidates) {
  struct Case {
    const char* name;
    int best_h1, best_h2, best_hc;
    int second_hc;
    int late_h1, late_h2, late_hc;
  } cases[] = {
      // best 1 x 20, second 1 x 30: band limit 16 rejects b = 17 (cost 17).
      {"band limit", 0, 0, 19, 29, 8, 8, 0},
      // best 10 x 3, second 10 x 4: code limit 26 rejects c = 27 (cost 27).
      {"code limit", 4, 5, 2, 3, 0, 0, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record probe(90), ref(91);
    const int clear = probe.addRandom(5, 5);
    ref.addDerived(probe.kp(clear), 0, 0, 0, 5, 5);
    ref.addDerived(probe.kp(clear), 0, 0, 12, 5, 15);
    const int p = probe.addRandom(40, 40);
    const int r1 = ref.addDerived(probe.kp(p), c.best_h1, c.best_h2, c.best_hc, 40, 40);
    ref.addDerived(probe.kp(p), c.best_h1, c.best_h2, c.second_hc, 50, 40);
    const int r3 = ref.addDerived(probe.kp(p), c.late_h1, c.late_h2, c.late_hc, 60, 40);
    const Pairs got = search(probe, ref);
    EXPECT_TRUE(contains(got, p, r1));
    EXPECT_FALSE(contains(got, p, r3));
  }
}

TEST_F(PairSearch, EmptyRecordsAndLimit) {
  Record probe(60), ref(61);
  for (int i = 0; i < 5; ++i) probe.addRandom(gx(i), gy(i));
  Record empty(62);
  EXPECT_TRUE(search(probe, empty).empty());
  EXPECT_TRUE(search(empty, probe).empty());

  // Without any near miss no ratio is valid and nothing is accepted, even
  // between identical keypoints.
  EXPECT_TRUE(search(probe, probe).empty());

  for (int i = 0; i < 5; ++i) {
    ref.addDerived(probe.kp(i), 0, 0, i, gx(2 * i), gy(2 * i));
    ref.addDerived(probe.kp(i), 0, 0, i + 10, gx(2 * i + 1), gy(2 * i + 1));
  }
  EXPECT_EQ(search(probe, ref, 3).size(), 3u);
  EXPECT_EQ(search(probe, ref, 1).size(), 1u);
}

}  // namespace
