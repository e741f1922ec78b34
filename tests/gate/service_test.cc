// The gate's message service TZ_msg and log service TZ_log, their dispatch
// called directly on a thread of a gate task.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kxgate.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "nwmon/monitor.h"
#include "nwmon/normal_world.h"
#include "ree_vm.h"

namespace {

// Gives each test a freshly reset kernel, gate and monitor, and turns the test's own thread into a
// thread of the gate task, so that a server's dispatch can be called directly without a server
// loop.
class Services : public ::testing::Test {
 protected:
  // The order matters: the resets come before the task exists, and ree_vm_create runs after the
  // scope is entered because it has to be called from inside the task. Virtual time lets waits of
  // many seconds pass without real delay.
  void SetUp() override {
    l4host::kernel_reset();
    l4host::clock::set_virtual(true, 0);
    kxgate::gate_reset();
    monitor_.install();
    task_ = l4host::task_create("kXgate");
    scope_ = std::make_unique<l4host::ThreadScope>(task_);
    ASSERT_EQ(ree_vm_create(&kxgate::ree_vm), 1);
  }
  // The thread leaves the task before the gate's state is reset. The monitor handler is cleared
  // because it leads to monitor_, which goes away with the fixture.
  void TearDown() override {
    scope_.reset();
    kxgate::gate_reset();
    l4host::vm_set_monitor_handler(nullptr);
    l4host::clock::set_virtual(false);
  }
  std::string console() const { return l4host::task_console_text(task_); }

  nwmon::Monitor monitor_;
  l4host::Task* task_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
};

// ---- TZ_msg ----------------------------------------------------------------------

struct Received {
  // Shared between a receiver thread and the test. done is written last, so once the test reads it
  // as true the other fields hold their final values. The initial error of -1 cannot be mistaken
  // for success, which is 0.
  std::atomic<bool> done{false};
  std::atomic<int> error{-1};
  std::atomic<uint32_t> word{0};
  std::atomic<uint64_t> at_ns{0};
};

// A receiver thread of the task that waits for one word from `sender`
// after `delay_ms`.
l4_cap_idx_t start_receiver(l4host::Task* t, l4_cap_idx_t sender, unsigned delay_ms,
                            Received* got) {
  // The thread keeps the pointer got, so the caller must wait for done before its Received goes
  // out of scope. The receive gives up after 30 s, given in microseconds, so that wait ends even
  // when nothing is sent.
  return l4host::thread_start(t, [sender, delay_ms, got] {
    if (delay_ms) l4_sleep(delay_ms);
    l4_msgtag_t tag = l4_ipc_receive(sender, l4_timeout(L4_TIMEOUT_NEVER, 30000000));
    // The word is read from the message registers first, because later kernel calls may overwrite
    // them. After a failed receive it means nothing; error tells which case applies.
    got->word = l4_utcb_mr()[0];
    got->error = l4_msgtag_has_error(tag) ? int(l4_ipc_error_code()) : 0;
    got->at_ns = l4host::clock::now_ns();
    got->done = true;
  });
}

struct MsgReply {
  long label;
  unsigned words;
  uint32_t word;
};

// Plays the part of the server loop: it lays the request out in the thread's message registers,
// calls dispatch and reads the reply from the same registers. A missing value shortens the tag to
// one word, although mr[1] is still set to 0. When the reply has 0 words, the returned word is no
// reply and must not be checked.
MsgReply dispatch_msg(uint32_t code, std::optional<uint32_t> value) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = code;
  mr[1] = value.value_or(0);
  kx::IpcFrame frame(mr, l4_msgtag(0, value ? 2 : 1, 0, 0));
  kxgate::TZ_xxxx_server server;
  long label = server.dispatch(0, frame);
  return {label, frame.words(), mr[0]};
}

TEST_F(Services, MessageCodes) {
  struct Case {
    const char* name;
    uint32_t code;
    std::optional<uint32_t> value;
    long label;
    unsigned words;
    uint32_t reply;
    int receiver;        // 0 main thread, 1 TEE-loading thread, -1 none
    uint32_t delivered;  // the word the receiver gets
  };
  // Codes 0x41 and 0x42 pass the caller's value on, while 0x43 and 0x44 replace it with a fixed
  // word: value 9 sent with 0x43 arrives as 0xAA55. An unknown code gives label -38 and a reply
  // word of 0xFFFFFFFF.
  const Case cases[] = {
      {"service status", 0x41, 3, 0, 1, 0, 0, 3},
      {"TEE status", 0x42, 0x55AA, 0, 1, 0, 1, 0x55AA},
      {"service finish carries 0xAA55 whatever the value", 0x43, 9, 0, 1, 0, 0, 0xAA55},
      {"TEE finish carries 0x55AA", 0x44, std::nullopt, 0, 1, 0, 1, 0x55AA},
      {"TUI value 2: no word, no monitor call", 0x45, 2, 0, 0, 0, -1, 0},
      {"0x46 is unknown", 0x46, 1, -38, 1, 0xFFFFFFFF, -1, 0},
      {"no code", 0, std::nullopt, -38, 1, 0xFFFFFFFF, -1, 0},
  };
  l4_cap_idx_t self = l4re_thread_self();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received got;
    // Both receivers are cleared first, so a code sent to the wrong one has nowhere to go, and the
    // expected thread then gets nothing.
    kxgate::g_main_thread = L4_INVALID_CAP;
    kxgate::g_tee_status_receiver = L4_INVALID_CAP;
    if (c.receiver >= 0) {
      l4_cap_idx_t r = start_receiver(task_, self, 0, &got);
      if (c.receiver == 0)
        kxgate::g_main_thread = r;
      else
        kxgate::g_tee_status_receiver = r;
      // Waiting until the thread really receives makes the delivery immediate; the case of a late
      // receiver has its own test below.
      ASSERT_TRUE(l4host::wait_until_receiving(task_, r));
    }
    monitor_.clear_trace();
    MsgReply rep = dispatch_msg(c.code, c.value);
    EXPECT_EQ(rep.label, c.label);
    EXPECT_EQ(rep.words, c.words);
    if (c.words) {
      EXPECT_EQ(rep.word, c.reply);
    }
    if (c.receiver >= 0) {
      while (!got.done) l4host::clock::sleep_ms(1);
      EXPECT_EQ(got.error, 0);
      EXPECT_EQ(got.word, c.delivered);
    }
    // No case in the table may reach the monitor, not even 0x45, whose value 2 is neither of the
    // two it reports.
    EXPECT_TRUE(monitor_.trace().empty());
  }
  EXPECT_NE(console().find("----------------Default---------------"), std::string::npos);
}

TEST_F(Services, TrustedUiReportsToTheMonitor) {
  struct Case {
    uint32_t value;
    bool fail;
    uint32_t id;
    uint32_t reply;
    const char* log;
  };
  // Value 1 reports the foreground and 0 the backstage. The injected IPC error 5 is logged as
  // -2005, that is -(2000 + 5).
  const Case cases[] = {
      {1, false, T_ACK_T_OS_FOREGROUND, 0, nullptr},
      {0, false, T_ACK_T_OS_BACKSTAGE, 0, nullptr},
      {1, true, T_ACK_T_OS_FOREGROUND, 0xFFFFFFFF,
       "Send T_ACK_T_OS_FOREGROUND failed. (Type:1 Error:-2005)."},
      {0, true, T_ACK_T_OS_BACKSTAGE, 0xFFFFFFFF,
       "Send T_ACK_T_OS_BACKSTAGE failed. (Type:0 Error:-2005)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new monitor per case starts with an empty list of calls, so the comparison of ids below
    // also shows that a failed call is not repeated.
    nwmon::Monitor m;
    if (c.fail) {
      nwmon::MonitorFault f;
      f.id = c.id;
      f.ipc_error = 5;
      m.add_fault(f);
    }
    m.install();
    MsgReply rep = dispatch_msg(0x45, c.value);
    // The label stays 0 even when the monitor call fails; the caller learns of the failure from
    // the reply word alone.
    EXPECT_EQ(rep.label, 0);
    EXPECT_EQ(rep.words, 1u);
    EXPECT_EQ(rep.word, c.reply);
    ASSERT_EQ(m.ids(), std::vector<uint32_t>{c.id});
    if (c.log) {
      EXPECT_NE(console().find(c.log), std::string::npos);
    }
  }
}

// The status waits as long as its receiver's own wait: sent before the
// receiver waits, it arrives when the receiver waits; a receiver that never
// waits lets the send fail after that bound, and the reply stays 0.
TEST_F(Services, StatusSentBeforeTheReceiverWaits) {
  l4_cap_idx_t self = l4re_thread_self();
  struct Case {
    uint32_t code;
    unsigned delay_ms;
    bool delivered;
  };
  // The delays lie on either side of the two bounds: code 0x41 still delivers at 14 s and fails at
  // 16 s, code 0x42 delivers at 4 s and fails at 6 s.
  const Case cases[] = {{0x41, 1000, true}, {0x41, 14000, true}, {0x42, 4000, true},
                        {0x41, 16000, false}, {0x42, 6000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    Received got;
    l4_cap_idx_t r = start_receiver(task_, self, c.delay_ms, &got);
    kxgate::g_main_thread = c.code == 0x41 ? r : L4_INVALID_CAP;
    kxgate::g_tee_status_receiver = c.code == 0x42 ? r : L4_INVALID_CAP;
    l4host::task_clear_console(task_);
    uint64_t t0 = l4host::clock::now_ns();
    // dispatch blocks this thread until the receiver takes the word or the bound runs out, so the
    // reply is complete only after that wait.
    MsgReply rep = dispatch_msg(c.code, 5);
    EXPECT_EQ(rep.label, 0);
    EXPECT_EQ(rep.word, 0u);
    if (c.delivered) {
      while (!got.done) l4host::clock::sleep_ms(1);
      EXPECT_EQ(got.word, 5u);
      // Time is virtual, so the arrival can be compared exactly after rounding down to
      // milliseconds.
      EXPECT_EQ((got.at_ns - t0) / 1000000, c.delay_ms);
    } else {
      // Error 2 is a timeout while sending, which shows that the send gave up by itself. The
      // receiver starts waiting later and then runs into its own 30 s limit.
      EXPECT_NE(console().find("call l4_ipc_send failed! error:2"), std::string::npos);
      while (!got.done) l4host::clock::sleep_ms(100);
      EXPECT_NE(got.error, 0) << "the late receiver gets nothing";
    }
  }
}

// ---- TZ_log ------------------------------------------------------------------------

class LogService : public Services {
 protected:
  // The gate is given a raw pointer into area_, so the vector must not grow or be replaced during
  // a test; the tests fill it in place.
  void SetUp() override {
    Services::SetUp();
    area_.assign(0x40000, 0);
    kxgate::g_log_area = reinterpret_cast<uintptr_t>(area_.data());
    kxgate::g_log_area_size = 0x40000;
  }
  // Bytes 4 to 7 hold the size and 8 to 11 the write offset, and the text starts at byte 16. The
  // size includes those 16 bytes, so 116 leaves room for 100 bytes of text.
  void set_words(uint32_t size, uint32_t offset) {
    std::memcpy(&area_[4], &size, 4);
    std::memcpy(&area_[8], &offset, 4);
  }
  uint32_t offset() const {
    uint32_t v;
    std::memcpy(&v, &area_[8], 4);
    return v;
  }
  uint8_t* text() { return area_.data() + 16; }

  // One request {op, len, text...}; `bytes` the request bytes in order.
  long send(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* reply = nullptr) {
    uint32_t* mr = l4_utcb_mr();
    // The registers are cleared so that nothing of an earlier request remains behind a short one.
    // The byte count is rounded up to whole words: 'Q', a length and 9 characters make 11 bytes,
    // sent as 3 words.
    std::memset(mr, 0, 252);
    if (!bytes.empty()) std::memcpy(mr, bytes.data(), std::min<size_t>(bytes.size(), 252));
    kx::IpcFrame frame(mr, l4_msgtag(0, unsigned((bytes.size() + 3) / 4), 0, 0));
    kxgate::TZ_log_server server;
    long label = server.dispatch(0, frame);
    if (reply) {
      // The reply has as many bytes as the server wrote, so it becomes empty when nothing was
      // written.
      reply->assign(frame.write_pos(), 0);
      std::memcpy(reply->data(), mr, reply->size());
    }
    return label;
  }
  static std::vector<uint8_t> line(const std::string& s) {
    std::vector<uint8_t> v = {'Q', uint8_t(s.size())};
    v.insert(v.end(), s.begin(), s.end());
    return v;
  }

  std::vector<uint8_t> area_;
};

TEST_F(LogService, AppendsAndWrapsAtTheEndOfTheText) {
  struct Case {
    const char* text;
    uint32_t offset_after;
    std::string at_end;    // text[90..99] afterwards ('.' untouched)
    std::string at_start;  // text[0..4] afterwards
  };
  // Writing starts at 90 with 10 bytes of room. Eight characters move the offset to 98, and nine,
  // plus one, use up the room, so the offset returns to 0. Fifteen are split: ten fill bytes 90 to
  // 99, five go to the start, and the offset becomes 5.
  const Case cases[] = {
      // length + 1 equals the free room: wraps, byte 99 stays as it was.
      {"ABCDEFGHI", 0, "ABCDEFGHI.", "....."},
      {"ABCDEFGH", 98, "ABCDEFGH..", "....."},
      {"ABCDEFGHIJKLMNO", 5, "ABCDEFGHIJ", "KLMNO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::fill(area_.begin(), area_.end(), uint8_t('.'));
    // The words are set after the fill, which would otherwise overwrite them with dots.
    set_words(116, 90);  // capacity 100
    std::vector<uint8_t> reply;
    EXPECT_EQ(send(line(c.text), &reply), 0);
    EXPECT_EQ(reply, (std::vector<uint8_t>{'Q', 0}));
    EXPECT_EQ(offset(), c.offset_after);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text()) + 90, 10), c.at_end);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text()), 5), c.at_start);
    EXPECT_EQ(text()[100], '.') << "nothing past the text";
  }
}

TEST_F(LogService, OpcodesAndEmptyText) {
  set_words(116, 10);
  std::vector<uint8_t> reply;
  // The request holds no length byte, but the cleared register supplies 0 there, so this is an
  // empty text: accepted, with the offset unchanged.
  EXPECT_EQ(send({'Q'}, &reply), 0);
  EXPECT_EQ(reply, (std::vector<uint8_t>{'Q', 0}));
  EXPECT_EQ(offset(), 10u);
  // 'R' is 0x52, the number the log shows. The length and text behind it are ignored, and no reply
  // bytes are written.
  EXPECT_EQ(send({'R', 3, 'a', 'b', 'c'}, &reply), -38);
  EXPECT_TRUE(reply.empty());
  EXPECT_NE(console().find("Unknown opcode:0x52."), std::string::npos);
  EXPECT_EQ(send({}, &reply), -38);
  EXPECT_NE(console().find("Unknown opcode:0."), std::string::npos);
  EXPECT_EQ(offset(), 10u);
}

TEST_F(LogService, HostileAreaWords) {
  struct Case {
    const char* name;
    uint32_t size, offset;
    uint32_t offset_after;
    uint32_t written_at;  // where the text went (UINT32_MAX: dropped)
  };
  // In the first row the size is cut to 0x40000, so the capacity is 0x3FFF0, and at offset 0x3FFE0
  // there are 16 bytes left, enough for HELLO. Sizes of 16 or less leave no text room, so the line
  // is dropped and the offset word stays. An offset at or past the capacity puts the text at 0.
  const Case cases[] = {
      {"size word past the area is cut to it", 0xFFFFFFFF, 0x3FFE0, 0x3FFE5, 0x3FFE0},
      {"size 16 has no text", 16, 0, 0, UINT32_MAX},
      {"size below the header", 10, 3, 3, UINT32_MAX},
      {"offset past the capacity restarts at 0", 116, 5000, 5, 0},
      {"offset 0xFFFFFFFF restarts at 0", 116, 0xFFFFFFFF, 5, 0},
      {"offset at the capacity wraps at once", 116, 100, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(area_.begin(), area_.end(), 0);
    set_words(c.size, c.offset);
    std::vector<uint8_t> before = area_;
    EXPECT_EQ(send(line("HELLO")), 0);
    EXPECT_EQ(offset(), c.offset_after);
    // The expected area is built from the snapshot and compared in full, so a stray write anywhere
    // in the 256 KB, the size word included, fails the case.
    std::vector<uint8_t> want = before;
    std::memcpy(&want[8], &c.offset_after, 4);
    if (c.written_at != UINT32_MAX) std::memcpy(&want[16 + c.written_at], "HELLO", 5);
    EXPECT_TRUE(area_ == want) << "only the text and the offset change";
  }
  EXPECT_NE(console().find("restarting at 0"), std::string::npos);
}

// The normal world's reader gets every line back in order across the wrap.
TEST_F(LogService, TheNormalWorldsReaderGetsTheLinesBack) {
  set_words(116, 0);
  nwmon::LogReader reader;
  std::string sent, read;
  for (int i = 0; i < 40; ++i) {
    std::string s = "line " + std::to_string(i) + (i % 3 ? " of the log\n" : "\n");
    ASSERT_EQ(send(line(s)), 0);
    sent += s;
    // Reading after odd lines leaves two lines unread at most, 38 bytes for the longest pair, well
    // under the 100 bytes of text. The writer therefore cannot overtake the reader, although the
    // total wraps several times.
    if (i % 2) read += reader.read(area_.data(), uint32_t(area_.size()));
  }
  read += reader.read(area_.data(), uint32_t(area_.size()));
  EXPECT_EQ(read, sent);
}

}  // namespace
