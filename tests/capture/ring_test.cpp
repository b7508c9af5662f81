// The ring between the reader and the analyser, and the front end's wait for the end of the
// run, driven directly from the test: a producer thread plays the reader.
#include "capture/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "capture/channel.h"
#include "capture/runEnd.h"
#include "ringProbe.h"
#include "timepoint/timepoint.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a blocked thread to have gone past a point it must not pass.
constexpr auto kSettle = 50ms;
// A bound on how long a step that must happen may take, however loaded the machine.
constexpr auto kPatience = 10s;

using capture::RingProbe;
using capture::WaitUntil;

// The ring, the end of the run and the analyser's view of both, as the front end sets them up.
// The test plays the reader through writer.
struct Path {
  capture::Ring ring;
  capture::RunEnd runEnd;
  capture::Channel ch{ring, runEnd};
  capture::RingWriter writer{ring};
};

// Fills the next slot with packet number i (its wire length, its captured length and the first
// byte of its source address carry it).
bool Produce(capture::RingWriter& ring, uint32_t i) {
  capture::DecodedPacket* p = ring.NextSlot();
  if (p == nullptr) return false;
  p->capturedLength = 1 + i % 7;
  p->ipv4.src[0] = static_cast<uint8_t>(i);
  p->wireLength = i;
  p->time = timepoint::Timestamp{static_cast<int64_t>(i) * 1000};
  ring.Commit();
  return true;
}

// Declared after a future whose task waits on the channel: should a check fail while the
// task still waits, this ends every wait on the channel so the test ends instead of hanging.
struct Unblock {
  Path& path;
  ~Unblock() {
    path.ring.Close();
    path.writer.EndStream();
    path.runEnd.AnalyserReturned(false);
  }
};

// Every packet arrives once, in order, with its contents, whether the analyser is faster than
// the reader (it waits on an empty ring) or slower (the reader waits on a full one).
TEST(Ring, DeliversEveryPacketInOrder) {
  const struct {
    const char* name;
    uint32_t packets;
    int consumerPauseEvery;  // the analyser pauses after this many packets (0: never)
    int producerPauseEvery;
  } cases[] = {
      {"fast both", 200000, 0, 0},
      {"slow analyser", 20000, 997, 0},
      {"slow reader", 20000, 0, 611},
      {"fewer than a batch", 3, 0, 0},
      {"exactly the ring", capture::kSlots, 0, 0},
  };
  for (const auto& c : cases) {
    Path path;
    auto& [ring, runEnd, ch, writer] = path;
    std::thread producer([&] {
      for (uint32_t i = 0; i < c.packets; ++i) {
        ASSERT_TRUE(Produce(writer, i));
        if (c.producerPauseEvery != 0 && i % c.producerPauseEvery == 0) {
          std::this_thread::sleep_for(100us);
        }
      }
      writer.EndStream();
    });
    uint32_t got = 0;
    bool inOrder = true;
    while (const capture::DecodedPacket* p = ch.Receive()) {
      if (p->wireLength != got || p->capturedLength != 1 + got % 7 ||
          p->ipv4.src[0] != static_cast<uint8_t>(got) ||
          p->time.ns != static_cast<int64_t>(got) * 1000) {
        inOrder = false;
      }
      ++got;
      if (c.consumerPauseEvery != 0 && got % c.consumerPauseEvery == 0) {
        std::this_thread::sleep_for(2ms);
      }
    }
    producer.join();
    EXPECT_EQ(got, c.packets) << c.name;
    EXPECT_TRUE(inOrder) << c.name;
    // The end stays the end.
    EXPECT_EQ(ch.Receive(), nullptr) << c.name;
  }
}

// The reader works ahead of the analyser by at most the ring: 1001 packets before the first
// Receive, then 1000 queued besides the one the analyser holds; each further Receive frees
// exactly one slot.
TEST(Ring, ReaderWaitsWhenTheRingIsFull) {
  Path path;
  auto& [ring, runEnd, ch, writer] = path;
  std::atomic<uint32_t> produced{0};
  std::thread producer([&] {
    for (uint32_t i = 0; Produce(writer, i); ++i) produced.store(i + 1);
    writer.EndStream();
  });
  ASSERT_TRUE(WaitUntil([&] { return produced.load() == capture::kSlots; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(produced.load(), capture::kSlots);
  EXPECT_EQ(RingProbe::Published(ring), capture::kSlots);  // a full ring is all handed over

  const capture::DecodedPacket* first = ch.Receive();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->wireLength, 0u);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(produced.load(), capture::kSlots) << "the held packet's slot must stay untouched";
  EXPECT_EQ(first->wireLength, 0u);

  // Once enough room is free the reader runs again and fills the ring up to the bound.
  for (uint32_t i = 1; i <= capture::kWakeRoom; ++i) {
    const capture::DecodedPacket* p = ch.Receive();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->wireLength, i);
  }
  const uint32_t taken = capture::kWakeRoom + 1;
  ASSERT_TRUE(WaitUntil([&] { return produced.load() == taken + capture::kQueueRoom; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(produced.load(), taken + capture::kQueueRoom);

  ring.Stop();
  producer.join();
}

// The analyser, on an empty ring, waits for the reader; the end of the stream ends the wait.
TEST(Ring, EmptyRingWaitsUntilPacketsOrTheEnd) {
  Path path;
  auto& [ring, runEnd, ch, writer] = path;
  auto first = std::async(std::launch::async, [&] { return ch.Receive(); });
  Unblock unblockFirst{path};
  EXPECT_EQ(first.wait_for(kSettle), std::future_status::timeout);
  ASSERT_TRUE(Produce(writer, 7));
  writer.Publish();  // a lone packet is handed over without waiting for a batch
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
  const capture::DecodedPacket* p = first.get();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wireLength, 7u);

  auto next = std::async(std::launch::async, [&] { return ch.Receive(); });
  Unblock unblockNext{path};
  EXPECT_EQ(next.wait_for(kSettle), std::future_status::timeout);
  writer.EndStream();
  ASSERT_EQ(next.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(next.get(), nullptr);
}

// A stream that ends before any packet.
TEST(Ring, EndWithoutPackets) {
  Path path;
  auto& [ring, runEnd, ch, writer] = path;
  writer.EndStream();
  EXPECT_EQ(ch.Receive(), nullptr);
  runEnd.AnalyserReturned(false);
  EXPECT_EQ(runEnd.Wait(ring), capture::End::StreamEnded);
}

// Closing ch wakes an analyser that waits and makes every later Receive return nullptr,
// even with packets left in the ring.
TEST(Ring, CloseEndsReceive) {
  Path path;
  auto& [ring, runEnd, ch, writer] = path;
  auto waiting = std::async(std::launch::async, [&] { return ch.Receive(); });
  Unblock unblock{path};
  EXPECT_EQ(waiting.wait_for(kSettle), std::future_status::timeout);
  ring.Close();
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiting.get(), nullptr);
  ASSERT_TRUE(Produce(writer, 1));
  writer.Publish();
  EXPECT_EQ(ch.Receive(), nullptr);
}

// A reader with nothing new to hand over (a live read that keeps failing, retried every few
// milliseconds) does not wake an analyser asleep on the empty ring. A batch published without
// waking it (fewer than kWakeBatch packets) is handed over by the next urgent Publish, which
// wakes it once, though nothing new came since.
TEST(Ring, PublishWakesTheAnalyserOnlyForPackets) {
  Path path;
  auto& [ring, runEnd, ch, writer] = path;
  auto first = std::async(std::launch::async, [&] { return ch.Receive(); });
  Unblock unblock{path};
  ASSERT_TRUE(WaitUntil([&] { return RingProbe::AnalyserAsleep(ring); }));
  const uint32_t wakeUps = RingProbe::AnalyserWakeUps(ring);
  for (int i = 0; i < 100; ++i) writer.Publish();
  EXPECT_EQ(RingProbe::AnalyserWakeUps(ring), wakeUps);
  EXPECT_TRUE(RingProbe::AnalyserAsleep(ring));

  for (uint32_t i = 0; i < capture::kPublishBatch; ++i) ASSERT_TRUE(Produce(writer, i));
  EXPECT_EQ(RingProbe::Published(ring), capture::kPublishBatch);
  EXPECT_EQ(first.wait_for(kSettle), std::future_status::timeout);
  EXPECT_EQ(RingProbe::AnalyserWakeUps(ring), wakeUps);
  writer.Publish();
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
  const capture::DecodedPacket* p = first.get();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wireLength, 0u);
  EXPECT_EQ(RingProbe::AnalyserWakeUps(ring), wakeUps + 1);
}

// The front end's end of the run. The stop signal never blocks the analyser; the front end
// then ends once a packet beyond the analyser's last one is in the ring, or the stream ends.
TEST(Handshake, StopSignalThenNextPacket) {
  const struct {
    const char* name;
    uint32_t before;  // packets in the ring before the analyser starts
    uint32_t taken;   // packets the analyser takes before the stop signal
    bool thenPacket;  // what comes after the stop, while the front end waits
    bool thenEnd;
    bool waitsFirst;  // the front end must still wait after the stop signal
  } cases[] = {
      {"next packet already queued", 5, 3, false, false, false},
      {"next packet arrives later", 3, 3, true, false, true},
      {"stream ends instead", 3, 3, false, true, true},
      {"stop at the first packet, rest queued", 40, 1, false, false, false},
  };
  for (const auto& c : cases) {
    Path path;
    auto& [ring, runEnd, ch, writer] = path;
    uint32_t next = 0;
    for (; next < c.before; ++next) ASSERT_TRUE(Produce(writer, next));
    writer.Publish();

    auto end = std::async(std::launch::async, [&] { return runEnd.Wait(ring); });
    Unblock unblock{path};
    for (uint32_t i = 0; i < c.taken; ++i) ASSERT_NE(ch.Receive(), nullptr) << c.name;
    ch.SendDone();  // returns at once: nobody is made to take it
    if (c.waitsFirst) {
      EXPECT_EQ(end.wait_for(kSettle), std::future_status::timeout) << c.name;
    }
    if (c.thenPacket) {
      ASSERT_TRUE(Produce(writer, next++));
      writer.Publish();
    }
    if (c.thenEnd) writer.EndStream();
    ASSERT_EQ(end.wait_for(kPatience), std::future_status::ready) << c.name;
    EXPECT_EQ(end.get(), capture::End::Stopped) << c.name;
    ring.Close();
    EXPECT_EQ(ch.Receive(), nullptr) << c.name;
  }
}

// The stop signal with the last packet of the stream: the end is already there, so the front
// end stops at once, and the analyser's return does not change that.
TEST(Handshake, StopSignalAtTheLastPacket) {
  Path path;
  auto& [ring, runEnd, ch, writer] = path;
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(Produce(writer, i));
  writer.EndStream();
  for (int i = 0; i < 4; ++i) ASSERT_NE(ch.Receive(), nullptr);
  ch.SendDone();
  runEnd.AnalyserReturned(false);
  EXPECT_EQ(runEnd.Wait(ring), capture::End::Stopped);
}

// The analyser's own end: a failure at start-up, or its return after the stream ran out.
TEST(Handshake, AnalyserReturns) {
  for (bool failed : {true, false}) {
    Path path;
    auto& [ring, runEnd, ch, writer] = path;
    auto end = std::async(std::launch::async, [&] { return runEnd.Wait(ring); });
    Unblock unblock{path};
    EXPECT_EQ(end.wait_for(kSettle), std::future_status::timeout) << failed;
    runEnd.AnalyserReturned(failed);
    ASSERT_EQ(end.wait_for(kPatience), std::future_status::ready) << failed;
    EXPECT_EQ(end.get(), failed ? capture::End::AnalyserFailed : capture::End::StreamEnded);
  }
}

// A reader asleep on a full ring wakes when told to stop.
TEST(Handshake, StopWakesAFullReader) {
  Path path;
  auto& [ring, runEnd, ch, writer] = path;
  std::atomic<bool> stopped{false};
  std::thread producer([&] {
    for (uint32_t i = 0; Produce(writer, i); ++i) {
    }
    stopped.store(true);
  });
  ASSERT_TRUE(WaitUntil([&] { return RingProbe::Published(ring) == capture::kSlots; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(stopped.load());
  ring.Stop();
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  producer.join();
}

}  // namespace
