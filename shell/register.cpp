// Registers the program as the shell's handler of ".zzz" lists, and removes that again:
// which keys, which texts, in which order, and how failures are counted. How a key is
// made or deleted is the host's business; nothing here prints or ends the run.
#include <cstdio>
#include <cstring>

#include "shell/shell.h"
#include "shell/shell_impl.h"

RegistryCalls registry_calls = {reg_classes_root, reg_create_key, reg_open_key,
                                reg_set_string,   reg_delete_key, reg_close_key};

int create_key(RegKey parent, const char *name, RegKey *out) {
    *out = nullptr;
    if (!parent) return 1;
    RegKey key = nullptr;
    if (registry_calls.create_key(parent, name, &key) != 0) return 1;
    *out = key;
    return 0;
}

int open_key(RegKey parent, const char *name, RegKey *out) {
    *out = nullptr;
    if (!parent) return 1;
    RegKey key = nullptr;
    if (registry_calls.open_key(parent, name, &key) != 0) return 1;
    *out = key;
    return 0;
}

int set_string_value(RegKey key, const char *value_name, const char *text) {
    // No text: the command did not fit its buffer, and a cut command must not be stored.
    if (!key || !text) return 1;
    return registry_calls.set_string(key, value_name, text) != 0 ? 1 : 0;
}

int delete_key(RegKey parent, const char *name) {
    if (!parent) return 1;
    return registry_calls.delete_key(parent, name) != 0 ? 1 : 0;
}

int close_key(RegKey *key) {
    RegKey k = *key;
    *key = nullptr;
    if (!k) return 1;
    return registry_calls.close_key(k) != 0 ? 1 : 0;
}

namespace {

const char type_name[] = "Tarnwick";
const char extension[] = ".zzz";

// The program path holds at most 255 characters, and its quotes with the longest suffix
// (" /s /e /po") add 12, so every text fits; the check only guards against a longer path.
constexpr unsigned command_size = 400;

// The text in buf, or nullptr when snprintf had to cut it.
const char *fitted(char *buf, int written) {
    if (written < 0 || static_cast<unsigned>(written) >= command_size) return nullptr;
    return buf;
}

}  // namespace

int register_file_type(const char *program, bool always_pause) {
    // The commands quote the program path: unquoted, a path with a blank such as
    // C:\Program Files\... lets the shell start C:\Program.exe instead. The icon entry
    // runs nothing and keeps the plain path.
    char open_buf[command_size];
    char recalc_buf[command_size];
    char icon_buf[command_size];
    char new_buf[command_size];
    const char *open_command = fitted(
        open_buf, std::snprintf(open_buf, command_size, "\"%s\" /s /e /p%s", program,
                                always_pause ? "" : "o"));
    const char *recalc_command =
        fitted(recalc_buf, std::snprintf(recalc_buf, command_size, "\"%s\" /@ \"%%1\"", program));
    const char *icon_text =
        fitted(icon_buf, std::snprintf(icon_buf, command_size, "%s,0", program));
    const char *new_command =
        fitted(new_buf, std::snprintf(new_buf, command_size, "\"%s\" /@ \"%%2\"", program));

    RegKey root = registry_calls.classes_root();
    RegKey k1 = nullptr, k2 = nullptr, k3 = nullptr, k4 = nullptr;
    int failed = 0;
    // Every step runs whatever the earlier ones gave; only the count tells.
    failed += create_key(root, type_name, &k1);
    failed += set_string_value(k1, nullptr, "Ombra check sum 32 bit");
    failed += set_string_value(k1, "AlwaysShowExt", "");
    failed += create_key(k1, "Shell", &k2);
    failed += create_key(k2, "Open", &k3);
    failed += set_string_value(k3, nullptr, "Check CRC");
    failed += create_key(k3, "Command", &k4);
    failed += set_string_value(k4, nullptr, open_command);
    failed += close_key(&k4);
    failed += close_key(&k3);
    failed += create_key(k2, "Re-Calculate", &k3);
    failed += create_key(k3, "Command", &k4);
    failed += set_string_value(k4, nullptr, recalc_command);
    failed += close_key(&k4);
    failed += close_key(&k3);
    failed += close_key(&k2);
    failed += create_key(k1, "DefaultIcon", &k2);
    failed += set_string_value(k2, nullptr, icon_text);
    failed += close_key(&k2);
    failed += close_key(&k1);
    failed += create_key(root, extension, &k1);
    failed += set_string_value(k1, nullptr, type_name);
    failed += create_key(k1, "ShellNew", &k2);
    failed += set_string_value(k2, "Command", new_command);
    failed += close_key(&k2);
    failed += close_key(&k1);
    return failed;
}

int unregister_file_type() {
    RegKey root = registry_calls.classes_root();
    RegKey k1 = nullptr, k2 = nullptr, k3 = nullptr;
    int failed = 0;
    // Leaf keys first, each closed before it goes: a key that still has subkeys (a verb
    // someone else added) is refused by the host, and so are the keys above it.
    failed += open_key(root, type_name, &k1);
    failed += open_key(k1, "Shell", &k2);
    failed += open_key(k2, "Open", &k3);
    failed += delete_key(k3, "Command");
    failed += close_key(&k3);
    failed += delete_key(k2, "Open");
    failed += open_key(k2, "Re-Calculate", &k3);
    failed += delete_key(k3, "Command");
    failed += close_key(&k3);
    failed += delete_key(k2, "Re-Calculate");
    failed += close_key(&k2);
    failed += delete_key(k1, "Shell");
    failed += delete_key(k1, "DefaultIcon");
    failed += close_key(&k1);
    failed += delete_key(root, type_name);
    failed += open_key(root, extension, &k1);
    failed += delete_key(k1, "ShellNew");
    failed += close_key(&k1);
    failed += delete_key(root, extension);
    return failed;
}
