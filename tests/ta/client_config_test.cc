// The client tool sends a configuration file and prints the payment answers.
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the client tool as a shell child against the test server and searches its captured standard
// output for the expected text. Each test reaches the tool through client, which builds the
// command line and hands it to run; tests that need a configuration write one with config_file
// first and remove it at the end. The checks see printed text only, as the tool's exit status is
// dropped.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The size is part of the name, so files of 459 and 458 bytes can exist side by side in one
// process.
std::string config_file(size_t size, uint8_t log_level) {
  const std::string path = testing::TempDir() + "/fp-config-" + std::to_string(getpid()) + "-" +
                           std::to_string(size) + ".bin";
  std::vector<char> bytes(size, 0);
  // Byte 411 is the low byte of the little-endian log level; a shorter file stays all zero.
  if (size > 411) bytes[411] = char(log_level);
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return path;
}

std::string client(const std::string& args) {
  return run(std::string(FPTA_CLIENT) + " --ta " + FPTA_TEST_SERVER + " " + args + " 2>/dev/null");
}

TEST(ClientConfig, SendsTheFileAndTheTaTakesItsSize) {
  const std::string good = config_file(459, 2);
  std::string out = client("config " + good);
  EXPECT_NE(out.find("config: cmd 0x80001007 result 0 dlen 459"), std::string::npos) << out;
  const std::string bad = config_file(458, 2);
  out = client("config " + bad);
  EXPECT_NE(out.find("config: cmd 0x80001007 result -12"), std::string::npos) << out;
  std::filesystem::remove(good);
  std::filesystem::remove(bad);
}

TEST(ClientConfig, SessionWithAConfigurationAtErrorLevel) {
  const std::string path = config_file(459, 3);
  const std::string out = client("session --config " + path);
  EXPECT_NE(out.find("config: cmd 0x80001007 result 0"), std::string::npos) << out;
  EXPECT_NE(out.find("authenticator name: \"5711\" (len 4)"), std::string::npos) << out;
  EXPECT_NE(out.find("identify result: finger 0x00000000"), std::string::npos) << out;
  // From the sync on, only error lines are logged.
  const size_t log = out.find("log:");
  ASSERT_NE(log, std::string::npos) << out;
  // Searching from the version line leaves out info lines logged before level 3 applied.
  const size_t version = out.find("TA version", log);
  ASSERT_NE(version, std::string::npos) << out;
  EXPECT_EQ(out.find("[I] ", version), std::string::npos) << out;
  std::filesystem::remove(path);
}

TEST(ClientConfig, PaymentsAlone) {
  const std::string out = client("payments");
  EXPECT_NE(out.find("authenticator version: 0x0"), std::string::npos) << out;
  EXPECT_NE(out.find("enrolled ids: 0"), std::string::npos) << out;
}

}  // namespace
