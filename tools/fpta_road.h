// The client's fingerprint road: enrolling a finger, verifying one with a
// token it checks itself, listing and removing fingers, on a simulated
// sensor whose finger the client places through the sensor's scene file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fpta_client.h"

namespace fpclient {

// Fingerprint commands of the road.
constexpr uint32_t kCmdInitialize = 0x1006;
constexpr uint32_t kCmdSyncConfig = 0x1007;
constexpr uint32_t kCmdSaveTemplate = 0x100f;
constexpr uint32_t kCmdQueryIrq = 0x1014;
constexpr uint32_t kCmdProcessIrq = 0x1015;
constexpr uint32_t kCmdAuthLater = 0x101a;
constexpr uint32_t kCmdPreEnroll = 0x2000;
constexpr uint32_t kCmdEnroll = 0x2001;
constexpr uint32_t kCmdCancel = 0x2004;
constexpr uint32_t kCmdRemove = 0x2006;
constexpr uint32_t kCmdAuthenticate = 0x2008;
constexpr uint32_t kCmdGetIdList = 0x2009;

// Room given with the initialisation, so that a self-calibrating chip
// loads its tables and the reply has room for them.
constexpr int32_t kInitializeRoom = 0x7FF0;
// Status and event replies.
constexpr size_t kEventSize = 96;
constexpr uint32_t kMsgAuthenticated = 1;
constexpr uint32_t kMsgEnrolled = 2;
constexpr uint32_t kMsgIrqStatus = 6;
// Device states the road looks at.
constexpr int16_t kStateUndef = 0;
constexpr int16_t kStateFingerLeft = 11;
// Results the road looks at.
constexpr int32_t kNoFingers = -401;

constexpr uint16_t kDefaultChip = 0x5781;
constexpr size_t kConfigSize = 459;
// Offset of the status an enrolment sample gets when it adds too little.
constexpr size_t kConfigSlowStatus = 444;

// Exit statuses of the road's commands.
constexpr int kExitOk = 0;
constexpr int kExitNoMatch = 1;
constexpr int kExitError = 2;

// The built-in configuration of the road: five template slots, automatic
// sample count (at most 15), one retry, no key, navigation or fake check,
// resampling on for the 577x family, dumps off, log level 2, a minimum
// quality of 20 and coverage of 40 %, one frame per capture; the navigation
// fields hold valid values.
std::vector<uint8_t> builtin_config();

// "IMAGE" or "IMAGE:X,Y" (X, Y the window's top-left corner in the print,
// at least 0; the last ':' followed by two numbers starts the window).
struct ImageArg {
  std::string path;
  bool window = false;
  int x = 0, y = 0;
};
bool parse_image_arg(const std::string& text, ImageArg* out);
// A chip id in hex, with or without 0x ("5781", "0x5781").
bool parse_chip_id(const std::string& text, uint16_t* id);
// A finger id (decimal or 0x hex), or "all" for 0.
bool parse_fid_arg(const std::string& text, uint32_t* fid);

// The finger of the scene file: off, or on at a window of a print.
struct Placement {
  std::string path;  // absolute, no white space
  int x = 0, y = 0;
};
std::string scene_text(const std::optional<Placement>& finger);
// Writes the scene file "sensor-scene" of the device folder by rename, so the
// sensor never reads half a file; the folder is made when missing.
bool write_scene(const std::string& device_dir, const std::string& text, std::string* error);

// The window of capture `k` over `n` images of a print of `w` x `h` for a
// sensor of `cols` x `rows`: the image's own window (or the centre) on the
// first pass, moved by a step on every later pass, kept inside the print.
struct PrintInfo {
  std::string path;  // absolute
  int w = 0, h = 0;
  bool window = false;
  int x = 0, y = 0;
};
Placement place(const PrintInfo& p, int pass, int cols, int rows);

// ---- replies -------------------------------------------------------------
struct IrqStatus {
  uint32_t type = 0;
  int16_t device_state = 0, irq = 0;
  uint32_t work_mode = 0;
};
std::optional<IrqStatus> parse_irq_status(const uint8_t* p, size_t n);

struct EnrollEvent {
  uint32_t fid = 0;
  int32_t remaining = 0;
  uint32_t duplicate = 0, status = 0;
  uint8_t coverage = 0, quality = 0, sensor_ok = 0, slide = 0;
};
std::optional<EnrollEvent> parse_enroll_event(const uint8_t* p, size_t n);

struct AuthEvent {
  uint32_t fid = 0;
  uint8_t score = 0, coverage = 0, quality = 0, study = 0;
  uint32_t status = 0;
  uint8_t sensor_ok = 0;
  std::array<uint8_t, 69> token{};
};
constexpr size_t kAuthTokenOffset = 24;
std::optional<AuthEvent> parse_auth_event(const uint8_t* p, size_t n);

// Finger ids of GET_ID_LIST: 4 bytes each, most significant first.
std::vector<uint32_t> parse_id_list(const uint8_t* p, size_t n);

std::string enroll_status_meaning(uint32_t status, uint32_t slow_status);
std::string auth_status_meaning(uint32_t status);
std::string hex_string(const uint8_t* p, size_t n);

// ---- the road's commands ---------------------------------------------------
struct RoadOptions {
  uint16_t chip = kDefaultChip;
  std::vector<uint8_t> config = builtin_config();
  std::string device_dir = "fp-device";
  // QUREY_IRQ answers of UNDEF taken before the interrupt counts as lost.
  int max_queries = 500;
  // Interrupts processed while waiting for one capture or leave.
  int max_rounds = 50;
  // Captures one enrolment may take.
  int max_captures = 60;
  // The challenge of a verification; random when unset.
  std::optional<uint64_t> challenge;
  // Lines of the result, and error lines.
  std::function<void(const std::string&)> out, err;
};

class Road {
 public:
  Road(Client& c, RoadOptions o) : c_(c), o_(std::move(o)) {}
  // Each returns the command's exit status.
  int enrol(const std::vector<ImageArg>& images);
  int verify(const ImageArg& image);
  int list();
  int remove(uint32_t fid);

 private:
  bool resolve(const std::vector<ImageArg>& images, std::vector<PrintInfo>* out);
  bool start();
  bool finger(const std::optional<Placement>& p);
  // Processes interrupts until the capture event of `type` arrives (0: until
  // the finger's leave has been processed); the PROCESS_IRQ reply.
  std::optional<Reply> await(uint32_t type);
  std::optional<Reply> expect(const char* what, uint32_t cmd, const std::vector<uint8_t>& data,
                              int32_t room, bool any_result = false);
  void out(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void err(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  Client& c_;
  RoadOptions o_;
  int cols_ = 0, rows_ = 0;
};

// ---- arguments -------------------------------------------------------------
struct RoadArgs {
  std::string command;         // enrol, verify, list or delete
  std::vector<ImageArg> images;
  uint32_t fid = 0;            // delete: 0 for all
  std::string config_path;     // empty: the built-in configuration
};
bool is_road_command(const std::string& command);
// Parses the arguments after the command; false with the reason for bad
// usage.
bool parse_road_args(const std::string& command, const std::vector<std::string>& args,
                     RoadArgs* out, std::string* why);
// The configuration of a file, which must hold exactly 459 bytes.
bool load_config(const std::string& path, std::vector<uint8_t>* config, std::string* why);
// Runs the command; its exit status.
int run_road(Client& c, const RoadArgs& args, RoadOptions options);

}  // namespace fpclient
