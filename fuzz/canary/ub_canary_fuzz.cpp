// A check of the fuzz builds themselves: undefined behaviour must end the run as a finding, never
// pass as a line on standard error. One input ("OVERFLOW") overflows a signed integer here.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
volatile int sink = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 8 && std::memcmp(data, "OVERFLOW", 8) == 0) {
    volatile int largest = INT_MAX;
    sink = largest + static_cast<int>(size);
  }
  return 0;
}
