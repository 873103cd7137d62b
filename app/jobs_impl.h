// What the pipeline of --jobs (jobs.cpp) lets its tests reach: the reader it calls for
// every file and range, as one table a test may fill with a fake that finishes requests
// in the order it chooses, fails one, or holds one until a stop; and what a test needs to
// run the pipeline more than once in one process. For jobs.cpp and its tests only.
#pragma once

#include "app/app.h"

// How a request names its file.
enum RequestKind {
    request_described,    // a search described it: id, when known, must still match
    request_undescribed,  // its size comes from the open (search_entry_undescribed)
    request_look_up,      // looked up first, with look_up_mask, and opened when a regular file
};

// What a queued file asks for. Written by the main thread before the file is published,
// never after: every thread reads it without the lock. dir nullptr: the working directory.
struct FileRequest {
    RequestKind how;
    const DirHandle *dir;
    char name[path_buffer_size];
    bool id_known;
    DirIdentity id;
    bool read_content;      // described: the content is read (it is not empty)
    unsigned look_up_mask;  // look-ups
    uint64_t size_hint;     // described: the size the directory showed, to choose a split
};

// What the open of a request found out about the file before its content is read.
struct FileFound {
    bool content;   // there is content to read
    uint64_t size;  // the size it is read at, to choose a split
};

// The reader: every call the pipeline makes to open, read and close a checksummed file,
// on a worker or on the main thread. Starts as the host's.
struct PipelineReader {
    // Opens the file of r, looking it up first when r asks: into read the look-up's
    // result and entry, gone and the size of an undescribed file, and into found what
    // the read needs. open_done: h is open. open_refused: nothing to read (can't be
    // opened, a look-up that found no regular file). open_short: out of descriptors or
    // memory now. open_gone: an undescribed name that is no regular file now.
    OpenResult (*open)(const FileRequest &r, FileRead *read, FileFound *found, ReadHandle *h);
    // As checksum_stream_using.
    int (*read_whole)(ReadHandle *h, unsigned char *chunk, size_t chunk_size, bool (*between)(size_t),
                      uint32_t *crc, uint32_t *length);
    ReadResult (*read_at)(ReadHandle *h, uint64_t offset, void *buf, size_t size, size_t *got);
    uint64_t (*open_size)(const ReadHandle *h);
    int (*end_position)(ReadHandle *h, uint64_t *end);
    int (*rewind)(ReadHandle *h);
    void (*close)(ReadHandle *h);
};
extern PipelineReader pipeline_reader;
extern const PipelineReader host_pipeline_reader;

// Queues a request as jobs_queue_file does, for a test: the file's head, when given, is
// written by head before the main thread waits for the file (see FileHead).
void jobs_queue_request(const FileRequest &r, FileDone done, FileHead head, const void *data, unsigned size);
// True once jobs_stop has asked the workers to stop: a fake reader that holds a file
// until then shows a stop that comes mid-batch.
bool jobs_stop_asked();
// Files of this size and more (in their request's size_hint) are read in ranges.
constexpr uint64_t jobs_split_from = 8u << 20;
