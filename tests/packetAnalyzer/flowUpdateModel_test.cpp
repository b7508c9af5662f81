// The update against a plain model of the flow statistics: every statistic recomputed from
// growing vectors on every packet. Random packet sequences (both directions, packets without
// direction, negative and very large gaps, flows beyond the cap) must give records equal to
// the model in every slot after every packet, and the same statistics however many updates
// pass between two reads of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pkg/common/common.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "tests/packetAnalyzer/testFlows.h"
#include "timepoint/timepoint.h"

namespace {

using packetAnalyzer::Direction;
using slots::Key;
using V = std::vector<int64_t>;

// Recomputes flow statistics from full lists of sizes and gaps and holds the records of
// packetAnalyzer::UpdateFlow against them. Model keeps the lists: Create takes the first packet,
// Update each later one, and Expect turns the present state into named slot values. Both tests
// feed the same direction, size and time to the record and to the model before comparing, since a
// packet given to one alone would set them apart. Times are in nanoseconds, while means and
// deviations of gaps are cut to whole microseconds, toward zero: -1500 ns becomes -1.
int64_t TruncUs(int64_t ns) { return ns / 1000; }

// The sum is kept in integers and divided once, so no rounding builds up from packet to packet. An
// empty list gives 0 instead of a division by zero.
double ModelMean(const V& xs) {
  if (xs.empty()) return 0.0;
  int64_t s = 0;
  for (int64_t x : xs) s += x;
  return static_cast<double>(s) / static_cast<double>(xs.size());
}
// Divides by the count, not by the count less one, so a single value gives 0. For sizes 40 and 60
// the mean is 50, the squares add up to 200, and the result is the root of 100, which is 10.
double ModelStd(const V& xs) {
  if (xs.empty()) return 0.0;
  double m = ModelMean(xs), acc = 0.0;
  for (int64_t x : xs) acc += (static_cast<double>(x) - m) * (static_cast<double>(x) - m);
  return std::sqrt(acc / static_cast<double>(xs.size()));
}
// Cuts twice: the sum to microseconds, then the quotient. Gaps of 1500 and 3600 ns add up to 5100,
// cut to 5; half of that is 2.5, cut to 2, and the result is 2000 ns.
int64_t ModelMeanD(const V& xs) {
  if (xs.empty()) return 0;
  int64_t s = 0;
  for (int64_t x : xs) s += x;
  return static_cast<int64_t>(static_cast<double>(TruncUs(s)) / static_cast<double>(xs.size())) *
         1000;
}
// Measures from the mean that is already cut, and cuts each difference as well. Gaps of 1000 and
// 9000 ns have the mean 5000 and differences of -4 and 4, so the result is 4000 ns. Gaps of 1500
// and 3600 ns give differences of 0 and 1, and the root of 0.5 is cut to 0.
int64_t ModelStdD(const V& xs) {
  if (xs.empty()) return 0;
  const int64_t m = ModelMeanD(xs);
  double acc = 0.0;
  for (int64_t x : xs) {
    const double d = static_cast<double>(TruncUs(x - m));
    acc += d * d;
  }
  return static_cast<int64_t>(std::sqrt(acc / static_cast<double>(xs.size()))) * 1000;
}
// The empty case needs its own answer, because min_element would return the end iterator, which
// must not be dereferenced.
int64_t Min(const V& xs) { return xs.empty() ? 0 : *std::min_element(xs.begin(), xs.end()); }
int64_t Max(const V& xs) { return xs.empty() ? 0 : *std::max_element(xs.begin(), xs.end()); }
int64_t Sum(const V& xs) {
  int64_t s = 0;
  for (int64_t x : xs) s += x;
  return s;
}

// The flow as plain values.
struct Model {
  int64_t length = 0;
  int64_t start = 0, prev = 0;
  // Index 0 is forward and 1 is backward, here and in the arrays below. The list all holds the
  // sizes of both directions in order of arrival.
  V sizes[2], all, gaps[2];
  int64_t count[2] = {0, 0};
  int64_t prevOf[2] = {0, 0};
  int64_t iatStd = 0;
  bool updated = false;  // per-direction extremes are 0 until the first update

  // Both directions get the time of the first packet as their previous time, even the one that has
  // seen no packet yet. Expect reports that time for it until its first packet comes.
  void Create(int dir, int64_t size, int64_t t) {
    length = 1;
    start = prev = prevOf[0] = prevOf[1] = t;
    all = {size};
    sizes[dir] = {size};
    count[dir] = 1;
  }
  void Update(int dir /* -1: none */, int64_t size, int64_t t) {
    // The check comes before the packet is counted, so the packet that finds a length of 82 is
    // still taken and makes it 83. After that nothing changes, not even the time of the last
    // packet.
    if (length > 82) return;
    if (dir >= 0) {
      sizes[dir].push_back(size);
      all.push_back(size);
      // A gap is the time since the last packet of the same direction and starts with the second
      // one. With forward packets at 0 and 9 and backward ones at 5 and 12, the gaps are 9 and 7.
      // A packet out of order gives a negative gap. The previous time may only be moved on
      // afterwards.
      if (++count[dir] > 1) gaps[dir].push_back(t - prevOf[dir]);
      prevOf[dir] = t;
    }
    // Packets without direction count here too, so the lengths of the two directions can add up to
    // less than the flow's.
    ++length;
    prev = t;
    V combined = gaps[0];
    combined.insert(combined.end(), gaps[1].begin(), gaps[1].end());
    if (combined.size() > 1) iatStd = ModelStdD(combined);
    updated = true;
  }

  testflows::Expectations Expect() const {
    // The flow's gaps are those of both directions put together, not the times between
    // neighbouring packets.
    V combined = gaps[0];
    combined.insert(combined.end(), gaps[1].begin(), gaps[1].end());
    const char* d[2] = {"fwd", "bwd"};
    testflows::Expectations e = {
        {"flowDuration", prev - start},
        {"flowLength", length},
        {"packetSizeTotal", Sum(all)},
        {"packetSizeMean", ModelMean(all)},
        {"packetSizeStd", ModelStd(all)},
        {"packetSizeMin", Min(all)},
        {"packetSizeMax", Max(all)},
        {"IATTotal", Sum(combined)},
        {"IATMean", ModelMeanD(combined)},
        {"IATStd", iatStd},
        {"IATMin", Min(combined)},
        {"IATMax", Max(combined)},
        {"flowStartTime", start},
        {"flowPrevTime", prev},
        {"minPacketsBool", length >= 15},
        // IATArr, read by nothing, is not stored: unlisted, so expected empty.
        {"packetSizeArr", all},
    };
    for (int i = 0; i < 2; ++i) {
      const std::string p = d[i];
      e.push_back({p + "FlowLength", count[i]});
      e.push_back({p + "PacketSizeTotal", Sum(sizes[i])});
      e.push_back({p + "PacketSizeMean", ModelMean(sizes[i])});
      e.push_back({p + "PacketSizeStd", ModelStd(sizes[i])});
      // After Create alone with a size of 60, packetSizeMin is already 60 while this slot is still
      // 0.
      e.push_back({p + "PacketSizeMin", updated ? Min(sizes[i]) : 0});
      e.push_back({p + "PacketSizeMax", updated ? Max(sizes[i]) : 0});
      e.push_back({p + "IATTotal", Sum(gaps[i])});
      e.push_back({p + "IATMean", ModelMeanD(gaps[i])});
      e.push_back({p + "IATStd", ModelStdD(gaps[i])});
      e.push_back({p + "IATMin", Min(gaps[i])});
      e.push_back({p + "IATMax", Max(gaps[i])});
      e.push_back({p + "FlowPrevTime", prevOf[i]});
      e.push_back({p + "PacketSizeArr", sizes[i]});
      e.push_back({p + "IATArr", gaps[i]});
    }
    return e;
  }
};

TEST(FlowUpdateModel, RandomSequencesMatchThePlainModel) {
  // The seed is fixed and mt19937_64 is fully specified by the standard, so each run sees the same
  // packets. Adding or moving a draw changes all that follow.
  std::mt19937_64 rng(20240601);
  const auto key = testflows::Tuple("192.0.2.1", "198.51.100.7", 6, 40001, 443);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Gap scales from nanoseconds to minutes; some rounds with packets out of order.
    const int64_t scale = int64_t{1} << (rng() % 36);
    const bool disorder = round % 3 == 0;
    // Up to 100 packets, the first included, so some rounds run past the cap of 83.
    const int packets = 1 + static_cast<int>(rng() % 100);
    packetAnalyzer::FlowTable table;
    Model m;
    int64_t t = 1700000000000000000;
    const int firstDir = static_cast<int>(rng() % 2);
    auto& r = testflows::CreateFlow(table, key, firstDir ? Direction::Bwd : Direction::Fwd, 60,
                                    timepoint::Timestamp{t})
                  .record;
    m.Create(firstDir, 60, t);
    for (int i = 1; i < packets; ++i) {
      const int64_t step = static_cast<int64_t>(rng() % static_cast<uint64_t>(scale));
      // The second draw happens only in rounds with disorder, where about a quarter of the steps
      // go back in time.
      t += disorder && rng() % 4 == 0 ? -step : step;
      const int64_t size = 40 + static_cast<int64_t>(rng() % 1475);
      const int pick = static_cast<int>(rng() % 10);
      const int dir = pick < 5 ? 0 : pick < 9 ? 1 : -1;
      packetAnalyzer::UpdateFlow(r,
                                 dir == 0   ? Direction::Fwd
                                 : dir == 1 ? Direction::Bwd
                                            : Direction::None,
                                 size, timepoint::Timestamp{t});
      m.Update(dir, size, t);
      auto e = m.Expect();
      // The model knows nothing of the key, so its five texts are added here: protocol 6 reads
      // TCP, and port 443 carries its service name.
      e.insert(e.begin(), {{"srcIP", std::string("192.0.2.1")},
                           {"dstIP", std::string("198.51.100.7")},
                           {"protocol", std::string("TCP")},
                           {"srcPort", std::string("40001")},
                           {"dstPort", std::string("443(https)")}});
      testflows::ExpectRecord(r, key, e);
      // Stops at the first packet that fails, as a wrong record would most likely fail again on
      // each later one.
      if (HasFailure()) return;
    }
  }
}

// Slot by slot, reals by their bits.
void ExpectSameRecord(const common::FlowRecord& got, const common::FlowRecord& want) {
  for (int i = 0; i < slots::kNumSlots; ++i) {
    SCOPED_TRACE(slots::kNames[i]);
    switch (got.KindOf(i)) {
      case slots::Kind::Text:  // the key's, the same for both
        break;
      case slots::Kind::Real: {
        const double a = testsupport::SlotReal(got, i), b = testsupport::SlotReal(want, i);
        // Comparing bytes tells -0 from 0 and lets equal NaNs match, which == would not do.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << a << " " << b;
        break;
      }
      case slots::Kind::Boolean:
        EXPECT_EQ(got.Boolean(i), want.Boolean(i));
        break;
      case slots::Kind::IntegerList:
      case slots::Kind::DurationList: {
        const auto a = got.List(i), b = want.List(i);
        EXPECT_EQ(V(a.begin(), a.end()), V(b.begin(), b.end()));
        break;
      }
      default:
        EXPECT_EQ(testsupport::SlotInteger(got, i), testsupport::SlotInteger(want, i));
        break;
    }
  }
}

TEST(FlowUpdateModel, StatisticsReadAfterAnyNumberOfUpdatesEqualThoseReadAfterEach) {
  // Two records take the same packets: the statistics of one are read after every update,
  // those of the other only now and then (sometimes twice in a row, sometimes after many
  // updates or only once the flow is full). Whenever the second is read both must be equal,
  // and equal to the model.
  std::mt19937_64 rng(777);
  const auto key = testflows::Tuple("192.0.2.1", "198.51.100.7", 6, 40001, 443);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Steps stay below the scale, which goes from 1 ns to 2^36 ns, about 69 seconds. A scale of 1
    // makes every step 0, so all packets share one time.
    const int64_t scale = int64_t{1} << (rng() % 37);
    const bool disorder = round % 3 != 1;
    const int packets = 1 + static_cast<int>(rng() % 130);
    const int readEvery = 1 + static_cast<int>(rng() % 40);
    // Both flows have the same key, so each needs a table of its own.
    packetAnalyzer::FlowTable eagerTable, lazyTable;
    Model m;
    int64_t t = 1700000000000000000;
    const int firstDir = static_cast<int>(rng() % 2);
    const Direction first = firstDir ? Direction::Bwd : Direction::Fwd;
    const int64_t firstSize = 40 + static_cast<int64_t>(rng() % 1475);
    auto& eager = testflows::CreateFlow(eagerTable, key, first, firstSize, {t}).record;
    auto& lazy = testflows::CreateFlow(lazyTable, key, first, firstSize, {t}).record;
    m.Create(firstDir, firstSize, t);
    for (int i = 1; i < packets; ++i) {
      const int64_t step = static_cast<int64_t>(rng() % static_cast<uint64_t>(scale));
      t += disorder && rng() % 3 == 0 ? -step : step;
      const int64_t size = 40 + static_cast<int64_t>(rng() % 1475);
      const int pick = static_cast<int>(rng() % 10);
      const int dir = pick < 4 ? 0 : pick < 8 ? 1 : -1;
      const Direction d = dir == 0 ? Direction::Fwd : dir == 1 ? Direction::Bwd : Direction::None;
      packetAnalyzer::UpdateFlow(eager, d, size, {t});
      (void)common::StatisticsOf(eager);
      packetAnalyzer::UpdateFlow(lazy, d, size, {t});
      m.Update(dir, size, t);
      // The last packet is compared whatever the interval: with 100 packets and an interval of 40,
      // the comparisons come at 40, 80 and 99.
      if (i % readEvery != 0 && i != packets - 1) continue;
      if (rng() % 4 == 0) (void)common::StatisticsOf(lazy);  // a second read changes nothing
      // The eager record serves as the reference for every slot; the model then checks the lazy
      // one, so an error common to both records is caught too.
      ExpectSameRecord(lazy, eager);
      auto e = m.Expect();
      e.insert(e.begin(), {{"srcIP", std::string("192.0.2.1")},
                           {"dstIP", std::string("198.51.100.7")},
                           {"protocol", std::string("TCP")},
                           {"srcPort", std::string("40001")},
                           {"dstPort", std::string("443(https)")}});
      testflows::ExpectRecord(lazy, key, e);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
