// Calculate mode's file entries: the checksum part of each file's entry from what reading
// it gave, in the list's own form or another (SFV, JSON), queued to the workers or read
// at once. Walks nothing: the walk hands each file over as its search finds it.
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "crc/crc.h"
#include "listing/listing.h"
#include "listing/listing_impl.h"

// A name the list can't carry gets no entry; the user learns which one it is, and the
// error count keeps a list that misses a file from passing as complete.
void report_unlisted(const char *name) {
    char shown[4 * path_buffer_size];
    escape_name(name, shown, sizeof shown);
    fprintfANSI2OEM(message_stream, " \n\acan't list name : <%s%s%s>", relative_path, relative_path[0] ? "\\" : "",
                    shown);
    ++run_counters.errors;
}

namespace {

// The checksum part of an entry, from what reading the file gave. 0: a checksum.
int write_checksum_part(const FileRead &read) {
    if (!read.opened) {
        fprintfANSI2OEM(list_stream, "can't open");
        ++run_counters.errors;
        return 1;
    }
    if (read.failed) {
        // Also a read that failed part-way: a checksum of the first part would later
        // pass or fail the file for the wrong reason.
        fprintfANSI2OEM(list_stream, "can't read");
        ++run_counters.errors;
        return 1;
    }
    fprintfANSI2OEM(list_stream, "%08lX", static_cast<unsigned long>(read.crc));
    return 0;
}

void write_length_warning(uint32_t length, uint32_t size) {
    if (length != size)
        fprintfANSI2OEM(list_stream, "\tWARNING! real file len is <%lu> !\a",
                        static_cast<unsigned long>(length));
}

// With --times, the file's time after the checksum part and its warning, as the search
// or the open saw it before the file was read: an edit while it was read shows as a
// later time.
void write_time_part(const FileTime &time) {
    char text[file_time_length + 2];
    text[0] = ' ';
    if (run_options.times && format_file_time(time, text + 1) == 0) fprintfANSI2OEM(list_stream, "%s", text);
}

// What a queued file's entry needs after its head.
struct QueuedEntry {
    uint32_t size;
    FileTime time;
};

// A file a worker read: its entry's head went out before it.
void entry_read(const FileRead &read, const void *data) {
    QueuedEntry q;
    std::memcpy(&q, data, sizeof q);
    if (write_checksum_part(read) == 0) {
        write_length_warning(read.length, q.size);
        write_time_part(q.time);
    }
}

// The head of an undescribed file's entry, from the size its open found, written while
// the main thread waits for the rest, as the serial run writes it before it reads.
void entry_undescribed_head(const FileRead &read, const void *data) {
    // Gone before it was opened: a search a moment later would not have shown it.
    if (read.gone) return;
    ++run_counters.files;
    write_entry_head(list_stream, static_cast<const char *>(data), static_cast<uint32_t>(read.size));
}

// A file a worker opened undescribed: the whole entry, from the size the open found, or
// what follows its head when that went out already.
void entry_undescribed(const FileRead &read, const void *data) {
    if (read.gone) return;
    const char *name = static_cast<const char *>(data);
    const uint32_t size = static_cast<uint32_t>(read.size);
    if (!read.head_written) ++run_counters.files;
    if (read.unknown) {
        // As the serial search shows a name whose status can't be read.
        if (!read.head_written) write_entry_head(list_stream, name, 0);
        (void)write_checksum_part(read);
        return;
    }
    // The usual entry, a checksum that needs no warning, is formatted as one text: this
    // is the main thread's work for every file.
    if (read.size == 0 || (read.opened && !read.failed && read.length == size)) {
        static const char digits[] = "0123456789ABCDEF";
        const uint32_t crc = read.size == 0 ? 0 : read.crc;
        char hex[9 + file_time_length + 1];
        for (int i = 0; i < 8; ++i) hex[i] = digits[(crc >> (28 - 4 * i)) & 15];
        hex[8] = '\0';
        if (run_options.times) {
            hex[8] = ' ';
            if (format_file_time(read.time, hex + 9) != 0) hex[8] = '\0';
        }
        if (read.head_written)
            fprintfANSI2OEM(list_stream, "%s", hex);
        else
            write_entry_with(list_stream, name, size, hex);
        return;
    }
    if (!read.head_written) write_entry_head(list_stream, name, size);
    if (write_checksum_part(read) == 0) {
        write_length_warning(read.length, size);
        write_time_part(read.time);
    }
}

// A file queued for the other forms: what its line needs besides reading it.
struct FormJob {
    uint32_t size;
    char label[job_data_size - sizeof(uint32_t)];
};

void form_entry_read(const FileRead &read, const void *data) {
    const FormJob *job = static_cast<const FormJob *>(data);
    form_write_entry(job->label, job->size, read);
}

// The path of name below the base directory, with the host's separators: the list joins
// its directories with backslashes on every host. nullptr: no room for it.
const char *entry_label(const char *name) {
    static char short_label[short_relative_path_room + path_buffer_size + 1];
    static char *long_label = nullptr;
    const bool grow = relative_path_room > short_relative_path_room;
    const size_t wanted = grow ? relative_path_room + path_buffer_size + 1 : sizeof short_label;
    const TextRoom label_room = utf8_room(grow, &long_label, wanted, short_label, sizeof short_label);
    if (label_room.room < wanted) return nullptr;
    char *label = label_room.text;
    const size_t room = label_room.room;
    const size_t dir = std::strlen(relative_path), n = std::strlen(name);
    if (dir + 1 + n + 1 > room) return nullptr;
    for (size_t i = 0; i < dir; ++i)
        label[i] = relative_path[i] == '\\' ? host_traits.separator : relative_path[i];
    size_t at = dir;
    if (dir) label[at++] = host_traits.separator;
    std::memcpy(label + at, name, n + 1);
    return label;
}

void write_form_entry(const DirEntry &entry, DirSearch *found) {
    const char *label = entry_label(entry.name);
    if (!label || !form_label_fits(label)) {
        report_unlisted(entry.name);
        return;
    }
    ++run_counters.files;
    FileRead read{};
    if (entry.attrib & attr_unknown) {
        // What the name is can't be told (its status can't be read): never an empty file.
        form_write_entry(label, 0, read);
        return;
    }
    if (entry.size == 0 && !entry.large) {
        // Never opened, as in the list.
        read.opened = true;
        form_write_entry(label, 0, read);
        return;
    }
    const size_t label_size = std::strlen(label) + 1;
    FormJob job;
    if (label_size <= sizeof job.label) {
        job.size = entry.size;
        std::memcpy(job.label, label, label_size);
        jobs_queue_entry(found, entry.name, true, entry.size, form_entry_read, &job,
                         static_cast<unsigned>(sizeof job.size + label_size));
        return;
    }
    // Too long a path to travel with the file: read here, after the files before it.
    jobs_drain();
    FileRequest r{};
    r.how = found ? request_search_entry : request_described;
    r.search = found;
    std::snprintf(r.name, sizeof r.name, "%s", entry.name);
    r.read_content = true;
    FileRead *into = &read;
    jobs_queue_now(r, jobs_read_into, nullptr, &into, sizeof into);
    form_write_entry(label, entry.size, read);
}

// For the display's total: the size of a file the run will read.
void add_to_total(const DirEntry &entry) {
    if (entry.large)
        progress_lose_total();
    else
        progress_add_to_total(entry.size);
}

}  // namespace

void write_file_entry(const DirEntry &entry, DirSearch *found) {
    if (!(entry.attrib & attr_unknown)) add_to_total(entry);
    if (list_form != form_list) {
        write_form_entry(entry, found);
        return;
    }
    bool undescribed = false;
    if constexpr (host_traits.dir_descriptors) undescribed = found && search_entry_undescribed(found);
    if (undescribed) {
        // Its size comes only with the open.
        progress_lose_total();
        jobs_queue_undescribed(found, entry_undescribed, entry_undescribed_head, entry.name,
                               static_cast<unsigned>(std::strlen(entry.name) + 1));
        return;
    }
    ++run_counters.files;
    write_entry_head(list_stream, entry.name, entry.size);
    if (entry.attrib & attr_unknown) {
        // What the name is can't be told (its status can't be read): never an empty file.
        (void)write_checksum_part(FileRead{});
        return;
    }
    if (entry.size == 0 && !entry.large) {
        // Never opened, so an empty file that is locked against reading lists cleanly.
        fprintfANSI2OEM(list_stream, "%08lX", 0ul);
        write_time_part(entry.time);
        return;
    }
    const QueuedEntry q{entry.size, entry.time};
    jobs_queue_entry(found, entry.name, true, entry.size, entry_read, &q, sizeof q);
}
