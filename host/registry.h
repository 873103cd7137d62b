// The host's registry (the key tree under HKEY_CLASSES_ROOT) and child processes: what
// registering the list type and running the user's batch file need. No platform type,
// no platform header; which keys and texts is the caller's choice.
#pragma once


// ---- Registry (the key tree under HKEY_CLASSES_ROOT) ---------------------------------

typedef void *RegKey;
RegKey reg_classes_root();
// Each returns 0 for the host's success status, non-zero for any other status.
int reg_create_key(RegKey parent, const char *name, RegKey *out);
int reg_open_key(RegKey parent, const char *name, RegKey *out);
// value_name nullptr: the key's default value. The text is stored with its terminator.
int reg_set_string(RegKey key, const char *value_name, const char *text);
int reg_delete_key(RegKey parent, const char *name);
int reg_close_key(RegKey key);

// ---- Child processes -----------------------------------------------------------------

// Flushes the output streams, finds the batch file name in the working directory and
// then along PATH, runs it through the command interpreter with the program's console,
// environment and working directory, and waits for it.
// 0: it ran; *exit_status holds its status. 1: not found, no interpreter, or not started.
int run_batch(const char *name, unsigned long *exit_status);
