// Reference walker over an emitted pattern automaton: what the kernel filter driver does with the tables.
// A dense state is one row lookup; a sparse state searches its list for the folded byte, else follows its
// failure link; a target code with bit 0 reports the rules from the state's first rule to the one marked
// last (0x08 in byte 37).
#ifndef ZQX_WALKER_H
#define ZQX_WALKER_H

#include <stdint.h>

#include <utility>
#include <vector>

#include "zqx_table.h"

namespace zqxt {

// (offset of the last matched byte, rule record index) for every match, in text order.
std::vector<std::pair<uint32_t, uint32_t>> Walk(const zqx_acdesc *d, const uint8_t *text, size_t len);

}  // namespace zqxt

#endif
