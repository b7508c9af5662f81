// The slot table as comma-separated text with a header: a line for the statistics file's key
// column (slot -1, column 0), then one line per slot in slot order, -1 for a column or place
// the slot does not have. `flowanalyzer-slots` prints it; the build installs it beside the
// model as slots.csv, where the Python side reads it.
#pragma once

#include <string>

#include "pkg/slots/slots.h"

namespace slots {

inline std::string TableText() {
  std::string out = "slot,name,label,kind,group,measure,column,feature,rate,rate_label\n";
  out.append("-1,").append(kKeyColumn).append(",,text,,,0,-1,-1,\n");
  for (int i = 0; i < kNumSlots; ++i) {
    const Slot& s = kTable[i];
    out.append(std::to_string(i)).append(",");
    out.append(s.name).append(",").append(s.label).append(",");
    out.append(KindName(s.kind)).append(",").append(GroupName(s.group)).append(",");
    out.append(MeasureName(s.measure)).append(",");
    out.append(std::to_string(s.column)).append(",").append(std::to_string(s.feature)).append(",");
    out.append(std::to_string(s.rate)).append(",").append(s.rateLabel).append("\n");
  }
  return out;
}

}  // namespace slots
