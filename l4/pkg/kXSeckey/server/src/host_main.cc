// Host start path of orvald: one host process holds the kernel, the
// daemon's task and the stand-in of the physical-memory server; the daemon's
// main runs as the task's first thread.

#include "l4host/host.h"
#include "l4host/phys_mem_server.h"
#include "orvald.h"

int main(int argc, char** argv) {
  l4host::PhysMemServer memory;
  l4host::Task* task = l4host::task_create("orvald");
  memory.connect(task);
  l4host::task_add_initial_cap(task, "TZ_key", l4host::gate_create());
  l4host::task_add_initial_cap(task, "TZ_devinf", l4host::gate_create());
  l4host::ProgramImage image;
  image.name = "orvald";
  image.entry = orvald_main;
  image.caps = {"TZ_key", "TZ_devinf", "memory_client", "memory_client_ns"};
  return l4host::program_run(task, image, argc, argv);
}
