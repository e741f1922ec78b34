// The second fingerprint TA's server loop.  The TA's exports come from the
// table its program entry hands over; each request reaches
// `invoke_command` with the request's byte count as `data_length`.
#include <signal.h>

#include "kx_pf_fp_exports.h"
#include "teehost/tee_host.h"
#include "teehost/tfpta.h"

namespace teehost {
namespace {

TaInvoke invoke_of(const kx_pf_fp_exports_t* ta) {
  return [ta](tarnwick_param_t* param, uint8_t* msg, uint32_t n) {
    ta->invoke_command(param, msg, n);
  };
}

}  // namespace

int tfpta_serve_stream(int in_fd, int out_fd, const kx_pf_fp_exports_t* ta) {
  ta->init();
  const int r = serve_frames(in_fd, out_fd, invoke_of(ta));
  ta->reset();
  return r;
}

}  // namespace teehost

extern "C" int kx_pf_fp_serve(const kx_pf_fp_exports_t* ta) {
  if (!ta || !ta->init || !ta->reset || !ta->invoke_command) return -1;
  // A client that goes away must end its session, not the program.
  signal(SIGPIPE, SIG_IGN);
  ta->init();
  const teehost::TaInvoke invoke = teehost::invoke_of(ta);
  // Behind the gate: the TA-server gate of the start path, served for ever.
  if (teehost::serve_ta_gate_with(invoke)) return 0;
  int r;
  std::optional<std::string> sock = teehost::setting("TA_SOCKET");
  if (sock && !sock->empty()) {
    // The socket's clients follow each other on one TA: the stream ends
    // only when the program can no longer listen.
    r = teehost::serve_frames_on_socket(*sock, invoke);
  } else {
    // Standard output carries the replies; the console is on standard error.
    teehost::console_to_fd(2);
    r = teehost::serve_frames(0, teehost::claim_stdout_stream(), invoke);
  }
  ta->reset();
  return r;
}
