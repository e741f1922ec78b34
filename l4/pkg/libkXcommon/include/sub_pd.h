// Sub-tasks: starting a further program through the platform's task loader
// ("orv_task_loader") within a memory quota, the capability provider that
// serves the sub-task's memory, factory and name requests, the simpler quota
// allocator of the loader library's path, and the sub-task side's lookup of
// capabilities by name.
//
// Protocols served (label of the request tag):
//   0x4004 memory allocator: 0 allocate {size, flags} (within the quota,
//          else -22); 1 free, the dataspace as a capability item (only
//          dataspaces this allocator handed out); others -39;
//   -15    factory (needs the write right): 0x4000 dataspace {size, flags},
//          rounded up to 4 KB and cut to what remains of the quota; 0x4001
//          namespace and 0x4005 region map forwarded to the program's own
//          factory; others -22;
//   -21    meta (needs the write right): 0 number of interfaces, 1 interface
//          {protocol word, name}, 2 supports {protocol}; others -38;
//   0x6000 the program image (provider only): a map item with its dataspace;
//   0x6001 capability by name (provider only): {length + 1, length + 1, the
//          name and its terminator from byte 8}: {0} and a map item, -19 for
//          an unknown name, -39 for a name longer than 63 bytes;
//   others -39.
#pragma once

#include <stdint.h>

#include <vector>

#include "ipc_frame.h"
#include "l4host/l4.h"

// One entry of a sub-task's description table.
struct sub_pd_cap_info {
  char name[64];   // capability name, NUL-terminated
  uint8_t kind;    // 0 memory quota, 1 program image, 2 and up named capability
  uint32_t cap;    // image dataspace (kind 1), the capability (kinds 2 and up)
  uint32_t value;  // quota in bytes (kind 0); scheduling priority in the low byte (kind 2)
};

enum : uint8_t { SUB_PD_MEM = 0, SUB_PD_IMAGE = 1, SUB_PD_SCHED_CAP = 2 };

// What a quota allocator keeps: the quota, the bytes handed out and the
// dataspaces it allocated.
class Quota_allocator : public L4::Server_object {
 public:
  Quota_allocator(uint32_t quota, bool logged);

  l4_cap_idx_t gate = L4_INVALID_CAP;
  uint32_t quota;
  uint32_t used = 0;
  l4_cap_idx_t parent;  // the program's own memory allocator

 protected:
  long disp_mem_alloc(uintptr_t label, kx::IpcFrame& frame);
  long disp_factory(uintptr_t label, kx::IpcFrame& frame);
  long disp_meta(uintptr_t label, kx::IpcFrame& frame, const char* name);
  // Replaces the size of a factory dataspace request (the provider's
  // default size).
  virtual uint32_t factory_size(uint32_t size) { return size; }

 private:
  bool logged_;  // through log_msg, else on standard output
  struct Owned {
    l4_cap_idx_t ds;
    uint32_t size;
  };
  std::vector<Owned> owned_;
  long alloc_ds(uint32_t size, uint32_t flags, kx::IpcFrame& frame, l4_cap_idx_t* out = nullptr);
};

class Cap_provider_server : public Quota_allocator {
 public:
  static constexpr uint32_t kDefaultDsSize = 0xFB8000;

  Cap_provider_server(uint32_t quota, const sub_pd_cap_info* table, int count, l4_cap_idx_t image);
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;

  l4_cap_idx_t image;
  l4_cap_idx_t server_thread = L4_INVALID_CAP;
  uint8_t marker = 0xFF;
  uint32_t default_ds_size = kDefaultDsSize;

 protected:
  uint32_t factory_size(uint32_t size) override;

 private:
  std::vector<sub_pd_cap_info> table_;
  long get_cap(const char* name, l4_cap_idx_t* cap) const;
};

class Simple_malloc : public Quota_allocator {
 public:
  explicit Simple_malloc(uint32_t quota = 0x1000000) : Quota_allocator(quota, false) {}
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;
};

extern "C" {
// Starts the program "rom/example_hello" as a sub-task described by the
// table (an array of `count` sub_pd_cap_info): 0, or 1 when an input or a
// capability is missing or the start fails.
int pdstartTask(void* table, int count);

// Asks the task loader to start `name` with `quota_gate` as its memory
// allocator; the task and its main thread arrive in the two slots.  0; 1 no
// loader capability or a name too long for the request; -2000 minus the
// kernel's IPC error; or the loader's negative label.
long startTask_with_quota(const char* name, l4_cap_idx_t task_slot, l4_cap_idx_t thread_slot,
                          l4_cap_idx_t quota_gate);
// The same with a scheduler gate as well; *out receives the task.
long pd_startTask_with_quota(const char* name, l4_cap_idx_t quota_gate, l4_cap_idx_t sched_gate,
                             l4_cap_idx_t* out);
// The loader library's start: a Simple_malloc with a 16 MB quota as the new
// program's allocator; *out receives the task.  0 or the start's failure.
long loaderLib_startTask(const char* name, l4_cap_idx_t* out);

// The sub-task side: a capability by name, from the cache or from the
// parent's provider.  0, or non-zero when it has none.
int sub_pd_get_cap(const char* name, uint32_t* cap);
}

struct Thread_server;
// The process's thread server of the quota allocators (made on first use).
Thread_server* sub_pd_thread_server(void);

// Text of a kernel or IPC error result.
const char* kx_errtostr(long code);
