// Commands of the fingerprint-daemon stand-in, shared with the HIDL client
// tool.  The daemon lies outside the system, so these codes are the host's
// own.  Replies carry the bytes listed; events travel as onEvent.
#ifndef TOOLS_CVFINGERPRINT_COMMANDS_H
#define TOOLS_CVFINGERPRINT_COMMANDS_H

#include <cstdint>

namespace cvfp_host {

enum Command : int32_t {
  kCmdEnrol = 1,         // arg: samples (0: 3); events kEvEnrolSample {n, N}, kEvEnrolDone {id}; reply {id}
  kCmdAuthenticate = 2,  // arg: finger id (0: any); event kEvAuthResult {id} or {0} for no match
  kCmdCancel = 3,        // reply: nothing
  kCmdEnumerate = 4,     // reply: the enrolled ids, one byte each
  kCmdRemove = 5,        // arg: finger id; reply {0} removed or {1} not enrolled
  kCmdReadShared = 6,    // reply: the first len bytes of the daemon's shared memory
};

enum Event : int32_t {
  kEvEnrolSample = 1,
  kEvEnrolDone = 2,
  kEvAuthResult = 3,
};

constexpr int kMaxFingers = 5;
constexpr int kSharedBytes = 4096;

}  // namespace cvfp_host

#endif
