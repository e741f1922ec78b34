// fpta-client: drives the fingerprint TA program from the host.
//
//   fpta-client (--ta PROGRAM | --socket PATH) [--chip ID] COMMAND [ARGS]
//
// --chip ID: the sensor chip (hex, default 5781).  A program started with
// --ta gets it as its simulated sensor (FP_HOST_SENSOR) for the commands of
// the fingerprint road, and for every command when --chip is given.
//
// The fingerprint road, each command within one TA program life:
//   enrol IMAGE[:X,Y]... [--config FILE]
//                            enrol a finger from windows of prints (X, Y the
//                            window's corner in the print; the centre without)
//   verify IMAGE[:X,Y] [--config FILE]
//                            authenticate one capture and check its token
//   list [--config FILE]     the enrolled fingers
//   delete FID|all [--config FILE]
//                            remove one finger or all
// The finger is placed through the scene file of the device folder
// (FP_HOST_DEVICE); the configuration is the built-in one unless given.
// Exit status of the road: 0 done (a verified match), 1 no match or not
// enrolled, 2 an error or a bad token.
//
// Commands:
//   session [--config FILE]  create the TA (and sync the configuration in FILE),
//                            ask every payment query, drain the log
//   config FILE              sync the configuration in FILE (459 bytes)
//   payments                 ask every payment query and print the answers
//   create | destroy         the lifecycle commands
//   logcat                   drain the TA log and print its lines
//   pay HEAD1 HEAD2 [LEN]    one payment query; prints the answer in hex
//   send CMD ROOM [HEX] [--segment N]
//                            one fingerprint message, whole or in segments of N bytes
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fpta_client.h"
#include "fpta_road.h"

namespace {

using namespace fpclient;

void usage() {
  fprintf(stderr,
          "usage: fpta-client (--ta PROGRAM | --socket PATH) [--chip ID] COMMAND [ARGS]\n"
          "commands: session [--config FILE] | config FILE | payments | create | destroy |\n"
          "          logcat | pay HEAD1 HEAD2 [LEN] | send CMD ROOM [HEX] [--segment N] |\n"
          "          enrol IMAGE[:X,Y]... | verify IMAGE[:X,Y] | list | delete FID|all\n"
          "          (the last four take [--config FILE])\n");
}

std::string hex(const std::vector<uint8_t>& b, size_t n) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n && i < b.size(); ++i) {
    snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
  }
  return s;
}

bool unhex(const char* s, std::vector<uint8_t>* out) {
  size_t n = strlen(s);
  if (n % 2) return false;
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {s[i], s[i + 1], 0};
    char* end = nullptr;
    long v = strtol(pair, &end, 16);
    if (*end) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  if (b.size() < at + 4) return 0;
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::string text_at(const std::vector<uint8_t>& b, size_t at) {
  std::string s;
  for (size_t i = at; i < b.size() && b[i]; ++i) s += char(b[i]);
  return s;
}

int print_reply(const char* what, const std::optional<Reply>& r) {
  if (!r) {
    printf("%s: no answer\n", what);
    return 1;
  }
  printf("%s: cmd 0x%08x result %d dlen %d\n", what, r->cmd, r->result, r->dlen);
  return 0;
}

int print_log(Client& c) {
  auto lines = c.logcat();
  if (!lines) {
    printf("log: no answer\n");
    return 1;
  }
  for (const auto& l : *lines) printf("%s\n", format_log_line(l).c_str());
  return 0;
}

// The configuration record the TA takes.
constexpr uint32_t kCmdSyncConfig = 0x1007;
constexpr size_t kConfigSize = 459;

bool read_file(const char* path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// Sends the file as it is; the TA refuses a record of another size.
int sync_config(Client& c, const char* path) {
  std::vector<uint8_t> config;
  if (!read_file(path, &config)) {
    fprintf(stderr, "fpta-client: cannot read %s\n", path);
    return 1;
  }
  if (config.size() != kConfigSize)
    fprintf(stderr, "fpta-client: %s has %zu bytes, the TA takes %zu\n", path, config.size(),
            kConfigSize);
  auto r = c.command(kCmdSyncConfig, config, int32_t(config.size()));
  const int bad = print_reply("config", r);
  return bad ? bad : (r->result != 0);
}

int payments(Client& c) {
  int bad = 0;
  if (auto f = c.pay(2, 131)) {
    printf("authenticator name: \"%s\" (len %u)\n", text_at(f->bytes, 0).c_str(), f->desc.len);
  } else {
    bad = 1;
  }
  if (auto f = c.pay(1, 133)) {
    printf("authenticator version: 0x%x\n", f->desc.head3);
  } else {
    bad = 1;
  }
  if (auto f = c.pay(1, 132)) {
    printf("identify result: finger 0x%08x\n", be32(f->bytes, 0));
  } else {
    bad = 1;
  }
  if (auto f = c.pay(2, 150, 128)) {
    printf("identify result (class 2): finger 0x%08x chip \"%s\"\n", be32(f->bytes, 0),
           text_at(f->bytes, 32).c_str());
  } else {
    bad = 1;
  }
  if (auto f = c.pay(2, 130)) {
    printf("enrolled ids: %u\n", f->desc.len / 8);
    for (size_t i = 0; i + 8 <= f->bytes.size(); i += 8) printf("  0x%08x\n", be32(f->bytes, i + 4));
  } else {
    bad = 1;
  }
  return bad;
}

int session(Client& c, const char* config) {
  int bad = 0;
  bad |= print_reply("create", c.command(kCmdCreate, {}, 0));
  if (config) bad |= sync_config(c, config);
  bad |= payments(c);
  printf("log:\n");
  bad |= print_log(c);
  return bad;
}

// The fingerprint road's commands; the TA log goes to standard error when
// one fails.
int road(Client& client, const RoadArgs& args, RoadOptions options) {
  options.out = [](const std::string& l) {
    printf("%s\n", l.c_str());
    fflush(stdout);
  };
  options.err = [](const std::string& l) { fprintf(stderr, "fpta-client: %s\n", l.c_str()); };
  const char* dev = getenv("FP_HOST_DEVICE");
  options.device_dir = dev && *dev ? dev : "fp-device";
  const int rc = run_road(client, args, std::move(options));
  if (rc == kExitError) {
    if (auto lines = client.logcat())
      for (const auto& l : *lines) fprintf(stderr, "%s\n", format_log_line(l).c_str());
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ta, sock;
  bool chip_given = false;
  RoadOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    if (!strcmp(argv[i], "--ta") && i + 1 < argc) {
      ta = argv[++i];
    } else if (!strcmp(argv[i], "--socket") && i + 1 < argc) {
      sock = argv[++i];
    } else if (!strcmp(argv[i], "--chip") && i + 1 < argc) {
      if (!parse_chip_id(argv[++i], &options.chip)) {
        fprintf(stderr, "fpta-client: bad chip id %s\n", argv[i]);
        return 2;
      }
      chip_given = true;
    } else {
      break;
    }
  }
  if (i >= argc || (ta.empty() == sock.empty())) {
    usage();
    return 2;
  }
  const std::string cmd = argv[i++];
  RoadArgs road_args;
  const bool road_cmd = is_road_command(cmd);
  if (road_cmd) {
    std::string why;
    if (!parse_road_args(cmd, std::vector<std::string>(argv + i, argv + argc), &road_args, &why)) {
      fprintf(stderr, "fpta-client: %s\n", why.c_str());
      usage();
      return 2;
    }
    if (!road_args.config_path.empty() &&
        !load_config(road_args.config_path, &options.config, &why)) {
      fprintf(stderr, "fpta-client: %s\n", why.c_str());
      return 2;
    }
  }
  // A started program puts the chip on its simulated bus.
  if (!ta.empty() && (road_cmd || chip_given)) {
    char id[8];
    snprintf(id, sizeof id, "0x%04x", options.chip);
    setenv("FP_HOST_SENSOR", id, 1);
  }
  std::unique_ptr<Connection> conn = ta.empty() ? Connection::connect(sock) : Connection::spawn(ta);
  if (!conn) {
    fprintf(stderr, "fpta-client: cannot reach the TA program\n");
    return road_cmd ? kExitError : 1;
  }
  Client client(*conn);
  int rc = 0;
  if (road_cmd) {
    rc = road(client, road_args, std::move(options));
  } else if (cmd == "session") {
    const char* config = nullptr;
    if (i + 1 < argc && !strcmp(argv[i], "--config")) config = argv[i + 1];
    rc = session(client, config);
  } else if (cmd == "config" && i < argc) {
    rc = sync_config(client, argv[i]);
  } else if (cmd == "payments") {
    rc = payments(client);
  } else if (cmd == "create") {
    rc = print_reply("create", client.command(kCmdCreate, {}, 0));
  } else if (cmd == "destroy") {
    rc = print_reply("destroy", client.command(kCmdDestroy, {}, 0));
  } else if (cmd == "logcat") {
    rc = print_log(client);
  } else if (cmd == "pay" && i + 1 < argc) {
    const uint32_t h1 = uint32_t(strtoul(argv[i], nullptr, 0));
    const uint32_t h2 = uint32_t(strtoul(argv[i + 1], nullptr, 0));
    const uint32_t len = i + 2 < argc ? uint32_t(strtoul(argv[i + 2], nullptr, 0)) : 0;
    auto f = client.pay(h1, h2, len);
    if (!f) {
      printf("pay: no answer\n");
      rc = 1;
    } else {
      printf("pay: head3 0x%x len %u bytes %s\n", f->desc.head3, f->desc.len,
             hex(f->bytes, f->bytes.size()).c_str());
    }
  } else if (cmd == "send" && i + 1 < argc) {
    const uint32_t code = uint32_t(strtoul(argv[i], nullptr, 0));
    const int32_t room = int32_t(strtol(argv[i + 1], nullptr, 0));
    std::vector<uint8_t> data;
    int32_t segment = 0;
    for (int j = i + 2; j < argc; ++j) {
      if (!strcmp(argv[j], "--segment") && j + 1 < argc) {
        segment = int32_t(strtol(argv[++j], nullptr, 0));
      } else if (!unhex(argv[j], &data)) {
        fprintf(stderr, "fpta-client: bad hex data\n");
        return 2;
      }
    }
    auto r = segment > 0 ? client.segmented(code, data, room, segment)
                         : client.command(code, data, room);
    rc = print_reply("send", r);
    if (r) printf("data: %s\n", hex(r->data, size_t(std::max(r->dlen, 0))).c_str());
  } else {
    usage();
    return 2;
  }
  conn->close();
  return rc;
}
