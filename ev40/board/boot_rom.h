// The board's resident boot code (boot_rom.S, assembled at build time) and the addresses it
// shares with the development host and the firmware.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ev40::board::boot_rom {

// The assembled code, placed at address 0 of the ROM.
extern const uint8_t kImage[];
extern const size_t kImageSize;
// The default handler of slot 0; the one of slot i is 8 bytes further on.
extern const uint32_t kDefaultHandlers;

// The RAM handler table: slot i at kHandlerTable + 4 i; slot 8 + b is interrupt source b.
constexpr uint32_t kHandlerTable = 0x0c7fff00;
constexpr int kSlots = 34;
constexpr int kResetSlot = 0;
constexpr int kReservedSlot = 5;
constexpr uint32_t slot_address(int slot) { return kHandlerTable + 4u * static_cast<uint32_t>(slot); }
constexpr uint32_t source_slot_address(unsigned source) { return slot_address(8 + static_cast<int>(source)); }
constexpr uint32_t kDefaultHandlerSize = 8;

// The word where the loader leaves the image's entry (0: no image, the boot code stops).
constexpr uint32_t kEntryWord = 0x0c7ffefc;

// The first byte above each mode's stack.
constexpr uint32_t kUndefinedStack = 0x0c7ffef0;
constexpr uint32_t kAbortStack = 0x0c7ffc00;
constexpr uint32_t kFiqStack = 0x0c7ff800;
constexpr uint32_t kIrqStack = 0x0c7ff000;
constexpr uint32_t kSystemStack = 0x0c7fd000;
constexpr uint32_t kSupervisorStack = 0x0c7f9000;

// What the boot code writes into the memory controller, BWSCON .. MRSRB7 (see boot_rom.S).
constexpr uint32_t kMemoryControllerSetup[13] = {
    0x11110100, 0x00000400, 0x00000300, 0x00000700, 0x00000300, 0x00000700, 0x00000700,
    0x00018000, 0x00018000, 0x00ac0785, 0x00000006, 0x00000020, 0x00000020,
};

}  // namespace ev40::board::boot_rom
