// The registry steps of the file-type registration, for shell/'s own files and its tests.
// Other folders include shell/shell.h only. Nothing here prints or ends the run.
#pragma once

#include "host/paths.h"
#include "host/registry.h"

// The host's registry calls, one table, so a test can put a recording fake in place of
// the real registry and show what happens when a single call fails.
struct RegistryCalls {
    RegKey (*classes_root)();
    int (*create_key)(RegKey parent, const char *name, RegKey *out);
    int (*open_key)(RegKey parent, const char *name, RegKey *out);
    int (*set_string)(RegKey key, const char *value_name, const char *text);
    int (*delete_key)(RegKey parent, const char *name);
    int (*close_key)(RegKey key);
};
// Starts as the host's reg_* functions. Not reentrant: one registration at a time.
extern RegistryCalls registry_calls;

// The four steps of registration and removal. Each returns 0 when the host reported
// success and 1 for any other status. A parent or key of nullptr stands for a key whose
// creation or opening failed: the host is not called and the step fails.
// create_key and open_key set *out to the key, or to nullptr when they fail.
int create_key(RegKey parent, const char *name, RegKey *out);
int open_key(RegKey parent, const char *name, RegKey *out);
// value_name nullptr: the key's default value.
int set_string_value(RegKey key, const char *value_name, const char *text);
int delete_key(RegKey parent, const char *name);
// Closes a key from create_key or open_key: 0 closed, 1 the host refused or the key
// was never opened. *key is nullptr afterwards either way.
int close_key(RegKey *key);

// arg as one quoted argument of a desktop entry's Exec key, as the entry's file holds it:
// in double quotes, with the quoting and string escapes of the desktop entry format and
// "%" doubled. 0: out holds it. 1: it does not fit size, or arg holds what an entry can't
// carry (bytes that are not UTF-8, a control character); out is empty.
int desktop_exec_argument(const char *arg, char *out, unsigned size);
