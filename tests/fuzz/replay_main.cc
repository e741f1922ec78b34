// Replays the seed corpus of one fuzz target as an ordinary test: every file
// of the corpus folder goes through the target's entry once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

TEST(FuzzReplay, Corpus) {
  namespace fs = std::filesystem;
  const fs::path dir(FP_FUZZ_CORPUS);
  ASSERT_TRUE(fs::is_directory(dir)) << "seed corpus of " << FP_FUZZ_NAME << " missing: " << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "seed corpus of " << FP_FUZZ_NAME << " is empty: " << dir;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    // Named before it runs, so an input that aborts the target is known.
    std::fprintf(stderr, "input %s\n", f.filename().c_str());
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so reads past it are caught by the
    // sanitizer configuration as they are by libFuzzer.
    std::vector<uint8_t> exact(bytes);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  return RUN_ALL_TESTS();
}
