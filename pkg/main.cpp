// Entry point of package main. (The package's namespace is mainpkg: in C++ the name main is
// the entry function's.)
#include "pkg/constants/constants.h"
#include "pkg/packetCollect.h"

int main(int argc, char** argv) {
  constants::BuildTables();
  mainpkg::packetCollect(argc, argv);
  return 0;
}
