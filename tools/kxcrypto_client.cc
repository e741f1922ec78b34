// kxcrypto-client: runs the crypto server kXCrypto as a task in this process
// and, as a client task of the hardware crypto client, prints the SHA-1 or
// SHA-256 digest of a file or N random bytes in hex.
//
//   kxcrypto-client sha1 FILE
//   kxcrypto-client sha256 FILE
//   kxcrypto-client random N
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kx_pf_cp_hwc.h"
#include "kxcrypto_host.h"
#include "sochost/crypto_devices.h"

namespace {

// Largest piece handed to the server in one call, for digest input and random output alike.
constexpr uint32_t kChunk = KX_HWC_BUFFER_SIZE - 8;

int usage() {
  std::fprintf(stderr, "usage: kxcrypto-client sha1 FILE | sha256 FILE | random N\n");
  return 2;
}

void print_hex(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) std::printf("%02x", b[i]);
}

int digest(bool sha256, const char* path) {
  // A path of - reads standard input, which is why each close below is skipped for stdin.
  std::FILE* f = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "kxcrypto-client: cannot open %s\n", path);
    return 1;
  }
  kx_pf_cp_hwc_context* ctx = nullptr;
  if (kx_pf_cp_hwc_open(&ctx, KX_HWC_CLASS_DIGEST, sha256 ? KX_HWC_ACT_SHA256 : KX_HWC_ACT_SHA1) != 0) {
    std::fprintf(stderr, "kxcrypto-client: no session on TZ_crypto\n");
    if (f != stdin) std::fclose(f);
    return 1;
  }
  int rc = kx_pf_cp_hwc_md_starts(ctx);
  std::vector<uint8_t> buf(kChunk);
  size_t n;
  // An empty input makes no update call, so the finish gives the digest of the empty message.
  // fread returns 0 for a read error as well as at the end, so ferror must be asked before the
  // digest is finished.
  while (rc == 0 && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
    rc = kx_pf_cp_hwc_md_update(ctx, buf.data(), uint32_t(n));
  if (rc == 0 && std::ferror(f)) rc = -1;
  uint8_t out[32];
  // Room on the way in, digest length on the way out: 20 bytes for SHA-1, all 32 for SHA-256.
  uint32_t out_len = sizeof out;
  if (rc == 0) rc = kx_pf_cp_hwc_md_finish(ctx, out, &out_len);
  kx_pf_cp_hwc_close(ctx);
  if (f != stdin) std::fclose(f);
  if (rc != 0) {
    std::fprintf(stderr, "kxcrypto-client: the crypto server failed (%d)\n", rc);
    return 1;
  }
  print_hex(out, out_len);
  std::printf("  %s\n", path);
  return 0;
}

int random_bytes(const char* count) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(count, &end, 10);
  // Refuses an empty argument, trailing characters and more than 1 GiB. strtoull turns -1 and
  // numbers that are too large into its highest value, which the limit catches.
  if (!*count || *end || n > (1ull << 30)) return usage();
  kx_pf_cp_hwc_context* ctx = nullptr;
  if (kx_pf_cp_hwc_open(&ctx, KX_HWC_CLASS_RANDOM, KX_HWC_ACT_RANDOM) != 0) {
    std::fprintf(stderr, "kxcrypto-client: no session on TZ_crypto\n");
    return 1;
  }
  std::vector<uint8_t> buf(kChunk);
  int rc = 0;
  // done grows even after a failure, but the rc test ends the loop first. A count of 0 asks for
  // nothing and prints an empty line.
  for (unsigned long long done = 0; rc == 0 && done < n;) {
    uint32_t k = uint32_t(std::min<unsigned long long>(kChunk, n - done));
    rc = kx_pf_cp_hwc_rd_random(ctx, buf.data(), k);
    if (rc == 0) print_hex(buf.data(), k);
    done += k;
  }
  kx_pf_cp_hwc_close(ctx);
  std::printf("\n");
  if (rc != 0) {
    std::fprintf(stderr, "kxcrypto-client: the crypto server failed (%d)\n", rc);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string mode = argv[1];
  if (mode != "sha1" && mode != "sha256" && mode != "random") return usage();
  // The server's console lines go to standard error; standard output
  // carries only the answer.
  l4host::set_console_fd(2);
  sochost::add_crypto_devices(/*seeded=*/false);
  kxcrypto::Running server = kxcrypto::start();
  if (!server.serving) {
    std::fprintf(stderr, "kxcrypto-client: kXCrypto did not start\n");
    return 1;
  }
  l4host::Task* client = l4host::task_create("kxcrypto-client");
  kxcrypto::connect(server, client);
  // The thread acts as the client task from here on, so the connection must be in place before the
  // command opens its session.
  l4host::ThreadScope scope(client);
  if (mode == "random") return random_bytes(argv[2]);
  return digest(mode == "sha256", argv[2]);
}
