// The second algorithm behind its public interface: one enrolment step (the
// 13th capture of a real finger: features and registerImage), and one
// recognition with the probe's extraction (quillon_Rec_ComputeFtr and
// quillonRecognition) against 1 and 5 enrolled 13-patch templates, genuine
// and impostor.  Time, the heap's peak above what was live, and the packed
// sizes of the templates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host_data.h"
#include "quillon_heap.h"
#include "quillon_interface.h"
#include "quillon_pack.h"

namespace {

struct Print {
  int rows = 0, cols = 0;
  std::vector<uint8_t> px;
  bool empty() const { return px.empty(); }
  std::vector<uint8_t> Window(int top, int left) const {
    std::vector<uint8_t> w;
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x) w.push_back(px[size_t(top + y) * cols + left + x]);
    return w;
  }
};

// A print stretched so that its 2nd and 98th percentiles become 0 and 255,
// as the quantiser of the preprocessing does for a real capture.
Print Load(const std::string& rel) {
  Print p;
  const std::string path = fp_bench::host_data_file(rel);
  if (path.empty()) return p;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return p;
  int w = 0, h = 0, m = 0;
  if (std::fscanf(f, "P5 %d %d %d", &w, &h, &m) == 3 && m == 255 && std::fgetc(f) != EOF) {
    p.px.resize(size_t(w) * h);
    if (std::fread(p.px.data(), 1, p.px.size(), f) == p.px.size()) {
      p.rows = h;
      p.cols = w;
    } else {
      p.px.clear();
    }
  }
  std::fclose(f);
  if (p.empty()) return p;
  std::vector<uint8_t> s = p.px;
  std::sort(s.begin(), s.end());
  const int lo = s[s.size() * 2 / 100], hi = s[s.size() * 98 / 100];
  const int span = std::max(hi - lo, 1);
  for (auto& v : p.px) v = uint8_t(std::clamp((int(v) - lo) * 255 / span, 0, 255));
  return p;
}

quillonImage Image(std::vector<uint8_t>& px) {
  quillonImage img{};
  img.buffer = px.data();
  img.layout = {96, 96, 8, 1, 0};
  img.ability = 1;
  img.CT = 1;
  return img;
}

const std::vector<uint8_t> kFullDiff(9216, 40);

// Enrols captures of a grid 24 pixels apart until `steps` count; the
// session stays open.
REGISTER_STANDARD* Enrol(const Print& pr, int steps) {
  REGISTER_STANDARD* s = beginRegister();
  const int cy = pr.rows / 2 - 84, cx = pr.cols / 2 - 84;
  for (int k = 0; k < 36 && s->nUsedNum < steps; ++k) {
    std::vector<uint8_t> px = pr.Window(cy + 24 * (k / 6), cx + 24 * (k % 6));
    quillonImage img = Image(px);
    quillonQuaScore q{};
    int32_t u = 0, o = 0;
    quillon_Reg_ComputeFtr(&img, s);
    registerImage(s, &img, kFullDiff.data(), &q, &u, &o, 0, 80);
  }
  return s;
}

GR_Template* Packed(REGISTER_STANDARD* s, uint32_t* bytes) {
  GR_Template* h = nullptr;
  registerGainTemplate(s, &h);
  std::vector<uint8_t> b(GainReduceTemplateDataedLen(h));
  ReduceTemplateData(h, b.data());
  *bytes = uint32_t(b.size());
  GR_Template* out = nullptr;
  IncreaseTemplateData(b.data(), uint32_t(b.size()), &out);
  EndRegister(&s, &h);
  return out;
}

const char* kFingers[] = {"fvc2002/DB1_B/102_2.pgm", "fvc2002/DB1_B/106_4.pgm",
                          "fvc2002/DB1_B/101_1.pgm", "fvc2002/DB1_B/103_1.pgm",
                          "fvc2002/DB1_B/104_1.pgm", "fvc2002/DB1_B/105_1.pgm"};

void BM_EnrolmentStep(benchmark::State& state) {
  const Print pr = Load(kFingers[0]);
  if (pr.empty()) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  REGISTER_STANDARD* s = Enrol(pr, 12);
  std::vector<uint8_t> px = pr.Window(pr.rows / 2 - 84 + 48, pr.cols / 2 - 84 + 72);
  quillonImage img = Image(px);
  GR_resetHeapStats();
  const GrHeapStats before = GR_heapStats();
  GR_UNUSUAL_U r = GR_SUCCESS;
  int32_t u = 0, o = 0;
  for (auto _ : state) {
    quillonQuaScore q{};
    quillon_Reg_ComputeFtr(&img, s);
    r = registerImage(s, &img, kFullDiff.data(), &q, &u, &o, 0, 80);
    state.PauseTiming();
    // Undo the step so that every iteration is the 13th.
    if (r == GR_SUCCESS) {
      s->nUsedNum -= 1;
      if (u == 1) delete_finger(s->pStandardData->pFingerTemplate->pFingerTemplate);
    }
    state.ResumeTiming();
  }
  state.counters["result"] = r;
  state.counters["taken"] = u;
  state.counters["peak_bytes"] = double(GR_heapStats().peakBytes - before.liveBytes);
  GR_Template* h = nullptr;
  registerGainTemplate(s, &h);
  EndRegister(&s, &h);
}
BENCHMARK(BM_EnrolmentStep)->Unit(benchmark::kMicrosecond);

// range(0): templates (1 or 5); range(1): 0 genuine, 1 impostor.
void BM_Recognition(benchmark::State& state) {
  const int n = int(state.range(0));
  const bool impostor = state.range(1) == 1;
  std::vector<GR_Template*> tpls;
  uint32_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    const Print pr = Load(kFingers[impostor ? i + 1 : (i == 0 ? 0 : i)]);
    if (pr.empty()) {
      state.SkipWithError(fp_bench::kMissingData);
      for (GR_Template* t : tpls) FreeTemplate(&t);
      return;
    }
    tpls.push_back(Packed(Enrol(pr, 13), &bytes));
  }
  // Genuine: the enrolled finger is the last candidate tried.
  if (!impostor) std::reverse(tpls.begin(), tpls.end());
  const Print probePrint = Load(kFingers[0]);
  std::vector<uint8_t> px = probePrint.Window(probePrint.rows / 2 - 48 + (impostor ? 0 : 12),
                                              probePrint.cols / 2 - 48 + (impostor ? 0 : 12));
  quillonImage img = Image(px);
  int32_t which = -1, patch = -1, score = 0, isupdate = -1;
  GR_resetHeapStats();
  const GrHeapStats before = GR_heapStats();
  for (auto _ : state) {
    G_LEARN_Data* l = beginRecognition();
    quillon_Rec_ComputeFtr(&img, l);
    quillonRecognition(l->pFpFtr, l->pMatchInfor, tpls.data(), uint32_t(tpls.size()), &which,
                       &patch, &score, &isupdate);
    EndRecognition(&l);
  }
  state.counters["template"] = which;
  state.counters["score"] = score;
  state.counters["packed_bytes"] = bytes;
  state.counters["peak_bytes"] = double(GR_heapStats().peakBytes - before.liveBytes);
  for (GR_Template* t : tpls) FreeTemplate(&t);
}
BENCHMARK(BM_Recognition)
    ->ArgNames({"templates", "impostor"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
