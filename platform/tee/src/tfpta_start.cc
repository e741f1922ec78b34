// Host start path of the second fingerprint TA program: the TA runs as a
// task of the host kernel, with the time service and the log service in its
// initial capability table (answered by the kernel's stand-ins), and the
// platform's server loop as the task's first thread, fed with the table of
// exports that the TA's program entry hands over.
#include "teehost/tee_host.h"
#include "teehost/tfpta.h"

namespace teehost {
namespace {

int tfpta_entry(int, char**) {
  // What the program switches in the layer belongs to its task: the second
  // TA's names in trusted storage hold directories, and a frame read alone
  // moves tens of kilobytes, too much for a transcript.
  storage_use_directories(true);
  spi_set_transcript(false);
  return kx_pf_fp_serve(tessmark_fpta_entry());
}

}  // namespace

l4host::ProgramImage tfpta_image(bool gate) {
  l4host::ProgramImage image;
  image.name = "tessmark_fpta";
  image.entry = tfpta_entry;
  image.caps = {"TZ_reetime", "TZ_log"};
  if (gate) image.caps.push_back("ta_server");
  return image;
}

int tfpta_host_start(int argc, char** argv) {
  // With the request stream on standard output, nothing of the kernel or the
  // stand-ins may print there.
  std::optional<std::string> sock = setting("TA_SOCKET");
  if (!sock || sock->empty()) claim_stdout_stream();
  return l4host::host_main(tfpta_image(false), argc, argv);
}

}  // namespace teehost
