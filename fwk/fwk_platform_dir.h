// Private working directories: made with mode 0700 under a given parent and
// removed with everything in them.
#pragma once

#include "fwk/fwk_platform.h"
#include "fwk/fwk_secure.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Makes a new directory "<parent>/<prefix>XXXXXX" with mode 0700; returns 0 or
// the error number.
int make_private_dir(const std::string& parent, const char* prefix, std::string& out);

// The same, with the new directory and everything that comes into it guarded
// by `guard` (unlink_on_signal::add_tree) from the moment it exists: the
// clean-up signals are held back across the creation and the guarding. A
// directory that cannot be guarded is removed again and is an error.
int make_private_dir(const std::string& parent, const char* prefix, std::string& out,
                     unlink_on_signal& guard);

// Removes a directory and everything in it without following symbolic links,
// without taking heap memory; returns 0 or the error number of the first
// failure. By its name: for a directory no other process can have replaced.
int remove_tree(const std::string& path);

// Empties the directory open on `dir`, subdirectories and all, without
// following symbolic links. Only system calls and a buffer on the stack: it
// serves a run out of memory and a signal handler. Returns 0 or the error
// number of the first failure.
int empty_directory(int dir);

// A private directory guarded against the clean-up signals, with everything in
// it, from the moment it exists, and removed with everything in it on the way
// out, without taking heap memory, so that a run out of memory leaves nothing
// either. It is emptied only through the descriptor held for it since it was
// made, and its name removed only while it still names that directory: a
// directory that has taken the name meanwhile is left as it is.
class private_dir {
public:
    private_dir() = default;
    ~private_dir();
    private_dir(const private_dir&) = delete;
    private_dir& operator=(const private_dir&) = delete;

    // Makes "<parent>/<prefix>XXXXXX" (see make_private_dir); returns 0 or the
    // error number.
    int make(const std::string& parent, const char* prefix);
    // The directory's path, empty until made.
    const std::string& path() const { return path_; }

private:
    unlink_on_signal guard_; // goes after the directory: it covers the removal
    std::string path_;
};

// Reads the names in a directory (without "." and "..") into `names`, each with
// its terminating zero, for listings whose names are key material: the buffer
// wipes itself. `offsets` gets the start of every name, in bytewise order of
// the names, so that no result depends on the file system's listing order.
// Returns 0 or the error number.
int read_directory_names(const char* path, secure_vector<char>& names,
                         std::vector<std::size_t>& offsets);

// An exclusive advisory lock on a directory, which runs that change the
// directory's files take one at a time. It is held through a descriptor of the
// directory itself: the kernel drops it when that descriptor closes, whichever
// way the process ends (kill -9 included), so no lock file is ever made and
// none can outlive its run. Held until release() or the object goes.
class directory_lock {
public:
    directory_lock() = default;
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;

    // Opens `path` (links followed) and takes the lock. While another holder
    // has it, `before_wait` is called once (when given) and the call waits
    // until that holder lets it go; without `before_wait` the call does not
    // wait and returns EWOULDBLOCK. Returns 0 when held, or the error number
    // (see lock_not_supported_error).
    int take(const char* path, const std::function<void()>& before_wait);
    bool held() const { return static_cast<bool>(fd_); }
    void release() { fd_.reset(); }

private:
    unique_fd fd_;
};

// Whether `err`, from directory_lock::take, says that the directory's file
// system keeps no such locks (some network and user-space file systems).
bool lock_not_supported_error(int err);
