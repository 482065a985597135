/*
 * Hands out one shared pair of text-selection colours by reference.
 */
#include "draw/palette.h"

namespace zib {

const SelectionColors& selection_colors() {
  static const SelectionColors colors{rgb8(0x26, 0x4F, 0x78), rgb8(0x46, 0x46, 0x46)};
  return colors;
}

}  // namespace zib
