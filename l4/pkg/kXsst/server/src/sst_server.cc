// Storage service: the byte protocol of a pipe and the file-system command
// record of a file-system partition's dataspace.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "sst_key.h"
#include "sst_log.h"
#include "sst_server.h"
#include "vexa_vfs.h"

namespace {

// The code is the third request byte. Except for an unknown code, whose reply is emptied, dispatch
// echoes it as the third reply byte.
constexpr uint8_t OP_INFO = 1, OP_OPEN = 2, OP_RPMB_WRITE = 6, OP_RPMB_READ = 7, OP_DIR = 32,
                  OP_OWN_KEY = 33, OP_HWID = 34, OP_PART_KEY = 35, OP_RPMB_MODE = 36,
                  OP_ROOT_OF_TRUST = 37, OP_VFS = 64;
constexpr uint32_t kDsMapControl = 0xE8;
// The client maps its pipe's dataspace to read and write it, never to
// delete it.
constexpr unsigned kDsRights = L4_CAP_RIGHT_R | L4_CAP_RIGHT_W;
constexpr uint32_t kHwidKey = 11;
// Dispatch checks a requested key length against these before it calls op_key, whose stack buffer
// holds exactly kMaxKey bytes.
constexpr uint32_t kMaxKey = 128, kMaxHwid = 8;
// The first 32 bytes of a file-system dataspace are the command record; names and file data start
// right after them.
constexpr uint32_t kHead = 32;
// Longest name and longest joined path, without the terminating zero; buffers therefore have one
// byte more.
constexpr size_t kNameRoom = 256;

// The reply: byte 0, the count of bytes after byte 1, the opcode, a 32-bit
// little-endian status, then the payload; bytes past 252 are dropped.
class Reply {
 public:
  // Rewinding here means a failure reply replaces anything already written to the frame.
  explicit Reply(kx::IpcFrame& f) : f_(f) { f_.reset_reply(); }
  // `count` covers the opcode, the four status bytes and the payload, so a reply without payload
  // has count 5.
  void head(uint8_t b0, uint8_t count, uint8_t op, int32_t status) {
    f_.put_u8(b0);
    f_.put_u8(count);
    f_.put_u8(op);
    u32(uint32_t(status));
  }
  void u8(uint8_t v) { f_.put_u8(v); }
  // Written byte by byte because put_u32 would round the position up to a multiple of 4: the
  // status starts at byte 3, and alignment would leave a gap.
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) f_.put_u8(uint8_t(v >> (8 * i)));
  }
  void bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) f_.put_u8(p[i]);
  }

 private:
  kx::IpcFrame& f_;
};

// Sends a reply that is only a head. It also serves for success, with status 0. The returned label
// is 0 either way, so the client learns the outcome from the status in the reply.
long failure(kx::IpcFrame& f, uint8_t op, int32_t status, uint8_t b0 = 0) {
  Reply r(f);
  r.head(b0, 5, op, status);
  return 0;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Lets dispatch tell an empty node list (status -2) from a list in which the label has no match
// (status -6).
bool any_node() { return g_cap_name_list != nullptr; }

// The directory path that operation 32 reports.
size_t partition_path(const cap_name* node, char* out, size_t room) {
  const sst_partition& r = g_partition_info[node->pipe_state];
  // 13 is the length of the literal without its terminator, so this is a prefix test: a longer
  // name that begins the same way takes the first path too.
  int n = strncmp(r.partition_name, "l2_drm_common", 13) == 0
              ? snprintf(out, room, "/system/qvr/drm")
              : snprintf(out, room, "/data/qvr/%s", r.partition_name);
  return n < 0 ? 0 : size_t(n);
}

// Fetches key `key_id` and replies with level, length and key bytes. The caller must already have
// limited n to kMaxKey, and a nonzero result of sst_get_key becomes the client's status.
long op_key(kx::IpcFrame& f, uint8_t op, uint32_t key_id, uint32_t n, cap_name*) {
  uint8_t key[kMaxKey];
  int r = sst_get_key(key_id, key, n);
  if (r != 0) {
    if (op == OP_HWID)
      SST_LOGE("sst_get_hwid err %d\n", r);
    else
      SST_LOGE("sst_get_hukey err %d\n", r);
    memset(key, 0, sizeof key);
    return failure(f, op, r);
  }
  Reply rep(f);
  // Seven is opcode (1), status (4), level (1) and length (1). The largest key, 128 bytes, gives
  // 135, which still fits the count byte.
  rep.head(0, uint8_t(n + 7), op, 0);
  rep.u8(SST_PRIORITY_LEVEL_2);
  rep.u8(uint8_t(n));
  rep.bytes(key, n);
  memset(key, 0, sizeof key);
  return 0;
}

}  // namespace

// Refusals return label 0 and carry a negative status in the reply; negative labels come with an
// emptied reply. Request variables start at 0 because a read past the frame's end leaves them
// untouched.
long sst_server::dispatch(uintptr_t label, kx::IpcFrame& f) {
  uint8_t b0 = 0, b1 = 0, op = 0, level = 0;
  f.get_u8(&b0);
  f.get_u8(&b1);
  f.get_u8(&op);
  switch (op) {
    case OP_INFO:
    case OP_OPEN: {
      f.get_u8(&level);
      if (level != SST_PRIORITY_LEVEL_1 && level != SST_PRIORITY_LEVEL_2) {
        if (op == OP_INFO)
          SST_LOGE(" priority_level error ! \n");
        else
          SST_LOGE("OPEN CAP priority_level error! \n");
        return failure(f, op, -2, op == OP_OPEN ? 1 : 0);
      }
      cap_name* node = sst_find_node_by_label(label);
      if (!node) return failure(f, op, any_node() ? -6 : -2, op == OP_OPEN ? 1 : 0);
      const sst_partition& part = *node->partition;
      Reply r(f);
      if (op == OP_INFO) {
        // The count 19 is 5 for opcode and status, plus level (1), byte size (4), flag (1), block
        // count (4) and the write limit (4).
        r.head(b0, 19, op, 0);
        r.u8(level);
        r.u32(uint32_t(part.byte_size));
        r.u8(part.flag);
        r.u32(uint32_t(part.size));
        r.u32(g_rpmb_max_wr_size);
        return 0;
      }
      r.head(b0, 5, op, 0);
      l4_cap_idx_t ds = g_sst_ds[node->pipe_state];
      // The head ends after byte 6, so the 4-aligned map item lands at byte 8. If b0 is not 1 or
      // the capability is invalid, the client still gets status 0 but no item.
      if (b0 == 1 && l4_is_valid_cap(ds)) f.put_item(kDsMapControl, l4_obj_fpage(ds, 0, kDsRights));
      return 0;
    }
    case OP_RPMB_WRITE:
    case OP_RPMB_READ: {
      f.get_u8(&level);
      // Four single bytes have been read by now, so these aligned words sit at bytes 4 and 8 of
      // the request.
      uint32_t offset = 0, count = 0;
      f.get_u32(&offset);
      f.get_u32(&count);
      cap_name* node = sst_find_node_by_label(label);
      // The level byte and the partition's own kind must both be RPMB: a
      // file-system partition has no blocks of its own in the RPMB area.
      if (level != SST_PRIORITY_LEVEL_1 || !node ||
          node->partition->sst_level != SST_PRIORITY_LEVEL_1) {
        SST_LOGE(" SST_PRIORITY_LEVEL_1 != priority_level! \n");
        return failure(f, op, -2);
      }
      const sst_partition& part = *node->partition;
      const bool write = op == OP_RPMB_WRITE;
      // Bit 0 of the flag permits writing and bit 2 permits reading; a missing bit gives -13.
      if (!(part.flag & (write ? 0x1 : 0x4))) {
        SST_LOGE("curr_cap_name->block_rw flag wrong!\n");
        return failure(f, op, -13);
      }
      // Rounds up to whole 256-byte blocks: 256 gives 1, 257 gives 2. Testing the remainder avoids
      // adding 255 to a 32-bit count, which could wrap.
      const uint64_t blocks = count / 256 + (count % 256 ? 1 : 0);
      // The sum is 64-bit so that an offset near the 32-bit maximum cannot wrap round and pass the
      // limits below.
      const uint64_t end = uint64_t(offset) + blocks;
      // The client's offset is relative to its partition, and part.start is in bytes. With start
      // 4096 and offset 3, the address is 16 + 3 = 19.
      const uint64_t address = uint64_t(offset) + part.start / 256;
      // The transfer must fit the partition's block count, its byte size and the whole RPMB area.
      // With size 16, offset 15 and count 300, two blocks are needed, end is 17, and the request
      // is refused.
      if (end > part.size || end * 256 > part.byte_size || address + blocks > SST_RPMB_LIMIT) {
        if (write)
          SST_LOGE("write size beyond sector limited!!!! %d>=%d\n", int(offset), int(part.size));
        else
          SST_LOGE("read size beyond sector limited!!!! %d>=%d\n", int(offset), int(part.size));
        return failure(f, op, -2);
      }
      // The data passes through the node's dataspace, so the count must fit there as well as in
      // the partition.
      if (count > SST_RPMB_DS_SIZE || !node->ds) return failure(f, op, -2);
      int status;
      if (write)
        status = g_rpmb_mode ? rpmb_req_vfs_write(uint32_t(address), node->ds, count)
                             : rpmb_req_write_multi_block(uint32_t(address), node->ds, count);
      else
        status = g_rpmb_mode ? rpmb_req_vfs_read(uint32_t(address), node->ds, count)
                             : rpmb_req_read_multi_block(uint32_t(address), node->ds, count);
      if (status == SST_NO_REPLY) {
        f.reset_reply();
        return -1;
      }
      // Only a successful write clears the buffer. A read must leave it alone because the client
      // collects its data there.
      if (write && status == 0) memset(node->ds, 0, SST_RPMB_DS_SIZE);
      return failure(f, op, status);
    }
    case OP_DIR: {
      f.get_u8(&level);
      cap_name* node = sst_find_node_by_label(label);
      if (level != SST_PRIORITY_LEVEL_2 || !node) {
        SST_LOGE(" SST_PRIORITY_LEVEL_2 != priority_level \n");
        return failure(f, op, -2);
      }
      char path[256];
      size_t n = partition_path(node, path, sizeof path);
      SST_LOGD("g_partition_info[%d].partition_name is %s\n", int(node->pipe_state),
               g_partition_info[node->pipe_state].partition_name);
      SST_LOGD("length is %x \n", unsigned(n));
      Reply r(f);
      r.head(0, uint8_t(n + 7), op, 0);
      r.u8(SST_PRIORITY_LEVEL_2);
      r.u8(uint8_t(n));
      if (n <= 199) r.bytes(reinterpret_cast<const uint8_t*>(path), n);
      return 0;
    }
    case OP_OWN_KEY:
    case OP_HWID:
    case OP_PART_KEY: {
      f.get_u8(&level);
      uint8_t n = 0, t = 0;
      f.get_u8(&n);
      // Only this operation carries a third argument, the index of the partition whose key is
      // wanted.
      if (op == OP_PART_KEY) f.get_u8(&t);
      cap_name* node = sst_find_node_by_label(label);
      if (level != SST_PRIORITY_LEVEL_2 || !node) {
        SST_LOGE(" SST_PRIORITY_LEVEL_2 != priority_level \n");
        return failure(f, op, -2);
      }
      const int p = int(node->pipe_state);
      if (n > (op == OP_HWID ? kMaxHwid : kMaxKey)) {
        SST_LOGE(" key too long !\n");
        return failure(f, op, -2);
      }
      if (op == OP_OWN_KEY) {
        // Pipe 0 and the pipes from g_rpmb_pipe_id_start upwards have no key here. The others use
        // their index plus one as key id, so pipe 3 gets key 4.
        if (p < 1 || p >= g_rpmb_pipe_id_start) {
          SST_LOGE("tee id %d incorrect!!!\n", p);
          return failure(f, op, -2);
        }
        return op_key(f, op, uint32_t(p + 1), n, node);
      }
      if (op == OP_HWID) {
        // Unlike the partition's own key, this is also open to pipe 0, and the key id is fixed
        // rather than derived from the pipe.
        if (p >= g_rpmb_pipe_id_start) {
          SST_LOGE("current tee id exceed limited!!!\n");
          return failure(f, op, -2);
        }
        return op_key(f, op, kHwidKey, n, node);
      }
      // Only pipe 1 may ask for another partition's key. With g_rpmb_pipe_id_start at 10, t may be
      // 0 to 9, giving key ids 1 to 10.
      if (p != 1 || int(t) > g_rpmb_pipe_id_start - 1) {
        SST_LOGE("tee id %d incorrect!!!\n", p);
        return failure(f, op, -2);
      }
      return op_key(f, op, uint32_t(t) + 1, n, node);
    }
    case OP_RPMB_MODE: {
      Reply r(f);
      r.head(0, 6, op, -2);
      r.u8(uint8_t(g_rpmb_mode));
      return 0;
    }
    case OP_ROOT_OF_TRUST: {
      f.get_u8(&level);
      uint8_t n = 0;
      f.get_u8(&n);
      if (level != SST_PRIORITY_LEVEL_2) {
        SST_LOGE(" SST_PRIORITY_LEVEL_2 != priority_level \n");
        return failure(f, op, -1);
      }
      // Keeps the copy inside the array; a smaller n returns just its first n bytes.
      if (n > sizeof g_root_of_trust) {
        SST_LOGE(" info too long !\n");
        return failure(f, op, -1);
      }
      Reply r(f);
      r.head(0, uint8_t(n + 7), op, 0);
      r.u8(SST_PRIORITY_LEVEL_2);
      r.u8(n);
      r.bytes(g_root_of_trust, n);
      return 0;
    }
    case OP_VFS: {
      f.get_u8(&level);
      cap_name* node = sst_find_node_by_label(label);
      // File commands run only on a file-system partition's own dataspace.
      if (level != SST_PRIORITY_LEVEL_2 || !node ||
          node->partition->sst_level != SST_PRIORITY_LEVEL_2) {
        SST_LOGE("priority level not matched: %d\n\n", level);
        return failure(f, op, -2);
      }
      // This status says only whether the command was carried out or refused as a whole. The
      // result of the file call is in the dataspace, so status 0 can accompany a failed open.
      return failure(f, op, do_vfs_work(label));
    }
    default:
      SST_LOGD(" sst default sst ! \n");
      f.reset_reply();
      return -38;
  }
}

// ---- file-system commands ------------------------------------------------------

namespace {

// Records an open descriptor in the first free slot, where 0 means free. It returns false when the
// table is full, and the caller must then close the descriptor.
bool track_fd(cap_name* n, int fd) {
  for (int& s : n->fds)
    if (s == 0) {
      s = fd;
      return true;
    }
  return false;
}
// Descriptors arrive as plain numbers from the client, so each one is checked against the node's
// own table before use. Zero is refused first because it would match a free slot.
bool owns_fd(const cap_name* n, int fd) {
  if (fd <= 0) return false;
  for (int s : n->fds)
    if (s == fd) return true;
  return false;
}
void untrack_fd(cap_name* n, int fd) {
  for (int& s : n->fds)
    if (s == fd) s = 0;
}
bool track_dir(cap_name* n, uint64_t d) {
  for (uint64_t& s : n->dirs)
    if (s == 0) {
      s = d;
      return true;
    }
  return false;
}
// Handle 0 would match a free slot, so it is refused before the search.
bool owns_dir(const cap_name* n, uint64_t d) {
  if (d == 0) return false;
  for (uint64_t s : n->dirs)
    if (s == d) return true;
  return false;
}
void untrack_dir(cap_name* n, uint64_t d) {
  for (uint64_t& s : n->dirs)
    if (s == d) s = 0;
}

// A name of the data area joined to the partition's directory.  The name is
// copied out of the shared dataspace first, so the client cannot change it
// between the check and the call.  0, or the error number of a refused name.
int join_name(const char* dir, const uint8_t* data, uint32_t data_room, uint32_t off, uint32_t len,
              char* out) {
  if (len > kNameRoom) return ENAMETOOLONG;
  // The 64-bit sum matters: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits and
  // pass.
  if (uint64_t(off) + len > data_room) return EINVAL;
  char name[kNameRoom + 1];
  // The zero fill and the extra byte terminate the name even at the full 256 bytes. A zero byte
  // inside the client's data ends the name early.
  memset(name, 0, sizeof name);
  memcpy(name, data + off, len);
  if (name[0] == '/') return EINVAL;
  // No ".." component anywhere.
  for (const char* p = name; *p;) {
    // Takes one component at a time and compares it whole: "a/../b" is refused at its second
    // component, while "a..b" passes.
    const char* e = strchr(p, '/');
    size_t n = e ? size_t(e - p) : strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return EINVAL;
    if (!e) break;
    p = e + 1;
  }
  size_t dl = strlen(dir), nl = strlen(name);
  // The terminator is not counted, so `out` needs kNameRoom + 1 bytes. A 15-byte directory accepts
  // a name of up to 241 bytes.
  if (dl + nl > kNameRoom) return ENAMETOOLONG;
  memcpy(out, dir, dl);
  memcpy(out + dl, name, nl + 1);
  return 0;
}

}  // namespace

// Closes whatever files and directories the node still holds. Each slot is zeroed afterwards, so a
// second call does not close anything twice.
void sst_close_node_files(cap_name* node) {
  for (int& fd : node->fds)
    if (fd) {
      VEXA_VFS_close(fd);
      fd = 0;
    }
  for (uint64_t& d : node->dirs)
    if (d) {
      VEXA_VFS_closedir(d);
      d = 0;
    }
}

// Runs one command from the record at the start of the dataspace: command at byte 0, result at 4,
// error at 8, arguments at 16, 20 and 24. Returns 0 even when the file call fails, and -2 for a
// missing node or dataspace or an unknown command.
int do_vfs_work(uintptr_t label) {
  cap_name* node = sst_find_node_by_label(label);
  if (!node || !node->ds) {
    SST_LOGE("not found the capability\n\n");
    return -2;
  }
  uint8_t* ds = node->ds;
  uint8_t* data = ds + kHead;
  const uint32_t data_room = SST_VFS_DS_SIZE - kHead;
  char dir[64];
  // The trailing slash is needed because join_name puts the name straight after this string.
  snprintf(dir, sizeof dir, "/data/qvr/%s/", g_partition_info[node->pipe_state].partition_name);

  // The head is read once; the client may change the dataspace meanwhile.
  uint8_t head[kHead];
  memcpy(head, ds, kHead);
  // Only the lowest byte selects the command; the other three are ignored.
  const uint32_t cmd = le32(head) & 0xFF;
  const uint32_t a1 = le32(head + 16), a2 = le32(head + 20), a3 = le32(head + 24);
  // Commands P and Q take a 64-bit directory handle, low word first, from bytes 16 to 23. Command
  // O delivers it at bytes 24 to 31, so the client has to move it.
  const uint64_t h1 = uint64_t(a1) | (uint64_t(a2) << 32);

  int32_t result = -1;
  // While this stays 0, a failure is taken to come from the VFS, and its own error number is
  // reported at the end.
  int err = 0;          // a refusal's error number
  bool ok = false;
  bool store_result = true;
  char path[kNameRoom + 1], path2[kNameRoom + 1];

  auto fd_arg = [&](int* fd) {
    *fd = int(a1);
    if (!owns_fd(node, *fd)) {
      err = EBADF;
      return false;
    }
    return true;
  };
  auto count_ok = [&](uint32_t c) {
    // Reads and writes work directly on the data area, so a count beyond its size would run past
    // the dataspace.
    if (c > data_room) {
      err = EINVAL;
      return false;
    }
    return true;
  };

  switch (cmd) {
    case 'A':
      if ((err = join_name(dir, data, data_room, 0, a3, path)) == 0) {
        result = VEXA_VFS_open(path, a1, a2);
        ok = result >= 0;
        // Without a slot the descriptor could neither be used by the client nor closed by
        // sst_close_node_files, so it is closed at once and EMFILE reported.
        if (ok && !track_fd(node, result)) {
          VEXA_VFS_close(result);
          result = -1;
          ok = false;
          err = EMFILE;
        }
      }
      break;
    case 'B':
    case 'C': {
      int fd;
      if (fd_arg(&fd) && count_ok(a2)) {
        result = cmd == 'B' ? VEXA_VFS_read(fd, data, a2) : VEXA_VFS_write(fd, data, a2);
        ok = result >= 0;
      }
      break;
    }
    case 'D': {
      int fd;
      if (fd_arg(&fd)) {
        result = VEXA_VFS_close(fd);
        // The slot is freed even if the close failed, so the client cannot use that number again
        // unless a later open returns it.
        untrack_fd(node, fd);
        ok = result == 0;
      }
      break;
    }
    case 'E': {
      int fd;
      if (fd_arg(&fd)) {
        result = VEXA_VFS_ftruncate(fd, a2);
        ok = result == 0;
      }
      break;
    }
    case 'F':
      if ((err = join_name(dir, data, data_room, 0, a1, path)) == 0) {
        result = VEXA_VFS_unlink(path);
        ok = result == 0;
      }
      break;
    case 'G': {
      int fd;
      if (fd_arg(&fd)) {
        // The offset is taken as signed, so 0xFFFFFFFF means -1 and backward seeks are possible.
        result = VEXA_VFS_lseek(fd, int32_t(a2), int(a3));
        ok = result >= 0;
      }
      break;
    }
    case 'H':
    case 'I':
      // The second name follows the first with no separator: lengths 5 and 7 put them at data
      // bytes 0 to 4 and 5 to 11. The first refusal leaves its error number in err.
      if ((err = join_name(dir, data, data_room, 0, a1, path)) == 0 &&
          (err = join_name(dir, data, data_room, a1, a2, path2)) == 0) {
        result = cmd == 'H' ? VEXA_VFS_rename(path, path2) : VEXA_VFS_copy(path, path2);
        ok = result == 0;
      }
      break;
    case 'J':
    case 'K':
    case 'L': {
      int fd;
      if (fd_arg(&fd)) {
        result = cmd == 'J' ? VEXA_VFS_tell(fd) : cmd == 'K' ? VEXA_VFS_size(fd) : VEXA_VFS_get_flags(fd);
        ok = result >= 0;
      }
      break;
    }
    case 'M':
      if ((err = join_name(dir, data, data_room, 0, a2, path)) == 0) {
        result = VEXA_VFS_mkdir(path, a1);
        ok = result >= 0;
      }
      break;
    case 'N':
      if ((err = join_name(dir, data, data_room, 0, a1, path)) == 0) {
        result = VEXA_VFS_rmdir(path);
        ok = result >= 0;
      }
      break;
    case 'O': {
      uint64_t h = 0;
      if ((err = join_name(dir, data, data_room, 0, a1, path)) == 0) {
        h = VEXA_VFS_opendir(path);
        ok = h != 0;
        if (ok && !track_dir(node, h)) {
          VEXA_VFS_closedir(h);
          h = 0;
          ok = false;
          err = EMFILE;
        }
      }
      // The handle is stored on failure too, as 0, which is how the client sees that the open
      // failed. The result word at byte 4 is left unwritten for this command.
      put_le32(ds + 24, uint32_t(h));
      put_le32(ds + 28, uint32_t(h >> 32));
      store_result = false;
      break;
    }
    case 'P':
      if (!owns_dir(node, h1)) {
        err = EBADF;
      } else {
        // An oversized count is cut down to the data area here, not refused as for read and write.
        result = VEXA_VFS_readdir(h1, data, a3 < data_room ? a3 : data_room);
        ok = result >= 0;
      }
      break;
    case 'Q':
      if (!owns_dir(node, h1)) {
        err = EBADF;
      } else {
        result = VEXA_VFS_closedir(h1);
        untrack_dir(node, h1);
        ok = result == 0;
      }
      break;
    default:
      SST_LOGE("cmd(%d) not supported\n\n", int(cmd));
      // Leaves before the stores below, so an unknown command changes nothing in the dataspace.
      return -2;
  }
  if (store_result) put_le32(ds + 4, uint32_t(result));
  // The error word is written only on failure. After a success it keeps its old content, so it
  // means something only once the result, or the handle of command O, shows a failure.
  if (!ok) put_le32(ds + 8, uint32_t(err ? err : VEXA_VFS_errno()));
  return 0;
}
