// The road of a finger through the second TA, in process on virtual time,
// with real prints on the simulated chip: enrolment from windows of two
// impressions, recognition with a signed token that verifies under the
// device key, learning, a reboot that loads the finger from its files, and
// its deletion with its item file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fpta_token.h"
#include "ta_host.h"
#include "test_data.h"

namespace {

using fp_server_test::TaAnswer;
using fp_server_test::TaHost;
using Print = std::shared_ptr<const sensorhost::Picture>;

constexpr uint64_t kSecureUser = 0x0123456789ABCDEFull;
constexpr uint64_t kChallenge = 0x1122334455667788ull;

Print print(const std::string& name) {
  const fp_test::Pgm pgm = fp_test::load_pgm("fvc2002/DB3_B/" + name + ".pgm");
  if (pgm.pixels.empty()) return nullptr;
  auto p = std::make_shared<sensorhost::Picture>();
  p->cols = pgm.cols;
  p->rows = pgm.rows;
  p->pixels = pgm.pixels;
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files of a user's folder in trusted storage, by name.
std::vector<std::string> files_of(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Windows of the prints of one finger, 96 x 96, over the middle of the print.
struct Window {
  Print p;
  int x, y;
};

class Road : public testing::Test {
 protected:
  void SetUp() override {
    finger101 = {print("101_1"), print("101_2")};
    for (const auto& p : finger101) ASSERT_TRUE(p);
    host.boot();
    ASSERT_EQ(host.request(FP_REQUEST_SET_ACTIVE_USER, {0}).sword(0), 0);
    ASSERT_EQ(host.request(FP_REQUEST_INIT, {0}).sword(0), 0);
    enrol();
  }

  // Captures a window; the capture result.
  int32_t capture(const Window& w, uint32_t enrolling) {
    host.place(w.p, w.x, w.y);
    const int32_t r = host.request(FP_REQUEST_DO_CAPTURE_IMAGE, {enrolling}).sword(0);
    host.lift();
    return r;
  }
  TaAnswer recognise(const Window& w) {
    std::vector<uint8_t> token = fpclient::request_token(kChallenge);
    std::vector<uint8_t> req(TFP_REQ_BYTES, 0);
    TaHost::put(req.data(), FP_REQUEST_SET_AUTH_TOKEN);
    std::copy(token.begin(), token.end(), req.begin() + 4);
    EXPECT_EQ(host.invoke(0, 0, req, TFP_REQ_BYTES).desc.len, TFP_RSP_BYTES);
    const int32_t c = capture(w, 0);
    if (c != 0) ADD_FAILURE() << "capture " << c;
    return host.request(FP_REQUEST_RECOGNIZE);
  }
  static bool matched(const TaAnswer& a) { return a.sword(0) > 0 && a.sword(1) > 0; }

  // Finger 101 from windows of impressions 1 and 2 until no step remains.
  void enrol() {
    std::vector<Window> windows;
    for (int pass = 0; pass < 3; ++pass)
      for (int y : {70, 104, 138})
        for (int x : {70, 104, 138})
          for (const Print& p : finger101) windows.push_back({p, x + 6 * pass, y + 4 * pass});
    int32_t percent = -1;
    for (size_t k = 0; k < windows.size() && percent != 0; ++k) {
      if (capture(windows[k], 1) != 0) continue;
      const TaAnswer r = host.request(FP_REQUEST_REGIDTER);
      printf("enrol capture %zu at (%d, %d): percent %d, fingerid %d, status %d, result %d\n", k,
             windows[k].x, windows[k].y, r.sword(0), r.sword(1), r.sword(2), r.sword(3));
      ASSERT_GT(r.sword(1), 0) << "no slot";
      ASSERT_NE(r.sword(2), 1) << "the finger counts as enrolled already";
      if (r.sword(2) == 0) percent = r.sword(0);
    }
    ASSERT_EQ(percent, 0) << "enrolment did not finish";
    const TaAnswer s = host.request(FP_REQUEST_SAVEREGISTER,
                                    {uint32_t(kSecureUser), uint32_t(kSecureUser >> 32)});
    fid = s.sword(0);
    ASSERT_GT(fid, 0) << s.log_text();
    user0 = host.storage() + "/tessmark/0";
  }

  // The probe: impression 1 at a window of the enrolment, shifted a little.
  Window probe() const { return {finger101[0], 104 + 3, 104 - 2}; }

  TaHost host;
  std::vector<Print> finger101;
  int32_t fid = 0;
  std::string user0;
};

TEST_F(Road, ShiftedWindowMatchesWithAVerifiedToken) {
  const TaAnswer a = recognise(probe());
  ASSERT_TRUE(matched(a)) << a.log_text();
  EXPECT_EQ(a.word(2), uint32_t(fid));
  EXPECT_EQ(a.sword(3), 0);  // recognizeFlag
  const uint8_t* token = a.buf.data() + 16;
  // Version and challenge as given, the slot's secure user id, type 2
  // big-endian, and an HMAC over bytes 0..36 under the device key.
  EXPECT_EQ(token[0], 0);
  uint64_t challenge = 0, user = 0;
  memcpy(&challenge, token + 1, 8);
  memcpy(&user, token + 9, 8);
  EXPECT_EQ(challenge, kChallenge);
  EXPECT_EQ(user, kSecureUser);
  EXPECT_EQ(std::vector<uint8_t>(token + 25, token + 29), (std::vector<uint8_t>{0, 0, 0, 2}));
  const std::vector<uint8_t> key = fp_server_test::ta_host_key();
  EXPECT_EQ(fpclient::check_token(token, 69, kChallenge, key.data(), key.size()),
            fpclient::TokenVerdict::verified);
  // The raw score at byte 88, capped at 255 in word 1.
  EXPECT_EQ(a.sword(1), std::min(a.sword(22), 255));
}

TEST_F(Road, OtherImpressionsMatchAndOtherFingersNever) {
  int tried = 0, hits = 0;
  for (int i = 3; i <= 8; ++i) {
    const Print p = print("101_" + std::to_string(i));
    ASSERT_TRUE(p);
    for (int y : {80, 120})
      for (int x : {80, 120}) {
        ++tried;
        hits += matched(recognise({p, x, y})) ? 1 : 0;
      }
  }
  printf("finger 101, impressions 3-8: %d of %d windows matched\n", hits, tried);
  EXPECT_GE(hits, 1);
  for (const char* other : {"103_2", "104_3", "105_1", "108_2"}) {
    const Print p = print(other);
    ASSERT_TRUE(p);
    for (int y : {80, 120})
      for (int x : {80, 120}) {
        const TaAnswer a = recognise({p, x, y});
        EXPECT_FALSE(matched(a)) << other << " at " << x << "," << y;
        EXPECT_EQ(a.sword(1), -1) << other;
      }
  }
}

TEST_F(Road, LearningAfterAMatchRewritesTheItem) {
  const std::string item = user0 + "/" + std::to_string(fid);
  const std::string before = read_file(item);
  ASSERT_FALSE(before.empty()) << "no item file " << item << " among " << files_of(user0).size();
  // Matches until the matcher asks to learn one; each is followed by the
  // update, which learns only when a learning is pending.
  bool rewritten = false;
  for (int k = 0; k < 12 && !rewritten; ++k) {
    const Print p = finger101[size_t(k) % 2];
    const TaAnswer a = recognise({p, 90 + 4 * (k % 5), 96 + 3 * (k % 4)});
    if (!matched(a)) continue;
    std::vector<uint8_t> req(TFP_REQ_BYTES, 0);
    TaHost::put(req.data(), FP_REQUEST_UPDATE_TEMPLATE);
    req[4] = uint8_t(a.word(0));
    const TaAnswer u = host.invoke(0, 0, req, TFP_REQ_BYTES);
    EXPECT_EQ(u.sword(0), 0) << u.log_text();
    rewritten = read_file(item) != before;
  }
  EXPECT_TRUE(rewritten) << "no learning rewrote " << item;
  // The learned finger still matches.
  EXPECT_TRUE(matched(recognise(probe())));
}

TEST_F(Road, FingerComesBackAfterARebootAndGoesWithItsFiles) {
  host.reboot();
  EXPECT_EQ(host.request(FP_REQUEST_SET_ACTIVE_USER, {0}).sword(0), 1);
  ASSERT_EQ(host.request(FP_REQUEST_INIT, {0}).sword(0), 0);
  const TaAnswer again = recognise(probe());
  ASSERT_TRUE(matched(again)) << again.log_text();
  EXPECT_EQ(again.word(2), uint32_t(fid));

  // Another user sees no finger.
  EXPECT_EQ(host.request(FP_REQUEST_SET_ACTIVE_USER, {1 << 4}).sword(0), 0);
  EXPECT_FALSE(matched(recognise(probe())));

  // Back to user 0, the finger is deleted with its files.
  EXPECT_EQ(host.request(FP_REQUEST_SET_ACTIVE_USER, {0}).sword(0), 1);
  const std::vector<std::string> files = files_of(user0);
  EXPECT_NE(std::find(files.begin(), files.end(), std::to_string(fid)), files.end());
  const TaAnswer d = host.request(FP_REQUEST_DEL_FP_TEMPLATES, {0, uint32_t(fid)});
  EXPECT_EQ(d.sword(0), 0) << d.log_text();
  EXPECT_EQ(host.request(FP_REQUEST_GET_FP_TEMPLATESLIST).sword(0), 0);
  // The item file goes (the store keeps its backup copy, as it does for
  // every removal).
  const std::vector<std::string> left = files_of(user0);
  EXPECT_EQ(std::find(left.begin(), left.end(), std::to_string(fid)), left.end());
  EXPECT_FALSE(matched(recognise(probe())));
}

}  // namespace
