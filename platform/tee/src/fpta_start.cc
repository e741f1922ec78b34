// Host start path of the first fingerprint TA program: the TA runs as a task
// of the host kernel, with the time service and the log service in its
// initial capability table (answered by the kernel's stand-ins), and its own
// `main` as the task's first thread.
#include "l4host/host.h"
#include "teehost/tee_host.h"

// The program's own entry, linked under this name.
int fpta_program_main();

namespace teehost {
namespace {
int fpta_entry(int, char**) { return fpta_program_main(); }
}  // namespace

int fpta_host_start(int argc, char** argv) {
  // With the request stream on standard output, nothing of the kernel or the
  // stand-ins may print there.
  std::optional<std::string> sock = setting("TA_SOCKET");
  if (!sock || sock->empty()) claim_stdout_stream();
  l4host::ProgramImage image;
  image.name = "corvane_fpta";
  image.entry = fpta_entry;
  image.caps = {"TZ_reetime", "TZ_log"};
  return l4host::host_main(image, argc, argv);
}

}  // namespace teehost
