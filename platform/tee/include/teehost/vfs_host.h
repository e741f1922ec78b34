// Host controls of the normal world's file system behind VEXA_VFS_*: its
// folder, the device nodes that host layers serve, fault injection.  System
// code never includes this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace teehost {

// The folder that holds the normal world's file system: the setting NW_ROOT
// (FP_HOST_NW_ROOT), else "fp-nw", relative to the current directory.
std::string nw_root();
void set_nw_root(const std::string& dir);  // tests
// The host path of a normal-world path, or "" when it would leave the folder
// (a "..", "." or empty component, or a relative path).
std::string nw_host_path(const std::string& path);

// A device node ("/dev/...") served by a host layer.
class VfsDevice {
 public:
  virtual ~VfsDevice() = default;
  // A control request; 0 or a negative error.
  virtual int ioctl(uint32_t request, void* arg) = 0;
};
// Registers (or, with null, removes) the device behind `path`.
void vfs_register_device(const std::string& path, std::shared_ptr<VfsDevice> device);

struct VfsFaults {
  int fail_open = 0;       // the next n opens fail (EIO)
  int fail_write = 0;      // the next n writes fail (EIO)
  int fail_read = 0;       // the next n reads fail (EIO)
  int fail_lseek = 0;      // the next n seeks fail (EIO)
  long short_write = -1;   // when >= 0, a write moves at most this many bytes
  long short_read = -1;    // when >= 0, a read moves at most this many bytes
};
void set_vfs_faults(const VfsFaults& f);
// Closes every descriptor and directory, clears faults (devices stay).
void vfs_reset();
// Descriptors and directory handles open now.
unsigned vfs_open_count();

// ---- key library -------------------------------------------------------------
// sst_get_key derives per-id keys from a 32-byte secret of the device folder
// ("sst_key.secret", created on first use, readable only by its owner).
// Tests set their own secret, or make a call fail.
void set_sst_secret(const std::string& secret);  // empty: the device folder's again
// Calls for key id `id` (0: any id) fail with `result` from now on (0 clears).
void set_sst_key_failure(uint32_t id, int result);

// ---- the secure programs' "rom/" ---------------------------------------------
// Files a program opens under "rom/" come from this folder: the setting ROM
// (FP_HOST_ROM), else "fp-rom".
std::string rom_folder();
void set_rom_folder(const std::string& dir);

}  // namespace teehost
