// The compiled writer's JSON strings, against what Python's json.dumps (ASCII only) writes.
// The rows themselves are compared with the front door's Python writer on real captures
// (test_flows_table.py).
#include "padCapture/flowsWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(FlowsWriter, JsonStringsAsAnAsciiJsonWriterEscapesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1--10.0.0.2--TCP--1--80(http)", R"j("10.0.0.1--10.0.0.2--TCP--1--80(http)")j"},
      {"a, b", R"j("a, b")j"},
      {"q\"uo\\te", R"j("q\"uo\\te")j"},
      {"tab\there\nnl\rcr\bb\ff", R"j("tab\there\nnl\rcr\bb\ff")j"},
      {"\x01\x1f\x7f", R"j("\u0001\u001f\u007f")j"},
      {"\xc3\xa9", R"j("\u00e9")j"},
      {"\xe2\x82\xac", R"j("\u20ac")j"},
      {"\xf0\x9f\x98\x80", R"j("\ud83d\ude00")j"},
      {"", R"j("")j"},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    flowsWriter::AppendJsonString(out, text);
    EXPECT_EQ(out, json) << text;
  }
}

}  // namespace
