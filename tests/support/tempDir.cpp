// Temporary directories of the tests, and the listener that ends those of each test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/support.h"

namespace testsupport {

namespace {

std::string NewDirectory() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "flowanalyzer-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// Removes path and everything in it, or, when keep is set, leaves it and says where it is.
void EndDirectory(const std::string& path, bool keep) {
  if (path.empty()) return;
  if (keep) {
    std::fprintf(stderr, "kept for the failure: %s\n", path.c_str());
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The directories of MakeTempDir, each ended with the test that made it (or with the
// program, for one made outside a test).
std::mutex gMadeMutex;
std::vector<std::string> gMade;

void EndMade(bool keep) {
  std::vector<std::string> made;
  {
    std::lock_guard<std::mutex> lock(gMadeMutex);
    made.swap(gMade);
  }
  for (const std::string& path : made) EndDirectory(path, keep);
}

class EndsTempDirs : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override { EndMade(test.result()->Failed()); }
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override { EndMade(unit.Failed()); }
};

const bool gListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndsTempDirs);
  return true;
}();

}  // namespace

TempDir::TempDir() : path_(NewDirectory()) {}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TempDir::~TempDir() { EndDirectory(path_, ::testing::Test::HasFailure()); }

std::string MakeTempDir() {
  std::string path = NewDirectory();
  std::lock_guard<std::mutex> lock(gMadeMutex);
  gMade.push_back(path);
  return path;
}

}  // namespace testsupport
