// Starting a sub-task through the task loader stand-in: the sub-task
// allocates within its quota from the capability provider, finds named
// capabilities through its parent, and runs its threads through the
// scheduling proxy.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/task_loader.h"
#include "sub_pd.h"
#include "vexa_tvm.h"

namespace {

using namespace l4host;

// Most scenarios register an entry function under an image name, start it from a thread of a
// parent task, and assert once the loader reports that the started programs have ended. The entry
// functions play the sub-task: they talk to the capability provider served by the parent and leave
// raw results in one shared record. Judging those results is left to the test body, which also
// looks at the scheduler's record and the parent's console. The small request helpers fill the
// calling thread's message registers by hand, so they work from a sub-task or from a separate
// client task.
constexpr uint32_t kMB = 0x100000;

// Keeps transport failures apart from server answers: an IPC error code of 1 becomes -2001, while
// a refusal by the server arrives as its own small label such as -22. The error code is fetched
// without naming a call, so this has to run right after the IPC it judges.
long label_of(l4_msgtag_t t) {
  return l4_msgtag_has_error(t) ? -2000 - long(l4_ipc_error_code()) : l4_msgtag_label(t);
}

// A factory dataspace request on the program's memory allocator.
long factory_ds(uint32_t size, l4_cap_idx_t ds, l4_cap_idx_t to = L4_INVALID_CAP) {
  uint32_t* mr = l4_utcb_mr();
  uint32_t* br = l4_utcb_br();
  mr[0] = uint32_t(L4RE_PROTO_DATASPACE);
  mr[1] = size;
  mr[2] = 0;
  br[0] = 0;
  // The dataspace comes back as a capability in the reply, so the receive slot has to be set up
  // before the call.
  br[1] = ds | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  br[2] = 0;
  // Without an explicit target the request goes to the caller's own allocator; the rights test
  // passes a gate mapped with fewer rights instead.
  return label_of(l4_ipc_call(l4_is_valid_cap(to) ? to : l4re_env()->mem_alloc,
                              l4_msgtag(L4_PROTO_FACTORY, 3, 0, 0), L4_IPC_NEVER));
}

// Results beyond the label stay in the message registers, so a caller must copy them out before
// its next request.
long meta(uint32_t op, uint32_t arg = 0, l4_cap_idx_t to = L4_INVALID_CAP) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = op;
  mr[1] = arg;
  return label_of(l4_ipc_call(l4_is_valid_cap(to) ? to : l4re_env()->mem_alloc,
                              l4_msgtag(L4_PROTO_META, 2, 0, 0), L4_IPC_NEVER));
}

// A 0x6001 request with `name` as it stands (length + 1 in both words).
long by_name(const std::string& name, l4_cap_idx_t slot) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = mr[1] = uint32_t(name.size() + 1);
  // The copy starts after the two length words and includes the terminator, which is why both
  // lengths are size + 1.
  memcpy(reinterpret_cast<uint8_t*>(mr) + 8, name.c_str(), name.size() + 1);
  uint32_t* br = l4_utcb_br();
  br[0] = 0;
  br[1] = slot | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  // Rounds 8 header bytes plus name and terminator up to whole words: 63 characters give 75 / 4 =
  // 18 words, exactly 72 bytes; 64 characters give 19 words for 73 bytes.
  return label_of(l4_ipc_call(l4re_env()->mem_alloc,
                              l4_msgtag(L4RE_PROTO_CAP_BY_NAME, unsigned(8 + name.size() + 4) / 4, 0, 0),
                              L4_IPC_NEVER));
}

// What the sub-task saw.
struct Seen {
  long alloc_15mb, alloc_2mb, factory_2mb, factory_full, factory_size;
  long free_15mb, alloc_2mb_after, free_twice;
  int get_cap, get_cap_again, tvm_get_found, tvm_get_missing;
  uint32_t cap, cap_again, tvm_cap;
  long demo_valid;
  long meta_count, meta_iface, meta_supports, meta_supports_other;
  uint32_t iface_proto;
  std::string iface_name;
  long name_64, name_63_unknown, image, image_size;
  long run_5, run_50;
  l4_cap_idx_t self;
  // Set last. Zero means success in many fields above, so without this flag a program that stopped
  // early could look like a good run.
  bool done;
};
// Written by the sub-task's thread and read by the test, so it may be read only after the loader
// has reported the end of the program.
Seen g_seen;

// The order of the allocator calls matters, since each result depends on how much of the 16 MB
// quota the earlier ones hold.
int example_hello(int, char**) {
  Seen& s = g_seen;
  l4_cap_idx_t big = l4re_util_cap_alloc(), more = l4re_util_cap_alloc();
  s.alloc_15mb = l4re_ma_alloc(15 * kMB, big, 0);
  s.alloc_2mb = l4re_ma_alloc(2 * kMB, more, 0);  // 15 of 16 MB in use
  l4_cap_idx_t cut = l4re_util_cap_alloc(), none = l4re_util_cap_alloc();
  s.factory_2mb = factory_ds(2 * kMB, cut);  // cut to the 1 MB left
  s.factory_size = l4re_ds_size(cut);
  s.factory_full = factory_ds(4096, none);  // nothing left
  s.free_15mb = l4re_ma_free(big);
  // The cut dataspace still holds 1 MB, so freeing 15 MB leaves 1 in use and this request raises
  // it to 3. The slot is free for reuse because the first 2 MB request was refused.
  s.alloc_2mb_after = l4re_ma_alloc(2 * kMB, more, 0);
  l4re_ma_free(cut);
  // The first free already gave the dataspace back, so the provider should no longer know it and
  // answer -22.
  s.free_twice = l4re_ma_free(cut);

  s.get_cap = sub_pd_get_cap("TZ_demo", &s.cap);
  s.get_cap_again = sub_pd_get_cap("TZ_demo", &s.cap_again);
  s.demo_valid = l4_task_cap_valid(l4re_env()->task, s.cap);
  s.tvm_get_found = tvm_get(&s.tvm_cap, "TZ_demo");
  uint32_t missing = 0;
  s.tvm_get_missing = tvm_get(&missing, "TZ_missing");

  s.meta_count = meta(0);
  s.meta_iface = meta(1);
  if (s.meta_iface == 0) {
    // Copied at once, because the next request overwrites these registers. The length is in the
    // second word and the characters start at the third.
    uint32_t* mr = l4_utcb_mr();
    s.iface_proto = mr[0];
    s.iface_name.assign(reinterpret_cast<const char*>(&mr[2]), mr[1]);
  }
  s.meta_supports = meta(2, uint32_t(L4RE_PROTO_MEM_ALLOC));
  s.meta_supports_other = meta(2, uint32_t(L4RE_PROTO_DATASPACE));

  l4_cap_idx_t slot = l4re_util_cap_alloc();
  // The two lengths sit on either side of the limit: 64 characters are rejected for length (-39),
  // while 63 pass that check and fail only because the name is unknown (-19).
  s.name_64 = by_name(std::string(64, 'n'), slot);
  s.name_63_unknown = by_name(std::string(63, 'n'), slot);
  uint32_t* br = l4_utcb_br();
  // Neither lookup above should deliver a capability, so the same slot can receive the image
  // dataspace.
  br[0] = 0;
  br[1] = slot | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  l4_utcb_mr()[0] = 0;
  s.image = label_of(l4_ipc_call(l4re_env()->mem_alloc, l4_msgtag(L4RE_PROTO_PARENT, 1, 0, 0),
                                 L4_IPC_NEVER));
  s.image_size = l4re_ds_size(slot);

  s.self = l4re_thread_self();
  // Both requests report success even where the priority is lowered; the difference shows only in
  // the scheduler's record, which the test reads later.
  s.run_5 = l4_scheduler_run_thread(l4re_env()->scheduler, s.self, 5, 1000, 0x1);
  s.run_50 = l4_scheduler_run_thread(l4re_env()->scheduler, s.self, 50, 1000, 0x1);
  s.done = true;
  return 0;
}

struct SubTask : ::testing::Test {
  void SetUp() override {
    kernel_reset();
    clock::set_virtual(true, 0);
    // The record outlives a single test, so results of an earlier program have to be wiped before
    // the next one runs.
    g_seen = Seen{};
    ProgramImage img;
    img.name = "rom/example_hello";
    img.entry = example_hello;
    program_register(img);
  }
  void TearDown() override { clock::set_virtual(false); }

  static sub_pd_cap_info entry(const char* name, uint8_t kind, uint32_t cap, uint32_t value) {
    sub_pd_cap_info e{};
    // The entry is zeroed and at most size - 1 characters are copied, so the name stays terminated
    // even when it is cut.
    strncpy(e.name, name, sizeof e.name - 1);
    e.kind = kind;
    e.cap = cap;
    e.value = value;
    return e;
  }
};

TEST_F(SubTask, StartsThroughTheLoaderAndLivesWithinItsQuota) {
  TaskLoader loader;
  Task* parent = task_create("parent");
  loader.connect(parent);
  l4_cap_idx_t demo = task_add_initial_cap(parent, "TZ_demo", gate_create());
  // Starts as a failure value: an ASSERT inside the lambda leaves only the lambda, and the check
  // of rc below then stops the test.
  int rc = -1;
  uint32_t image_size = 0;
  thread_run(parent, [&] {
    uint32_t image = L4_INVALID_CAP, addr = 0, size = 3 * 4096;
    ASSERT_EQ(tvm_create_ds(&image, &addr, &size, 1), 0);
    // Taken after the call, because the size is passed by address and may come back changed.
    image_size = size;
    // The memory row carries the quota in its value. The scheduling row does two jobs: it offers
    // the parent's capability by name and sets the priority limit 7.
    sub_pd_cap_info table[] = {
        entry("mem", SUB_PD_MEM, 0, 16 * kMB),
        entry("rom/example_hello", SUB_PD_IMAGE, image, 0),
        entry("TZ_demo", SUB_PD_SCHED_CAP, demo, 7),
    };
    uint32_t out = 0;
    rc = tvm_create_pd(&out, table, 3);
  });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(loader.wait_all_ended());
  auto started = loader.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].image, "rom/example_hello");
  EXPECT_TRUE(started[0].with_scheduler);

  const Seen& s = g_seen;
  ASSERT_TRUE(s.done);
  EXPECT_EQ(s.alloc_15mb, 0);
  EXPECT_EQ(s.alloc_2mb, -22);
  EXPECT_EQ(s.factory_2mb, 0);
  EXPECT_EQ(s.factory_size, long(kMB));
  EXPECT_LT(s.factory_full, 0);
  EXPECT_EQ(s.free_15mb, 0);
  EXPECT_EQ(s.alloc_2mb_after, 0);
  EXPECT_EQ(s.free_twice, -22);

  EXPECT_EQ(s.get_cap, 0);
  EXPECT_EQ(s.get_cap_again, 0);
  EXPECT_EQ(s.cap_again, s.cap);  // from the cache
  EXPECT_EQ(s.demo_valid, 1);
  EXPECT_EQ(s.tvm_get_found, 0);
  EXPECT_EQ(s.tvm_cap, s.cap);
  EXPECT_EQ(s.tvm_get_missing, -3);
  // Capability indexes are local to a task, so the kernel objects behind them are compared rather
  // than the numbers.
  EXPECT_EQ(task_object(started[0].task, s.cap), task_object(parent, demo));
  // Handed out without the right to delete it.
  EXPECT_EQ(task_cap_rights(started[0].task, s.cap) & L4_CAP_RIGHT_D, 0u);

  EXPECT_EQ(s.meta_count, 1);
  EXPECT_EQ(s.meta_iface, 0);
  EXPECT_EQ(s.iface_proto, 0x40081u);
  // Compared as C strings, so a terminator counted in the reported length makes no difference.
  EXPECT_STREQ(s.iface_name.c_str(), "17Orv_cap_allocator");
  EXPECT_EQ(s.meta_supports, 1);
  EXPECT_EQ(s.meta_supports_other, 0);
  EXPECT_EQ(s.name_64, -39);
  EXPECT_EQ(s.name_63_unknown, -19);
  EXPECT_EQ(s.image, 0);
  EXPECT_EQ(s.image_size, long(image_size));

  // Priority 7 of the table is the proxy's limit.
  EXPECT_EQ(s.run_5, 0);
  EXPECT_EQ(s.run_50, 0);
  auto runs = scheduler_runs();
  ASSERT_GE(runs.size(), 2u);
  // Counted from the end, since starting the program may have left earlier records.
  EXPECT_EQ(runs[runs.size() - 2].prio, 5u);
  EXPECT_EQ(runs.back().prio, 7u);
  EXPECT_EQ(runs.back().task, started[0].task);

  std::string console = task_console_text(parent);
  // The provider runs in the parent, so the refusal of the 2 MB request is printed there and not
  // on the sub-task's console.
  EXPECT_NE(console.find("used size + size > quota. Alloc disallowed! \n"), std::string::npos);
  EXPECT_NE(console.find("LoaderLib:  server.validate = 1\n"), std::string::npos);
}

int idle_hello(int, char**) { return 0; }

TEST_F(SubTask, FactoryRightsAndTheProvidersDefaultDataspace) {
  ProgramImage idle;
  idle.name = "rom/example_hello";
  idle.entry = idle_hello;
  // Takes the place of the program that SetUp registered under the same name, so the sub-task uses
  // none of the quota.
  program_register(idle);
  TaskLoader loader;
  Task* parent = task_create("parent");
  loader.connect(parent);
  thread_run(parent, [&] {
    sub_pd_cap_info table[] = {entry("img", SUB_PD_IMAGE, L4_INVALID_CAP, 0)};
    EXPECT_EQ(pdstartTask(table, 1), 0);  // 16 MB by default
  });
  ASSERT_TRUE(loader.wait_all_ended());
  Task* sub = loader.started().at(0).task;
  // The provider's gate, as the sub-task holds it, and without the write right.
  ObjectRef provider = task_object(sub, 6u << L4_CAP_SHIFT);
  // The sub-task has ended by now, so a separate task calls the provider, holding the same gate
  // once with and once without the write right.
  Task* client = task_create("client");
  l4_cap_idx_t full = task_map_object(client, provider, L4_CAP_RIGHT_S | L4_CAP_RIGHT_W);
  l4_cap_idx_t send_only = task_map_object(client, provider, L4_CAP_RIGHT_S);
  ThreadScope scope(client);
  l4_cap_idx_t ds = l4re_util_cap_alloc();
  EXPECT_EQ(factory_ds(4096, ds, send_only), -1);
  EXPECT_EQ(meta(0, 0, send_only), -1);
  // 0x10000000 bytes stand for the provider's default size, cut to what is
  // left of the 16 MB the second time.
  ASSERT_EQ(factory_ds(0x10000000u, ds, full), 0);
  EXPECT_EQ(l4re_ds_size(ds), long(Cap_provider_server::kDefaultDsSize));
  l4_cap_idx_t rest = l4re_util_cap_alloc();
  ASSERT_EQ(factory_ds(0x10000000u, rest, full), 0);
  // The first dataspace is still allocated, so the second gets 16 MB minus the default size.
  EXPECT_EQ(l4re_ds_size(rest), long(0x1000000 - Cap_provider_server::kDefaultDsSize));
}

TEST_F(SubTask, StartFailures) {
  TaskLoader loader;
  Task* parent = task_create("parent");
  Task* lonely = task_create("no loader");
  loader.connect(parent);
  thread_run(parent, [&] {
    // Without an image row there is nothing to start. The lower function answers 1 for this and
    // for an empty table, while tvm_create_pd tells them apart as -7 and -4.
    sub_pd_cap_info no_image[] = {entry("mem", SUB_PD_MEM, 0, kMB)};
    EXPECT_EQ(pdstartTask(no_image, 1), 1);
    EXPECT_EQ(pdstartTask(no_image, 0), 1);
    uint32_t out = 0;
    EXPECT_EQ(tvm_create_pd(&out, no_image, 1), -7);
    EXPECT_EQ(tvm_create_pd(&out, no_image, 0), -4);

    l4_cap_idx_t quota = l4re_env()->mem_alloc, task = l4re_util_cap_alloc();
    // A name too long for the request is refused before anything is sent.
    EXPECT_EQ(pd_startTask_with_quota(std::string(240, 'x').c_str(), quota, L4_INVALID_CAP, &task), 1);
    // This name fits but was never registered, so the loader itself refuses and its code is handed
    // through.
    EXPECT_EQ(pd_startTask_with_quota("rom/none", quota, L4_INVALID_CAP, &task), -2);
  });
  EXPECT_TRUE(loader.started().empty());
  EXPECT_NE(task_console_text(parent).find("call loader fail code = -2 ,"), std::string::npos);
  thread_run(lonely, [&] {
    l4_cap_idx_t task = 0;
    // The image is registered, so the missing loader connection is what makes this fail.
    EXPECT_EQ(pd_startTask_with_quota("rom/example_hello", l4re_env()->mem_alloc, L4_INVALID_CAP,
                                      &task),
              1);
  });
  EXPECT_NE(task_console_text(lonely).find("Could not get capability slot!"), std::string::npos);
}

// The loader library's path: a Simple_malloc of 16 MB, which prints on the
// program's standard output and names itself "13Orv_allocator".
int simple_hello(int, char**) {
  Seen& s = g_seen;
  l4_cap_idx_t a = l4re_util_cap_alloc(), b = l4re_util_cap_alloc();
  s.alloc_15mb = l4re_ma_alloc(15 * kMB, a, 0);
  s.alloc_2mb = l4re_ma_alloc(2 * kMB, b, 0);
  // With 15 MB in use the plain 2 MB request is refused, whereas the factory request is cut to the
  // remaining 1 MB.
  s.factory_2mb = factory_ds(2 * kMB, b);
  s.factory_size = l4re_ds_size(b);
  s.meta_iface = meta(1);
  if (s.meta_iface == 0) {
    uint32_t* mr = l4_utcb_mr();
    s.iface_name.assign(reinterpret_cast<const char*>(&mr[2]), mr[1]);
  }
  uint32_t cap = 0;
  s.get_cap = sub_pd_get_cap("TZ_demo", &cap);  // no names here
  s.done = true;
  return 0;
}

TEST_F(SubTask, LoaderLibraryPathWithSimpleMalloc) {
  ProgramImage img;
  img.name = "rom/simple_hello";
  img.entry = simple_hello;
  program_register(img);
  TaskLoader loader;
  Task* parent = task_create("parent");
  loader.connect(parent);
  long rc = -1;
  thread_run(parent, [&] {
    l4_cap_idx_t task = 0;
    rc = loaderLib_startTask("rom/simple_hello", &task);
  });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(loader.wait_all_ended());
  EXPECT_FALSE(loader.started().at(0).with_scheduler);
  const Seen& s = g_seen;
  ASSERT_TRUE(s.done);
  EXPECT_EQ(s.alloc_15mb, 0);
  EXPECT_EQ(s.alloc_2mb, -22);
  EXPECT_EQ(s.factory_2mb, 0);
  EXPECT_EQ(s.factory_size, long(kMB));
  EXPECT_STREQ(s.iface_name.c_str(), "13Orv_allocator");
  EXPECT_NE(s.get_cap, 0);
  std::string console = task_console_text(parent);
  EXPECT_NE(console.find("loaderLib malloc ipc_gate = "), std::string::npos);
  // Printed without the log prefix.
  EXPECT_NE(console.find("\nused size + size > quota. Alloc disallowed! \n"), std::string::npos);
}

}  // namespace
