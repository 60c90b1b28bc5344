/*
 * Turns the system's file limits into a soft limit to ask for and a page bound that fits within
 * it. Each unit of bound costs a ceiling's worth of page task files, on top of the program's fixed
 * share.
 */
#include "framework/open_files_budget.h"

#include <algorithm>

#include "framework/runtime.h"

namespace lh::framework {

namespace {
constexpr std::uint64_t kFilesPerPageBound = kFilesPerPageTask * kPagesAtTheCeiling;
}  // namespace

std::uint64_t files_needed(std::size_t page_bound) {
  return kFilesForTheProgram + kFilesPerPageBound * page_bound;
}

std::uint64_t soft_limit_to_run_with(FileLimit given, std::size_t page_bound) {
  const std::uint64_t wanted = std::min(files_needed(page_bound), given.hard);
  return std::max(given.soft, wanted);
}

std::size_t page_bound_within(std::uint64_t soft, std::size_t wanted) {
  // At or below the program's own 256 files, no page share fits, yet the bound stays 1.
  if (soft <= kFilesForTheProgram) return 1;
  const std::uint64_t fits = (soft - kFilesForTheProgram) / kFilesPerPageBound;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(fits, 1, std::max<std::size_t>(wanted, 1)));
}

}  // namespace lh::framework
