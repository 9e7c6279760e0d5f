// `ev40 snapshot info FILE` and `ev40 snapshot diff A B`: snapshot files (session/snapshot_file.h) as
// things to look at. Each file is read and restored on a board of its own, as --restore would
// (a file that cannot be restored is one line and exit code 2), and what is told is read from
// that board: the same decoding as a run's.
//
// info: the format version and size, the virtual time and the core's counts, the image and the
// pictures the snapshot belongs to (their SHA-256, and whether the image and pictures given,
// by default the built firmware and firmware/pictures, are those), the board's options, where
// the core is, and the sections with their lengths. Exit code 0.
//
// diff: one line for each thing that differs, "WHAT: A's | B's": the header's image and
// pictures, the virtual time and counts, the board's options, the core's registers by name
// (r0..r15 as user mode sees them, each mode's banked ones, the CPSR and the SPSRs), each
// block's registers by name, each section whose bytes differ (a block's state beyond its
// registers, the pending events, ...), and the memory ranges that differ (equal runs shorter
// than 16 bytes do not split a range), named after the image's symbols when the image given is
// the snapshot's. Like diff(1): nothing and exit code 0 when they are the same, 1 when they
// differ, 2 on an error.
#pragma once

#include <string>

#include "host/command.h"

namespace ev40::host {

int snapshot_info(const std::string& file, const std::string& image, const std::string& pictures);
int snapshot_diff(const std::string& a, const std::string& b, const std::string& image);

// `ev40 snapshot info` and `ev40 snapshot diff` with their options on `program`; the run is
// snapshot_info or snapshot_diff, whichever is named.
Command add_snapshot_command(CLI::App& program, const BuiltFiles& built);

}  // namespace ev40::host
