// Whole print sets for benchmarks and reports: the folder named by the host
// setting FP_HOST_DATA, by default ../shared/data beside the project root.
#ifndef BENCH_SUPPORT_HOST_DATA_H
#define BENCH_SUPPORT_HOST_DATA_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace fp_bench {

inline std::string host_data_dir() {
  const char* env = std::getenv("FP_HOST_DATA");
  if (env && *env) return env;
  return std::string(FP_SOURCE_ROOT) + "/../shared/data";
}

// Full path of a file of the sets, or "" (with a line on stderr saying so)
// when it is not there.
inline std::string host_data_file(std::string_view rel) {
  const std::string path = host_data_dir() + "/" + std::string(rel);
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "print set file missing: %s (set FP_HOST_DATA)\n", path.c_str());
    return {};
  }
  return path;
}

}  // namespace fp_bench

#endif
