// The padding tool: its frames against the analyser's decoder and summary, the packet count
// it pads to, and whole runs over crafted captures (classic pcap and pcapng in, pcap out).
#include "padCapture/padCapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture/decodedPacket.h"
#include "logger/logger.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "support/support.h"
#include "tests/support/decoderPacket.h"
#include "tests/support/tupleText.h"
#include "timepoint/timepoint.h"

namespace {

namespace fs = std::filesystem;
using padCapture::Frames;

// The analyser's own summary of a frame read from a capture of linkType.
packetAnalyzer::Summary Summary(const std::vector<uint8_t>& frame, int linkType) {
  // The time is a fixed 1 and the length is the frame's own size, so the answer depends only on
  // the bytes and the link type.
  decoder::Layers layers;
  capture::DecodedPacket p;
  capture::DecodePacket(frame, static_cast<uint32_t>(frame.size()), timepoint::Timestamp{1},
                        linkType, layers, p);
  return packetAnalyzer::Summarize(p);
}

// A filler has to move the packet count without adding a flow, so it must decode cleanly and still
// not be retained. A marker must be retained, as a UDP flow between the two given addresses.
TEST(PadFrames, EveryLinkTypeTheAnalyserDecodes) {
  for (int link : {0, 1, 12, 14, 101, 108, 113, 228, 229, 276}) {
    SCOPED_TRACE(link);
    const auto frames = padCapture::FramesFor(link, {198, 18, 0, 7}, {198, 19, 0, 9});
    ASSERT_TRUE(frames.has_value());
    decoder::Layers layers;
    decoder::Decode(frames->filler, link, layers);
    // The decode is checked apart from the summary, so that a filler isn't passed over merely
    // because it is broken.
    EXPECT_FALSE(layers.failure) << decoder::FailureText(layers.failure);
    EXPECT_FALSE(Summary(frames->filler, link).retained);
    const auto marker = Summary(frames->marker, link);
    EXPECT_TRUE(marker.retained);
    EXPECT_EQ(packetAnalyzer::TupleText(marker.tuple),
              "198.18.0.7--198.19.0.9--UDP--9(discard)--9(discard)");
  }
}

// The answer is an empty optional, not frames built for some other link type.
TEST(PadFrames, NoneForLinkTypesTheAnalyserCannotDecode) {
  EXPECT_FALSE(padCapture::FramesFor(147, {198, 18, 0, 1}, {198, 19, 0, 1}).has_value());
  EXPECT_FALSE(padCapture::FramesFor(271, {198, 18, 0, 1}, {198, 19, 0, 1}).has_value());
}

// The tool's rule for a retained packet is the analyser's, on every packet of the test
// captures (all link types and tunnels in them).
TEST(PadFrames, RetainedAsTheAnalyserDecides) {
  // The summary logs decode failures; they are not what is checked here.
  const int devNull = ::open("/dev/null", O_WRONLY);
  // The logger writes to this descriptor until it is set back to 2 below, which has to happen
  // before the descriptor is closed.
  logger::SetOutputForTesting(devNull);
  int64_t packets = 0;
  for (const auto& entry : fs::directory_iterator(std::string(FLOWANALYZER_TEST_DATA) + "/pcaps")) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(entry.path().c_str(), errbuf);
    // Files that libpcap can't open are skipped, so the count of packets at the end is what shows
    // that the loop compared something.
    if (p == nullptr) continue;
    const int link = pcap_datalink(p);
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(p, &h, &data) == 1) {
      // The buffer libpcap hands out is valid only until the next read, so the bytes are copied.
      std::vector<uint8_t> frame(data, data + h->caplen);
      decoder::Layers layers;
      decoder::Decode(frame, link, layers);
      // The frame is decoded twice, once here for the tool's rule and once inside Summary for the
      // analyser's, and the two answers have to agree.
      ASSERT_EQ(padCapture::Retained(layers), Summary(frame, link).retained) << entry.path();
      ++packets;
    }
    pcap_close(p);
  }
  logger::SetOutputForTesting(2);
  ::close(devNull);
  EXPECT_GT(packets, 400);
}

// The target is the next checkpoint at or above the packet count, and 0 means no padding. With
// 100001 packets and one retained since the last checkpoint it is 500000. With nothing retained
// since then it is 0, whatever the count, and past 5000000 there is no further checkpoint, so
// 5000001 gives 0 too.
TEST(PadTarget, NextCheckpointOnlyWhenAFlowChangedAfterTheLastOne) {
  struct Case {
    int64_t packets, retainedSince, target;
  } cases[] = {
      {91, 79, 100000},      {91, 0, 0},          {99999, 1, 100000},
      {100000, 0, 0},        {100001, 1, 500000}, {1999999, 5, 2500000},
      {4999999, 1, 5000000}, {5000000, 0, 0},     {5000001, 1, 0},
  };
  for (const Case& c : cases) {
    padCapture::Tally t;
    t.packets = c.packets;
    t.retainedSinceCheckpoint = c.retainedSince;
    EXPECT_EQ(padCapture::PadTarget(t), c.target) << c.packets;
  }
}

// The counted frame uses port 9 on both sides, as the marker does, so a marker with the same
// addresses would join the capture's own flow. Both addresses therefore move on from .1 to .2.
TEST(PadTarget, MarkerAvoidsAddressesTheCaptureUses) {
  padCapture::Tally t;
  decoder::Layers layers;
  const auto frame = testsupport::EthIPv4Udp("198.18.0.1", "198.19.0.1", 9, 9);
  decoder::Decode(frame, 1, layers);
  padCapture::Count(t, layers, packetAnalyzer::TupleOf(layers));
  const auto m = padCapture::MarkerAddresses(t);
  EXPECT_EQ(m[0], (std::array<uint8_t, 4>{198, 18, 0, 2}));
  EXPECT_EQ(m[1], (std::array<uint8_t, 4>{198, 19, 0, 2}));
}

// The link stays -1 and error holds libpcap's text when the file can't be opened.
struct Read {
  int link = -1;
  std::vector<testsupport::PcapRecord> records;
  std::string error;
};

Read ReadAll(const std::string& path) {
  Read r;
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* p =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (p == nullptr) {
    r.error = errbuf;
    return r;
  }
  r.link = pcap_datalink(p);
  pcap_pkthdr* h;
  const u_char* data;
  // With nanosecond precision asked for, tv_usec holds nanoseconds, and libpcap scales up the
  // times of a microsecond file. The loop ends at the first result other than 1, so the callers
  // check the number of records.
  while (pcap_next_ex(p, &h, &data) == 1) {
    r.records.push_back(
        {h->ts.tv_sec, h->ts.tv_usec, std::vector<uint8_t>(data, data + h->caplen), h->len});
  }
  pcap_close(p);
  return r;
}

padCapture::Options Opts(const std::string& in, const std::string& out, bool pad) {
  padCapture::Options o;
  o.in = in;
  o.out = out;
  o.pad = pad;
  return o;
}

class PadRun : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// 20 packets of one UDP flow and an ARP frame, in microseconds.
std::vector<testsupport::PcapRecord> ShortCapture() {
  std::vector<testsupport::PcapRecord> recs;
  for (int i = 0; i < 20; ++i) {
    recs.push_back(
        {1700000000 + i, 250, testsupport::EthIPv4Udp("10.0.0.1", "10.0.0.2", 5000, 53, 10), 0});
  }
  // The ARP frame is the one packet here that isn't retained: 21 packets, 20 of them retained.
  recs.push_back({1700000030, 5, testsupport::EthArp(), 0});
  return recs;
}

TEST_F(PadRun, ShortCaptureEndsOnTheFirstCheckpointWithTheMarker) {
  const auto in = ShortCapture();
  testsupport::WritePcap(dir_ + "/in.pcap", in, 1, false);
  padCapture::Result r;
  ASSERT_FALSE(padCapture::Run(Opts(dir_ + "/in.pcap", dir_ + "/out.pcap", true), r));
  EXPECT_EQ(r.packets, 21);
  EXPECT_EQ(r.retained, 20);
  EXPECT_EQ(r.flows, 1);
  EXPECT_EQ(r.paddedTo, 100000);
  // The 21 packets of the capture, 99978 fillers and one marker make 100000.
  EXPECT_EQ(r.fillers, 100000 - 21 - 1);
  EXPECT_EQ(r.checkpoints, std::vector<int64_t>{100000});
  EXPECT_EQ(r.unjudgedPackets, 0);

  const Read out = ReadAll(dir_ + "/out.pcap");
  // The size is asserted first because the checks below index into the records.
  ASSERT_EQ(out.records.size(), 100000u);
  EXPECT_EQ(out.link, 1);
  for (size_t i = 0; i < in.size(); ++i) {  // the packets as they were, times in nanoseconds
    EXPECT_EQ(out.records[i].bytes, in[i].bytes);
    EXPECT_EQ(out.records[i].sec, in[i].sec);
    // The input is written in microseconds and read back in nanoseconds, so 250 becomes 250000.
    EXPECT_EQ(out.records[i].frac, in[i].frac * 1000);
  }
  // Index 21 is the first frame after the capture's own 21, a filler; the marker is the last frame
  // and so lands on the checkpoint itself.
  EXPECT_FALSE(Summary(out.records[21].bytes, 1).retained);
  EXPECT_TRUE(Summary(out.records.back().bytes, 1).retained);
  // The padding stays within the second of the last real packet, so it doesn't stretch the
  // capture's time by whole seconds.
  EXPECT_EQ(out.records.back().sec, in.back().sec);
}

TEST_F(PadRun, NoPadCopiesThePacketsOnly) {
  testsupport::WritePcap(dir_ + "/in.pcap", ShortCapture(), 1, true);
  padCapture::Result r;
  ASSERT_FALSE(padCapture::Run(Opts(dir_ + "/in.pcap", dir_ + "/out.pcap", false), r));
  EXPECT_EQ(r.paddedTo, 0);
  EXPECT_EQ(ReadAll(dir_ + "/out.pcap").records.size(), 21u);
  EXPECT_TRUE(r.checkpoints.empty());
  // With no checkpoint reached, the whole capture is unjudged: 21 packets, of which 20 are
  // retained.
  EXPECT_EQ(r.unjudgedPackets, 21);
  EXPECT_EQ(r.unjudgedRetained, 20);
}

// A capture whose last packet already is a checkpoint taken needs nothing more.
TEST_F(PadRun, AlreadyOnACheckpoint) {
  auto recs = ShortCapture();
  const auto arp = recs.back();
  while (recs.size() < 100000 - 1) recs.push_back(arp);
  // ARP frames fill the capture up to 99999 packets, and a retained packet becomes number 100000.
  // The checkpoint listed below thus comes from the capture and not from padding.
  recs.push_back(recs.front());
  testsupport::WritePcap(dir_ + "/in.pcap", recs);
  padCapture::Result r;
  ASSERT_FALSE(padCapture::Run(Opts(dir_ + "/in.pcap", dir_ + "/out.pcap", true), r));
  EXPECT_EQ(r.paddedTo, 0);
  EXPECT_EQ(r.checkpoints, std::vector<int64_t>{100000});
  EXPECT_EQ(r.note, "every flow is judged at the last checkpoint already");
}

// Linux cooked v2 (as "tcpdump -i any" writes), and a file cut in its last packet: the packets
// before the cut are padded. (pcapng input: the front door's end-to-end tests.)
TEST_F(PadRun, PcapngSll2AndCutFile) {
  std::vector<uint8_t> sll2 = {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 3, 0, 0};
  auto frame = sll2;
  const auto ip = testsupport::EthIPv4Tcp("10.0.0.1", "10.0.0.2", 40000, 443);
  // The first 14 bytes, the Ethernet header, are left out, so the IP packet follows the 20-byte
  // cooked header directly.
  frame.insert(frame.end(), ip.begin() + 14, ip.end());
  std::vector<testsupport::PcapRecord> recs(30, {1700000000, 7, frame, 0});
  testsupport::WritePcap(dir_ + "/sll2.pcap", recs, 276, true);
  padCapture::Result r;
  ASSERT_FALSE(padCapture::Run(Opts(dir_ + "/sll2.pcap", dir_ + "/out.pcap", true), r));
  EXPECT_EQ(r.linkType, 276);
  EXPECT_EQ(r.retained, 30);
  EXPECT_EQ(r.paddedTo, 100000);
  const Read out = ReadAll(dir_ + "/out.pcap");
  EXPECT_EQ(out.link, 276);
  EXPECT_TRUE(Summary(out.records.back().bytes, 276).retained);

  std::string whole = testsupport::ReadFile(dir_ + "/sll2.pcap");
  // Taking 5 bytes off the end damages only the last of the 30 records and leaves 29 whole.
  testsupport::WriteFile(dir_ + "/cut.pcap", whole.substr(0, whole.size() - 5));
  // A cut input is no error of the run: it succeeds and the reason is left in readError. The
  // result still holds the first run's numbers, so 29 also shows that the count doesn't carry on
  // from 30.
  ASSERT_FALSE(padCapture::Run(Opts(dir_ + "/cut.pcap", dir_ + "/out2.pcap", true), r));
  EXPECT_EQ(r.packets, 29);
  EXPECT_NE(r.readError, "");
  EXPECT_EQ(r.paddedTo, 100000);
  // The copy ends with the last whole packet, and the padding reads after it.
  const Read cut = ReadAll(dir_ + "/out2.pcap");
  ASSERT_EQ(cut.records.size(), 100000u);
  // Index 28 is the last whole packet. Had part of the cut record been copied, the frames after it
  // would be misread.
  EXPECT_EQ(cut.records[28].bytes, recs[28].bytes);
  EXPECT_TRUE(Summary(cut.records.back().bytes, 276).retained);
}

TEST_F(PadRun, Errors) {
  padCapture::Result r;
  auto err = padCapture::Run(Opts(dir_ + "/missing.pcap", dir_ + "/out.pcap", true), r);
  ASSERT_TRUE(err.has_value());
  // rfind from position 0 tests for a prefix; the reason after it is left open here.
  EXPECT_EQ(err->rfind("open " + dir_ + "/missing.pcap: ", 0), 0u) << *err;
  testsupport::WritePcap(dir_ + "/in.pcap", ShortCapture());
  // The input exists this time, so the error can only come from the output path.
  err = padCapture::Run(Opts(dir_ + "/in.pcap", dir_ + "/no/such/dir/out.pcap", true), r);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "open " + dir_ + "/no/such/dir/out.pcap: No such file or directory");
}

}  // namespace
