/*
 * Folds one UTF-16 unit to its simple upper-case unit. ASCII units are folded by arithmetic. Any
 * other unit is found by binary search of the sorted table, and a unit that is not in the table
 * comes back unchanged.
 */
#include "payload/case_fold.h"

#include <cstddef>

namespace {

struct case_pair {
  char16_t unit;
  char16_t upper;
};

constexpr case_pair kCaseTable[] = {
#include "payload/case_table.inc"
};
constexpr size_t kCaseTableSize = sizeof kCaseTable / sizeof kCaseTable[0];

}  // namespace

char16_t fold_unit(char16_t unit) {
  // ASCII needs no table: 'q' (0x71) less 32 gives 'Q' (0x51), and every other unit below 0x80
  // stays as it is.
  if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
  size_t low = 0, high = kCaseTableSize;  // the table is sorted by unit
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (kCaseTable[middle].unit < unit) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < kCaseTableSize && kCaseTable[low].unit == unit ? kCaseTable[low].upper : unit;
}
