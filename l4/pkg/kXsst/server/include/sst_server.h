// The secure storage server kXsst: partitions read from "rom/sst.partition",
// an administration gate per partition, a pipe per open partition served by
// its storage object, RPMB blocks on the eMMC card (or in a virtual RPMB
// file) and files in the partition's normal-world directory.
//
// The server's state is global, as the program keeps it for its lifetime;
// the program's start hook clears it.  Every gate is served on the main
// thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hhci_util.h"
#include "ipc_frame.h"
#include "l4host/host.h"
#include "l4host/l4.h"

extern "C" int kxsst_main(int argc, char** argv);

constexpr unsigned SST_MAX_PARTITIONS = 60;
constexpr uint8_t SST_PRIORITY_LEVEL_1 = 0x80;  // RPMB partition
constexpr uint8_t SST_PRIORITY_LEVEL_2 = 0x40;  // file-system partition
constexpr uint8_t SST_LEVEL_OTHER = 0xFF;
constexpr uint8_t SST_FLAG_RO = 4, SST_FLAG_RW = 5, SST_FLAG_OTHER = 0xFF;
constexpr uint32_t SST_PIPE_CLOSED = 0x55;
constexpr uint32_t SST_RPMB_DS_SIZE = 0x9000;   // 36,864 bytes
constexpr uint32_t SST_VFS_DS_SIZE = 0x7D000;   // 512,000 bytes
constexpr uint32_t SST_RPMB_LIMIT = 65536;      // RPMB addresses in 256-byte units
constexpr const char SST_PARTITION_FILE[] = "rom/sst.partition";
constexpr const char SST_RPMB_DEVICE[] = "/dev/emmcrpmb0";
constexpr const char SST_VIRTUAL_RPMB[] = "/data/qvr/system/rpmb.txt";

// Status of a storage request that is answered with label -1 and no bytes.
constexpr int SST_NO_REPLY = -0x7FFF0000;

struct sst_partition {
  char partition_name[32];
  uint8_t sst_level;
  uint8_t pipeid;
  uint32_t blocksize;
  uint64_t start;
  uint64_t size;
  uint64_t byte_size;
  uint8_t flag;
  uint8_t valid;
};

extern sst_partition g_partition_info[SST_MAX_PARTITIONS];
extern int g_partition_nbr;
extern int g_rpmb_pipe_id_start;

// The administration object of a partition: opens and closes its pipe.
class admin_server : public hhci::Gate_server {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;
};

// The storage object serving an open pipe.
class sst_server : public hhci::Gate_server {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;
};

// Descriptors and directory handles a partition's client opened through its
// file commands (only these are accepted from it, and closed with it).
constexpr unsigned SST_MAX_OPEN_FILES = 64;
constexpr unsigned SST_MAX_OPEN_DIRS = 16;

struct cap_name {
  cap_name* next;
  cap_name* prev;
  sst_partition* partition;
  admin_server* admin;
  uint32_t pipe_state;     // SST_PIPE_CLOSED, or the pipe id while open
  uintptr_t sst_label;     // label of the storage object serving the pipe
  uint8_t* ds;             // where the pipe's dataspace is attached
  int fds[SST_MAX_OPEN_FILES];        // 0: free
  uint64_t dirs[SST_MAX_OPEN_DIRS];   // 0: free
};

extern cap_name* g_cap_name_list;  // newest first
extern admin_server g_admin_server[SST_MAX_PARTITIONS];
extern sst_server g_sst_server[SST_MAX_PARTITIONS];
extern l4_cap_idx_t g_sst_ds[SST_MAX_PARTITIONS];

// RPMB state.
extern uint32_t g_rpmb_mode;         // 0 eMMC RPMB, nonzero virtual RPMB file
extern int g_rpmb_fd;                // the RPMB device's descriptor (-1 closed)
extern bool g_rpmb_init;
extern uint32_t g_rpmb_counter;      // cached write counter
extern uint32_t g_rpmb_max_wr_size;
extern uint8_t g_rpmb_key[32];

extern uint8_t g_root_of_trust[48];
extern l4_cap_idx_t g_sst_vm;

// Start-up helpers.
int parse_partition_file();

// Node lookups.
cap_name* sst_find_node_by_label(uintptr_t label);
cap_name* sst_find_node_by_admin(const admin_server* admin);

// Administration service helpers (sized per partition; not the helper
// library's 16 KB dataspaces).
namespace sst_admin {
int create_dataspace(cap_name* node, uint32_t pipeid, uint32_t size);
void destroy_dataspace(cap_name* node, uint32_t pipeid);
}  // namespace sst_admin

// RPMB access.  Set-up for the current mode: 0, or nonzero when it failed
// (the device is closed again then).
int rpmb_setup();
// Forgets what the last verified write response told (start hook).
void rpmb_reset_state();
int rpmb_req_write_multi_block(uint32_t address, uint8_t* data, uint32_t count);
int rpmb_req_read_multi_block(uint32_t address, uint8_t* data, uint32_t count);
int rpmb_req_vfs_write(uint32_t address, uint8_t* data, uint32_t count);
int rpmb_req_vfs_read(uint32_t address, uint8_t* data, uint32_t count);

// File-system command of the record in the node's dataspace.
int do_vfs_work(uintptr_t label);
// Closes what the node's client left open.
void sst_close_node_files(cap_name* node);

namespace kxsst {

// The registered image: entry kxsst_main, the partitions' gates and
// "TZ_msg", the start and exit hooks.
l4host::ProgramImage image(const std::vector<std::string>& partition_gates);

// Start and exit hooks (the program's static initialisation and its end).
void sst_static_init();
void sst_static_exit();

}  // namespace kxsst
