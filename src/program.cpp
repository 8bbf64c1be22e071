// The process entry: everything the program does is RunConverter's.
#include "main.h"
#include "platform.h"

int main() {
  vault2csv::platform::PrepareProcess();
  return vault2csv::RunConverter();
}
