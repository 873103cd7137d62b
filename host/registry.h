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

// ---- The desktop's file types (freedesktop.org, for the user) ------------------------

// What a desktop is told of one file type; shell/ words the texts.
struct DesktopFiles {
    const char *mime_type;     // "text/x-..."
    const char *package_name;  // file name in $XDG_DATA_HOME/mime/packages/
    const char *package_text;
    const char *entry_name;    // the desktop file id, in $XDG_DATA_HOME/applications/
    const char *entry_text;    // nullptr for desktop_remove
};
// Writes the MIME package and the desktop entry (each whole or not at all), runs
// update-mime-database and update-desktop-database where they are on PATH (quietly), and
// puts the entry first among the type's defaults in $XDG_CONFIG_HOME/mimeapps.list.
// 0: done. 1: a step failed, and the steps after it were not tried; failed holds what
// (a path or a tool's name), cut to size. Windows: nothing to do, 0. Main thread only.
int desktop_install(const DesktopFiles *files, char *failed, unsigned size);
// Undoes desktop_install and nothing more: both files, the entry in mimeapps.list (the
// file goes when nothing else is left in it), and the databases and directories that
// held only what was ours. 0: nothing of ours is left, also when there was nothing.
// 1: as for desktop_install. Windows: nothing to do, 0. Main thread only.
int desktop_remove(const DesktopFiles *files, char *failed, unsigned size);

// ---- Child processes -----------------------------------------------------------------

// Flushes the output streams, finds the batch file name in the working directory, then
// in the program's own folder and then along PATH, runs it through the command interpreter with the program's console,
// environment and working directory, and waits for it.
// 0: it ran; *exit_status holds its status. 1: not found, no interpreter, or not started.
int run_batch(const char *name, unsigned long *exit_status);
