// Enrolment of a capture, identification with its update, and the stored
// form of a template: a template of one real print enrolled from a grid of
// 96 x 96 windows, encoded and decoded.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_memory.h"
#include "fp_object.h"
#include "fp_template_io.h"
#include "host_data.h"

namespace {

// Each benchmark builds a Bench, which enrols overlapping windows of one print into a pool object
// and stores that template as an encoded blob. The timed loops then work on objects decoded from
// the blob, so what enrolment or identification changes in one iteration is not carried into the
// next. The constructor's order matters: the pool must exist before any object or feature, and the
// blob is encoded after the last enrolment. Pool blocks lie inside region, so a Bench must outlive
// whatever load() hands out.
constexpr int kN = 96;

struct Bench {
  std::vector<uint32_t> region = std::vector<uint32_t>(0x600000 / 4);
  fp_bench::Pgm pic;
  fpObject* obj = nullptr;
  std::vector<fpFeature*> captures;
  fpFeature* probe = nullptr;
  std::vector<uint8_t> blob;
  bool ok = false;

  fpFeature* extract(int top, int left) {
    fpImage* image = createImage(kN, kN, 1, 8);
    for (int y = 0; y < kN; ++y) {
      for (int x = 0; x < kN; ++x) {
        image->data[y * kN + x] =
            static_cast<uint8_t>(255 - pic.pixels[static_cast<size_t>(top + y) * pic.cols + left + x]);
      }
    }
    auto* f = static_cast<fpFeature*>(finger_malloc(sizeof(fpFeature), 1));
    // The return value of the extraction is kept as the feature's valid area.
    f->valid_area = static_cast<uint32_t>(_getFeature(image, f));
    releaseImage(&image);
    return f;
  }

  // Every object made here takes slot 1, which goes with index 0 of the alltemps arrays. Those
  // arrays lie outside the object, so they are set again on each call and each loaded copy starts
  // from the same history and average.
  fpObject* bind() {
    auto* o = static_cast<fpObject*>(finger_malloc(sizeof(fpObject), 1));
    o->valid = 1;
    o->slot = 1;
    alltemps->slot_used[0] = 1;
    for (int i = 0; i < FP_HISTORY_LEN; ++i) alltemps->history[i] = 2;
    alltemps->score_avg[0] = 50;
    init_fpObject(o);
    return o;
  }

  // `members` captures of a grid over the print enrolled into obj.
  explicit Bench(int members) {
    pic = fp_bench::load_pgm("fvc2002/DB3_B/101_1.pgm");
    // An early return here leaves ok false before the pool or engine state is touched.
    if (pic.empty() || pic.rows < 230 || pic.cols < 230) return;
    fp_memory_reset();
    engine_state_reset();
    finger_meminit(region.data(), 0x600000);
    obj = bind();
    // One capture more than is enrolled: the last is kept for BM_Enrol. With 12 members it is
    // index 12, at top 60 + 20 * 3 = 120 and left 60, so it ends at row 215, within the 230
    // checked above. More than 15 members would start a row at top 140 and could pass that limit.
    for (int i = 0; i < members + 1; ++i) captures.push_back(extract(60 + 20 * (i / 4), 60 + 20 * (i % 4)));
    for (int i = 0; i < members; ++i) obj->methods.enrol(obj, captures[static_cast<size_t>(i)], 0.9f, 1);
    probe = extract(105, 95);
    uint32_t body = 0;
    getTemplateSize(&body, obj->store);
    blob.resize(body + FP_TEMPLATE_FRAME_BYTES);
    encodeTemplateBlob(blob.data(), static_cast<int32_t>(blob.size()), obj);
    ok = probe->kpt_count > 0;
  }
  // A fresh copy of the enrolled template.
  fpObject* load() {
    fpObject* o = bind();
    decodeTemplateBlob(blob.data(), static_cast<int32_t>(blob.size()), o, false);
    return o;
  }
  // The object's own block came from finger_malloc in bind(), so it is returned separately, after
  // destroy has used the method table inside it.
  static void drop(fpObject* o) {
    o->methods.destroy(o);
    finger_free(o);
  }
};

// One more capture into a template of `range(0)` sub-templates.
void BM_Enrol(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)));
  if (!b.ok) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  int result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fpObject* o = b.load();
    state.ResumeTiming();
    // Only this call is timed; loading and dropping the copy fall in the paused parts.
    result = o->methods.enrol(o, b.captures.back(), 0.9f, 1);
    state.PauseTiming();
    Bench::drop(o);
    state.ResumeTiming();
  }
  state.counters["result"] = result;
  // Read from b.obj, so it gives the size before the extra capture, which went into the copy.
  state.counters["count"] = b.obj->store->count;
}
BENCHMARK(BM_Enrol)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);

// Identification of a probe inside the enrolled area, update included.
void BM_Identify(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)));
  if (!b.ok) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  int score = 0;
  int32_t update = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fpObject* o = b.load();
    state.ResumeTiming();
    // With 4 members the enrolled windows span rows 60 to 155 and the probe rows 105 to 200, an
    // overlap of 51 rows; with 12 members it is 91.
    score = o->methods.identify(o, b.probe, &update);
    state.PauseTiming();
    Bench::drop(o);
    state.ResumeTiming();
  }
  state.counters["score"] = score;
  state.counters["update"] = update;
}
BENCHMARK(BM_Identify)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_EncodeDecode(benchmark::State& state) {
  Bench b(12);
  if (!b.ok) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  std::vector<uint8_t> out(b.blob.size());
  for (auto _ : state) {
    // Nothing is paused here, so the time also includes binding and dropping the decoded object.
    encodeTemplateBlob(out.data(), static_cast<int32_t>(out.size()), b.obj);
    fpObject* o = b.load();
    benchmark::DoNotOptimize(o->store->count);
    Bench::drop(o);
  }
  state.counters["bytes"] = static_cast<double>(b.blob.size());
}
BENCHMARK(BM_EncodeDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
