// Administration service: open and close of a partition's pipe, with the
// pipe's dataspace and, at the first open of an RPMB partition, the RPMB
// set-up.
#include <string.h>

#include "sst_log.h"
#include "sst_server.h"
#include "vexa_vfs.h"

namespace {

// Opens and closes one partition's pipe for the client that calls its administration gate.
// dispatch finds the partition node that belongs to the called object, and the node's pipe_state,
// which is either SST_PIPE_CLOSED or the pipe id, decides what may happen. An open builds the
// pipe, then the RPMB state where needed, then the dataspace, and takes the pipe down again if a
// later stage fails. The pipe id also indexes g_sst_server and g_sst_ds, so it must be
// range-checked before use.
constexpr uint32_t kOpOpen = 0;
constexpr uint32_t kOpClose = 2;
constexpr uint32_t kGateMapControl = 8;
constexpr unsigned kGateRights = L4_CAP_RIGHT_R | L4_CAP_RIGHT_W | L4_CAP_RIGHT_S;

// Zero means the level has no dataspace, and open then skips its creation. Close tests for the
// same two levels, so a new level with a dataspace has to be added in both places.
uint32_t dataspace_size(uint8_t level) {
  if (level == SST_PRIORITY_LEVEL_1) return SST_RPMB_DS_SIZE;
  if (level == SST_PRIORITY_LEVEL_2) return SST_VFS_DS_SIZE;
  return 0;
}

// The result is -38 for both kinds of refusal; the byte tells them apart: 0xFF when no suitable
// node was found, 1 when building the pipe failed.
long fail_byte(kx::IpcFrame& f, uint8_t b) {
  f.reset_reply();
  f.put_u8(b);
  return -38;
}

// Index of an object in the table, what the log shows in place of its
// address.
int index_of(const admin_server* a) { return int(a - g_admin_server); }

}  // namespace

namespace sst_admin {

int create_dataspace(cap_name* node, uint32_t pipeid, uint32_t size) {
  l4_cap_idx_t ds = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(ds)) {
    SST_LOGE("<!ERROR!> INVALID DATASPACE CAP\n");
    SST_LOGE(" Create dataspace fail = %d \n", 1);
    return 1;
  }
  if (l4re_ma_alloc(size, ds, 0) != 0) {
    SST_LOGE("<!ERROR!> mem_alloc->alloc() failed.\n");
    SST_LOGE(" Create dataspace fail = %d \n", 1);
    // Nothing is mapped in the slot yet, so a plain free is enough. Once the allocation has
    // succeeded, the slot must be freed with the unmapping variant, as below.
    l4re_util_cap_free(ds);
    return 1;
  }
  void* at = nullptr;
  long r = l4re_rm_attach(&at, size, L4RE_RM_SEARCH_ADDR, ds, 0, 12);
  if (r != 0 || !at) {
    SST_LOGE("<!Error!> attaching data space: %s \n", hhci::error_text(r ? r : -22));
    SST_LOGE(" Create dataspace fail = %d \n", 1);
    l4re_ma_free(ds);
    l4re_util_cap_free_um(ds);
    return 1;
  }
  g_sst_ds[pipeid] = ds;
  node->ds = static_cast<uint8_t*>(at);
  return 0;
}

// Undoes create_dataspace in reverse: the mapping goes before the memory behind it, and the slot
// goes last because freeing the memory still needs the capability.
void destroy_dataspace(cap_name* node, uint32_t pipeid) {
  l4_cap_idx_t ds = g_sst_ds[pipeid];
  if (node->ds) {
    if (l4re_rm_detach(node->ds) != 0) {
      SST_LOGE("detach is error \n");
      return;
    }
    node->ds = nullptr;
  }
  if (l4_is_invalid_cap(ds)) return;
  if (l4re_ma_free(ds) != 0) {
    SST_LOGE("mem free is error \n");
    return;
  }
  l4re_util_cap_free_um(ds);
  g_sst_ds[pipeid] = L4_INVALID_CAP;
}

}  // namespace sst_admin

long admin_server::dispatch(uintptr_t, kx::IpcFrame& f) {
  // A value that matches no opcode, so a message without a readable opcode ends in the default
  // branch.
  uint32_t op = 0xFFFFFFFFu;
  f.get_u32(&op);
  SST_LOGD("dispatch obj = %p ,opcode = %d  \n", reinterpret_cast<void*>(uintptr_t(index_of(this))),
           int(op));
  if (op == kOpOpen) {
    cap_name* node = sst_find_node_by_admin(this);
    if (!node || node->pipe_state != SST_PIPE_CLOSED) {
      SST_LOGE("Open device failed!\n");
      return fail_byte(f, 0xFF);
    }
    const sst_partition& part = *node->partition;
    const uint32_t p = part.pipeid;
    // The pipe table has 50 entries: a higher pipe id cannot be opened.
    hhci::pipe_info info{};
    info.gate = L4_INVALID_CAP;
    // The range check comes first because the rest indexes g_sst_server with p. The last
    // comparison makes sure that the server object really is bound to the gate about to be handed
    // out.
    bool ok = p < hhci::kPipes && hhci::create_pipe(p, &g_sst_server[p], &info) == 1 &&
              l4_is_valid_cap(info.gate) && g_sst_server[p].obj_cap() == info.gate;
    if (ok) {
      node->pipe_state = p;
      node->sst_label = reinterpret_cast<uintptr_t>(&g_sst_server[p]);
      // A set-up that fails closes its device again; one done earlier stays
      // for the other RPMB partitions.
      if (part.sst_level == SST_PRIORITY_LEVEL_1 && !g_rpmb_init) ok = rpmb_setup() == 0;
    }
    uint32_t size = dataspace_size(part.sst_level);
    if (ok && size) ok = sst_admin::create_dataspace(node, p, size) == 0;
    if (!ok) {
      // Only the pipe needs undoing, since create_dataspace is the last stage and cleans up after
      // its own failures.
      if (p < hhci::kPipes) {
        hhci::delete_pipe(p);
        g_sst_server[p].set_obj_cap(L4_INVALID_CAP);
      }
      node->pipe_state = SST_PIPE_CLOSED;
      node->sst_label = 0;
      SST_LOGE("Open device failed!\n");
      return fail_byte(f, 1);
    }
    SST_LOGD(" *curr_cap_name->ds = %x ,size = %d \n",
             unsigned(reinterpret_cast<uintptr_t>(node->ds)), int(size));
    SST_LOGD(" pipeid 0x%x \n", p);
    f.reset_reply();
    f.put_u32(0);
    f.put_item(kGateMapControl, l4_obj_fpage(info.gate, 0, kGateRights));
    return 0;
  }
  if (op == kOpClose) {
    cap_name* node = sst_find_node_by_admin(this);
    if (!node) {
      SST_LOGE("Close device could not find sst obj!!!\n");
      return fail_byte(f, 0xFF);
    }
    if (node->pipe_state != SST_PIPE_CLOSED) {
      const uint32_t p = node->pipe_state;
      uint8_t level = node->partition->sst_level;
      // Files are closed while the node still describes an open pipe; its dataspace, gate and
      // label go afterwards. Closing a pipe that is already closed skips all this and still
      // answers 0.
      sst_close_node_files(node);
      if (level == SST_PRIORITY_LEVEL_1 || level == SST_PRIORITY_LEVEL_2)
        sst_admin::destroy_dataspace(node, p);
      hhci::delete_pipe(p);
      g_sst_server[p].set_obj_cap(L4_INVALID_CAP);
      node->pipe_state = SST_PIPE_CLOSED;
      node->sst_label = 0;
    }
    f.reset_reply();
    f.put_u32(0);
    return 0;
  }
  SST_LOGE(" sst default operate !\n");
  f.reset_reply();
  return -38;
}
