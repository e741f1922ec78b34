// Global state of the matching engine and the set-up of the memory pool.
#include "fp_engine_state.h"

#include "fp_memory.h"

// Holds the engine's shared globals and ties the life of the pool blocks to the pool itself.
// finger_meminit drops the old pool, opens a new one and refills the block pointers, while
// engine_state_reset only restores start values. Code that uses the blocks needs finger_meminit to
// have run first.
fpAllTemps* alltemps = nullptr;
fpFingerMaters* fingermaters = nullptr;
fpCalInfo* pcalinfo = nullptr;
fpTempModInfo* tmi = nullptr;
fpFeatureBuffer* fb = nullptr;

uint32_t g_recognition_status = 0;
int32_t g_max_buffer = 0;
int32_t g_quan_num = 1;
float ANISOTROPICZOOM = 0.1f;
int32_t is64_64 = 0;
int32_t g_imgh = 256;
int32_t g_imgw = 256;
int32_t covertype = 0;
int32_t g_bin_num = 8;

float* kvalue = nullptr;
uint8_t* presurfinfo = nullptr;

int finger_meminit(void* region, int32_t size) {
  // Forget the earlier pool first: every block in it, the engine's blocks and
  // the pipeline's lazily allocated ones, is dead from here on.
  MemDestroy();
  // Nothing below reassigns these two, so without clearing they would keep pointing into the dead
  // pool.
  presurfinfo = nullptr;
  kvalue = nullptr;

  // Only this result is returned, so 0 does not prove that the allocations below succeeded.
  const int result = MemInit(region, size);

  alltemps = static_cast<fpAllTemps*>(finger_malloc(sizeof(fpAllTemps), 1));
  fingermaters = static_cast<fpFingerMaters*>(finger_malloc(sizeof(fpFingerMaters), 1));
  pcalinfo = static_cast<fpCalInfo*>(finger_malloc(sizeof(fpCalInfo), 1));

  // The capacity is read only here; 100 entries take 100 records plus 400 bytes each for marks and
  // ids.
  if (g_max_buffer != 0) {
    fb = static_cast<fpFeatureBuffer*>(finger_malloc(sizeof(fpFeatureBuffer), 1));
    if (fb != nullptr) {
      fb->features = static_cast<fpStoredFeature*>(
          finger_malloc(g_max_buffer * static_cast<int32_t>(sizeof(fpStoredFeature)), 1));
      fb->count = 0;
      fb->capacity = g_max_buffer;
      fb->marks = static_cast<uint32_t*>(finger_malloc(g_max_buffer * 4, 1));
      fb->ids = static_cast<uint32_t*>(finger_malloc(g_max_buffer * 4, 1));
    }
  } else {
    fb = nullptr;
  }

  tmi = static_cast<fpTempModInfo*>(finger_malloc(sizeof(fpTempModInfo), 1));
  return result;
}

// Frees nothing and leaves the pool as it is; the values must match the initialisers above.
void engine_state_reset() {
  alltemps = nullptr;
  fingermaters = nullptr;
  pcalinfo = nullptr;
  tmi = nullptr;
  fb = nullptr;
  g_recognition_status = 0;
  g_max_buffer = 0;
  g_quan_num = 1;
  ANISOTROPICZOOM = 0.1f;
  is64_64 = 0;
  g_imgh = 256;
  g_imgw = 256;
  covertype = 0;
  g_bin_num = 8;
  kvalue = nullptr;
  presurfinfo = nullptr;
}
