// --new's end of a directory's section, told behind the section's files in the queue's
// turn, not by waiting for the queue to run dry, and the names the checks found there.
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "listing/listing.h"
#include "verify/new_files_impl.h"

using namespace new_files;

namespace {

// A section's end while its files are still being read: told in its turn, behind them
// (jobs_queue_call), so the workers never wait for the end of every directory. It holds
// what the reader has moved on from by then: where the section's files were checked, the
// directory its results name, its base and its key.
struct SectionEnd {
    Section section;
    bool last;        // the directory's last section: its new files are told now
    bool gather;      // its other sections' names are gathered first
    char *where;      // the working directory its files were checked in
    char *shown;      // reader_directory() then
    char *base;       // base_directory then
    bool ahead;       // its directory's entries were asked for, under ahead_key
    uint64_t ahead_key;
};
// Ends queued and not yet told. Past this many the reader waits for the oldest instead
// of holding more.
constexpr unsigned most_waiting = 64;
unsigned ends_waiting = 0;

// The names found from now on go with the section being ended.
void tell_section_end(bool last, bool gather) {
    if (gather) {
        // The other sections of this directory have passed: their names again.
        clear_texts(&names);
        if (read_list_again(gather_names, section.key) != 0) names_lost = true;
    }
    if (last && section.mode == check_entries) {
        if (names_lost)
            out_of_memory();
        else
            report_directory();
    }
    clear_texts(&names);
    names_lost = false;
}

void free_end(SectionEnd *e) {
    std::free(e->section.key);
    std::free(e->where);
    std::free(e->shown);
    std::free(e->base);
    std::free(e);
}

// Asks a worker to read the working directory's entries now, while the files queued
// before its end are read: the end's searches then take them from memory, and the main
// thread asks the system for none. False: not asked (no descriptors, no slot free, a
// file system read one directory at a time); its searches read it in their turn.
bool ask_listing(uint64_t *key) {
    if constexpr (host_traits.dir_descriptors) {
        DirHandle here{};
        DirIdentity id;
        if (dir_handle_enter(nullptr, ".", &here, &id) != 0) return false;
        *key = jobs_new_key();
        static const char dot[] = ".";
        const bool asked = jobs_read_ahead(*key, &here, dot, dot + sizeof dot, 1, false) == 1;
        dir_handle_close(&here);
        return asked;
    }
    return false;
}

// A queued section end in its turn: told in the directory its files were checked in, as
// if the reader were still there, and the working directory back where it was.
void tell_queued_end(const void *data) {
    SectionEnd *e = *static_cast<SectionEnd *const *>(data);
    --ends_waiting;
    if (!e) {
        // A section that tells nothing: its names go.
        clear_texts(&names);
        names_lost = false;
        return;
    }
    DirAhead *ahead = nullptr;
    if constexpr (host_traits.dir_descriptors) {
        uint64_t below = 0;
        if (e->ahead) ahead = jobs_take_ahead(e->ahead_key, ".", &below);
    }
    char *here = working_directory_copy();
    const bool moved = !here || std::strcmp(here, e->where) != 0;
    if (!active) {
        // Memory ran out since: nothing more is told.
    } else if (!here || (moved && switch_to_path(e->where) != 0)) {
        // Gone since it was checked: no file of it is there to be new.
        clear_texts(&names);
        names_lost = false;
    } else {
        const Section reader_section = section;
        const char *reader_shown = reader_directory();
        section = e->section;
        section_base = e->base;
        set_reader_directory(e->shown);
        listing_ahead = ahead;
        tell_section_end(e->last, e->gather);
        listing_ahead = nullptr;
        set_reader_directory(reader_shown);
        section_base = nullptr;
        section = reader_section;
    }
    // A way back that fails was told by the switcher; the reader enters each next
    // directory from the base again, by its full path.
    if (here && moved) (void)switch_to_path(here);
    std::free(here);
    if constexpr (host_traits.dir_descriptors)
        if (ahead) jobs_ahead_done(ahead);
    free_end(e);
}

}  // namespace

void new_files_note_found(const char *directory, const char *found_name) {
    if (list_is_sfv) {
        new_files_sfv_found(directory, found_name);
        return;
    }
    if (!active) return;
    // A name found by the reader itself, not in the queue's turn: the ends of sections
    // queued before it, and their names, come first.
    if (ends_waiting && jobs_hold_text()) jobs_drain();
    if (!add_text(&names, found_name)) names_lost = true;
}

void new_files_section_end() {
    if (!active) return;
    bool last = true, gather = false;
    if (section.first) {
        // Before any record: only a list that checks entries there has a directory here.
        last = run_counters.files != section.files_at_begin;
    } else {
        size_t i = lower_bound(keys, section.key);
        if (i < keys.count && std::strcmp(text_at(keys, i), section.key) == 0) {
            if (sections_left[i]) --sections_left[i];
            last = sections_left[i] == 0;
            gather = last && sections_total[i] > 1 && section.mode == check_entries;
        }
    }
    // Nothing of the section to wait for (or no workers): told here and now.
    if (!jobs_hold_text()) {
        tell_section_end(last, gather);
        return;
    }
    if (!(last && section.mode == check_entries) && ends_waiting < most_waiting) {
        // Nothing to search for: only the names go, in their turn.
        SectionEnd *none = nullptr;
        ++ends_waiting;
        jobs_queue_call(tell_queued_end, &none, sizeof none);
        return;
    }
    SectionEnd *e = ends_waiting < most_waiting ? static_cast<SectionEnd *>(std::malloc(sizeof(SectionEnd))) : nullptr;
    if (e) {
        e->section = section;
        e->section.key = copy_text(section.key);
        e->last = last;
        e->gather = gather;
        e->where = working_directory_copy();
        e->shown = copy_text(reader_directory());
        e->base = copy_text(base_directory);
        e->ahead = false;
        if (!e->section.key || !e->where || !e->shown || !e->base) {
            free_end(e);
            e = nullptr;
        } else {
            e->ahead = ask_listing(&e->ahead_key);
        }
    }
    if (!e) {
        // Out of memory, or many ends waiting: the names found by the files still queued
        // come first, and the end is told here.
        jobs_drain();
        tell_section_end(last, gather);
        return;
    }
    ++ends_waiting;
    jobs_queue_call(tell_queued_end, &e, sizeof e);
}

void new_files_section_begin(int keyword, EntryMode mode) {
    if (!active) return;
    record_key(keyword, section.key);
    section.mode = mode;
    section.first = false;
    section.files_at_begin = run_counters.files;
}
