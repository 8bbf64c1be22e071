// The process entry: everything the program does is RunConverter's.
#include <new>

#include "csv_export.h"
#include "platform.h"

int main() {
  vault2csv::platform::PrepareProcess();
  try {
    return vault2csv::RunConverter();
  } catch (const std::bad_alloc&) {
    // The steps handle running out of memory where it is likely; anywhere else the program
    // still ends with one line and status 0, not an exception trace.
    vault2csv::platform::WriteStandardOutput("out of memory\n");
    return 0;
  }
}
