// Client of the second fingerprint TA program: its 2052-byte requests and
// 2048-byte replies over the TA program's stream, the payment queries, and
// the fingerprint road (enrol, verify, list, delete) on a simulated sensor
// whose finger the client places through the sensor's scene file.  The
// stream and the token check are fpta-client's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fpta_client.h"
#include "fpta_road.h"

namespace tmclient {

using fpclient::Connection;
using fpclient::Frame;
using fpclient::ImageArg;

// Request and reply sizes of the TA's command protocol.
constexpr size_t kRequestBytes = 2052;  // command code and 2048 argument bytes
constexpr size_t kReplyBytes = 2048;
constexpr size_t kLogOffset = 1024;     // reply bytes 1024..2047: the request's log text

// Command codes the client sends.
constexpr uint32_t kInit = 1;
constexpr uint32_t kRegister = 5;
constexpr uint32_t kCancelRegister = 6;
constexpr uint32_t kSaveRegister = 7;
constexpr uint32_t kRecognize = 10;
constexpr uint32_t kDeleteTemplate = 12;
constexpr uint32_t kTemplateList = 13;
constexpr uint32_t kUpdateTemplate = 39;
constexpr uint32_t kSetActiveUser = 49;
constexpr uint32_t kSetAuthToken = 50;
constexpr uint32_t kAllFingerIds = 54;
constexpr uint32_t kDoCapture = 58;
constexpr uint32_t kChipId = 200;

// Reply sizes of the payment queries.
constexpr size_t kWechatResultBytes = 290;
constexpr size_t kQueryRoom = kRequestBytes;

// Exit statuses, those of fpta-client's road.
constexpr int kExitOk = 0;
constexpr int kExitNoMatch = 1;
constexpr int kExitError = 2;

// The chip a started program gets on its bus without --chip.
constexpr uint16_t kDefaultChip = 0x96;
// Side of the sensor's frame in pixels.
constexpr int kSensorSide = 96;

// The request bytes: the code, then the argument words (little-endian), the
// rest zero.
std::vector<uint8_t> request_bytes(uint32_t code, const std::vector<uint32_t>& words);

// A reply of the command protocol.
struct TaReply {
  fpclient::Descriptor desc;
  std::vector<uint8_t> bytes;
  // Reply word n (0 beyond the bytes).
  uint32_t word(size_t n) const;
  int32_t sword(size_t n) const { return int32_t(word(n)); }
  // The log text of bytes 1024..2047, up to its zero (1024 characters at most).
  std::string log_text() const;
};

// One enrolment step's answer: percent, fingerid, register_status, result.
struct RegisterInfo {
  int32_t percent = 0, fingerid = 0, status = 0, result = 0;
};
std::optional<RegisterInfo> parse_register_info(const std::vector<uint8_t>& bytes);
std::string register_status_meaning(int32_t status);

// The recognition's answer (92 bytes): index, score, feature id, flag, the
// 69-byte token at byte 16 and the raw score at byte 88.
struct RecognizeReply {
  int32_t index = 0, score = 0;
  uint32_t id = 0;
  int32_t flag = 0;
  std::array<uint8_t, 69> token{};
  int32_t raw_score = 0;
};
constexpr size_t kRecognizeBytes = 92;
constexpr size_t kRecognizeTokenOffset = 16;
std::optional<RecognizeReply> parse_recognize(const std::vector<uint8_t>& bytes);

// The three payment queries.  IFAA identify: the id, or none when the
// answer's length is 0.
std::optional<uint32_t> parse_ifaa_identify(const Frame& f);
// IFAA id list: {u32 4, u32 id} per used slot; nullopt for a malformed list.
std::optional<std::vector<uint32_t>> parse_ifaa_id_list(const Frame& f);
struct WechatResult {
  uint32_t fid = 0;
  std::string version, name;
};
// nullopt unless the answer has its 290 bytes.
std::optional<WechatResult> parse_wechat(const Frame& f);

class TaClient {
 public:
  explicit TaClient(Connection& c) : conn_(c) {}
  // One fingerprint request (class 0); nullopt when the stream failed.
  std::optional<TaReply> request(uint32_t code, const std::vector<uint32_t>& words = {});
  std::optional<TaReply> request_raw(const std::vector<uint8_t>& bytes);
  // A payment query of class head1, sub-command head2 on a zeroed buffer.
  std::optional<Frame> query(uint32_t head1, uint32_t head2);

 private:
  Connection& conn_;
};

struct ToolOptions {
  std::string device_dir = "fp-device";
  uint32_t user = 0;
  // Captures one enrolment may take.
  int max_tries = 40;
  // The challenge of a verification; random when unset.
  std::optional<uint64_t> challenge;
  // Secure user id stored with an enrolled finger.
  uint64_t secure_user_id = 1;
  // Lines of the result, and error lines.
  std::function<void(const std::string&)> out, err;
};

class Tool {
 public:
  Tool(TaClient& c, ToolOptions o) : c_(c), o_(std::move(o)) {}
  // Each returns the command's exit status.
  int enrol(const std::vector<ImageArg>& images);
  int verify(const ImageArg& image, bool learn);
  int list();
  int remove(uint32_t fid);  // 0: every finger
  int raw(uint32_t code, const std::vector<uint32_t>& words);
  int payments();

 private:
  bool resolve(const std::vector<ImageArg>& images, std::vector<fpclient::PrintInfo>* out);
  bool start();
  bool finger(const std::optional<fpclient::Placement>& p);
  std::optional<TaReply> expect(const char* what, uint32_t code,
                                const std::vector<uint32_t>& words = {});
  void out(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void err(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  TaClient& c_;
  ToolOptions o_;
};

// ---- arguments -------------------------------------------------------------
struct ToolArgs {
  std::string command;  // enrol, verify, list, delete, request, payments
  std::vector<ImageArg> images;
  uint32_t fid = 0;  // delete: 0 for all
  bool learn = false;  // verify --learn: update the template after a match
  uint32_t code = 0;  // request
  std::vector<uint32_t> words;
};
// Parses the arguments after the command; false with the reason.
bool parse_tool_args(const std::string& command, const std::vector<std::string>& args,
                     ToolArgs* out, std::string* why);
int run_tool(TaClient& c, const ToolArgs& args, ToolOptions options);

}  // namespace tmclient
