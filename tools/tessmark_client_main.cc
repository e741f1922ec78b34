// tessmark-client: drives the second fingerprint TA program from the host.
//
//   tessmark-client (--ta PROGRAM | --socket PATH) [--chip ID] [--user N] COMMAND [ARGS]
//
// --ta starts PROGRAM with the chip ID (hex, default 96) on its simulated
// bus (FP_HOST_SENSOR); --user N is the user whose fingers the commands see
// (default 0).  The finger is placed through the scene file of the device
// folder (FP_HOST_DEVICE), where the token check also finds the device key.
//
// Commands, each within one TA program life:
//   enrol IMAGE[:X,Y]...     enrol a finger from windows of prints (X, Y the
//                            window's corner in the print; the centre without)
//   verify IMAGE[:X,Y] [--learn]
//                            recognise one capture and check its token; with
//                            --learn the match is learned into its template
//   list                     the enrolled fingers
//   delete FID|all           remove one finger or all
//   request CODE [WORD]...   one request; prints the reply words and log text
//   payments                 the three payment queries, decoded
// Exit status: 0 done (a verified match), 1 no match or already enrolled,
// 2 an error or a bad token.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tessmark_client.h"

namespace {

using namespace tmclient;

void usage() {
  fprintf(stderr,
          "usage: tessmark-client (--ta PROGRAM | --socket PATH) [--chip ID] [--user N] COMMAND [ARGS]\n"
          "commands: enrol IMAGE[:X,Y]... | verify IMAGE[:X,Y] [--learn] | list | delete FID|all |\n"
          "          request CODE [WORD]... | payments\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string ta, sock;
  uint16_t chip = kDefaultChip;
  ToolOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    if (!strcmp(argv[i], "--ta") && i + 1 < argc) {
      ta = argv[++i];
    } else if (!strcmp(argv[i], "--socket") && i + 1 < argc) {
      sock = argv[++i];
    } else if (!strcmp(argv[i], "--chip") && i + 1 < argc) {
      if (!fpclient::parse_chip_id(argv[++i], &chip)) {
        fprintf(stderr, "tessmark-client: bad chip id %s\n", argv[i]);
        return kExitError;
      }
    } else if (!strcmp(argv[i], "--user") && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long u = strtoul(argv[++i], &end, 10);
      if (!*argv[i] || *end || u > 0xFFFF) {
        fprintf(stderr, "tessmark-client: bad user %s (0 to 65535)\n", argv[i]);
        return kExitError;
      }
      options.user = uint32_t(u);
    } else {
      break;
    }
  }
  if (i >= argc || (ta.empty() == sock.empty())) {
    usage();
    return kExitError;
  }
  const std::string cmd = argv[i++];
  ToolArgs args;
  std::string why;
  if (!parse_tool_args(cmd, std::vector<std::string>(argv + i, argv + argc), &args, &why)) {
    fprintf(stderr, "tessmark-client: %s\n", why.c_str());
    usage();
    return kExitError;
  }
  if (!ta.empty()) {
    char id[8];
    snprintf(id, sizeof id, "0x%02x", chip);
    setenv("FP_HOST_SENSOR", id, 1);
  }
  const char* dev = getenv("FP_HOST_DEVICE");
  options.device_dir = dev && *dev ? dev : "fp-device";
  options.out = [](const std::string& l) {
    printf("%s\n", l.c_str());
    fflush(stdout);
  };
  options.err = [](const std::string& l) { fprintf(stderr, "tessmark-client: %s\n", l.c_str()); };

  std::unique_ptr<Connection> conn =
      ta.empty() ? Connection::connect(sock) : Connection::spawn(ta);
  if (!conn) {
    fprintf(stderr, "tessmark-client: cannot reach the TA program\n");
    return kExitError;
  }
  TaClient client(*conn);
  const int rc = run_tool(client, args, std::move(options));
  conn->close();
  return rc;
}
