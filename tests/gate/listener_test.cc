// The listener chain on a booted gate: the normal world's client operations
// on trusted applications reached through a built-in capability (a test
// application with a shared page) or a pipe of the loader library, the
// context and session bookkeeping and every failure answer.  Each test runs
// a gate in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gate_world.h"
#include "teehost/pipes.h"
#include "vexa_tvm.h"

namespace {

using gate_test::Checks;
using gate_test::contains;
using gate_test::World;
using gate_test::WorldOptions;
using nwmon::NormalWorld;
using nwmon::TaAnswer;
namespace pipes = teehost::pipes;

constexpr uint32_t kLoaderRefused = 0xFFFF6000u, kNoContext = 0xFFFF6001u;
constexpr uint32_t kSecure = 0x20010000;  // an address the gate cannot map

// What an application got: operation, bytes 1..68 and the id at 1024.
struct Got {
  uint8_t op;
  uint8_t record[68];
  uint32_t id;
};

// The application's answers by operation (A, B, C), and its record of
// every message.  Shared by the capability application and the pipe host.
struct App {
  std::mutex m;
  std::vector<Got> got;
  unsigned page_asks = 0;
  uint32_t next_context = 100, next_session = 500;
  int fail_after = -1;          // capability path: refuse message n (0 = first), -1 never
  uint64_t slow_ms = 0;         // capability path: time taken per message
  unsigned messages = 0;

  void answer(uint8_t* msg) {
    Got g;
    g.op = msg[0];
    std::memcpy(g.record, msg + 1, 68);
    std::memcpy(&g.id, msg + 1024, 4);
    uint32_t a = 0, b = 0, c = 0;
    switch (g.op) {
      case 4: b = next_context++; break;           // context id
      case 1: b = next_session++; c = 77; break;   // session id, word C
      case 3: a = 1; b = 0x1234 + g.id; break;     // origin 1 (the TA), result
      default: break;
    }
    std::memcpy(msg + 1024, &a, 4);
    std::memcpy(msg + 1028, &b, 4);
    std::memcpy(msg + 1032, &c, 4);
    std::lock_guard<std::mutex> l(m);
    got.push_back(g);
  }
};

App* g_app = nullptr;
uint8_t* g_page = nullptr;
l4_cap_idx_t g_ds = L4_INVALID_CAP;

// The capability application: datum 1 answers its page, datum 2 processes it.
int serve_cap(uint32_t*, uint8_t* packed) {
  dev_msg m;
  dev_payload p;
  disassemble_dev_msg(&m, &p, packed);
  uint32_t datum = 0;
  std::memcpy(&datum, p.data, p.len < 4 ? p.len : 4);
  std::memset(&m, 0, sizeof m);
  if (datum == 1) {
    {
      std::lock_guard<std::mutex> l(g_app->m);
      ++g_app->page_asks;
    }
    m.count = 1;
    m.words[0] = g_ds;
  } else if (datum == 2) {
    unsigned n;
    {
      std::lock_guard<std::mutex> l(g_app->m);
      n = g_app->messages++;
    }
    if (g_app->slow_ms) l4_sleep(unsigned(g_app->slow_ms));
    if (int(n) == g_app->fail_after) {
      // A reply too large for a device message: the call fails (label -4).
      packed[0] = 0x1F;
      packed[1 + 4 * 15] = 200;
      return 0;
    }
    g_app->answer(g_page);
  }
  assemble_dev_msg(m, packed);
  return 0;
}

// Puts the capability application behind "drm_ta_01" of the gate.
void start_cap_app(World& w, App& app) {
  g_app = &app;
  l4host::Task* t = l4host::task_create("test-ta");
  w.memory().connect(t);
  l4host::ObjectRef gate = l4host::gate_create();
  std::atomic<bool> ready{false};
  l4host::thread_start(t, [t, gate, &ready] {
    g_ds = l4re_util_cap_alloc();
    void* at = nullptr;
    if (l4re_ma_alloc(4096, g_ds, 0) == 0 &&
        l4re_rm_attach(&at, 4096, L4RE_RM_SEARCH_ADDR, g_ds, 0, 12) == 0)
      g_page = static_cast<uint8_t*>(at);
    l4host::gate_bind(gate, t, l4re_thread_self(), 0x40);
    ready = true;
    tvm_reply(serve_cap);
  });
  while (!ready) l4host::clock::sleep_ms(1);
  l4host::task_add_initial_cap(w.gate(), "drm_ta_01", gate);
}

// The pipe host "pipe-app" behind the loader library.
void start_pipe_app(App& app) {
  pipes::reset();
  pipes::set_host("pipe-app", 42);
  pipes::serve(42, [&app](uint8_t* buf, uint32_t, uint32_t) { app.answer(buf); });
}

void boot(World& w, Checks& c) {
  w.start();
  c.expect(w.nw().wait_boot_script(60000), "boot script ran");
}

std::string uuid1() { return kxgate::ta_table_uuid(0); }

// Initialise, open, invoke twice, close, finalise on one path.
void life_cycle(Checks& c, World& w, App& app, const std::string& name) {
  w.nw().run([&](NormalWorld& n) {
    TaAnswer a = n.ta_init_context(7, name);
    c.expect(a.answered && a.result() == 0 && a.status == 1, "init: result 0, status 1");
    std::array<uint32_t, 16> block{};
    block[1] = 0x1111;
    block[2] = 0x33332222;
    block[9] = 0xCAFE;
    a = n.ta_open_session(7, block);
    c.expect(a.answered && a.result() == 0, "open: result 0");
    c.expect(a.block[0] == 1, "open: handle 1");
    c.expect(a.block[5] == 0 && a.block[6] == 77, "open: words 5 and 6 from A and C");
    c.expect(a.block[9] == 0xCAFE && a.block[1] == 0x1111, "open: other words unchanged");
    for (uint32_t cmd : {11u, 12u}) {
      a = n.ta_invoke(7, 1, cmd, 3);
      c.expect(a.answered && a.result() == 0x1234 + 500 && a.origin() == 1, "invoke: B and A");
      c.expect(a.result_word == 0x1234 + 500, "invoke: result word");
    }
    a = n.ta_close_session(7, 1);
    c.expect(a.answered && a.result() == 0 && a.status == 1, "close: result 0, status 1");
    a = n.ta_finalize_context(7);
    c.expect(a.answered && a.result() == 0 && a.status == 1, "finalise: result 0, status 1");
    // Nothing is left: a second finalise finds no context.
    a = n.ta_finalize_context(7);
    c.expect(a.result() == kNoContext && a.status == 0, "no context left");
  });
  std::lock_guard<std::mutex> l(app.m);
  const std::vector<uint8_t> ops = {4, 1, 3, 3, 2, 5};
  c.expect(app.got.size() == ops.size(), "six messages, got " + std::to_string(app.got.size()));
  uint8_t* rec = NormalWorld::mem(w.nw().ta_record(), 4096);
  (void)rec;
  for (size_t i = 0; i < app.got.size() && i < ops.size(); ++i) {
    const Got& g = app.got[i];
    c.expect(g.op == ops[i], "operation " + std::to_string(i));
    uint32_t type;
    std::memcpy(&type, g.record, 4);
    if (g.op != 4) c.expect(type == uint32_t(i == 1 ? 4 : i < 4 ? 6 : i == 4 ? 5 : 3), "record copied " + std::to_string(i));
    if (g.op == 1 || g.op == 5) c.expect(g.id == 100, "context id at 1024");
    if (g.op == 3 || g.op == 2) c.expect(g.id == 500, "session id at 1024");
  }
  if (app.got.size() > 2) {
    uint32_t cmd;
    std::memcpy(&cmd, app.got[2].record + 4, 4);
    c.expect(cmd == 11, "invoke's record carries the command");
  }
}

TEST(Listeners, LifeCycleOnTheCapabilityPath) {
  auto body = [](Checks& c) {
    World& w = *new World();
    App& app = *new App();
    start_cap_app(w, app);
    boot(w, c);
    life_cycle(c, w, app, uuid1());
    c.expect(app.page_asks == 1, "the page is asked for once");
    c.expect(pipes::calls().empty(), "no pipe used");
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

TEST(Listeners, LifeCycleOnThePipePath) {
  auto body = [](Checks& c) {
    World& w = *new World();
    App& app = *new App();
    start_pipe_app(app);
    boot(w, c);
    life_cycle(c, w, app, "pipe-app");
    bool created = false;
    for (const auto& call : pipes::calls())
      if (call.function == "VEXA_CreatePipe")
        created = call.args == std::vector<uint32_t>{42, 16, 0, 100};
    c.expect(created, "VEXA_CreatePipe(host, 16, 0, 100)");
    c.expect(pipes::open_pipes() == 0, "the pipe is deleted with the context");
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

TEST(Listeners, EdgeCases) {
  auto body = [](Checks& c) {
    World& w = *new World();
    App& app = *new App();
    start_pipe_app(app);
    boot(w, c);
    w.nw().run([&](NormalWorld& n) {
      // An unknown name goes the pipe way; no host: 0xFFFF6000, status 0.
      TaAnswer a = n.ta_init_context(3, "nobody-knows-me");
      c.expect(a.result() == kLoaderRefused && a.status == 0, "unknown host refused");
      // Two contexts with one FD: the newer one is used.
      a = n.ta_init_context(5, "pipe-app");
      c.expect(a.result() == 0, "first context");
      a = n.ta_init_context(5, "pipe-app");
      c.expect(a.result() == 0, "second context");
      a = n.ta_open_session(5);
      c.expect(a.result() == 0 && a.block[0] == 1, "session on the newer");
      a = n.ta_finalize_context(5);
      c.expect(a.result() == 0, "newer finalised");
      a = n.ta_invoke(5, 1, 9);
      c.expect(a.result() == 5 && a.origin() == 9, "session gone with its context: 5 and 9");
      a = n.ta_open_session(5);
      c.expect(a.result() == 0 && a.block[0] == 2, "older context still there, handle 2");
      // A closed session gives 5 and 9.
      a = n.ta_close_session(5, 2);
      c.expect(a.result() == 0, "closed");
      a = n.ta_invoke(5, 2, 9);
      c.expect(a.result() == 5 && a.origin() == 9, "invoke on a closed session");
      a = n.ta_close_session(5, 2);
      c.expect(a.result() == kNoContext && a.status == 1, "close twice: no session, status 1");
      // An unknown command type: the entry is answered, nothing written.
      nwmon::TaRequest rq;
      rq.words[0] = 9;
      rq.words[16] = 0xDEAD;
      rq.words[8] = 0xBEEF;
      a = n.ta_call(rq);
      c.expect(a.answered && a.record[16] == 0xDEAD && a.record[8] == 0xBEEF, "unknown type untouched");
      c.expect(a.status == 0xA5A5A5A5u, "no status written");
      // Side buffers the gate cannot map are answered 0xFFFF6001.
      nwmon::TaRequest bad;
      bad.words[0] = 2;
      bad.words[15] = 8;
      bad.own_addresses = true;
      bad.words[6] = 16;
      bad.words[11] = kSecure;
      bad.words[12] = n.ta_record() + 0x800;  // a status word it can write
      a = n.ta_call(bad);
      c.expect(a.answered && a.result() == kNoContext, "unmappable name buffer: 0xFFFF6001");
      c.expect(NormalWorld::mem(n.ta_record(), 4096)[0x800] == 0, "status 0 after the failure");
      bad.words[0] = 4;
      bad.words[15] = 5;
      bad.words[14] = kSecure;
      a = n.ta_call(bad);
      c.expect(a.result() == kNoContext, "unmappable session block: 0xFFFF6001");
      bad.words[0] = 6;
      bad.words[2] = 1;
      bad.words[14] = kSecure;
      a = n.ta_call(bad);
      c.expect(a.result() == kNoContext, "unmappable result word: 0xFFFF6001");
      // Finalise with a failing transfer still frees the sessions.
      a = n.ta_open_session(5);
      c.expect(a.result() == 0, "a session to lose");
      pipes::fail("VEXA_TransceiveData", -7);
      a = n.ta_finalize_context(5);
      c.expect(a.result() == kLoaderRefused && a.status == 0, "finalise failed");
      a = n.ta_invoke(5, a.block[0], 1);
      c.expect(a.result() == 5 && a.origin() == 9, "its sessions were freed");
      // The pipe went after the failed transfer; the context stays, as the
      // pipe path is built.
      a = n.ta_finalize_context(5);
      c.expect(a.result() == kLoaderRefused, "its pipe is gone");
      a = n.ta_init_context(6, "pipe-app");
      unsigned open = pipes::open_pipes();
      pipes::fail("VEXA_DeletePipe", -8);
      a = n.ta_finalize_context(6);
      c.expect(a.result() == kLoaderRefused && a.status == 0, "delete refused: 0xFFFF6000");
      c.expect(pipes::open_pipes() == open, "the pipe is still open");
      a = n.ta_finalize_context(6);
      c.expect(a.result() == 0 && pipes::open_pipes() == open - 1, "finalised at last");
    });
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

// Failure points of the capability path.
TEST(Listeners, CapabilityFailures) {
  auto body = [](Checks& c) {
    WorldOptions o;
    o.nw.ack_bound_ms = 8000;  // longer than the gate's 5 s wait for an application
    World& w = *new World(o);
    App& app = *new App();
    start_cap_app(w, app);
    boot(w, c);
    w.nw().run([&](NormalWorld& n) {
      app.fail_after = 0;  // the init message is refused
      TaAnswer a = n.ta_init_context(1, uuid1());
      c.expect(a.result() == 5 && a.status == 0, "failed capability call: 5, status 0");
      app.fail_after = -1;
      a = n.ta_init_context(1, uuid1());
      c.expect(a.result() == 0 && a.status == 1, "next init works");
      a = n.ta_open_session(1);
      uint32_t h = a.block[0];
      c.expect(a.result() == 0, "session");
      app.fail_after = int(app.messages);
      a = n.ta_invoke(1, h, 1);
      c.expect(a.result() == kNoContext, "failed capability call on invoke: 0xFFFF6001");
      app.fail_after = int(app.messages);
      a = n.ta_open_session(1);
      c.expect(a.result() == 5 && a.block[0] == 0xFFFFFFFFu && a.block[5] == 9 && a.block[6] == 5,
               "failed open: 5, block words preset");
      app.fail_after = int(app.messages);
      a = n.ta_close_session(1, h);
      c.expect(a.result() == 5 && a.status == 1, "failed close: 5, status 1 as always");
      app.fail_after = -1;
      a = n.ta_invoke(1, h, 1);
      c.expect(a.result() == 0x1234 + 500, "the session survived the failed close");
      // An application that takes longer than 5 s: the gate answers.
      app.slow_ms = 6000;
      a = n.ta_invoke(1, h, 1);
      c.expect(a.answered && a.result() == kNoContext, "slow application: 0xFFFF6001");
      app.slow_ms = 0;
      a = n.ta_invoke(1, h, 1);
      c.expect(a.result() == 0x1234 + 500, "answered again once it is done");
    });
    // After each failed call the page was asked for again before the next message.
    c.expect(app.page_asks >= 4, "page asked again after failures: " + std::to_string(app.page_asks));
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

}  // namespace
