/*
 * Turns mode numbers into names and bank indexes, looking only at the mode bits so that a whole
 * PSR value can be passed.
 */
#include "machine.h"

namespace ev40::difftest {

const char* mode_name(uint32_t m) {
  switch (m & cpsr::kMode) {
    case kUsr: return "usr";
    case kFiq: return "fiq";
    case kIrq: return "irq";
    case kSvc: return "svc";
    case kAbt: return "abt";
    case kUnd: return "und";
    case kSys: return "sys";
    default: return "???";
  }
}

int bank_index(uint32_t mode) {
  switch (mode & cpsr::kMode) {
    case kIrq: return 0;
    case kSvc: return 1;
    case kAbt: return 2;
    default: return 3;  // und
  }
}

// FIQ is tested first, as bank_index() would give it 3, the slot of UND.
int spsr_index(uint32_t mode) {
  return (mode & cpsr::kMode) == kFiq ? 4 : bank_index(mode);
}

}  // namespace ev40::difftest
