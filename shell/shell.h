// Shell integration: the ".zzz" file type and the batch launcher.
#pragma once

// Both return the number of registry operations that failed.
int register_file_type(const char *program, bool always_pause);
int unregister_file_type();

// Enters the directory of the full file name in run_options.list_name and runs
// chkc.bat there. Never returns: ends the run through finish_run.
[[noreturn]] void launch_recalculation();
