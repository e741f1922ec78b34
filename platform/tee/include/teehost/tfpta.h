// Host start path and stream loop of the second fingerprint TA program.
// System code never includes this header.
#pragma once

#include "kx_pf_fp_exports.h"
#include "l4host/host.h"

namespace teehost {

// The program's image: the server loop of the second TA (through the
// program entry's table) as the task's first thread, with TZ_reetime and
// TZ_log in its capability table, and "ta_server" too when `gate` (the
// TA-server gate that a gate's loader hands it).  The task switches
// directory names in trusted storage on and the SPI transcript off.
l4host::ProgramImage tfpta_image(bool gate);

// Creates the host kernel and the TA's task with the stand-ins that answer
// its time and log services and runs the image; returns its result.  With
// the stream on standard output, nothing else may print there.
int tfpta_host_start(int argc, char** argv);

// `ta->init`, the frames of `in_fd` answered on `out_fd` with the request's
// byte count as `data_length`, then `ta->reset`.  Returns 0 at a clean end
// of the stream, -1 on a broken frame.
int tfpta_serve_stream(int in_fd, int out_fd, const kx_pf_fp_exports_t* ta);

}  // namespace teehost
