// The packet path from the reader task to the analyser (the queues "ch" and "done").
//
// The reader task fills a bounded ring of reused packet slots (room for 1000 packets); the
// analyser takes them one at a time, in capture order, each fully analysed before the next
// is looked at. Hand-over costs no lock and no wake-up per packet: the two sides block only
// when the ring is empty or full.
#pragma once

#include "decoder/decoder.h"

namespace capture {

class Channel {
 public:
  // Analyser side. Returns the next packet, waiting for one when none is ready, or nullptr
  // once no packet will come any more (the channel was closed after the stop signal, or the
  // capture ended and every packet was taken). The packet stays valid until the next call.
  const decoder::Packet* Receive();

  // Analyser side: the stop signal. Takes no packet afterwards. Does not wait for the
  // front end.
  void SendDone();

  // The rest of the interface (reader side, front end side) and the members are the
  // capture source's; see source.h.
  struct State;
  explicit Channel(State* state) : state_(state) {}

 private:
  State* state_;
};

}  // namespace capture
