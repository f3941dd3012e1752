// Opening, inspecting and emptying files for the file utilities.
#pragma once

#include "fwk/fwk_platform.h"

#include <cstdio>

// Opens an existing file for binary reading (links followed: input files may be
// links). The open never waits; anything but a regular file is refused with
// not_regular_file_error, the run's log with run_log_file_error. Returns 0 or
// the error number.
int open_read_stream(const char* path, unique_file& out);

// Opens a file for writing without truncating it and without following a
// symbolic link in the last component; a new file gets mode 0600. The caller
// checks what it opened before emptying it with truncate_stream. The run's log
// is refused (run_log_file_error). Returns 0 or the error number.
int open_rewrite_stream(const char* path, unique_file& out);

// Moves an open stream to an absolute 64-bit position. Returns 0 or the error
// number (EOVERFLOW for a position the file offset type cannot hold).
int seek_stream(std::FILE* f, u64 offset);

// Status of an open stream's file. Returns 0 or the error number.
int stream_status(std::FILE* f, file_status& st);

// Reads what is left of the stream and gives its position at the end in
// *position: the bytes read from the file's start, for check_file_unchanged
// after a reader that stops once it has what it needs. Returns 0 or the error
// number of the read.
int read_to_end(std::FILE* f, u64* position);

// Empties the open file and puts the stream at its start. Returns 0 or the
// error number.
int truncate_stream(std::FILE* f);

// Writes out what the stream buffers and gives its file descriptor (-1 on
// failure), for a child process to write into.
int stream_flushed_fd(std::FILE* f);

// Hands an open descriptor over to a reading stream positioned at the file's
// start, so that a file is read back through the descriptor that created it and
// never through its name. `fd` is empty afterwards, also on failure. Returns 0
// or the error number.
int rewind_into_read_stream(unique_fd& fd, unique_file& out);

// Closes the stream held by `f`. Returns 0 or the error number.
int close_stream(unique_file& f);

// Status of a path without following a symbolic link in its last component (a
// link is file_kind::other). Returns 0 or the error number.
int plat_lstat(const char* path, file_status& st);

// A file whose bytes are to be overwritten before its name goes (key material
// that must not outlive its use). open() takes hold of an existing regular file
// without following links (the run's log is refused with run_log_file_error); wipe() then
// overwrites all its bytes with zeros and syncs them. A file with more than one name is not
// overwritten (its other names are someone else's), only given up by the caller. Overwriting is
// best effort: copy-on-write and journalling file systems may keep the old blocks.
class file_wiper {
public:
    enum class found { none, regular, not_regular };
    file_wiper() = default;
    file_wiper(const file_wiper&) = delete;
    file_wiper& operator=(const file_wiper&) = delete;
    // Returns 0 (with what is there in *what) or the error number.
    int open(const char* path, found* what);
    // Returns 0 or the error number; nothing to do after an open that found no
    // regular file it may overwrite.
    int wipe();

private:
    unique_fd fd_;
    u64 size_ = 0;
};

// Removes a regular file after overwriting its bytes (file_wiper). Returns 0
// when it is gone, ENOENT when nothing was there, EPERM (with *not_regular set)
// when the path is not a regular file, which is left in place, or the error
// number.
int wipe_and_remove_file(const char* path, bool* not_regular);

// Opens an existing file for reading at chosen offsets (links followed). The
// open never waits: a FIFO that replaced a file opens at once, and the caller
// sees what it opened through fd_status. The run's log is refused
// (run_log_file_error). Returns 0 or the error number.
int open_read_fd(const char* path, unique_fd& out);

// Opens an existing regular file for reading (links followed) and gives its
// status as it was opened, for a file read through this one descriptor from its
// first look to its last read: a file put in its place later is never seen. The
// open never waits; anything but a regular file is refused with
// not_regular_file_error, the run's log with run_log_file_error. Returns 0 or
// the error number.
int open_read_regular_fd(const char* path, unique_fd& out, file_status& st);

// Opens the run's log for writing without emptying it and without following
// a symbolic link in the last component; a file that is created gets mode
// 0600. With `append`, every write goes to the file's end. *created tells
// whether this open made the file, `st` describes it. The open never waits:
// anything but a regular file is refused with not_regular_file_error. Returns
// 0 or the error number.
int open_log_stream(const char* path, bool append, unique_file& out, file_status& st,
                    bool* created);

// Removes the name `path` of the file open on `f` only while that file is
// still empty and `path` still names it: ENOENT when the name leads elsewhere
// (or nowhere), ENOTEMPTY when the file holds anything. Checked through the
// open stream, which the caller closes only afterwards, so that the file
// cannot be freed and its number given to another file in between. For a
// file the run created and wrote nothing to: another run may have opened it
// meanwhile and filled it. Returns 0 or the error number.
int remove_if_still_empty(std::FILE* f, const char* path);

// Takes hold of a file (links followed) without opening it for reading or
// writing: the descriptor serves fd_status only, so the file can be watched
// after its name is forgotten. At least `keep_free` descriptors stay free for
// the files the process still has to open. Returns 0 or the error number
// (EMFILE or ENFILE when no more descriptors may be taken).
int open_watch_fd(const char* path, unique_fd& out, u32 keep_free);

// Status of an open descriptor's file. Returns 0 or the error number.
int fd_status(int fd, file_status& out);

// Reads up to `n` bytes at `offset` without moving a file position; *got is
// the number read (0 at or past the end). Returns 0 or the error number.
int read_at(int fd, u64 offset, void* buf, std::size_t n, std::size_t* got);
