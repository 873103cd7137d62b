// What only a host whose directory handles are open directories (POSIX descriptors)
// offers: entering a directory by its handle, reading one ahead on a worker, closes held
// for idle workers, the descriptors left, and what a search tells of an entry beside its
// DirEntry. Asked for under `if constexpr (host_traits.dir_descriptors)` alone: a
// backend without descriptors (Win32, whose handles are full paths and which enters
// directories by switching to them) defines none of these, so a call outside that
// question does not link there.
#pragma once

#include <cstddef>

#include "host/files.h"

// True when the process can open n more files now, beside what it holds (under its
// descriptor limit).
bool host_spare_descriptors(unsigned n);

// While on, the last close of a directory's handles leaves its descriptor, up to
// dir_closes_held of them, for dir_handles_close_held to close on whichever thread has
// time: a walk closes one per directory, and each costs its thread a system call. Off
// closes what is held.
constexpr unsigned dir_closes_held = 64;
void dir_handles_hold_closes(bool on);
void dir_handles_close_held();

// Opens the subdirectory name of parent (nullptr, or impl nullptr: the working
// directory; "." the directory itself) as a handle, without changing the working
// directory, where its name alone leads there: not through a link (entering follows a
// link, and only switching to it tells the path it leads to), and only a directory that
// may be entered (searched), not only read. 0: child open, *id what it is. 1: not
// opened this way (it can't be entered, is a link or is gone, no handle is left): the
// caller switches to it, and the switcher says what is wrong. name may be a relative path
// of several parts, the links on its way followed as a switch follows them; its last part
// no link.
int dir_handle_enter(const DirHandle *parent, const char *name, DirHandle *child, DirIdentity *id);
// True when name in parent leads, by its name alone (no link), to the directory id: a
// handle opened a moment ago is what entering name now would reach.
bool dir_handle_names(const DirHandle *parent, const char *name, const DirIdentity &id);

// What the search's current entry was when it was described, for open_in_directory to
// tell that the file it opens is still that one. 0: id set. 1: the host doesn't know.
int search_entry_identity(const DirSearch *s, DirIdentity *id);
// True when the search's current entry came undescribed (search_undescribed): a regular
// file as far as the directory knows, with no size.
bool search_entry_undescribed(const DirSearch *s);

// A subdirectory's entries read on a worker before the walk enters it, so that the
// walk's search of it asks the system for none of them.
struct DirAhead {
    DirHandle dir;                 // the subdirectory, open; nothing when it was not read
    DirIdentity id;                // what it is, for the walk to tell it is the one entered
    const unsigned char *entries;  // in the caller's buffer
    size_t length;
};
// On any thread: opens name in parent as the walk enters by a handle (not through a link,
// which only switching to it tells where it leads) and reads its entries into buffer
// (size bytes). 0: a holds them all and the directory open. 1: nothing is held (it can't
// be opened or read); the walk's search reads it itself. 2: nothing is held, as its
// entries don't all fit in size bytes.
int dir_read_ahead(const DirHandle *parent, const char *name, unsigned char *buffer, size_t size, DirAhead *a);
// Gives back what a holds; safe to call more than once.
void dir_ahead_close(DirAhead *a);
// The subdirectories among a's entries, in their order: the first from *at on (0 at
// first; the call moves it past), or nullptr when none is left. An entry whose kind the
// directory doesn't tell is passed over, and so are "." and "..".
const char *dir_ahead_next_subdirectory(const DirAhead *a, size_t *at);
// As dir_search_begin_in(s, dir, mask), dir a handle of a's directory, from the entries a
// holds: a's buffer and dir must stay as they are until the search ends.
int dir_search_begin_ahead(DirSearch *s, unsigned mask, const DirAhead *a, const DirHandle *dir);
