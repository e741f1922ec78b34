// A small TZ_crypto server for the crypto client's tests.  It speaks the
// crypto server's protocol on a gate of its own task:
//   open  {1, class, action}: classes 1/0x1001, 1/0x1003 and 7/0x7004 get a
//         session and a 32 KB shared dataspace (label 0, {session}, map
//         item); others are refused with one word 0xFFFF21FF (label 0, no
//         capability);
//   ioctl {2, session, command}: -38 for an unknown session, else label 0
//         and the engine's result word;
//   close {3, session}: -38 for an unknown session, else the session goes and
//         the reply is label 0 (with a result word when the engine fails).
// The engine is a hook of the test; by default it computes SHA-256 for the
// digest classes and deterministic bytes for random requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "l4host/host.h"

namespace coretest {

struct Session {
  uint32_t handle;
  uint32_t cls, act;
  uint8_t* buffer;  // the server's view of the shared buffer
  std::vector<uint8_t> digest_input;
};

class FakeCryptoServer {
 public:
  // The engine runs one command over the session's shared buffer and
  // returns the result word.
  using Engine = std::function<uint32_t(Session&, uint32_t cmd)>;

  FakeCryptoServer();
  // Adds the gate to a program's table as "TZ_crypto".
  void connect(l4host::Task* client) const;

  void set_engine(Engine e);
  // Answer the next close with this engine result word (0 = success).
  void fail_next_close(uint32_t word);
  // Refuse the next ioctl with a negative label.
  void refuse_next_ioctl(long label);

  unsigned open_sessions() const;
  unsigned ioctls() const;
  uint32_t last_command() const;

  struct State;

 private:
  l4host::Task* task_ = nullptr;
  l4host::ObjectRef gate_;
  std::shared_ptr<State> state_;
};

}  // namespace coretest
