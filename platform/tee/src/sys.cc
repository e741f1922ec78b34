// Console, heap, sleep and host settings of the trusted platform layer.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "kx_sys.h"
#include "l4host/clock.h"
#include "teehost/tee_host.h"

namespace teehost {
namespace {

std::mutex g_console_lock;
// Until set, the console is standard error while the TA server's stream is
// standard output (no socket set), else standard output.
int g_console_fd = -1;

int console_fd() {
  if (g_console_fd < 0) {
    std::optional<std::string> sock = setting("TA_SOCKET");
    g_console_fd = (sock && !sock->empty()) ? 1 : 2;
  }
  return g_console_fd;
}
std::function<void(const std::string&)> g_capture;
std::function<bool(size_t)> g_malloc_failure;

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// The setting LOG_MIRROR names a file that receives a copy of every console
// text, so a session's TA console can be kept while the stream is in use.
void mirror(const std::string& text) {
  static const std::optional<std::string> path = setting("LOG_MIRROR");
  if (!path || path->empty()) return;
  FILE* f = fopen(path->c_str(), "a");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

}  // namespace

std::optional<std::string> setting(const char* name) {
  std::string key = std::string("FP_HOST_") + name;
  const char* v = getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void console_to_fd(int fd) {
  std::lock_guard<std::mutex> l(g_console_lock);
  g_console_fd = fd;
}

void set_console_capture(std::function<void(const std::string&)> capture) {
  std::lock_guard<std::mutex> l(g_console_lock);
  g_capture = std::move(capture);
}

void set_malloc_failure(std::function<bool(size_t)> fail) { g_malloc_failure = std::move(fail); }

}  // namespace teehost

extern "C" int kx_sys_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return n;
  }
  std::string text(size_t(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), fmt, ap2);
  va_end(ap2);
  text.resize(size_t(n));
  {
    std::lock_guard<std::mutex> l(teehost::g_console_lock);
    if (teehost::g_capture)
      teehost::g_capture(text);
    else
      teehost::write_all(teehost::console_fd(), text.data(), text.size());
  }
  teehost::mirror(text);
  return n;
}

extern "C" void* kx_sys_malloc(size_t size) {
  if (teehost::g_malloc_failure && teehost::g_malloc_failure(size)) return nullptr;
  return malloc(size);
}

extern "C" void kx_sys_free(void* ptr) { free(ptr); }

extern "C" void kx_sys_msleep(uint32_t ms) { l4host::clock::sleep_ms(ms); }
