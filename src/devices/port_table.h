// This process's ports, COM1 to COM255: which thread may talk to each.
//
// A port is idle, or one thread passes it: that thread alone exchanges bytes
// on the port, uses the channel of the port's connection and may drop that
// connection, until its passage ends. Every exchange of this process on a
// port runs inside a passage, so no two of them overlap and no connection's
// channel is freed under a thread that uses it.
//
//   idle ──Pass──▶ probing    a scan's or a connect's probe
//        ──Pass──▶ querying   a listing's card query (kept until its
//                             outcome is in the phone registry)
//        ──Pass──▶ opening    a connect: probe done, the card's open, the
//                             connection listed
//        ──Pass──▶ commanding a card command of the port's connection
//        ──Pass──▶ testing    a liveness test of the port's connection
//        ──Pass──▶ closing    a last disconnect: the card's close and the
//                             connection dropped
//   any passing state ──End (by the passing thread only)──▶ idle
//
// A connect may move its own passage from probing to opening (Become). Who
// is connected is the connection registry's record of the port, which only
// a passing thread adds (opening) or drops (closing, or a stale connection
// check that passes the port).
//
// A thread that meets a passing port either tries (the listing's scan and
// queries and the stale connection check take the port as busy and move
// on; the listing settles it once that passage has ended) or waits on the
// port's condition holding no machine-wide mutex but a COS mutex
// (lock_order.h): every passage ends, as every exchange has its time-outs.
#pragma once

#include <cstdint>

namespace sdsc {

enum class PortState : uint8_t { Idle, Probing, Querying, Opening, Commanding, Testing, Closing };

// The port table's locks and conditions, made when the library is loaded
// and deleted when it is unloaded.
void InitPortTable();
void DeletePortTable();

// The port's state; Idle for a number outside 1 to 255.
PortState PortStateOf(int portNumber);

// The calling thread's passage of a port, ended on destruction. A number
// outside 1 to 255 passes nothing (Holds() is false).
class PortPassage {
 public:
  PortPassage() = default;
  // Waits until no other thread passes the port, then passes it.
  PortPassage(int portNumber, PortState state) { Pass(portNumber, state); }
  struct TryOnly {};
  // Passes the port only if no thread passes it; Holds() tells.
  PortPassage(int portNumber, PortState state, TryOnly) { TryPass(portNumber, state); }
  ~PortPassage() { End(); }
  PortPassage(const PortPassage&) = delete;
  PortPassage& operator=(const PortPassage&) = delete;

  // As the constructors, for a passage that holds nothing yet.
  void Pass(int portNumber, PortState state);
  bool TryPass(int portNumber, PortState state);

  bool Holds() const { return portNumber_ != 0; }
  int portNumber() const { return portNumber_; }
  // The passage goes on in another passing state.
  void Become(PortState state);
  // Back to idle, waking the threads that wait for the port.
  void End();

 private:
  int portNumber_ = 0;
};

}  // namespace sdsc
