// Template files on the host storage folder: one save of a record with its
// read-back, and loading the group's templates of five and of ten fingers
// enrolled from prints of the development set (read from FP_HOST_DATA; a
// case is skipped with a plain message when a print is missing).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fp_engine.h"
#include "fp_engine_state.h"
#include "fp_frame_pipeline.h"
#include "fp_nav.h"
#include "host_data.h"
#include "l4host/clock.h"
#include "teehost/tee_host.h"
#include "vx_algo.h"
#include "vx_config.h"
#include "vx_context.h"
#include "vx_device.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_template.h"
#include "vx_util.h"

namespace {

constexpr int kSide = 96;

// The TA as after a start, on a storage folder of this run's own.
void startTa() {
  static std::string root;
  if (root.empty()) {
    const bool shm = std::filesystem::is_directory("/dev/shm");
    root = std::string(shm ? "/dev/shm" : "/tmp") + "/fp-bench-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) root = "/tmp";
    teehost::set_storage_root(root + "/storage");
    teehost::set_console_capture([](const std::string&) {});
    atexit([] { std::filesystem::remove_all(root); });
  }
  vx_algo_reset();
  fp_frame_pipeline_reset();
  cv_navigation_reset_parameters();
  std::vector<uint8_t> cfg(VX_CONFIG_SIZE, 0);
  vx_wr_le32(cfg.data() + 31, 10);
  vx_wr_le32(cfg.data() + 23, 12);
  cfg[405] = 5;
  cfg[407] = 18;
  cfg[408] = 18;
  vx_wr_le32(cfg.data() + 411, 3);
  vx_config_sync(cfg.data());
  m_fingerprint_device = fingerprint_device{};
  m_fingerprint_device.device_id = 0x5731;
  m_fingerprint_device.module_id = 0x5731;
  m_fingerprint_device.cols = kSide;
  m_fingerprint_device.rows = kSide;
  m_fingerprint_device.rs_cols = kSide;
  m_fingerprint_device.rs_rows = kSide;
  g_device = &m_fingerprint_device;
  g_context.tplt_name_fmt = "vx_template_%d_%d.bin";
  g_context.learn_name_fmt = "vx_template_%d_%d.bin.learn";
  g_context.gid = 1;
  if (g_context.template_buf == nullptr) {
    g_context.template_buf = static_cast<uint8_t*>(vx_util_malloc(VX_TEMPLATE_RECORD_SIZE));
  }
  algo_init();
}

// Enrols finger 100 + f of DB3_B from nine windows of its first two
// impressions and saves its main file; false when a print is missing.
bool enrolAndSave(int f) {
  if (algo_create_template() != 0) return false;
  for (int imp = 1; imp <= 2; ++imp) {
    const std::string name = "fvc2002/DB3_B/" + std::to_string(100 + f) + "_" + std::to_string(imp) + ".pgm";
    const fp_bench::Pgm p = fp_bench::load_pgm(name);
    if (p.pixels.empty()) return false;
    for (int dy : {-30, 0, 30}) {
      for (int dx : {-30, 0, 30}) {
        std::vector<uint8_t> w =
            fp_bench::load_window(name, p.rows / 2 - 48 + dy, p.cols / 2 - 48 + dx, kSide, kSide);
        if (w.empty()) return false;
        for (auto& v : w) v = uint8_t(255 - v);
        fpFeature* feature = nullptr;
        uint32_t area = 0;
        if (cv_get_bmp_feature(w.data(), kSide, kSide, &area, &feature) == 1) {
          int32_t code = 0;
          cv_enroll_feature(g_curr_tplt, feature, &code, 0.75f, 0);
        }
        cv_del_feature(&feature);
      }
    }
  }
  g_context.fid = uint32_t(100 + f);
  return vx_save_template(&g_context) == 0;
}

std::string mainName(int slot) { return "vx_template_1_" + std::to_string(slot) + ".bin"; }

// Rewrites the main record of slot `from` as that of slot `to`.
bool moveRecord(int from, int to) {
  if (from == to) return true;
  std::vector<uint8_t> rec(VX_TEMPLATE_RECORD_SIZE);
  vx_file_t f = vx_file_open(mainName(from).c_str(), "r");
  if (!f) return false;
  const size_t n = vx_file_read(rec.data(), 1, rec.size(), f);
  vx_file_close(f);
  if (n != rec.size()) return false;
  vx_wr_le32(rec.data() + 4, uint32_t(to));
  vx_wr_le32(rec.data() + VX_TEMPLATE_CRC_OFFSET, vx_soft_crc8(rec.data(), VX_TEMPLATE_CRC_OFFSET));
  f = vx_file_open(mainName(to).c_str(), "w");
  if (!f) return false;
  const bool ok = vx_file_write(rec.data(), rec.size(), 1, f) == 1;
  if (vx_file_close(f) != 0 || !ok) return false;
  return vx_file_delete(mainName(from).c_str()) == 0;
}

void BM_TemplateSaveWithReadBack(benchmark::State& state) {
  startTa();
  if (!enrolAndSave(1)) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  for (auto _ : state) {
    g_learning_cnt_arr[0] = 0;  // always due
    const int r = vx_save_template_file_by_fid(&g_context, 101, algo_get_template_buffer_by_fid, 0);
    if (r != 0) {
      state.SkipWithError("save failed");
      break;
    }
  }
  vx_algo_reset();
}
BENCHMARK(BM_TemplateSaveWithReadBack)->Unit(benchmark::kMillisecond);

void BM_TemplateLoadGroup(benchmark::State& state) {
  const int fingers = int(state.range(0));
  startTa();
  // Each finger is saved in slot 0 and moved to its own, the first last.
  for (int f = fingers; f >= 1; --f) {
    if (!enrolAndSave(f)) {
      state.SkipWithError(fp_bench::kMissingData);
      return;
    }
    // The pool holds only so many templates: the record saved in slot 0 is
    // moved to the finger's own slot, and the slot is freed again.
    if (!moveRecord(0, f - 1)) {
      state.SkipWithError("record not moved");
      return;
    }
    algo_remove_tmplate(0);
  }
  int loaded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    startTa();
    state.ResumeTiming();
    vx_load_templates(&g_context);
    state.PauseTiming();
    loaded = 0;
    for (int i = 0; i < 10; ++i) loaded += tplt_array[i].fid != 0;
    state.ResumeTiming();
  }
  state.counters["loaded"] = loaded;
  vx_algo_reset();
}
BENCHMARK(BM_TemplateLoadGroup)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
