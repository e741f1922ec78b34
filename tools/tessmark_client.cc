/*
 * Packs command codes and arguments into fixed-size little-endian requests, sends them over a
 * Connection and decodes the replies into small structs. TaClient only moves bytes; Tool builds
 * the commands on it, pairing each capture with a rewrite of the scene file that decides what the
 * simulated sensor sees. Tool::expect checks the reply size, so the code behind it reads reply
 * words without further bounds checks. Every command except a raw request loads the user's fingers
 * first, and enrol and verify also initialise the sensor. parse_tool_args turns the command line
 * into ToolArgs, which run_tool hands to one Tool method whose return value is the exit status.
 */
#include "tessmark_client.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>

#include "fp_pgm.h"
#include "fpta_token.h"

namespace tmclient {
namespace {

// Assembles the word byte by byte, so neither the host's byte order nor the alignment of p
// matters. It has no length to check: callers must ensure four readable bytes.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A number of the command line: decimal, 0x hex, or a negative decimal
// (taken as its 32-bit two's complement).
bool parse_word(const std::string& s, uint32_t* v) {
  // strtoll and strtoull report no error for an empty string, so it is refused here.
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  if (s[0] == '-') {
    // Base 10 makes -0x10 stop at the x and fail the end check. -1 becomes 0xFFFFFFFF; no upper
    // bound is needed, since a leading minus cannot give a positive number.
    const long long n = strtoll(s.c_str(), &end, 10);
    if (errno || *end || n < INT32_MIN) return false;
    *v = uint32_t(int32_t(n));
    return true;
  }
  // strtoull would accept a leading plus, which is not part of the accepted syntax.
  if (s[0] == '+') return false;
  const unsigned long long n = strtoull(s.c_str(), &end, 0);
  // errno catches values too large for 64 bits, the end check trailing characters, and the limit
  // values such as 0x100000000 that need more than 32 bits.
  if (errno || *end || n > 0xFFFFFFFFull) return false;
  *v = uint32_t(n);
  return true;
}

// Stops at the first zero, after max characters or at the end of the buffer, so a field without a
// terminator is still bounded and a start beyond the end gives an empty string.
std::string text_at(const std::vector<uint8_t>& b, size_t at, size_t max) {
  std::string s;
  for (size_t i = at; i < b.size() && i < at + max && b[i]; ++i) s += char(b[i]);
  return s;
}

// Only 0 counts as a usable capture in enrol and verify; the other texts, "FFT finger" included,
// merely explain a refusal.
const char* capture_meaning(int32_t r) {
  switch (r) {
    case 0: return "finger";
    case 128: return "no finger";
    case 129: return "failed";
    case 130: return "bad argument";
    case 131: return "I/O error";
    case 134: return "low quality";
    case 146: return "FFT finger";
  }
  return "device error";
}

}  // namespace

// The size is the same whatever the number of words. Word 511 ends exactly at byte 2052 and still
// fits; words after it are dropped silently, so parse_tool_args limits their number beforehand.
std::vector<uint8_t> request_bytes(uint32_t code, const std::vector<uint32_t>& words) {
  std::vector<uint8_t> b(kRequestBytes, 0);
  put32(b.data(), code);
  for (size_t i = 0; i < words.size() && 4 + 4 * (i + 1) <= b.size(); ++i)
    put32(b.data() + 4 + 4 * i, words[i]);
  return b;
}

// A word that is only partly present also reads as 0, so a caller that must tell absent from zero
// has to check the size first, as Tool::expect does.
uint32_t TaReply::word(size_t n) const {
  if (bytes.size() < 4 * (n + 1)) return 0;
  return le32(bytes.data() + 4 * n);
}

std::string TaReply::log_text() const {
  if (bytes.size() <= kLogOffset) return {};
  return text_at(bytes, kLogOffset, kReplyBytes - kLogOffset);
}

// Needs only the first 16 bytes of a reply. The words are read as signed because enrol tests the
// finger id for zero and negative values.
std::optional<RegisterInfo> parse_register_info(const std::vector<uint8_t>& b) {
  if (b.size() < 16) return std::nullopt;
  RegisterInfo r;
  r.percent = int32_t(le32(b.data()));
  r.fingerid = int32_t(le32(b.data() + 4));
  r.status = int32_t(le32(b.data() + 8));
  r.result = int32_t(le32(b.data() + 12));
  return r;
}

// Enrol counts a sample only for status 0 and gives up on 1 and 6; with the other codes it goes on
// to the next capture.
std::string register_status_meaning(int32_t s) {
  switch (s) {
    case 0: return "taken";
    case 1: return "finger already enrolled";
    case 2: return "area already enrolled";
    case 3: return "not a finger image";
    case 4: return "dirty image";
    case 5: return "low cover";
    case 6: return "not enough to enrol";
    case 7: return "FFT finger image";
  }
  return "not taken";
}

// The token's 69 bytes end at byte 85, and the raw score starts at the next multiple of four, byte
// 88, which makes 92 bytes the least that can be decoded.
std::optional<RecognizeReply> parse_recognize(const std::vector<uint8_t>& b) {
  if (b.size() < kRecognizeBytes) return std::nullopt;
  RecognizeReply r;
  r.index = int32_t(le32(b.data()));
  r.score = int32_t(le32(b.data() + 4));
  r.id = le32(b.data() + 8);
  r.flag = int32_t(le32(b.data() + 12));
  memcpy(r.token.data(), b.data() + kRecognizeTokenOffset, r.token.size());
  r.raw_score = int32_t(le32(b.data() + 88));
  return r;
}

// Both the announced length and the bytes received are checked, because query returns the frame as
// it came, without trimming it to the length.
std::optional<uint32_t> parse_ifaa_identify(const Frame& f) {
  if (f.desc.len != 4 || f.bytes.size() < 4) return std::nullopt;
  return le32(f.bytes.data());
}

// A length of 0 gives an empty list, which differs from nullopt: no fingers is a valid answer. 24
// bytes give three ids, while 20 bytes are refused as not a multiple of 8.
std::optional<std::vector<uint32_t>> parse_ifaa_id_list(const Frame& f) {
  const size_t n = f.desc.len;
  if (n % 8 || n > f.bytes.size()) return std::nullopt;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < n; i += 8) {
    // One entry with a wrong leading word rejects the whole list, so no partial list is returned.
    if (le32(f.bytes.data() + i) != 4) return std::nullopt;
    ids.push_back(le32(f.bytes.data() + i + 4));
  }
  return ids;
}

// The two text fields are 129 bytes each and adjoin: 32 + 129 = 161 and 161 + 129 = 290, the full
// answer.
std::optional<WechatResult> parse_wechat(const Frame& f) {
  if (f.desc.len != kWechatResultBytes || f.bytes.size() < kWechatResultBytes) return std::nullopt;
  WechatResult w;
  w.fid = le32(f.bytes.data());
  w.version = text_at(f.bytes, 32, 129);
  w.name = text_at(f.bytes, 161, 129);
  return w;
}

// ---- the stream ------------------------------------------------------------

std::optional<TaReply> TaClient::request_raw(const std::vector<uint8_t>& bytes) {
  Frame f;
  if (!conn_.exchange(fpclient::Descriptor{}, bytes, &f)) return std::nullopt;
  TaReply r;
  r.desc = f.desc;
  r.bytes = std::move(f.bytes);
  // Drops bytes beyond the announced length so that word and log_text cannot read them. A reply
  // shorter than announced stays short, and expect refuses it.
  if (r.bytes.size() > r.desc.len) r.bytes.resize(r.desc.len);
  return r;
}

std::optional<TaReply> TaClient::request(uint32_t code, const std::vector<uint32_t>& words) {
  return request_raw(request_bytes(code, words));
}

// Class and sub-command travel in the descriptor, not in the buffer as a command code does. The
// frame is returned undecoded for the parse functions.
std::optional<Frame> TaClient::query(uint32_t head1, uint32_t head2) {
  Frame f;
  // The answer is written into the message buffer: the request carries a
  // zeroed buffer with room for the largest answer.
  if (!conn_.exchange(fpclient::Descriptor{head1, head2, 0, 0},
                      std::vector<uint8_t>(kQueryRoom, 0), &f))
    return std::nullopt;
  return f;
}

// ---- the road --------------------------------------------------------------

void Tool::out(const char* fmt, ...) {
  // vsnprintf cuts a longer text to 511 characters, so a long log line printed by raw may lose its
  // end.
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // The callback is optional; without one the line is dropped.
  if (o_.out) o_.out(line);
}

void Tool::err(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (o_.err) o_.err(line);
}

// Sends a request and insists on a full 2048-byte reply, reporting failures under the name in
// what. It does not look at the result word, whose meaning differs by command, so callers test
// that themselves.
std::optional<TaReply> Tool::expect(const char* what, uint32_t code,
                                    const std::vector<uint32_t>& words) {
  std::optional<TaReply> r = c_.request(code, words);
  if (!r) {
    err("%s: no answer from the TA", what);
    return std::nullopt;
  }
  if (r->desc.len != kReplyBytes || r->bytes.size() != kReplyBytes) {
    err("%s: a reply of %u bytes", what, r->desc.len);
    return std::nullopt;
  }
  return r;
}

// Runs before start in enrol and verify, so a bad image fails before the TA gets any request. On
// failure, out may already hold the earlier images.
bool Tool::resolve(const std::vector<ImageArg>& images, std::vector<fpclient::PrintInfo>* out) {
  for (const ImageArg& a : images) {
    char real[PATH_MAX];
    // The scene gets an absolute path, which does not depend on a working directory.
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
    // The test is on the resolved path, so a link with a plain name to a file below a folder with
    // a space is refused too.
    if (path.find_first_of(" \t\r\n\v\f") != std::string::npos) {
      err("%s: the scene file takes no white space in a path", a.path.c_str());
      return false;
    }
    out->push_back(fpclient::PrintInfo{path, img.cols, img.rows, a.window, a.x, a.y});
  }
  return true;
}

// Puts a finger on the simulated sensor, or lifts it when p is empty, by rewriting the scene in
// the device folder. It reports its own error, so callers only return.
bool Tool::finger(const std::optional<fpclient::Placement>& p) {
  std::string error;
  if (fpclient::write_scene(o_.device_dir, fpclient::scene_text(p), &error)) return true;
  err("%s", error.c_str());
  return false;
}

// The user's fingers loaded and the sensor initialised with its background,
// taken with no finger on the sensor.
bool Tool::start() {
  if (!finger(std::nullopt)) return false;
  // The user number is sent shifted left by four bits, here and in the other commands: user 3 goes
  // out as 48.
  if (!expect("user", kSetActiveUser, {o_.user << 4})) return false;
  std::optional<TaReply> r = expect("initialisation", kInit, {0});
  if (!r) return false;
  if (r->sword(0) != 0) {
    err("initialisation: result %d", r->sword(0));
    return false;
  }
  return true;
}

// Repeats placing, capturing and registering until the TA accepts a sample with nothing remaining,
// then saves. Failures inside the loop go through cancel, so that no half-finished enrolment stays
// open in the TA.
int Tool::enrol(const std::vector<ImageArg>& images) {
  std::vector<fpclient::PrintInfo> prints;
  if (images.empty()) {
    err("enrol: no image");
    return kExitError;
  }
  if (!resolve(images, &prints) || !start()) return kExitError;
  // The results are ignored because the command has already failed and its own error should stand.
  auto cancel = [&] {
    c_.request(kCancelRegister);
    finger(std::nullopt);
  };
  bool done = false;
  int taken = 0;
  // Every capture uses up a try, including those the sensor or the TA refuses, so the loop ends
  // even if no image is ever good enough.
  for (int k = 0; k < o_.max_tries && !done; ++k) {
    const size_t m = prints.size();
    // Prints are used in turn, and place is told how many full rounds have passed. With three
    // prints, k = 4 takes the second print (4 % 3 = 1) in round 1 (4 / 3).
    const fpclient::Placement where =
        fpclient::place(prints[size_t(k) % m], int(size_t(k) / m), kSensorSide, kSensorSide);
    if (!finger(where)) return cancel(), kExitError;
    std::optional<TaReply> cap = expect("capture", kDoCapture, {1});
    if (!cap) return cancel(), kExitError;
    if (cap->sword(0) != 0) {
      out("capture %d: result %d (%s)", k + 1, cap->sword(0), capture_meaning(cap->sword(0)));
      continue;
    }
    std::optional<TaReply> r = expect("enrolment step", kRegister);
    if (!r) return cancel(), kExitError;
    // The optional always holds a value here, since expect returned 2048 bytes and the parser
    // needs 16.
    const RegisterInfo info = *parse_register_info(r->bytes);
    if (info.fingerid <= 0) {
      err("enrol: no free slot (%d)", info.fingerid);
      return cancel(), kExitError;
    }
    if (info.status == 6) {
      err("enrol: the fingers of user %u could not be loaded", o_.user);
      return cancel(), kExitError;
    }
    if (info.status == 0) ++taken;
    out("capture %d: status %d (%s), %d remaining, samples %d", k + 1, info.status,
        register_status_meaning(info.status).c_str(), info.percent, taken);
    // A finger that is already enrolled exits with 1 rather than 2, so scripts can tell it from an
    // error.
    if (info.status == 1) {
      out("finger already enrolled");
      cancel();
      return kExitNoMatch;
    }
    // percent counts down to 0. The status is tested as well, so a refused sample never completes
    // the enrolment.
    done = info.status == 0 && info.percent == 0;
  }
  finger(std::nullopt);
  if (!done) {
    err("enrol: not finished after %d captures", o_.max_tries);
    cancel();
    return kExitError;
  }
  // The 64-bit id is split low word first: 0x100000002 is sent as 2, then 1.
  std::optional<TaReply> s = expect("save", kSaveRegister,
                                    {uint32_t(o_.secure_user_id), uint32_t(o_.secure_user_id >> 32)});
  if (!s) return kExitError;
  // A successful save answers the new finger's id, which is positive; zero or less is a failure
  // code.
  if (s->sword(0) <= 0) {
    err("save: result %d", s->sword(0));
    return kExitError;
  }
  out("enrolled: fid %u", s->word(0));
  return kExitOk;
}

// The challenge must reach the TA before the recognition, because the token that comes back is
// checked against the same value. A match alone is not enough for exit status 0: the token must
// verify too.
int Tool::verify(const ImageArg& image, bool learn) {
  std::vector<fpclient::PrintInfo> prints;
  if (!resolve({image}, &prints) || !start()) return kExitError;
  uint64_t challenge = 0;
  if (o_.challenge) {
    challenge = *o_.challenge;
  } else if (getrandom(&challenge, sizeof challenge, 0) != ssize_t(sizeof challenge)) {
    err("verify: no random challenge");
    return kExitError;
  }
  std::vector<uint8_t> tok = request_bytes(kSetAuthToken, {});
  const std::vector<uint8_t> t = fpclient::request_token(challenge);
  // The token follows the four-byte command code. It is copied as raw bytes, which is why this
  // request bypasses expect and checks the reply size itself.
  std::copy(t.begin(), t.end(), tok.begin() + 4);
  std::optional<TaReply> a = c_.request_raw(tok);
  if (!a || a->bytes.size() != kReplyBytes) {
    err("authentication token: no answer from the TA");
    return kExitError;
  }
  if (!finger(fpclient::place(prints[0], 0, kSensorSide, kSensorSide))) return kExitError;
  std::optional<TaReply> cap = expect("capture", kDoCapture, {0});
  if (!cap) return kExitError;
  if (cap->sword(0) != 0) {
    err("capture: result %d (%s)", cap->sword(0), capture_meaning(cap->sword(0)));
    finger(std::nullopt);
    return kExitError;
  }
  std::optional<TaReply> r = expect("recognition", kRecognize);
  // The finger is lifted before the reply is examined, so success and failure both leave an empty
  // scene.
  finger(std::nullopt);
  if (!r) return kExitError;
  const RecognizeReply rec = *parse_recognize(r->bytes);
  // Both values must be positive; otherwise the raw score is shown, so a near miss can still be
  // judged.
  const bool matched = rec.index > 0 && rec.score > 0;
  if (matched) out("match: fid %u, score %d, slot %d", rec.id, rec.score, rec.index);
  else out("no match: score %d", rec.raw_score);
  out("token: %s", fpclient::hex_string(rec.token.data(), rec.token.size()).c_str());
  // Without a match the TA hands back no token at all: an empty area.
  const bool empty = std::all_of(rec.token.begin(), rec.token.end(), [](uint8_t b) { return !b; });
  // Only an empty token ends here. One with any non-zero byte is checked below even without a
  // match.
  if (!matched && empty) {
    out("token: not signed");
    return kExitNoMatch;
  }
  // A missing key does not stop the command: check_token gets a null pointer and length 0, and its
  // verdict is printed.
  const std::optional<std::vector<uint8_t>> key = fpclient::read_device_key(o_.device_dir);
  const fpclient::TokenVerdict v =
      fpclient::check_token(rec.token.data(), rec.token.size(), challenge,
                            key ? key->data() : nullptr, key ? key->size() : 0);
  out("%s", fpclient::token_verdict_line(v, rec.token.data(), rec.token.size()).c_str());
  // Without a match, an unsigned token is an ordinary no match; any other verdict, even a verified
  // one, is an error.
  if (!matched) return v == fpclient::TokenVerdict::not_signed ? kExitNoMatch : kExitError;
  if (learn) {
    std::vector<uint8_t> u = request_bytes(kUpdateTemplate, {});
    // The slot goes into the first argument byte; the rest of the request stays zero.
    u[4] = uint8_t(rec.index);
    std::optional<TaReply> l = c_.request_raw(u);
    if (!l || l->bytes.size() != kReplyBytes) {
      err("template update: no answer from the TA");
      return kExitError;
    }
    if (l->sword(0) != 0) {
      err("template update: result %d", l->sword(0));
      return kExitError;
    }
    out("template update: slot %d", rec.index);
  }
  return v == fpclient::TokenVerdict::verified ? kExitOk : kExitError;
}

// Joins two replies: the template list gives a count and then slot numbers, and the id reply is
// indexed by slot minus one. A list of 2, 1, 4 means two fingers, whose ids are words 0 and 3. No
// sensor is involved, so start is not needed.
int Tool::list() {
  if (!expect("user", kSetActiveUser, {o_.user << 4})) return kExitError;
  std::optional<TaReply> slots = expect("template list", kTemplateList);
  std::optional<TaReply> ids = slots ? expect("finger ids", kAllFingerIds) : std::nullopt;
  if (!ids) return kExitError;
  // The count comes from the TA and is capped at the five slots.
  const uint32_t n = std::min<uint32_t>(slots->word(0), 5);
  out("fingers: %u", n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t slot = slots->word(1 + i);
    if (slot >= 1 && slot <= 5) out("%u", ids->word(slot - 1));
  }
  return kExitOk;
}

// Reads the enrolled ids, deletes, and reads them again; the second reading decides the outcome.
int Tool::remove(uint32_t fid) {
  if (!expect("user", kSetActiveUser, {o_.user << 4})) return kExitError;
  // Returns nullopt when a request fails and an empty vector when no finger is enrolled; the
  // callers treat the two differently.
  auto enrolled = [&]() -> std::optional<std::vector<uint32_t>> {
    std::optional<TaReply> slots = expect("template list", kTemplateList);
    std::optional<TaReply> ids = slots ? expect("finger ids", kAllFingerIds) : std::nullopt;
    if (!ids) return std::nullopt;
    std::vector<uint32_t> fids;
    for (uint32_t i = 0; i < std::min<uint32_t>(slots->word(0), 5); ++i) {
      const uint32_t slot = slots->word(1 + i);
      if (slot >= 1 && slot <= 5) fids.push_back(ids->word(slot - 1));
    }
    return fids;
  };
  std::optional<std::vector<uint32_t>> fids = enrolled();
  if (!fids) return kExitError;
  if (fid == 0 && fids->empty()) {
    out("removed: no finger enrolled");
    return kExitOk;
  }
  if (fid != 0 && std::find(fids->begin(), fids->end(), fid) == fids->end()) {
    err("delete: fid %u is not enrolled", fid);
    return kExitError;
  }
  // Id 0 deletes the first enrolled finger and answers its id, 0 when none
  // is left.
  for (int k = 0; k < 5; ++k) {
    std::optional<TaReply> d = expect("delete", kDeleteTemplate, {0, fid});
    if (!d) return kExitError;
    // A given id needs one request. For id 0 with three fingers, the fourth request answers 0 and
    // ends the loop; with five, the loop bound does.
    if (fid != 0 || d->word(0) == 0) break;
  }
  fids = enrolled();
  if (!fids) return kExitError;
  // For all, nothing may remain; for one id, only that id must be gone.
  if (fid == 0 ? !fids->empty() : std::find(fids->begin(), fids->end(), fid) != fids->end()) {
    err("delete: the finger is still enrolled");
    return kExitError;
  }
  if (fid) out("removed: fid %u", fid);
  else out("removed: all fingers");
  return kExitOk;
}

// Sends the request without expect, so a reply of any length is shown. The exit status says only
// that an answer came, not that the TA accepted the command.
int Tool::raw(uint32_t code, const std::vector<uint32_t>& words) {
  std::optional<TaReply> r = c_.request(code, words);
  if (!r) {
    err("request: no answer from the TA");
    return kExitError;
  }
  out("reply: len %u", r->desc.len);
  // The reply words up to the last one that is not zero, in the command
  // area of the reply.
  size_t n = std::min(r->bytes.size(), kLogOffset) / 4;
  while (n > 1 && r->word(n - 1) == 0) --n;
  // The trimming stops at one word, so a reply of all zeros still prints word 0. Words 5, 0, 7
  // followed by zeros print three lines, the inner zero included.
  for (size_t i = 0; i < n; ++i) out("word %zu: %d (0x%08x)", i, r->sword(i), r->word(i));
  const std::string log = r->log_text();
  size_t at = 0;
  out("log:");
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    // The last line may lack a newline; taking the end of the text instead lets it print and then
    // ends the loop. Empty lines are skipped.
    if (nl == std::string::npos) nl = log.size();
    if (nl > at) out("  %s", log.substr(at, nl - at).c_str());
    at = nl + 1;
  }
  return kExitOk;
}

int Tool::payments() {
  // The queries answer from the slots of the user whose fingers are loaded.
  if (!expect("user", kSetActiveUser, {o_.user << 4})) return kExitError;
  // A failed query is remembered but does not stop the following ones, so one run shows all the
  // answers it can get.
  int bad = 0;
  if (std::optional<Frame> f = c_.query(1, 132)) {
    // No id is a normal result here and leaves the exit status alone, unlike a malformed answer to
    // the other two queries.
    if (std::optional<uint32_t> id = parse_ifaa_identify(*f)) out("ifaa identify: fid %u", *id);
    else out("ifaa identify: none (len %u)", f->desc.len);
  } else {
    err("ifaa identify: no answer from the TA");
    bad = 1;
  }
  if (std::optional<Frame> f = c_.query(2, 130)) {
    if (std::optional<std::vector<uint32_t>> ids = parse_ifaa_id_list(*f)) {
      out("ifaa id list: %zu fingers", ids->size());
      for (uint32_t id : *ids) out("  %u", id);
    } else {
      err("ifaa id list: a malformed list of %u bytes", f->desc.len);
      bad = 1;
    }
  } else {
    err("ifaa id list: no answer from the TA");
    bad = 1;
  }
  if (std::optional<Frame> f = c_.query(2, 150)) {
    if (std::optional<WechatResult> w = parse_wechat(*f)) {
      out("wechat identify: fid %u, version \"%s\", name \"%s\"", w->fid, w->version.c_str(),
          w->name.c_str());
    } else {
      err("wechat identify: an answer of %u bytes", f->desc.len);
      bad = 1;
    }
  } else {
    err("wechat identify: no answer from the TA");
    bad = 1;
  }
  return bad ? kExitError : kExitOk;
}

// ---- arguments -------------------------------------------------------------

bool parse_tool_args(const std::string& command, const std::vector<std::string>& args,
                     ToolArgs* out, std::string* why) {
  // Filled locally and moved to the caller only on success, so out is untouched when parsing
  // fails.
  ToolArgs t;
  t.command = command;
  if (command == "enrol" || command == "verify") {
    std::vector<std::string> rest;
    for (const std::string& a : args) {
      // The flag may stand before or after the image. For enrol it is not special and is parsed as
      // an image argument.
      if (command == "verify" && a == "--learn") t.learn = true;
      else rest.push_back(a);
    }
    if (rest.empty() || (command == "verify" && rest.size() != 1)) {
      *why = command == "enrol" ? "enrol takes one or more images" : "verify takes one image";
      return false;
    }
    for (const std::string& a : rest) {
      ImageArg img;
      if (!fpclient::parse_image_arg(a, &img)) {
        *why = "bad image argument: " + a;
        return false;
      }
      t.images.push_back(img);
    }
  } else if (command == "list" || command == "payments") {
    if (!args.empty()) {
      *why = command + " takes no argument";
      return false;
    }
  } else if (command == "delete") {
    if (args.size() != 1 || !fpclient::parse_fid_arg(args[0], &t.fid)) {
      *why = "delete takes a finger id or all";
      return false;
    }
  } else if (command == "request") {
    // 512 words fill the 2048 argument bytes exactly; the extra one is the command code.
    if (args.empty() || args.size() > 1 + 512) {
      *why = "request takes a command code and at most 512 words";
      return false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
      uint32_t v = 0;
      if (!parse_word(args[i], &v)) {
        *why = "bad number: " + args[i];
        return false;
      }
      if (i == 0) t.code = v;
      else t.words.push_back(v);
    }
  } else {
    *why = "unknown command " + command;
    return false;
  }
  *out = std::move(t);
  return true;
}

// Expects arguments that passed parse_tool_args: verify needs its one image, and any command name
// not tested here ends up in payments.
int run_tool(TaClient& c, const ToolArgs& a, ToolOptions o) {
  Tool tool(c, std::move(o));
  if (a.command == "enrol") return tool.enrol(a.images);
  if (a.command == "verify") return tool.verify(a.images.at(0), a.learn);
  if (a.command == "list") return tool.list();
  if (a.command == "delete") return tool.remove(a.fid);
  if (a.command == "request") return tool.raw(a.code, a.words);
  return tool.payments();
}

}  // namespace tmclient
