// The analyser's view of the packet path (the queues "ch" and "done"): packets from the ring,
// one at a time, and the stop signal to the front end.
#pragma once

#include "capture/ring.h"
#include "capture/runEnd.h"

namespace capture {

class Channel {
 public:
  Channel(Ring& ring, RunEnd& runEnd) : packets_(ring), runEnd_(&runEnd) {}

  // Returns the next packet, waiting for one when none is ready, or nullptr once no packet
  // will come any more (the channel was closed after the stop signal, or the capture ended
  // and every packet was taken). The packet stays valid until the next call.
  const DecodedPacket* Receive() { return packets_.Receive(); }

  // The stop signal. Takes no packet afterwards. Does not wait for the front end.
  void SendDone() { runEnd_->SendDone(packets_.Taken()); }

 private:
  RingReader packets_;
  RunEnd* runEnd_;
};

}  // namespace capture
