// Recognition and template update commands of the second TA on the scripted
// algorithm: the reply and its token, signing once per capture, the
// recent-use order, and learning only the slot the last match answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kxcrypto/sha256.h"
#include "script_fixture.h"
#include "tfp_utils.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fp_script_test::ScriptedTa;
using quillon_script::calls;
using quillon_script::script;

// HMAC-SHA256 (RFC 2104) on the crypto core's SHA-256, for keys of one
// block at most.
Bytes reference_hmac(const Bytes& key, const uint8_t* msg, size_t n) {
  uint8_t ipad[64], opad[64];
  for (size_t i = 0; i < 64; ++i) {
    const uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  psDigestContext_t md;
  uint8_t inner[32], outer[32];
  psSha256Init(&md);
  psSha256Update(&md, ipad, 64);
  psSha256Update(&md, msg, uint32_t(n));
  psSha256Final(&md, inner);
  psSha256Init(&md);
  psSha256Update(&md, opad, 64);
  psSha256Update(&md, inner, 32);
  psSha256Final(&md, outer);
  return Bytes(outer, outer + 32);
}

const Bytes kZeroMac(32, 0);

struct Reply {
  int32_t index, score;
  uint32_t id;
  int32_t flag;
  Bytes token;  // the 69 bytes at 16
  Bytes gap;    // bytes 85 to 87
  int32_t result;
  Bytes mac() const { return Bytes(token.begin() + 37, token.end()); }
  Bytes signed_part() const { return Bytes(token.begin(), token.begin() + 37); }
};

class Recognize : public ScriptedTa {
 protected:
  static Reply recognize() {
    const rsp_cmd r = run(tfp_cmd_recognize);
    Reply p;
    p.index = word(r, 0);
    p.score = word(r, 1);
    p.id = uint32_t(word(r, 2));
    p.flag = word(r, 3);
    p.token.assign(r.data + 16, r.data + 85);
    p.gap.assign(r.data + 85, r.data + 88);
    p.result = word(r, 22);
    return p;
  }
  static void match(int32_t tag, int32_t score, int32_t isupdate = 0, int32_t patch = 3) {
    script().recognitions.push_back(
        {.score = score, .tag = tag, .which = 0, .patch = patch, .isupdate = isupdate});
  }
  static rsp_cmd update(uint8_t idx) { return run(tfp_cmd_update_template, {idx}); }
  // The learning passes stored in a slot's item, as a reload reads them.
  int32_t stored_learnings(int32_t slot) {
    tfp_template_store_reset();
    tfp_data_init(0);
    return quillon_script::learned(gFpRegisterRecords[slot - 1].pTemplate);
  }
  bool mac_verifies(const Reply& r) const {
    const Bytes s = r.signed_part();
    return r.mac() == reference_hmac(fp_script_test::device_key(), s.data(), s.size());
  }
};

// The score is capped at 255 in the reply; the raw score is at byte 88.
TEST_F(Recognize, ScoreIsCappedAndTheRawScoreFollows) {
  const int32_t slot = enrol(5, 77);
  const uint32_t fid = uint32_t(gFpRegisterRecords[slot - 1].feature_id);
  struct Case {
    int32_t score, reply;
  };
  for (const Case c : {Case{300, 255}, Case{255, 255}, Case{254, 254}, Case{1, 1}}) {
    SCOPED_TRACE(c.score);
    gImageSignable = 1;
    match(5, c.score, 2, 4);
    const Reply r = recognize();
    EXPECT_EQ(r.index, slot);
    EXPECT_EQ(r.score, c.reply);
    EXPECT_EQ(r.id, fid);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.result, c.score);
    EXPECT_EQ(r.gap, Bytes(3, 0));
    EXPECT_EQ(gRecogResult.whichOneTemplate, 0);
    EXPECT_EQ(gRecogResult.whichOnePatch, 4);
    EXPECT_EQ(gRecogResult.score, c.score);
    EXPECT_EQ(gRecogResult.isUpdate, 2);
    EXPECT_NE(gLearnData, nullptr);  // stays open for learning
  }
}

// No match: index 0, score -1, id 0, a zero token, the session ended.
TEST_F(Recognize, NoMatchAnswersZerosAndEndsTheSession) {
  struct Case {
    const char* name;
    bool enrolled;
    int32_t tag;  // of the scripted match, 0: none scripted
  };
  for (const Case c : {Case{"nothing enrolled", false, 0}, Case{"no score", true, 0},
                       Case{"another finger", true, 9}}) {
    SCOPED_TRACE(c.name);
    if (c.enrolled && getRegisterFingerNum() == 0) enrol(1, 5);
    if (c.tag) match(c.tag, 80);
    gImageSignable = 1;
    gRecogResult = {1, 2, 3, 4};
    const Reply r = recognize();
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.score, -1);
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.token, Bytes(69, 0));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(gRecogResult.whichOneTemplate, -1);
    EXPECT_EQ(gRecogResult.whichOnePatch, -1);
    EXPECT_EQ(gRecogResult.score, 0);
    EXPECT_EQ(gRecogResult.isUpdate, -1);
    EXPECT_EQ(gLearnData, nullptr);
    EXPECT_EQ(gLastRecognizeTimetamp, 0u);
    EXPECT_EQ(gImageSignable, 1);  // nothing was signed
  }
  EXPECT_EQ(calls().recognition, 2);  // none without a candidate
}

// The token: the client's version, challenge and authenticator id, the
// slot's secure user id, type 2 and the uptime big-endian, and a MAC over
// its first 37 bytes under the device key.
TEST_F(Recognize, TokenCarriesTheMatchAndAVerifiableMac) {
  enrol(4, 0x1122334455667788ull);
  g_hw_auth_token.version = 0x5A;
  g_hw_auth_token.challenge = 0x0102030405060708ull;
  g_hw_auth_token.authenticator_id = 0xA1A2A3A4A5A6A7A8ull;
  g_hw_auth_token.authenticator_type = 0;
  gImageSignable = 1;
  match(4, 90);
  // The TA's uptime is the device's wall clock: a fixed epoch plus the
  // virtual time, 1767225601000 ms (0x19B76DAABE8) here.
  ASSERT_EQ(tfp_get_uptime(), 1767225601000ull);
  const Reply r = recognize();
  const Bytes expected = {
      0x5A,                                            // version
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // challenge
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // user_id
      0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1,  // authenticator_id
      0x00, 0x00, 0x00, 0x02,                          // authenticator_type
      0x00, 0x00, 0x01, 0x9B, 0x76, 0xDA, 0xAB, 0xE8,  // timestamp, big-endian
  };
  EXPECT_EQ(r.signed_part(), expected);
  EXPECT_EQ(r.mac(), reference_hmac(fp_script_test::device_key(), expected.data(), 37));
  EXPECT_EQ(r.flag, 0);
  EXPECT_EQ(gImageSignable, 0);  // the capture is used up
  EXPECT_EQ(g_hw_auth_token.challenge, 0x0102030405060708ull);  // kept as supplied
  EXPECT_EQ(gLastRecognizeTimetamp, 1767225601000ull);
}

// One signed token per capture: a recognition of a capture that was signed
// for already, or of a frame that is no capture, reports its match with a
// zero MAC and 129; a failed key or MAC does too and leaves the capture
// signable.
TEST_F(Recognize, SignsOncePerCaptureAndNeverLeavesAStaleMac) {
  const int32_t slot = enrol(2, 0x99);
  struct Case {
    const char* name;
    int32_t signable_before;  // -1: as the previous case left it
    int key_failure;
    bool mac_failure;
    bool signs;
    int32_t signable_after;
    const char* log;
  };
  const Case cases[] = {
      {"fresh capture", 1, 0, false, true, 0, nullptr},
      {"same capture again", -1, 0, false, false, 0, nullptr},
      {"new capture", 1, 0, false, true, 0, nullptr},
      {"frame written by another command", 0, 0, false, false, 0, nullptr},
      {"key fetch fails", 1, -9, false, false, 1, "get_hmac_key failed!"},
      {"same capture, key back", -1, 0, false, true, 0, nullptr},
      {"mac fails", 1, 0, true, false, 1, "hmac_sha256 failed!"},
      {"same capture, mac back", -1, 0, false, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signable_before >= 0) gImageSignable = c.signable_before;
    if (c.key_failure) teehost::set_hmac_key_failure(c.key_failure);
    if (c.mac_failure) teehost::cp_fail_call(teehost::CpCall::McFinish, 1, -77);
    advance_ms(7);
    match(2, 70);
    clear_log();
    const Reply r = recognize();
    teehost::set_hmac_key_failure(0);
    teehost::cp_reset();
    EXPECT_EQ(r.index, slot);
    EXPECT_EQ(r.score, 70);
    EXPECT_EQ(gLastRecognizeTimetamp, tfp_get_uptime());
    EXPECT_EQ(r.flag, c.signs ? 0 : int32_t(DE_FAILED));
    if (c.signs) {
      EXPECT_TRUE(mac_verifies(r));
    } else {
      EXPECT_EQ(r.mac(), kZeroMac);
      EXPECT_EQ(Bytes(g_hw_auth_token.hmac, g_hw_auth_token.hmac + 32), kZeroMac);
    }
    EXPECT_EQ(gImageSignable, c.signable_after);
    if (c.log) {
      EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
    }
  }
}

// A match moves its slot to the front; candidates come in recent-use order.
TEST_F(Recognize, MatchPutsItsSlotFirst) {
  const int32_t a = enrol(10, 1);
  const int32_t b = enrol(20, 2);
  ASSERT_EQ(gIndexList[0], b);
  match(10, 50);
  EXPECT_EQ(recognize().index, a);
  EXPECT_EQ(calls().recognition_tags, (std::vector<int32_t>{20, 10}));
  EXPECT_EQ(gIndexList[0], a);
  EXPECT_EQ(gIndexList[1], b);
  EXPECT_EQ(gLastIndex, a);
  match(10, 50);
  recognize();
  EXPECT_EQ(calls().recognition_tags, (std::vector<int32_t>{10, 20}));
}

// The cross-strip re-read failing: the kept frame is matched, and the reply
// says 129.
TEST_F(Recognize, FailedReReadIsReportedAndMatchingGoesOn) {
  const int32_t slot = enrol(3, 1);
  for (size_t i = 0; i < TFP_IMAGE_BUFFER_BYTES; ++i) gImageBuffer[i] = uint8_t(i * 5 + 1);
  const Bytes frame(gImageBuffer, gImageBuffer + TFP_IMAGE_BUFFER_BYTES);
  script().cross_strip.push_back(GR_FAILED);
  match(3, 60);
  clear_log();
  const Reply r = recognize();
  EXPECT_EQ(r.index, slot);
  EXPECT_EQ(r.flag, int32_t(DE_FAILED));
  EXPECT_EQ(Bytes(gImageBuffer, gImageBuffer + TFP_IMAGE_BUFFER_BYTES), frame);
  EXPECT_NE(log_text().find("tfp_devCheckFinger configAGC: failed("), std::string::npos);
}

// Learning: the slot of the last match learns and its item is rewritten.
TEST_F(Recognize, UpdateLearnsTheMatchedSlotAndRewritesItsItem) {
  const int32_t slot = enrol(6, 0x42);
  gImageSignable = 1;
  match(6, 99, 1, 7);
  ASSERT_EQ(recognize().index, slot);
  clear_log();
  const rsp_cmd u = update(uint8_t(slot));
  EXPECT_EQ(word(u, 0), 0);
  EXPECT_EQ(calls().learn, 1);
  EXPECT_EQ(calls().learn_which, 0);
  EXPECT_EQ(calls().learn_patch, 7);
  EXPECT_EQ(calls().learn_isupdate, 1);
  EXPECT_EQ(calls().learn_buffer, gRecognSrc.buffer);
  EXPECT_EQ(gRecogResult.isUpdate, -1);
  EXPECT_EQ(gLearnData, nullptr);
  EXPECT_NE(log_text().find("quillonLearn: index[0] , g_whichOnePatch[7], g_update[1]"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(stored_learnings(slot), 1);
}

// Requests that learn nothing: before any recognition, after a match with
// nothing to learn, naming another slot, no slot or an unused one.
TEST_F(Recognize, UpdateLearnsNothingUnlessItNamesTheLastMatch) {
  const int32_t a = enrol(1, 1);
  const int32_t b = enrol(2, 2);

  clear_log();
  rsp_cmd u = update(uint8_t(a));
  EXPECT_EQ(log_text(), "Update terminated by some reason! \n");
  EXPECT_EQ(word(u, 0), 0);

  match(1, 50, -1);
  recognize();
  clear_log();
  update(uint8_t(a));
  EXPECT_EQ(log_text(), "Update terminated by some reason! \n");
  EXPECT_NE(gLearnData, nullptr);  // the next recognition ends it

  int32_t unused = 0;
  for (int i = TFP_SLOTS; i >= 1; --i)
    if (gFpRegisterRecords[i - 1].status != FPALGO_FEATURE_USED) unused = i;
  for (const int32_t idx : {b, 0, unused, 6, 255}) {
    SCOPED_TRACE(idx);
    match(1, 50, 0);
    ASSERT_EQ(recognize().index, a);
    u = update(uint8_t(idx));
    EXPECT_EQ(word(u, 0), 0);
    EXPECT_EQ(gLearnData, nullptr);
  }
  EXPECT_EQ(calls().learn, 0);
  EXPECT_EQ(stored_learnings(a), 0);
}

// Of two matches in a row only the second can be learned.
TEST_F(Recognize, OnlyTheSecondOfTwoMatchesCanBeLearned) {
  const int32_t a = enrol(1, 1);
  const int32_t b = enrol(2, 2);
  match(1, 50, 0);
  recognize();
  const int ended = calls().end_recognition;
  match(2, 50, 0);
  recognize();
  EXPECT_EQ(calls().end_recognition, ended + 1);  // the first session ended
  update(uint8_t(a));
  EXPECT_EQ(calls().learn, 0);

  match(1, 50, 0);
  recognize();
  match(2, 50, 0);
  recognize();
  update(uint8_t(b));
  EXPECT_EQ(calls().learn, 1);
  EXPECT_EQ(stored_learnings(b), 1);
  EXPECT_EQ(stored_learnings(a), 0);
}

// A failed item rewrite answers -131.
TEST_F(Recognize, FailedRewriteAnswers131) {
  const int32_t slot = enrol(1, 1);
  match(1, 50, 0);
  recognize();
  teehost::StorageFaults f;
  f.fail_write = 100;
  teehost::set_storage_faults(f);
  const rsp_cmd u = update(uint8_t(slot));
  teehost::storage_reset();
  EXPECT_EQ(word(u, 0), -131);
  EXPECT_EQ(gLearnData, nullptr);
}

// Ending the sessions from outside (a user switch): nothing is left to
// learn, and an enrolment starts over.
TEST_F(Recognize, EndingTheSessionsLeavesNothingToLearn) {
  const int32_t slot = enrol(1, 1);
  match(1, 50, 0);
  recognize();
  step();
  ASSERT_NE(gRegisterSession, nullptr);
  tfp_end_recognition_session();
  tfp_end_register_session();
  EXPECT_EQ(gLearnData, nullptr);
  EXPECT_EQ(gRegisterSession, nullptr);
  EXPECT_EQ(gUsedRegNum, 13);
  update(uint8_t(slot));
  EXPECT_EQ(calls().learn, 0);
  EXPECT_EQ(step().percent, 12);
}

// Image dumps: only in the factory build with image saving on.
TEST_F(Recognize, DumpsOnlyInTheFactoryBuild) {
  enrol(1, 1);
  IS_NEED_SAVE_IMG = 1;
  recognize();
  match(1, 50);
  recognize();
  IS_NEED_SAVE_IMG = 0;
  namespace fs = std::filesystem;
  const std::string t = root + "/tessmark/";
#if defined(FP_FACTORY)
  EXPECT_TRUE(fs::exists(t + "Rec_PreCrossStrip/Rec_PreCrossStrip-001.bmp"));
  EXPECT_TRUE(fs::exists(t + "Rec_CrossStrip/Rec_CrossStrip-002.bmp"));
  EXPECT_TRUE(fs::exists(t + "auth/failed/auth_failed-003.bmp"));
  EXPECT_TRUE(fs::exists(t + "auth/succeed/auth_succee-006.bmp"));
  EXPECT_EQ(gRecognizeCount, 6u);
#else
  EXPECT_FALSE(fs::exists(t + "Rec_PreCrossStrip"));
  EXPECT_FALSE(fs::exists(t + "auth"));
  EXPECT_EQ(gRecognizeCount, 0u);
#endif
}

}  // namespace
