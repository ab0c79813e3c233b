// dustr: removes empty directory trees bottom-up, or lists empty directories.

#include "cli/driver.h"

int main(int argc, char** argv) {
  RunPlace place;
  place.now = nanosecondsSinceEpoch();
  return runDustr(argc, argv, place);
}
