// Shell integration: the ".zzz" file type (registration and its removal) and the /@
// batch launcher. Registration and removal only count; the caller words the summary.
#pragma once

// Both return the number of registry operations that failed: 0 to 26 for registration,
// 0 to 19 for removal. Neither stops at a failure, prints, or ends the run. program is
// written into the shell commands (quoted) and the icon entry; always_pause makes the
// Open command pause after every check (/p) instead of only after problems (/po).
// Not reentrant: one registration or removal at a time.
int register_file_type(const char *program, bool always_pause);
int unregister_file_type();

// The same for a freedesktop.org desktop (POSIX; on Windows the registry is the desktop
// and both do nothing): the MIME type of ".zzz" lists and a desktop entry, made the type's
// default, whose Open runs program's check in a terminal (/s /e /po, or /s /e /p with
// always_pause) and whose second action recalculates through /@. Apart from the registry,
// whose count they leave alone. 0: done. 1: a step failed and failed holds what (a path
// or a tool), cut to size. 2 (registration only): program's path can't be written into a
// desktop entry (not UTF-8, or a control character); nothing was written. Not reentrant.
int register_desktop(const char *program, bool always_pause, char *failed, unsigned size);
int unregister_desktop(char *failed, unsigned size);

// Enters the directory of the full file name in run_options.list_name and runs
// chkc.bat there. Never returns: ends the run through finish_run, with -3 when the
// name is not a full file name or its directory can't be entered, else with 0 (also
// when chkc.bat can't be found or started). Sets run_options.pause on each failure.
[[noreturn]] void launch_recalculation();
