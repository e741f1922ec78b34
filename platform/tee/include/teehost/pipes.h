// Host-side controls of the loader library's pipes (kx_pf_pipe.h): the
// table of host names, the handlers that serve a host's pipes, a record of
// every call and failures injected per call.  System code never includes
// this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace teehost::pipes {

// A host's service: the buffer of one transfer, answered in place.
using Handler = std::function<void(uint8_t* buf, uint32_t out_len, uint32_t in_len)>;

void set_host(const std::string& name, uint32_t host_id);
void serve(uint32_t host_id, Handler handler);

struct Call {
  std::string function;        // "VEXA_GetHostID", "VEXA_CreatePipe", ...
  std::vector<uint32_t> args;  // numeric arguments in order (pipe and host ids, sizes)
  std::string name;            // VEXA_GetHostID's name
  int result = 0;
};
std::vector<Call> calls();

// The next `count` calls of `function` fail with `code`.
void fail(const std::string& function, int code, unsigned count = 1);

// Pipes open now.
unsigned open_pipes();

// Forgets hosts, handlers, pipes, calls and failures.
void reset();

}  // namespace teehost::pipes
