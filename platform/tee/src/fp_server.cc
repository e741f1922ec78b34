// The first fingerprint TA's server loop: kx_pf_fp_init once, then one
// kx_pf_fp_invoke_command per request frame (ta_stream.cc), on standard
// input and output, on the Unix socket named by the setting TA_SOCKET, or
// behind the TA-server gate of its task.
#include <signal.h>

#include "kx_pf_fp.h"
#include "teehost/tee_host.h"

namespace teehost {
namespace {

void invoke_first_ta(tarnwick_param_t* param, uint8_t* msg, uint32_t) {
  kx_pf_fp_invoke_command(param, msg);
}

}  // namespace

int serve_stream(int in_fd, int out_fd) { return serve_frames(in_fd, out_fd, invoke_first_ta); }

}  // namespace teehost

extern "C" int kx_pf_fp_main(void) {
  // A client that goes away must end its session, not the program.
  signal(SIGPIPE, SIG_IGN);
  kx_pf_fp_init();
  // Behind the gate: the TA-server gate of the host start path.
  if (teehost::serve_ta_gate_with(teehost::invoke_first_ta)) return 0;
  std::optional<std::string> sock = teehost::setting("TA_SOCKET");
  if (sock && !sock->empty()) return teehost::serve_frames_on_socket(*sock, teehost::invoke_first_ta);
  // Standard output carries the replies; the console is on standard error.
  teehost::console_to_fd(2);
  return teehost::serve_stream(0, teehost::claim_stdout_stream());
}
