# gdb's side of the virtual board (`ev40 run --gdb`): source it in gdb-multiarch,
#   gdb-multiarch build/firmware/scale.elf -x ev40/host/gdb/ev40.py -ex 'target remote :1234'
#
# Commands that move the board in time and then show it as it is there (gdb keeps the registers
# and frames it has read; after a plain `monitor rewind` it would go on showing the old ones):
#   ev40 rewind TIME    to a virtual time of the history, back or forward (2.5s, 300ms)
#   ev40 restore FILE   go on from a snapshot file (monitor save FILE)
#   ev40 history        what the history holds: its span, its snapshots' times
#
# And backtraces out of exception handlers: a handler runs from the boot code's entry with the
# registers the exception left, so the frame it returns to is the interrupted code's, whose
# stack pointer, link register and CPSR are the banked ones of the mode it was in (the target
# description names them: r13_svc, spsr_irq, ...). The unwinder below takes the frame of the
# boot code's entry, and the handler's frame when it has not pushed anything yet, back to the
# interrupted frame; gdb's own unwinding goes on from there.
import gdb
import gdb.unwinder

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
    """Show the board's history for reverse execution: its span, its memory, its snapshots."""

    def __init__(self):
        super().__init__("ev40 history", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        monitor("history")


Ev40()
Ev40Rewind()
Ev40Restore()
Ev40History()
