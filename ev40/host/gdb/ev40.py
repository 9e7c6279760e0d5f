# gdb's side of the virtual board (`ev40 run --gdb`): source it in gdb-multiarch,
#   gdb-multiarch build/firmware/scale.elf -x ev40/host/gdb/ev40.py -ex 'target remote :1234'
#
# Commands that move the board in time and then show it as it is there (gdb keeps the registers
# and frames it has read; after a plain `monitor rewind` it would go on showing the old ones):
#   ev40 rewind TIME    to a virtual time of the history, back or forward (2.5s, 300ms)
#   ev40 restore FILE   go on from a snapshot file (monitor save FILE)
#   ev40 history [all]  what the history holds: its span, its snapshots' times
#
# And backtraces out of exception handlers. The boot code's entry runs the handler of a slot of
# the RAM handler table with the registers the exception left, so a handler returns to the
# interrupted code, whose stack pointer, link register and CPSR are the banked ones of the mode
# it was in (the stub's target description names them: r13_svc, spsr_irq, ...): nothing that
# call-frame information can say. The unwinder below takes a handler's frame to the boot code's
# entry (its frame shows what the exception left) and that frame to the interrupted one, from
# which gdb's own unwinding goes on.
import gdb
import gdb.unwinder
from gdb.FrameDecorator import FrameDecorator

# What the stub adds after a rewind or a restore for plain gdb; these commands do it themselves.
STALE_NOTE = "(gdb still shows the registers it read"


def refresh():
    """Forgets what gdb read from the board and shows where it is now."""
    gdb.execute("maintenance flush register-cache", to_string=True)
    gdb.execute("maintenance flush dcache", to_string=True)
    gdb.execute("frame")


def monitor(command):
    out = gdb.execute("monitor " + command, to_string=True)
    gdb.write("".join(line for line in out.splitlines(True) if not line.startswith(STALE_NOTE)))
    return out


class Ev40(gdb.Command):
    """Commands of the virtual board: ev40 rewind TIME, ev40 restore FILE, ev40 history."""

    def __init__(self):
        super().__init__("ev40", gdb.COMMAND_RUNNING, prefix=True)


class Ev40Rewind(gdb.Command):
    """Move the board to a virtual time of its history, back or forward, and gdb's view with it.
Usage: ev40 rewind TIME, TIME as 2.5s, 300ms, 40us."""

    def __init__(self):
        super().__init__("ev40 rewind", gdb.COMMAND_RUNNING)

    def invoke(self, argument, from_tty):
        if not argument.strip():
            raise gdb.GdbError("ev40 rewind TIME (2.5s, 300ms)")
        monitor("rewind " + argument.strip())
        refresh()


class Ev40Restore(gdb.Command):
    """Go on from a snapshot file (monitor save FILE), and gdb's view with it.
Usage: ev40 restore FILE."""

    def __init__(self):
        super().__init__("ev40 restore", gdb.COMMAND_RUNNING, gdb.COMPLETE_FILENAME)

    def invoke(self, argument, from_tty):
        if not argument.strip():
            raise gdb.GdbError("ev40 restore FILE")
        monitor("restore " + argument.strip())
        refresh()


class Ev40History(gdb.Command):
    """Show the board's history for reverse execution: its span, its memory, its snapshots.
Usage: ev40 history [all] (all: every snapshot's time, not the oldest and newest alone)."""

    def __init__(self):
        super().__init__("ev40 history", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        monitor("history all" if argument.strip() == "all" else "history")


HANDLER_TABLE = 0x0C7FFF00
SLOTS = 34
# Mode bits: the name of their bank of r13 and r14 (user and system mode share one).
BANKS = {0x10: "usr", 0x1F: "usr", 0x11: "fiq", 0x12: "irq", 0x13: "svc", 0x17: "abt", 0x1B: "und"}
# The slots of the exceptions, by the mode a handler runs in.
SLOTS_OF_MODE = {0x11: [7], 0x12: [6] + list(range(8, SLOTS)), 0x13: [2], 0x17: [3, 4], 0x1B: [1]}
# The boot code's entries, each RUN_SLOT (6 instructions) in this order of slots.
ENTRY_SLOTS = [1, 2, 3, 4, 6, 7] + list(range(8, SLOTS))
ENTRY_SIZE = 24
# The exception vectors: their slots (0x20 and on: the interrupt sources' vectors).
VECTOR_SLOTS = {0x04: 1, 0x08: 2, 0x0C: 3, 0x10: 4, 0x18: 6, 0x1C: 7}


def entry_name(slot):
    names = {1: "enter_undef", 2: "enter_swi", 3: "enter_pabort", 4: "enter_dabort", 6: "enter_irq", 7: "enter_fiq"}
    return names.get(slot, "enter_source_%d" % (slot - 8))


def symbol_address(name):
    try:
        return int(gdb.parse_and_eval("(unsigned int)&%s" % name))
    except gdb.error:
        return None  # the boot code's ELF is not loaded


def word(address):
    return int.from_bytes(gdb.selected_inferior().read_memory(address, 4).tobytes(), "little")


def rotated_immediate(insn):
    value, rotate = insn & 0xFF, ((insn >> 8) & 0xF) * 2
    return ((value >> rotate) | (value << (32 - rotate))) & 0xFFFFFFFF


# The frames of an exception's mode are on that mode's stack: their ids carry the mode, so that
# gdb does not compare their stack addresses with those of the interrupted code's stack.
class FrameId:
    def __init__(self, sp, pc, mode):
        kind = gdb.lookup_type("unsigned int")
        self.sp, self.pc, self.special = (gdb.Value(v).cast(kind) for v in (sp, pc, mode))


CORE = ["r%d" % n for n in range(13)] + ["sp", "lr"]
# The banked registers and SPSRs, the same in every frame (an exception changes none of them but
# its own mode's r14 and SPSR, which hold what it left).
BANKED = (["spsr_" + bank for bank in ("fiq", "irq", "svc", "abt", "und")]
          + ["r%d_%s" % (n, bank) for bank in ("usr", "fiq") for n in range(8, 15)]
          + ["r%d_%s" % (n, bank) for bank in ("irq", "svc", "abt", "und") for n in (13, 14)])


class ExceptionUnwinder(gdb.unwinder.Unwinder):
    def __init__(self):
        super().__init__("ev40 exception entries")
        # The registers of the entry frames made from handlers' frames, by (pc, sp): the entry
        # has run on, so they are not in memory any more.
        self.entries = {}

    def __call__(self, pending):
        try:
            cpsr = int(pending.read_register("cpsr"))
            if (cpsr & 0x1F) not in SLOTS_OF_MODE or cpsr & 0x20:
                return None  # not in an exception's mode, or Thumb code (handlers are ARM)
            pc = int(pending.read_register("pc"))
            return self.from_entry(pending, pc, cpsr) or self.from_handler(pending, pc, cpsr)
        except (gdb.error, gdb.MemoryError):
            return None

    def registers(self, pending):
        return {name: int(pending.read_register(name)) for name in CORE}

    def unwind_to(self, pending, frame_id, caller):
        info = pending.create_unwind_info(frame_id)
        kind = pending.read_register("pc").type
        for name, value in caller.items():
            info.add_saved_register(name, gdb.Value(value & 0xFFFFFFFF).cast(kind))
        for name in BANKED:
            info.add_saved_register(name, pending.read_register(name))
        return info

    # A frame in the boot code's vectors and entries: back to the interrupted frame.
    def from_entry(self, pending, pc, cpsr):
        first, end = symbol_address("enter_undef"), symbol_address("enter_reserved")
        if first is None or end is None or not 4 <= pc < end:
            return None
        regs = self.entries.get((pc, int(pending.read_register("sp"))))
        if pc < first:
            slot, start = VECTOR_SLOTS.get(pc & ~3, 6), pc & ~3
        else:
            index, step = divmod(pc - first, ENTRY_SIZE)
            slot, start = ENTRY_SLOTS[index], first + index * ENTRY_SIZE
        if regs is None:
            regs = self.registers(pending)
            step = (pc - start) // 4 if pc >= first else 0
            if step >= 2:  # r0 is on the stack until the jump to the handler
                regs["r0"] = word(regs["sp"])
            regs["sp"] += 8 if step >= 2 else 4 if step == 1 else 0
        return self.unwind_to(pending, FrameId(regs["sp"], start, cpsr & 0x1F), self.interrupted(pending, regs, slot, cpsr))

    # The frame the exception interrupted, from the registers it left (`regs`).
    def interrupted(self, pending, regs, slot, cpsr):
        mode = cpsr & 0x1F
        spsr = int(pending.read_register("spsr_" + BANKS[mode]))
        back = 8 if slot == 4 else (2 if spsr & 0x20 else 4) if slot in (1, 2) else 4
        caller = dict(regs, pc=regs["lr"] - back, cpsr=spsr)
        mode_then = spsr & 0x1F
        if mode_then in BANKS and BANKS[mode_then] != BANKS[mode]:
            bank = BANKS[mode_then]
            caller["sp"] = int(pending.read_register("r13_" + bank))
            caller["lr"] = int(pending.read_register("r14_" + bank))
            if "fiq" in (bank, BANKS[mode]):  # FIQ mode has r8-r12 of its own
                for n in range(8, 13):
                    caller["r%d" % n] = int(pending.read_register("r%d_%s" % (n, bank)))
        return caller

    # A handler's frame (a function that a slot of the handler table holds, running in that
    # slot's mode): back to the boot code's entry that ran it, with the registers the exception
    # left, from what the handler's prologue has done by pc.
    def from_handler(self, pending, pc, cpsr):
        block = gdb.block_for_pc(pc)
        while block is not None and block.function is None:
            block = block.superblock
        if block is None:
            return None
        start = block.function.value().address
        start = int(start.cast(gdb.lookup_type("unsigned int")))
        raw = gdb.selected_inferior().read_memory(HANDLER_TABLE, 4 * SLOTS).tobytes()  # one read
        slots = [slot for slot in SLOTS_OF_MODE[cpsr & 0x1F] if int.from_bytes(raw[4 * slot : 4 * slot + 4], "little") == start]
        if not slots:
            return None
        regs = self.entry_registers(pending, start, pc)
        if regs is None:
            return None
        entry = symbol_address(entry_name(slots[0]))
        if entry is None:  # no boot code symbols: straight to the interrupted frame
            return self.unwind_to(pending, FrameId(regs["sp"], start, cpsr & 0x1F), self.interrupted(pending, regs, slots[0], cpsr))
        jump = entry + ENTRY_SIZE - 4  # its ldmfd sp!, {r0, pc}, which started the handler
        if len(self.entries) > 256:
            self.entries.clear()
        self.entries[(jump, regs["sp"])] = regs
        return self.unwind_to(pending, FrameId(regs["sp"], start, cpsr & 0x1F), dict(regs, pc=jump, cpsr=cpsr))

    # The registers at a handler's first instruction, from its prologue as GCC writes it
    # (sub lr, lr, #N; push {...}; sub sp, sp, #N; add fp, sp, #N) or from its return (ldmfd
    # sp!, {...}; subs pc, lr, #N), wherever pc is in it.
    def entry_registers(self, pending, start, pc):
        regs = self.registers(pending)
        depth, saved, adjust, address = 0, {}, 0, start  # by pc: pushed bytes, where each register is
        prologue_adjust = 0  # what the prologue takes off lr, wherever pc is
        while True:
            insn = word(address)
            if (insn & 0xFFFFF000) == 0xE24EE000:  # sub lr, lr, #N
                prologue_adjust = rotated_immediate(insn)
                if address < pc:
                    adjust = prologue_adjust
            elif (insn & 0xFFFF0000) == 0xE92D0000:  # push {list}
                if address < pc:
                    listed = [n for n in range(16) if insn & (1 << n)]
                    depth += 4 * len(listed)
                    for i, n in enumerate(listed):
                        saved[n] = (depth - 4 * i, adjust if n == 14 else 0)
            elif (insn & 0xFFFFF000) == 0xE24DD000:  # sub sp, sp, #N
                if address < pc:
                    depth += rotated_immediate(insn)
            elif (insn & 0xFFFFF000) != 0xE28DB000:  # add fp, sp, #N changes nothing here
                break
            address += 4
        insn = word(pc)
        if (insn & 0xFFFFF000) == 0xE25EF000:  # subs pc, lr, #N: everything restored
            return regs
        if (insn & 0xFFBF0000) == 0xE8BD0000:  # ldmfd sp!, {list}[^]: the locals are gone
            offset = 0
            for n in range(16):
                if insn & (1 << n):
                    value = word(regs["sp"] + offset)
                    if n == 15:
                        regs["lr"] = value + prologue_adjust  # the return address was lr - N
                    elif n != 13:
                        regs[CORE[n] if n < 13 else "lr"] = value
                    offset += 4
            regs["sp"] += offset
            return regs
        entry_sp = regs["sp"] + depth
        for n, (below, lr_adjust) in saved.items():
            if n < 15 and n != 13:
                regs["lr" if n == 14 else CORE[n]] = word(entry_sp - below) + lr_adjust
        if 14 not in saved:
            regs["lr"] += adjust
        regs["sp"] = entry_sp
        return regs


# The interrupted frame is the last a backtrace shows: the code it interrupted runs on another
# stack (its mode's) below the handler's, and gdb takes a frame on a lower stack for a corrupt
# one ("previous frame inner to this frame"). While the core is in an exception's mode (but
# supervisor) this filter, which changes no frame, stands in for gdb's own printing, which would
# add that line; in any other mode it is off, and gdb prints as ever.
class ExceptionBacktrace:
    def __init__(self):
        self.name = "ev40 exception backtrace"
        self.priority = 0
        gdb.frame_filters[self.name] = self

    @property
    def enabled(self):
        # Supervisor mode is the firmware's own too: there gdb prints as ever.
        try:
            return (int(gdb.newest_frame().read_register("cpsr")) & 0x1F) in (0x11, 0x12, 0x17, 0x1B)
        except gdb.error:
            return False

    def filter(self, frames):
        return map(AsGdbPrintsIt, frames)


class AsGdbPrintsIt(FrameDecorator):
    """A frame named as gdb's own backtrace names it: a C++ function without its parameters."""

    def function(self):
        name = super().function()
        if isinstance(name, str) and name.endswith(")"):
            depth = 0
            for at in range(len(name) - 1, -1, -1):
                depth += {")": 1, "(": -1}.get(name[at], 0)
                if depth == 0:
                    return name[:at]
        return name


gdb.unwinder.register_unwinder(None, ExceptionUnwinder(), replace=True)
ExceptionBacktrace()

Ev40()
Ev40Rewind()
Ev40Restore()
Ev40History()
