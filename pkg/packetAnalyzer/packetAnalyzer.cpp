#include "pkg/packetAnalyzer/packetAnalyzer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "logger/logger.h"
#include "pkg/common/common.h"
#include "pkg/common/osError.h"
#include "pkg/constants/checkpoints.h"
#include "pkg/ml/classifier.h"
#include "pkg/outOfMemory/outOfMemory.h"
#include "pkg/packetAnalyzer/checkpoint.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "pkg/packetAnalyzer/reporter.h"

namespace packetAnalyzer {

namespace {

// Makes the output directory (mode 0777 less the umask). An existing directory, or a link to
// one, is taken as it is; anything else of that name is in the way ("not a directory").
std::optional<std::string> MakeOutputDirectory() {
  struct stat st {};
  if (::stat(kOutputDirectory, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return common::OpErrorText("mkdir", kOutputDirectory, ENOTDIR);
  }
  if (::mkdir(kOutputDirectory, 0777) == 0) return std::nullopt;
  const int err = errno;
  // Made by someone else in the meantime.
  if (err == EEXIST && ::stat(kOutputDirectory, &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return common::OpErrorText("mkdir", kOutputDirectory, err);
}

// Runs before the first packet is taken: loads the model and makes the output directory.
// Returns an error text when the analyser cannot start (the task then ends with it).
std::optional<std::string> StartUp(Analyzer& a) {
  a.model = ml::ModelParameters();
  // All four files are read (and their open failures logged) before the model is judged.
  if (auto incomplete = ml::IncompleteModelText(a.model)) {
    logger::Error(*incomplete);
    return incomplete;
  }
  if (auto err = MakeOutputDirectory()) {
    logger::Error(*err);
    return err;
  }
  return std::nullopt;
}

// Before any line of the analyser's own: the lines of the checkpoint before come first.
void WaitForReporter(Analyzer& a) {
  if (a.reporter != nullptr) a.reporter->Wait();
}

// The checkpoint count after count (a count never reached after the last one).
int64_t CheckpointAfter(int64_t count) {
  const auto next = std::upper_bound(constants::kCheckpointCounts.begin(),
                                     constants::kCheckpointCounts.end(), count);
  return next == constants::kCheckpointCounts.end() ? std::numeric_limits<int64_t>::max() : *next;
}

// Takes the checkpoint: its outputs are written by the reporter when there is one (after
// those of the checkpoint before, whose snapshot the new one copies unchanged rows from),
// else here.
void TakeCheckpoint(Analyzer& a) {
  if (a.reporter == nullptr) {
    Checkpoint(a);
    return;
  }
  a.reporter->Wait();
  a.reporter->Hand(TakeSnapshot(a, a.reporter->TakeWritten()));
}

// Default mode: the flow is stored under the tuple of its first packet; the direction
// follows from which of the tuple and its reverse is present.
void AddDefaultMode(Analyzer& a, const Summary& s) {
  const FlowTuple reverse = Reverse(s.tuple);
  const uint64_t hash = a.flowTable.Hash(s.tuple);
  FlowTable::Pair found;
  if (s.tuple.partCount < 2) {
    // Both in one pass over the index: a tuple and its reverse hash alike. (A tuple that is
    // its own reverse finds its flow as both.)
    found = a.flowTable.FindPair(s.tuple, reverse, hash);
  } else {
    // A tuple with a second port part hashes apart from its reverse (which drops that part),
    // and both may be stored: a packet of the reverse's own tuple makes a flow of it.
    found.byKey = a.flowTable.Find(s.tuple, hash);
    found.byOther = a.flowTable.Find(reverse);
  }
  Flow* byTuple = found.byKey;
  Flow* byReverse = found.byOther;
  if (byTuple == nullptr && byReverse == nullptr) {
    InitRecord(a.flowTable.Insert(s.tuple, hash).record, Direction::Fwd, s.packetSize,
               s.packetTime);
  } else if (byReverse == nullptr) {
    UpdateFlow(byTuple->record, Direction::Fwd, s.packetSize, s.packetTime);
  } else if (byTuple == nullptr) {
    UpdateFlow(byReverse->record, Direction::Bwd, s.packetSize, s.packetTime);
  } else {
    WaitForReporter(a);
    logger::Info(
        "We shouldn't have keys for flow-five-tuple and reverse-five-tuple. Error in code.");
    UpdateFlow(byTuple->record, Direction::None, s.packetSize, s.packetTime);
  }
}

// Local-address mode: forward means sent from the local address; the flow is stored under
// the text that has the local address first.
void AddLocalMode(Analyzer& a, const Summary& s) {
  const bool fromLocal =
      a.localAddress.has_value() && s.tuple.hasIPv4 && s.tuple.src == *a.localAddress;
  const Direction direction = fromLocal ? Direction::Fwd : Direction::Bwd;
  const FlowTuple key = fromLocal ? s.tuple : Reverse(s.tuple);
  const uint64_t hash = a.flowTable.Hash(key);
  if (Flow* flow = a.flowTable.Find(key, hash)) {
    UpdateFlow(flow->record, direction, s.packetSize, s.packetTime);
  } else {
    InitRecord(a.flowTable.Insert(key, hash).record, direction, s.packetSize, s.packetTime);
  }
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseCanonicalIPv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

void Configure(Analyzer& a, int64_t maxNumPackets, const std::string& localIP, bool ifLocalIPKnown,
               const std::string& fname) {
  a.maxNumPackets = maxNumPackets;
  a.ifLocalIPKnown = ifLocalIPKnown;
  a.localAddress = ParseCanonicalIPv4(localIP);
  a.fname = fname;
}

void AnalysePacket(Analyzer& a, const Summary& s) {
  ++a.numPackets;
  // A checkpoint falls on its count only when that packet is retained; either way the count
  // after it is the next one.
  const bool atCheckpoint = a.numPackets == a.nextCheckpoint;
  if (atCheckpoint) a.nextCheckpoint = CheckpointAfter(a.numPackets);
  if (!s.retained) return;
  if (a.ifLocalIPKnown) {
    AddLocalMode(a, s);
  } else {
    AddDefaultMode(a, s);
  }
  if (atCheckpoint) TakeCheckpoint(a);
}

std::optional<std::string> Analyse(capture::Channel& ch, int64_t maxNumPackets,
                                   const std::string& localIP, bool ifLocalIPKnown,
                                   const std::string& fname) {
  // The state is never torn down: the process ends soon after the run, and freeing every
  // flow record one by one would only hold up that end (a quarter of a second for 300,000
  // flows). The states stay reachable from here, so leak checkers do not count them.
  static std::vector<Analyzer*>* const kept = new std::vector<Analyzer*>();
  Analyzer* current = nullptr;
  // Outside the try: the handler for memory that runs out waits for it.
  std::unique_ptr<Reporter> reporter;
  try {
    outOfMemory::Reserve();
    kept->reserve(kept->size() + 1);
    Analyzer& a = *kept->emplace_back(new Analyzer());
    current = &a;
    Configure(a, maxNumPackets, localIP, ifLocalIPKnown, fname);
    if (auto err = StartUp(a)) return err;
    try {
      reporter = std::make_unique<Reporter>(a.model);
      a.reporter = reporter.get();
    } catch (const std::system_error&) {
      // No thread to spare: the analyser writes the outputs itself.
    }
    for (;;) {
      const capture::DecodedPacket* p = ch.Receive();
      if (p == nullptr) break;
      AnalysePacket(a, Summarize(*p));
      if (a.numPackets == a.maxNumPackets) {
        WaitForReporter(a);
        logger::Info("Target number packets reached.");
        ch.SendDone();
        break;
      }
    }
    // The run ends once the outputs of its last checkpoint are written.
    WaitForReporter(a);
    a.reporter = nullptr;
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // Anywhere on the way: a new flow, its lists, the index, a snapshot. The statistics file
    // of the last checkpoint is whole (a rewrite replaces it only once complete), and the
    // outputs of one in the reporter's hand are written before the fatal line.
    if (current != nullptr) WaitForReporter(*current);
    const size_t flows = current != nullptr ? current->flowTable.Size() : 0;
    const int64_t packets = current != nullptr ? current->numPackets : 0;
    outOfMemory::EndAfter(flows, packets);
  }
}

}  // namespace packetAnalyzer
