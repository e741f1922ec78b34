// The dataspace server: a page-aligned region of the program's own memory
// served to other tasks as a dataspace, which they map page by page.
//
// Dataspace protocol (label 0x4000), opcode in word 0:
//   0 map {offset, spot, flags}: one memory send item for the page holding
//     start + offset, read-write, sent to the page of `spot`; caching
//     attributes from bits 16-18 of the flags; offset >= size answers -34;
//   1 clear: answers 0 and clears nothing;
//   2 statistics: {size, flags 1 (read-write)};
//   3-7 (copy, physical address, allocate, take, release) and others: -38.
#pragma once

#include <stdint.h>

#include "ipc_frame.h"

class TvmDataspace : public L4::Server_object {
 public:
  TvmDataspace(uintptr_t start, uint32_t size, uint32_t flags)
      : start_(start), size_(size), flags_(flags) {}
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;

  l4_cap_idx_t gate = L4_INVALID_CAP;

 private:
  uintptr_t start_;
  uint32_t size_;
  uint32_t flags_;
};

extern "C" {
// Serves [address, address + size) as a dataspace and stores its gate.  0;
// -22 when start or size is not page-aligned; -12 when no gate can be made;
// -4 for a null gate pointer.
int create_memds(uint32_t address, uint32_t size, uint32_t flags, uint32_t* gate);
// Stops serving the dataspace of `*gate`: 0; -1 invalid selector; -3 no
// dataspace was ever created; -2 no such dataspace.
int destory_memds(uint32_t* gate);
}
