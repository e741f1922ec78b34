/*
 * Runs the enrol, verify, list and delete commands against the TA and turns its binary replies
 * into printed lines and an exit status. run_road builds one Road for a command, and that command
 * calls start() first, because start() creates the TA, syncs the configuration, initialises the
 * sensor and learns the sensor size that place() needs. Captures then go round a loop: finger()
 * writes a scene file that puts the finger on or takes it off, and await() polls for interrupts
 * and passes them back to the TA until the wanted event comes. The parse functions check length
 * and message type before a field is used, and the argument functions write their result after all
 * checks have passed.
 */
#include "fpta_road.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fp_pgm.h"
#include "fpta_token.h"

namespace fpclient {
namespace {

// Builds the value byte by byte, so neither the alignment of p nor the host's byte order matters.
// The caller must have checked that four bytes are there.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The cast through uint16_t keeps the sign: bytes ff ff give -1, not 65535.
int16_t le16s(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }
// Overwrites four bytes, low byte first, and never grows b, so at + 4 must lie within it. put32(c,
// 23, 15) leaves 0f 00 00 00 at 23 to 26.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Reply data as far as the reply says it reaches.
size_t data_len(const Reply& r) {
  // A negative dlen counts as 0, and a dlen beyond the bytes received is cut to them: dlen 44 with
  // 30 bytes of data gives 30.
  return std::min(r.data.size(), size_t(std::max(r.dlen, 0)));
}

// Takes plain decimal digits, with no sign or blank. The limit of nine digits keeps the largest
// value, 999999999, inside an int, so atoi cannot overflow. On failure *v is left alone.
bool number(const std::string& s, int* v) {
  if (s.empty() || s.size() > 9) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  *v = atoi(s.c_str());
  return true;
}

// Text for messages alone; callers print the number beside it, so a code that falls through to
// "error" can still be told apart.
const char* error_text(int32_t code) {
  switch (code) {
    case 0: return "Success";
    case -1: return "Internal error";
    case -2: return "No such file or directory";
    case -5: return "I/O error";
    case -12: return "Out of memory";
    case -22: return "Invalid argument";
    case -100: return "Null pointer";
    case -101: return "Buffer overflow";
    case -102: return "Bad protocol";
    case -103: return "Read SPI data failed";
    case -104: return "Write SPI data failed";
    case -107: return "Maybe no device";
    case -400: return "Unexpected reset";
    case -401: return "Interrupt canceled";
    case -403: return "Unexpected interrupt";
  }
  return "error";
}

// Window steps of the later passes over the images, in print pixels.
constexpr int kStep = 16;
// Directions in x and y, the four straight ones before the diagonals; place() multiplies them by
// the distance of the pass.
constexpr int kMoves[8][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};

}  // namespace

// Starts from zeros, so a field not set below is sent as 0. The numbers are byte offsets into a
// packed record and need not be multiples of four, hence put32 rather than a struct.
std::vector<uint8_t> builtin_config() {
  std::vector<uint8_t> c(kConfigSize, 0);
  put32(c, 23, 15);   // enroll.max_count
  put32(c, 27, 0);    // enroll.count: from the sensor size
  put32(c, 31, 5);    // algo.max_templates
  put32(c, 35, 1);    // auth.retry_count
  put32(c, 39, 20);   // algo.min_quality
  put32(c, 43, 40);   // algo.min_coverage
  put32(c, 47, 1);    // capture.frame_num
  c[54] = 1;          // resampling of the 577x family
  // Finger-detect thresholds of the 577x family (5771, 5773, 5781, 5733).
  for (size_t off : {363u, 367u, 371u, 375u}) put32(c, off, 20);
  // Navigation (off): the values the algorithm's start-up would put in place
  // of invalid ones, and the navigation record's capacity.
  c[405] = 5;         // nav.frm_num_min
  c[406] = 100;       // nav.frm_num_max
  c[407] = 18;        // nav.thresh_x
  c[408] = 18;        // nav.thresh_y
  put32(c, 411, 2);   // log level
  // enrol() reads this word back from the configuration in use to explain a status, so with this
  // record status 4 reads as "too similar to what is enrolled".
  put32(c, kConfigSlowStatus, 4);
  return c;
}

// A tail that is not X,Y stays part of the path. "a.pgm:10,20" gives path a.pgm with corner 10,20,
// while "a:b.pgm" is a path as a whole and gets the centred window.
bool parse_image_arg(const std::string& text, ImageArg* out) {
  ImageArg a;
  a.path = text;
  const size_t colon = text.rfind(':');
  // The last colon is the one that counts, so a path with colons of its own can still carry a
  // window.
  if (colon != std::string::npos) {
    const std::string win = text.substr(colon + 1);
    const size_t comma = win.find(',');
    int x = 0, y = 0;
    if (comma != std::string::npos && number(win.substr(0, comma), &x) &&
        number(win.substr(comma + 1), &y)) {
      a.path = text.substr(0, colon);
      a.window = true;
      a.x = x;
      a.y = y;
    }
  }
  // Catches an empty argument and one such as ":1,2", where nothing is left before the window.
  if (a.path.empty()) return false;
  *out = a;
  return true;
}

// Reads one to four hex digits with an optional 0x, so the value fits 16 bits. "0x5781" and "5781"
// give the same id; a bare "0x" is refused.
bool parse_chip_id(const std::string& text, uint16_t* id) {
  std::string s = text;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
  if (s.empty() || s.size() > 4) return false;
  char* end = nullptr;
  const unsigned long v = strtoul(s.c_str(), &end, 16);
  // strtoul by itself would accept a sign, a leading blank or a second 0x, so the characters are
  // checked as well.
  if (!end || *end || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  *id = uint16_t(v);
  return true;
}

// Turns "all" into 0, the value that remove() takes as every finger. A typed 0 is refused below,
// so it cannot delete everything by accident.
bool parse_fid_arg(const std::string& text, uint32_t* fid) {
  if (text == "all") {
    *fid = 0;
    return true;
  }
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an older error
  // must be wiped first.
  errno = 0;
  // Base 0 lets the prefix choose: "16" and "0x10" are both finger 16, and "010" is 8.
  const unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno || !end || *end || v == 0 || v > 0xFFFFFFFFull) return false;
  *fid = uint32_t(v);
  return true;
}

// The fields are parted by single blanks, which is why resolve() turns away paths with white
// space.
std::string scene_text(const std::optional<Placement>& f) {
  if (!f) return "finger off\n";
  return "finger on " + f->path + " " + std::to_string(f->x) + " " + std::to_string(f->y) + "\n";
}

// Writes a temporary file and renames it over sensor-scene, so a reader sees the old scene or the
// new one, never half a line. The temporary file sits in the same directory because rename cannot
// cross file systems.
bool write_scene(const std::string& dir, const std::string& text, std::string* error) {
  // An existing directory is the normal case after the first call. mkdir makes just the last
  // level, so the parent must exist.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + dir + ": " + strerror(errno);
    return false;
  }
  std::string tmp = dir + "/.sensor-scene.XXXXXX";
  // mkstemp fills in the X's inside tmp, so tmp afterwards holds the real name for rename and
  // unlink.
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    *error = "cannot write in " + dir + ": " + strerror(errno);
    return false;
  }
  const char* p = text.data();
  size_t n = text.size();
  bool ok = true;
  // write may take part of the text or be interrupted by a signal; the loop goes on with the rest.
  while (ok && n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else p += w, n -= size_t(w);
  }
  // close comes first in the expression so that the descriptor is released even after a failed
  // write; an error from close counts as a failure too.
  ok = ::close(fd) == 0 && ok;
  const std::string path = dir + "/sensor-scene";
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Picks the window's corner in the print. Pass 0 uses the given corner or the centre; later passes
// shift it so that repeated images show another part of the finger. With a print 200 wide and 80
// columns, max_x is 120 and the centre 60, and pass 1 moves x to 76.
Placement place(const PrintInfo& p, int pass, int cols, int rows) {
  // A print smaller than the sensor gives 0 here, which pins the shifted corner to 0.
  const int max_x = std::max(0, p.w - cols), max_y = std::max(0, p.h - rows);
  int x = p.window ? p.x : max_x / 2;
  int y = p.window ? p.y : max_y / 2;
  if (pass > 0) {
    const int* m = kMoves[(pass - 1) % 8];
    // The reach grows after eight directions: passes 1 to 8 move by 16 pixels, passes 9 to 16 by
    // 32. The clamps then keep the window from being pushed past the print's edge.
    const int reach = kStep * ((pass - 1) / 8 + 1);
    x = std::clamp(x + m[0] * reach, 0, max_x);
    y = std::clamp(y + m[1] * reach, 0, max_y);
  }
  return Placement{p.path, x, y};
}

// Needs 12 bytes: a 32-bit type, two signed 16-bit fields and a 32-bit mode, all low byte first.
std::optional<IrqStatus> parse_irq_status(const uint8_t* p, size_t n) {
  if (!p || n < 12) return std::nullopt;
  IrqStatus s;
  s.type = le32(p);
  s.device_state = le16s(p + 4);
  s.irq = le16s(p + 6);
  s.work_mode = le32(p + 8);
  return s;
}

std::optional<EnrollEvent> parse_enroll_event(const uint8_t* p, size_t n) {
  // The first word names the message, so a reply of another kind is not read as an enrolment
  // event.
  if (!p || n < 24 || le32(p) != kMsgEnrolled) return std::nullopt;
  EnrollEvent e;
  e.fid = le32(p + 4);
  e.remaining = int32_t(le32(p + 8));
  e.duplicate = le32(p + 12);
  e.status = le32(p + 16);
  e.coverage = p[20];
  e.quality = p[21];
  e.sensor_ok = p[22];
  e.slide = p[23];
  return e;
}

std::optional<AuthEvent> parse_auth_event(const uint8_t* p, size_t n) {
  // The length check reaches to the end of the token, which covers the memcpy and the smaller
  // offsets before it.
  if (!p || n < kAuthTokenOffset + kTokenSize || le32(p) != kMsgAuthenticated)
    return std::nullopt;
  AuthEvent e;
  e.fid = le32(p + 4);
  e.score = p[8];
  e.coverage = p[9];
  e.quality = p[10];
  e.study = p[11];
  e.status = le32(p + 12);
  e.sensor_ok = p[16];
  memcpy(e.token.data(), p + kAuthTokenOffset, e.token.size());
  return e;
}

// The ids come high byte first, unlike the other numbers parsed here: 00 00 00 07 is finger 7. A
// null pointer gives an empty list, and a tail of fewer than four bytes is dropped.
std::vector<uint32_t> parse_id_list(const uint8_t* p, size_t n) {
  std::vector<uint32_t> ids;
  for (size_t i = 0; p && i + 4 <= n; i += 4)
    ids.push_back(uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 |
                  p[i + 3]);
  return ids;
}

std::string enroll_status_meaning(uint32_t status, uint32_t slow_status) {
  if (status == 0) return "taken";
  // This status is set by the configuration, so it is tested before the fixed ones and wins if it
  // equals one of them.
  if (status == slow_status) return "too similar to what is enrolled";
  switch (status) {
    case 1: return "not counted";
    case 2: return "fake finger";
    case 3: return "quality too low";
    case 5: return "finger left or moved too fast";
    case 1099: return "slide press problem";
  }
  return "unknown";
}

// verify() asks for this when the event carries no finger id, so 0 here means a failed match and
// not success.
std::string auth_status_meaning(uint32_t status) {
  switch (status) {
    case 0: return "not recognised";
    case 2: return "error, fake finger or touch mistake";
    case 5: return "finger moved";
  }
  return "unknown";
}

std::string hex_string(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// ---- the road ---------------------------------------------------------------

void Road::out(const char* fmt, ...) {
  // vsnprintf cuts a longer line to 511 characters and still terminates it.
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // Without a sink in the options the line is dropped.
  if (o_.out) o_.out(line);
}

void Road::err(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (o_.err) o_.err(line);
}

// Sends one command and reports a failure under the name in what, so callers simply return. With
// any_result a nonzero result is handed back instead of being an error; await() and verify() use
// that to sort the results themselves.
std::optional<Reply> Road::expect(const char* what, uint32_t cmd, const std::vector<uint8_t>& data,
                                  int32_t room, bool any_result) {
  std::optional<Reply> r = c_.command(cmd, data, room);
  if (!r) {
    err("%s: no answer from the TA", what);
    return std::nullopt;
  }
  if (!any_result && r->result != 0) {
    err("%s: result %d (%s)", what, r->result, error_text(r->result));
    return std::nullopt;
  }
  return r;
}

// Checks the images and reads their sizes for place(). Callers run it before start(), so a bad
// image stops the command before anything is sent to the TA.
bool Road::resolve(const std::vector<ImageArg>& images, std::vector<PrintInfo>* out) {
  for (const ImageArg& a : images) {
    char real[PATH_MAX];
    // The scene gets an absolute path, which does not depend on the working directory of whoever
    // reads it.
    if (!realpath(a.path.c_str(), real)) {
      err("cannot read %s", a.path.c_str());
      return false;
    }
    std::vector<uint8_t> bytes;
    fp_tools::GreyImage img;
    if (!fp_tools::readFile(real, &bytes) || !fp_tools::parsePgm(bytes.data(), bytes.size(), &img)) {
      err("%s is not a binary PGM print", a.path.c_str());
      return false;
    }
    const std::string path = real;
    if (path.find_first_of(" \t\r\n\v\f") != std::string::npos) {
      err("%s: the scene file takes no white space in a path", a.path.c_str());
      return false;
    }
    out->push_back(PrintInfo{path, img.cols, img.rows, a.window, a.x, a.y});
  }
  return true;
}

// The steps build on one another: create, then configuration, then initialisation with the chip
// id. A failure stops the sequence and has already been reported.
bool Road::start() {
  if (o_.config.size() != kConfigSize) {
    err("the configuration has %zu bytes, the TA takes %zu", o_.config.size(), kConfigSize);
    return false;
  }
  if (!expect("create", kCmdCreate, {}, 0)) return false;
  if (!expect("configuration", kCmdSyncConfig, o_.config, int32_t(kConfigSize))) return false;
  // The chip id goes low byte first: 0x5781 is sent as 81 57.
  const std::vector<uint8_t> id = {uint8_t(o_.chip), uint8_t(o_.chip >> 8)};
  std::optional<Reply> r = expect("initialisation", kCmdInitialize, id, kInitializeRoom);
  if (!r) return false;
  // The reply's device bytes follow the 352-byte version block; the sensor's
  // columns and rows are bytes 14 and 15 of them.
  if (data_len(*r) >= 352 + 44) {
    cols_ = r->data[352 + 14];
    rows_ = r->data[352 + 15];
  }
  // If either side is unusable both are replaced, so place() never works with one real and one
  // assumed dimension.
  if (cols_ <= 0 || rows_ <= 0) cols_ = rows_ = 80;
  return true;
}

// Puts the finger at p, or lifts it when p is empty. This changes the scene file alone; the TA's
// reaction has to be collected with await().
bool Road::finger(const std::optional<Placement>& p) {
  std::string error;
  if (write_scene(o_.device_dir, scene_text(p), &error)) return true;
  err("%s", error.c_str());
  return false;
}

// Waits for a message of the given type, or for the finger to leave when type is 0. The inner loop
// queries until an interrupt is pending, and the outer one has the TA process it and looks at the
// outcome. max_queries and max_rounds bound the two, so a silent or chattering chip ends in an
// error, not an endless loop.
std::optional<Reply> Road::await(uint32_t type) {
  for (int round = 0; round < o_.max_rounds; ++round) {
    // The interrupt line: ask until the chip reports something.
    std::optional<Reply> q;
    std::optional<IrqStatus> st;
    for (int k = 0;; ++k) {
      q = expect("interrupt query", kCmdQueryIrq, {}, int32_t(kEventSize));
      if (!q) return std::nullopt;
      st = parse_irq_status(q->data.data(), data_len(*q));
      if (!st) {
        err("interrupt query: a reply of %d bytes", q->dlen);
        return std::nullopt;
      }
      if (st->irq != kStateUndef) break;
      // k counts from 0, so a limit of 3 allows exactly three queries.
      if (k + 1 >= o_.max_queries) {
        err("no interrupt after %d queries", o_.max_queries);
        return std::nullopt;
      }
    }
    std::vector<uint8_t> status(q->data.begin(), q->data.begin() + long(kEventSize));
    std::optional<Reply> p = expect("interrupt", kCmdProcessIrq, status, kMaxChunk, true);
    if (!p) return std::nullopt;
    const size_t n = data_len(*p);
    // A reply too short for a type word yields 0, which cannot match because the test below
    // requires a nonzero type.
    const uint32_t word0 = n >= 4 ? le32(p->data.data()) : 0;
    // A capture counts when the whole event has arrived; callers rely on those kEventSize bytes.
    if (p->result == 0 && type != 0 && word0 == type && n >= kEventSize) return p;
    // The leave is recognised by the interrupt that was queried, not by the content of the
    // processing reply.
    if (p->result == 0 && type == 0 && st->irq == kStateFingerLeft) return p;
    // An interrupt that did not fit re-armed the wait; a reset or an
    // unexpected interrupt is answered and the wait goes on.  Anything else
    // ends it.
    if (p->result != 0 && p->result != -400 && p->result != -403) {
      err("interrupt: result %d (%s)", p->result, error_text(p->result));
      return std::nullopt;
    }
  }
  err("%s did not come after %d interrupts", type ? "the capture" : "the leave", o_.max_rounds);
  return std::nullopt;
}

// Places the images in turn until the TA reports no samples remaining, then saves the template.
// Each capture is one placement, one event and one leave, except in a slide enrolment. A duplicate
// finger ends it with kExitNoMatch, and failures during the captures cancel the enrolment.
int Road::enrol(const std::vector<ImageArg>& images) {
  std::vector<PrintInfo> prints;
  if (images.empty()) {
    err("enrol: no image");
    return kExitError;
  }
  if (!resolve(images, &prints) || !start()) return kExitError;
  if (!expect("pre-enrol", kCmdPreEnroll, {}, 4)) return kExitError;
  std::optional<Reply> e = expect("enrol", kCmdEnroll, {}, 8);
  if (!e) return kExitError;
  // The finger id for the final message is read from this reply, so its length is settled here.
  if (data_len(*e) < 8) {
    err("enrol: a reply of %d bytes", e->dlen);
    return kExitError;
  }
  const uint32_t slow = le32(o_.config.data() + kConfigSlowStatus);
  // The answer is ignored, since the enrolment is being given up anyway. In "return cancel(),
  // kExitError" the cancel runs first and the second value is returned.
  auto cancel = [&] { c_.command(kCmdCancel, {}, int32_t(kEventSize)); };
  int taken = 0;
  // -1 marks that no event has come yet; 0 later means the enrolment is complete.
  int32_t last = -1;
  bool on = false;
  for (int k = 0; k < o_.max_captures; ++k) {
    const size_t m = prints.size();
    // Goes through the images in order and starts a new pass after the last: with three images, k
    // = 4 is the second image in pass 1.
    const Placement where = place(prints[size_t(k) % m], int(size_t(k) / m), cols_, rows_);
    if (!on && !finger(where)) return cancel(), kExitError;
    on = true;
    std::optional<Reply> r = await(kMsgEnrolled);
    if (!r) return cancel(), kExitError;
    const std::optional<EnrollEvent> ev = parse_enroll_event(r->data.data(), data_len(*r));
    if (!ev) {
      err("enrol: not an enrolment event");
      return cancel(), kExitError;
    }
    // Samples taken so far: the first event counts its own sample when it
    // was taken, every later one the drop of the remaining count.
    const int32_t remaining = std::max(ev->remaining, 0);
    // Example: a first event with status 0 and 14 remaining prints "sample 1 of 15". If the next
    // says 13, one more is taken; if it still says 14, the count stays at 1.
    if (last < 0) taken = (ev->status == 0 && ev->duplicate == 0) ? 1 : 0;
    else taken += std::max(last - remaining, 0);
    last = remaining;
    out("sample %d of %d: coverage %u%%, quality %u, status %u (%s)", taken, taken + remaining,
        ev->coverage, ev->quality, ev->status, enroll_status_meaning(ev->status, slow).c_str());
    if (ev->duplicate) {
      out("finger already enrolled as fid %u", ev->duplicate);
      // The finger is lifted and its leave awaited as tidying up; a failure there does not change
      // the outcome.
      if (finger(std::nullopt)) await(0);
      cancel();
      return kExitNoMatch;
    }
    // In a slide enrolment the TA goes on while the finger stays.
    if (ev->slide && remaining > 0) continue;
    // The leave must be seen before the next placement, so that the TA gets separate touches.
    if (!finger(std::nullopt) || !await(0)) return cancel(), kExitError;
    on = false;
    if (remaining == 0) break;
  }
  // Reached with a nonzero count when the captures ran out; a template is never saved from an
  // unfinished enrolment.
  if (last != 0) {
    err("enrol: not finished after %d captures", o_.max_captures);
    cancel();
    return kExitError;
  }
  if (!expect("save", kCmdSaveTemplate, {}, 0)) return kExitError;
  out("enrolled: fid %u", le32(e->data.data()));
  return kExitOk;
}

// Authenticates one placement with no retry at another window. The exit status joins two results,
// the match and the token: kExitOk needs both a finger id and a verified token.
int Road::verify(const ImageArg& image) {
  std::vector<PrintInfo> prints;
  if (!resolve({image}, &prints) || !start()) return kExitError;
  uint64_t challenge = 0;
  // A challenge in the options replaces the random one. The same value goes into the request and
  // into check_token, which ties the token to this request.
  if (o_.challenge) {
    challenge = *o_.challenge;
  } else if (getrandom(&challenge, sizeof challenge, 0) != ssize_t(sizeof challenge)) {
    err("verify: no random challenge");
    return kExitError;
  }
  // Any result is let through because kNoFingers is an ordinary outcome here, reported as no match
  // and not as an error.
  std::optional<Reply> a =
      expect("authenticate", kCmdAuthenticate, request_token(challenge), int32_t(kEventSize), true);
  if (!a) return kExitError;
  if (a->result == kNoFingers) {
    out("no match: no finger enrolled");
    return kExitNoMatch;
  }
  if (a->result != 0) {
    err("authenticate: result %d (%s)", a->result, error_text(a->result));
    return kExitError;
  }
  if (!finger(place(prints[0], 0, cols_, rows_))) return kExitError;
  std::optional<Reply> r = await(kMsgAuthenticated);
  if (!r) return kExitError;
  const std::optional<AuthEvent> ev = parse_auth_event(r->data.data(), data_len(*r));
  if (!ev) {
    err("verify: not an authentication event");
    return kExitError;
  }
  const bool matched = ev->fid != 0;
  if (matched)
    out("match: fid %u, score %u, coverage %u%%, quality %u", ev->fid, ev->score, ev->coverage,
        ev->quality);
  else
    out("no match: status %u (%s)", ev->status, auth_status_meaning(ev->status).c_str());
  out("token: %s", hex_string(ev->token.data(), ev->token.size()).c_str());
  // The key may be missing; check_token then gets a null pointer with size 0 and decides the
  // verdict.
  const std::optional<std::vector<uint8_t>> key = read_device_key(o_.device_dir);
  const TokenVerdict v = check_token(ev->token.data(), ev->token.size(), challenge,
                                     key ? key->data() : nullptr, key ? key->size() : 0);
  out("%s", token_verdict_line(v, ev->token.data(), ev->token.size()).c_str());

  // await() returned this capture with at least kEventSize bytes, so the range lies inside the
  // data.
  const std::vector<uint8_t> event(r->data.begin(), r->data.begin() + long(kEventSize));
  // Sent after a match and a failed match alike, while the finger is still on the sensor.
  if (!expect("after authentication", kCmdAuthLater, event, int32_t(kEventSize)))
    return kExitError;
  if (!finger(std::nullopt) || !await(0)) return kExitError;

  // Judged last, so the TA has finished the event and seen the finger leave even when the token is
  // bad.
  const bool token_ok = v == TokenVerdict::verified || v == TokenVerdict::not_signed;
  if (!token_ok) return kExitError;
  // A match with an unsigned token is an error, while a failed match may come with either accepted
  // verdict and gives kExitNoMatch.
  if (matched) return v == TokenVerdict::verified ? kExitOk : kExitError;
  return kExitNoMatch;
}

int Road::list() {
  if (!start()) return kExitError;
  std::optional<Reply> pre = expect("pre-enrol", kCmdPreEnroll, {}, 4);
  if (!pre) return kExitError;
  // Room for ten ids of four bytes.
  std::optional<Reply> ids = expect("id list", kCmdGetIdList, {}, 40);
  if (!ids) return kExitError;
  // The count comes from the pre-enrol reply and the ids from the list, so the two lines of output
  // have separate sources.
  const uint32_t count = data_len(*pre) >= 4 ? le32(pre->data.data()) : 0;
  const std::vector<uint32_t> fids = parse_id_list(ids->data.data(), data_len(*ids));
  out("fingers: %u", count);
  for (uint32_t fid : fids) out("%u", fid);
  return kExitOk;
}

// Removes one finger, or all when fid is 0. It compares the request with the id list first, so an
// unknown id gets a clear message and the remove command is not sent.
int Road::remove(uint32_t fid) {
  if (!start()) return kExitError;
  // The TA refuses to remove what is not there: ask first.
  std::optional<Reply> pre = expect("pre-enrol", kCmdPreEnroll, {}, 4);
  if (!pre) return kExitError;
  std::optional<Reply> ids = expect("id list", kCmdGetIdList, {}, 40);
  if (!ids) return kExitError;
  const std::vector<uint32_t> fids = parse_id_list(ids->data.data(), data_len(*ids));
  // Removing all from an empty store counts as done, whereas a single id that is missing is an
  // error.
  if (fid == 0 && fids.empty()) {
    out("removed: no finger enrolled");
    return kExitOk;
  }
  if (fid != 0 && std::find(fids.begin(), fids.end(), fid) == fids.end()) {
    err("delete: fid %u is not enrolled", fid);
    return kExitError;
  }
  std::vector<uint8_t> data(4, 0);
  // The id is sent low byte first, although the id list delivers it high byte first.
  put32(data, 0, fid);
  if (!expect("remove", kCmdRemove, data, 4)) return kExitError;
  if (fid) out("removed: fid %u", fid);
  else out("removed: all fingers");
  return kExitOk;
}

// ---- arguments -------------------------------------------------------------

bool is_road_command(const std::string& c) {
  // A name added here also needs a branch in parse_road_args() and in run_road().
  return c == "enrol" || c == "verify" || c == "list" || c == "delete";
}

// Takes --config from any position and leaves the other arguments in order for the command. *out
// is written on success alone; otherwise *why says what was wrong.
bool parse_road_args(const std::string& command, const std::vector<std::string>& args,
                     RoadArgs* out, std::string* why) {
  RoadArgs r;
  r.command = command;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      // Refuses a missing file name as well as a second --config.
      if (i + 1 >= args.size() || !r.config_path.empty()) {
        *why = "--config takes one file";
        return false;
      }
      // The increment skips the file name, which would otherwise be taken for an image or a finger
      // id.
      r.config_path = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  if (command == "enrol" || command == "verify") {
    if (rest.empty() || (command == "verify" && rest.size() != 1)) {
      *why = command == "enrol" ? "enrol takes one or more images" : "verify takes one image";
      return false;
    }
    for (const std::string& a : rest) {
      ImageArg img;
      if (!parse_image_arg(a, &img)) {
        *why = "bad image argument: " + a;
        return false;
      }
      r.images.push_back(img);
    }
  } else if (command == "list") {
    if (!rest.empty()) {
      *why = "list takes no argument";
      return false;
    }
  } else if (command == "delete") {
    if (rest.size() != 1 || !parse_fid_arg(rest[0], &r.fid)) {
      *why = "delete takes a finger id or all";
      return false;
    }
  } else {
    *why = "unknown command " + command;
    return false;
  }
  *out = std::move(r);
  return true;
}

bool load_config(const std::string& path, std::vector<uint8_t>* config, std::string* why) {
  std::vector<uint8_t> bytes;
  if (!fp_tools::readFile(path, &bytes)) {
    *why = "cannot read " + path;
    return false;
  }
  // A wrong size is found here, before a TA program is contacted, and *config keeps its former
  // content.
  if (bytes.size() != kConfigSize) {
    *why = path + " has " + std::to_string(bytes.size()) + " bytes, the TA takes " +
           std::to_string(kConfigSize);
    return false;
  }
  *config = std::move(bytes);
  return true;
}

// Expects arguments from parse_road_args(): verify needs at least one image, or at(0) throws. A
// command that is not one of the three named ends in remove(), where fid 0 deletes all fingers, so
// an unchecked command must not get here.
int run_road(Client& c, const RoadArgs& a, RoadOptions o) {
  Road road(c, std::move(o));
  if (a.command == "enrol") return road.enrol(a.images);
  if (a.command == "verify") return road.verify(a.images.at(0));
  if (a.command == "list") return road.list();
  return road.remove(a.fid);
}

}  // namespace fpclient
