// A flow record read slot by slot, as the tests compare records: the value of any slot that
// holds one number (kept by the record or computed from its lists) and the text of any slot
// it holds.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/common/flowRecord.h"
#include "pkg/slots/slots.h"
#include "textform/textform.h"
#include "timepoint/timepoint.h"

namespace testsupport {

// The value of slot, a slot that holds one number; a statistic is computed from the lists.
inline common::FlowValue SlotValue(const common::FlowRecord& r, int slot) {
  return common::ValueOf(r, common::StatisticsOf(r), slot);
}
inline int64_t SlotInteger(const common::FlowRecord& r, int slot) {
  return SlotValue(r, slot).integer;
}
inline double SlotReal(const common::FlowRecord& r, int slot) { return SlotValue(r, slot).real; }

// Appends the text form of slot's value (as the flow report shows it) to out; a list as
// [a b c].
inline void AppendSlotText(std::string& out, const common::FlowRecord& r, int slot) {
  const slots::Kind kind = slots::kKinds[slot];
  switch (kind) {
    case slots::Kind::Text:  // a field of the flow's key, not held by the record
      break;
    case slots::Kind::Integer:
      textform::AppendInt(out, SlotInteger(r, slot));
      break;
    case slots::Kind::Real:
      textform::AppendReal(out, SlotReal(r, slot));
      break;
    case slots::Kind::Duration:
      textform::AppendDuration(out, SlotInteger(r, slot));
      break;
    case slots::Kind::Timestamp:
      textform::AppendTimestamp(out, timepoint::Timestamp{SlotInteger(r, slot)});
      break;
    case slots::Kind::Boolean:
      textform::AppendBool(out, r.Boolean(slot));
      break;
    case slots::Kind::IntegerList:
    case slots::Kind::DurationList: {
      out.push_back('[');
      bool first = true;
      for (int64_t v : r.List(slot)) {
        if (!first) out.push_back(' ');
        first = false;
        if (kind == slots::Kind::IntegerList) {
          textform::AppendInt(out, v);
        } else {
          textform::AppendDuration(out, v);
        }
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace testsupport
