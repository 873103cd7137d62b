// Compare mode: finds a checksum list here or in a parent directory, reads it and checks
// every entry against the disk.
#pragma once

// Never returns: every way through ends in finish_run (0 after a check, -10 when no
// list exists up to the top).
[[noreturn]] void run_compare();
