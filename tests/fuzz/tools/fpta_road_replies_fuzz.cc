// Fuzz target of what the client's fingerprint road reads from the TA: the
// reply frames of one road command.  Byte 0 picks the command (enrol, verify,
// list, delete); the rest is a series of messages {u16 length, that many
// bytes}, each the message of the next reply frame.  Whatever the TA answers,
// the road ends with an exit status of 0, 1 or 2, reports success only with
// its closing line, and never reads past a reply.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fpta_road.h"
#include "fuzz_check.h"

namespace {

using namespace fpclient;

struct Fixture {
  std::string root, dev, print;
  int null_fd = -1;
  Fixture() {
    char tmpl[] = "/tmp/fpta-road-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    FUZZ_CHECK(d != nullptr);
    root = d;
    dev = std::string(d) + "/device";
    mkdir(dev.c_str(), 0700);
    // The device key, and a small print to place.
    FILE* k = fopen((dev + "/keymaster_hmac.key").c_str(), "wb");
    FUZZ_CHECK(k != nullptr);
    for (int i = 0; i < 32; ++i) fputc(i, k);
    fclose(k);
    print = std::string(d) + "/print.pgm";
    FILE* p = fopen(print.c_str(), "wb");
    FUZZ_CHECK(p != nullptr);
    fprintf(p, "P5\n96 96\n255\n");
    for (int i = 0; i < 96 * 96; ++i) fputc(i & 0xFF, p);
    fclose(p);
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(null_fd >= 0);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  Fixture& fx = fixture();
  // The reply frames, all in a pipe the client reads; its requests go to
  // /dev/null.
  std::vector<uint8_t> stream;
  size_t i = 1;
  while (i + 2 <= size) {
    const size_t n = std::min<size_t>(size_t(data[i]) | size_t(data[i + 1]) << 8, size - i - 2);
    i += 2;
    uint8_t head[20] = {};
    head[16] = uint8_t(n);
    head[17] = uint8_t(n >> 8);
    stream.insert(stream.end(), head, head + 20);
    stream.insert(stream.end(), data + i, data + i + n);
    i += n;
  }
  int fds[2];
  FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0);
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  FUZZ_CHECK(write(fds[1], stream.data(), stream.size()) == ssize_t(stream.size()));
  close(fds[1]);

  RoadArgs args;
  std::string why;
  const int which = data[0] & 3;
  bool ok = false;
  switch (which) {
    case 0: ok = parse_road_args("enrol", {fx.print, fx.print + ":3,4"}, &args, &why); break;
    case 1: ok = parse_road_args("verify", {fx.print}, &args, &why); break;
    case 2: ok = parse_road_args("list", {}, &args, &why); break;
    default: ok = parse_road_args("delete", {(data[0] & 4) ? "all" : "77"}, &args, &why); break;
  }
  FUZZ_CHECK(ok);
  std::vector<std::string> lines;
  RoadOptions o;
  o.device_dir = fx.dev;
  o.max_queries = 6;
  o.max_rounds = 4;
  o.max_captures = 4;
  o.challenge = 0x0102030405060708ull;
  o.out = [&](const std::string& l) { lines.push_back(l); };
  o.err = [](const std::string&) {};
  std::unique_ptr<Connection> conn = Connection::adopt(fds[0], dup(fx.null_fd));
  Client client(*conn);
  const int rc = run_road(client, args, o);
  conn->close();

  FUZZ_CHECK(rc == kExitOk || rc == kExitNoMatch || rc == kExitError);
  if (rc == kExitOk) {
    FUZZ_CHECK(!lines.empty());
    switch (which) {
      case 0: FUZZ_CHECK(lines.back().rfind("enrolled: fid ", 0) == 0); break;
      case 1:
        FUZZ_CHECK(lines.size() == 3);
        FUZZ_CHECK(lines[0].rfind("match: fid ", 0) == 0);
        FUZZ_CHECK(lines[2] == "token: HMAC verified");
        break;
      case 2: FUZZ_CHECK(lines[0].rfind("fingers: ", 0) == 0); break;
      default: FUZZ_CHECK(lines.back().rfind("removed: ", 0) == 0); break;
    }
  }
  if (which == 1 && rc == kExitNoMatch) FUZZ_CHECK(lines[0].rfind("no match: ", 0) == 0);
  return 0;
}
