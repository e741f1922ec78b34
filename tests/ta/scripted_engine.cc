// The scripted engine.  Every stand-in below is declared under the link
// name that a wrapped reference to the engine function resolves to
// ("__wrap_" and the function's link name); tests/ta/CMakeLists.txt reads
// the STAND_IN lines of this file to wrap exactly those functions.
#include "scripted_engine.h"

#include <string.h>

#include <deque>

#include "fp_engine.h"
#include "fp_frame_pipeline.h"

#define STAND_IN(link_name) __asm__("__wrap_" #link_name)

namespace scripted_engine {
namespace {

// A template object: the markers of its enrolled samples.
struct Template {
  // Deletion only clears this flag. The entry stays in g_templates until reset(), so a deleted
  // object's address is not handed out again in the meantime.
  bool live = true;
  // Set by init_template; enroll_feature refuses an object that has not been through it.
  bool bound = false;
  std::vector<uint16_t> samples;
};

// The one feature record extraction fills, as the real one reuses its slot.
struct Feature {
  uint16_t marker = 0;
  uint32_t quality = 0;
};

State g_state;
std::deque<Template> g_templates;  // stable addresses
// Overwritten by every extraction, so an fpFeature pointer kept from an earlier capture reads the
// newest marker and quality.
Feature g_feature;

// Compares addresses without dereferencing the argument, so null, foreign and deleted objects all
// come back as nullptr.
Template* as_template(const fpObject* object) {
  for (Template& t : g_templates)
    if (reinterpret_cast<const fpObject*>(&t) == object) return t.live ? &t : nullptr;
  return nullptr;
}
const Feature* as_feature(const fpFeature* feature) {
  return reinterpret_cast<const Feature*>(feature) == &g_feature ? &g_feature : nullptr;
}

// Eight header bytes leave 248 for markers, room for 124 of two bytes each.
constexpr int32_t kTemplateBytes = 256;

}  // namespace

// The stand-ins have external linkage: the wrapped references bind to them.
int new_template(fpObject** object) STAND_IN(_Z15cv_new_templatePP8fpObject);
int init_template(fpObject* object) STAND_IN(_Z16cv_init_templateP8fpObject);
int del_template(fpObject* object, uint32_t fid) STAND_IN(_Z15cv_del_templateP8fpObjectj);
int get_fingerquality(const fpFeature* f, uint32_t* q) STAND_IN(_Z20cv_get_fingerqualityPK9fpFeaturePj);
int enroll_feature(fpObject* o, fpFeature* f, int32_t* code, float ratio, int32_t mode) STAND_IN(_Z17cv_enroll_featureP8fpObjectP9fpFeaturePifi);
int vertify_feature(fpObject* o, fpFeature* f, int32_t* score, int32_t* update) STAND_IN(_Z18cv_vertify_featureP8fpObjectP9fpFeaturePiS3_);
int set_recognition_status(uint32_t flag) STAND_IN(_Z25cv_set_recognition_statusj);
int get_template_size(uint32_t* size, const fpObject* o) STAND_IN(_Z20cv_get_template_sizePjPK8fpObject);
int template_save(uint8_t* buf, int32_t len, const fpObject* o) STAND_IN(_Z16cv_template_savePhiPK8fpObject);
int template_load(const uint8_t* blob, int32_t variant, int32_t len, fpObject* o) STAND_IN(_Z16cv_template_loadPKhiiP8fpObject);
int resize_template(const uint8_t* blob, int32_t variant, int32_t len, int32_t rows, int32_t cols, fpObject* o) STAND_IN(_Z18cv_resize_templatePKhiiiiP8fpObject);
int32_t get_version() STAND_IN(_Z14cv_get_versionv);
int32_t fingerfeature_handle(const cv_inputdata_t* in, uint8_t* image8, fpFeature** slot, int32_t* area, float* ktable, const uint32_t* agc, const uint8_t* bad) STAND_IN(_Z23cv_fingerfeature_handlePK14cv_inputdata_tPhPP9fpFeaturePiPfPKjPKh);
int judge_fakefinger(const uint8_t* image, int width, int height, float t1, float t2, float t3) STAND_IN(_Z19cv_judge_fakefingerPKhiifff);
uint32_t detect_finger_move(const uint8_t* first, const uint8_t* second, int cols, int rows, int32_t win, float shift) STAND_IN(_Z21cv_detect_finger_movePKhS0_iiif);

int new_template(fpObject** object) {
  if (!object) return -1;
  g_templates.emplace_back();
  *object = reinterpret_cast<fpObject*>(&g_templates.back());
  return 1;
}

int init_template(fpObject* object) {
  Template* t = as_template(object);
  if (!t) return -1;
  t->bound = true;
  t->samples.clear();
  return 1;
}

// A second delete of the same object returns -1, because as_template no longer finds it live.
int del_template(fpObject* object, uint32_t) {
  Template* t = as_template(object);
  if (!t) return -1;
  t->live = false;
  return 1;
}

int get_fingerquality(const fpFeature* f, uint32_t* q) {
  const Feature* feature = as_feature(f);
  if (!feature || !q) return -1;
  *q = feature->quality & 0xFF;
  return 1;
}

int enroll_feature(fpObject* o, fpFeature* f, int32_t* code, float ratio, int32_t mode) {
  Template* t = as_template(o);
  const Feature* feature = as_feature(f);
  // A call refused here is neither recorded nor given a scripted code.
  if (!t || !t->bound || !feature || !code) return -1;
  g_state.enrols.push_back({o, feature->marker, ratio, mode});
  if (g_state.enrol_cursor < g_state.enrol_codes.size())
    *code = g_state.enrol_codes[g_state.enrol_cursor++];
  // The hook runs after the call was recorded, so it can count enrols with the current call
  // included: a size of 2 means this is the second one. A refused sample therefore shows in enrols
  // but not in the template's samples.
  const int result = g_state.enrol_result_of ? g_state.enrol_result_of() : g_state.enrol_result;
  if (result == 1) t->samples.push_back(feature->marker);
  return result;
}

int vertify_feature(fpObject* o, fpFeature* f, int32_t* score, int32_t* update) {
  const Feature* feature = as_feature(f);
  if (!feature || !score || !update) return -1;
  g_state.verifies.push_back({o, feature->marker});
  *score = 0;
  *update = 0;
  // A deleted or unknown template returns 0 with both outputs zeroed, though the attempt is
  // already in verifies. A live template without a match returns 1 with score 0.
  if (!as_template(o)) return 0;
  const auto m = g_state.matches.find(feature->marker);
  if (m != g_state.matches.end() && (!m->second.only || m->second.only == o)) {
    *score = m->second.score;
    *update = m->second.update;
  }
  return 1;
}

int set_recognition_status(uint32_t) { return 1; }

int get_template_size(uint32_t* size, const fpObject* o) {
  if (!size || !as_template(o)) return -1;
  *size = kTemplateBytes;
  return 1;
}

// The stored form: the engine's version word, the sample count (at least
// one, as every stored template holds a frame), then the sample markers.
int template_save(uint8_t* buf, int32_t len, const fpObject* o) {
  const Template* t = as_template(o);
  if (!t || !buf || len < kTemplateBytes) return -1;
  memset(buf, 0, kTemplateBytes);
  const uint32_t version = uint32_t(FP_ENGINE_VERSION);
  memcpy(buf, &version, 4);
  const uint32_t n = t->samples.empty() ? 1 : uint32_t(t->samples.size());
  memcpy(buf + 4, &n, 4);
  // Index 123 ends exactly at byte 256 and is the last one written. The count field still holds
  // the full number, so template_load needs its own length check.
  for (size_t i = 0; i < t->samples.size() && 8 + 2 * i + 2 <= size_t(kTemplateBytes); ++i)
    memcpy(buf + 8 + 2 * i, &t->samples[i], 2);
  return 1;
}

// Replaces the samples but leaves `bound` alone. The version word is not checked. An object saved
// with no samples comes back with one marker 0, since its count was stored as 1 over zeroed bytes.
int template_load(const uint8_t* blob, int32_t, int32_t len, fpObject* o) {
  Template* t = as_template(o);
  if (!t || !blob || len < 8) return -1;
  uint32_t n = 0;
  memcpy(&n, blob + 4, 4);
  t->samples.clear();
  for (uint32_t i = 0; i < n && 8 + 2 * size_t(i) + 2 <= size_t(len); ++i) {
    uint16_t m = 0;
    memcpy(&m, blob + 8 + 2 * i, 2);
    t->samples.push_back(m);
  }
  return 1;
}

// Markers have no geometry, so the new rows and columns are ignored and this is a plain load.
int resize_template(const uint8_t* blob, int32_t variant, int32_t len, int32_t, int32_t,
                    fpObject* o) {
  return template_load(blob, variant, len, o);
}

int32_t get_version() { return FP_ENGINE_VERSION; }

// The caller's image8 must hold cols * rows bytes, as all of them are filled. Image, feature slot
// and area are written even when the scripted result is -1, so a caller has to go by the return
// value.
int32_t fingerfeature_handle(const cv_inputdata_t* in, uint8_t* image8, fpFeature** slot,
                             int32_t* area, float*, const uint32_t*, const uint8_t*) {
  if (!in || !in->frames || !image8 || !slot || !area) return -1;
  const uint16_t marker = in->frames[0];
  g_state.extracted.push_back(marker);
  const auto c = g_state.captures.find(marker);
  const Capture capture = c != g_state.captures.end() ? c->second : Capture{};
  const size_t npix = size_t(in->cols) * in->rows;
  // Markers that share a low byte, such as 0x111 and 0x211, give identical images, so captures
  // compared by the image judges need different low bytes.
  memset(image8, marker & 0xFF, npix);
  g_feature = Feature{marker, capture.quality};
  *slot = reinterpret_cast<fpFeature*>(&g_feature);
  *area = capture.area < 0 ? int32_t(npix) : capture.area;
  return capture.result;
}

int judge_fakefinger(const uint8_t* image, int width, int height, float t1, float t2, float t3) {
  g_state.fakes.push_back({image ? image[0] : uint8_t(0), width, height, t1, t2, t3});
  return g_state.fake_answer;
}

uint32_t detect_finger_move(const uint8_t* first, const uint8_t* second, int cols, int rows,
                            int32_t win, float shift) {
  g_state.moves.push_back({first ? first[0] : uint8_t(0), second ? second[0] : uint8_t(0), cols,
                           rows, win, shift});
  return g_state.move_answer;
}

State& state() { return g_state; }

// Destroys the template objects, so fpObject pointers obtained earlier must not be used
// afterwards. g_state is assigned in place, which keeps references from state() valid.
void reset() {
  g_state = State();
  g_templates.clear();
  g_feature = Feature{};
}

int live_templates() {
  int n = 0;
  for (const Template& t : g_templates) n += t.live ? 1 : 0;
  return n;
}

std::vector<uint16_t> samples(const fpObject* object) {
  const Template* t = as_template(object);
  return t ? t->samples : std::vector<uint16_t>{};
}

}  // namespace scripted_engine
