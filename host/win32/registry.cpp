// The registry on Windows: thin calls on the real keys under HKEY_CLASSES_ROOT. Every
// status other than ERROR_SUCCESS becomes 1; which keys and texts is the caller's choice.
// Keys go out as RegKey (void *) so no Windows type leaks into host.h.
#include <windows.h>

#include <cstring>

#include "host/host.h"

RegKey reg_classes_root() { return reinterpret_cast<RegKey>(HKEY_CLASSES_ROOT); }

int reg_create_key(RegKey parent, const char *name, RegKey *out) {
    HKEY key = nullptr;
    DWORD disposition = 0;  // created or opened: both serve
    LONG status = RegCreateKeyExA(static_cast<HKEY>(parent), name, 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                  &disposition);
    if (status != ERROR_SUCCESS) return 1;
    *out = key;
    return 0;
}

int reg_open_key(RegKey parent, const char *name, RegKey *out) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(static_cast<HKEY>(parent), name, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return 1;
    *out = key;
    return 0;
}

int reg_set_string(RegKey key, const char *value_name, const char *text) {
    // REG_SZ data carries its terminator, so its length is the text length plus one.
    DWORD size = static_cast<DWORD>(std::strlen(text) + 1);
    LONG status = RegSetValueExA(static_cast<HKEY>(key), value_name, 0, REG_SZ,
                                 reinterpret_cast<const BYTE *>(text), size);
    return status == ERROR_SUCCESS ? 0 : 1;
}

int reg_delete_key(RegKey parent, const char *name) {
    return RegDeleteKeyA(static_cast<HKEY>(parent), name) == ERROR_SUCCESS ? 0 : 1;
}

int reg_close_key(RegKey key) {
    return RegCloseKey(static_cast<HKEY>(key)) == ERROR_SUCCESS ? 0 : 1;
}
