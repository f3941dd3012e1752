// The terminal side of the platform layer: the byte reader shared by every
// line read from the framework input stream, the console for hidden key entry,
// terminal modes that are put back on every way out (signals included), and
// the wide-character classes used by the password rules.
#pragma once

#include "fwk/fwk_types.h"

#include <cstdio>
#include <span>
#include <string_view>

// ---- the shared stream reader -------------------------------------------------
//
// Every line the suite reads from its input stream goes through this one reader,
// byte by byte. Wide and narrow stdio are never mixed on one stream (a narrow
// read after a wide one sees end of input), so piped lines are read in order
// whatever the mix of byte and wide entries. The process's standard input is
// read with read(2), never through its stdio buffer: a typed secret reaches no
// memory but the caller's, and nothing past the byte in hand is read ahead.
// Other streams (files handed in by tests) are read with getc.

// The next byte of the stream (0..255), or -1 at end of input or on a read error;
// *err (when not null) is then 0 at the end of input, else the error number.
// A line feed that directly follows a line ended at a carriage return is skipped,
// so "\r\n" counts as one line end. Standard input handed over non-blocking is
// waited for as a blocking one would be.
int stream_read_byte(std::FILE* f, int* err);

// Reads up to out.size() bytes as stream_read_byte would one by one, but in
// bulk; *got falls short only at end of input or on a read error. Returns 0 or
// the error number of a failed read.
int stream_read_bytes(std::FILE* f, std::span<u8> out, std::size_t* got);

// Puts bytes back in front of the stream; they are read again, in order, before
// anything else. At most stream_pushback_max bytes can wait at a time; returns
// false (and keeps nothing) when they do not fit.
inline constexpr std::size_t stream_pushback_max = 8;
bool stream_unread_bytes(std::FILE* f, std::span<const u8> bytes);

// Notes that a line of the stream just ended at a carriage return.
void stream_line_ended_at_cr(std::FILE* f);

// Forgets (and wipes) the bytes put back and the pending line end of `f`: for a
// stream being closed, or one handed in afresh, so that a new stream at an
// address where a closed one lived starts clean. Null forgets any stream. For
// standard input it also forgets that its end was reached.
void stream_reader_reset(std::FILE* f);

// Whether the stream is the process's standard input.
bool stream_is_stdin(std::FILE* f);

// Whether the stream reads from a terminal.
bool stream_is_terminal(std::FILE* f);

// ---- terminal modes -------------------------------------------------------------

enum class tty_mode {
    keys_hidden, // echo and line editing off, one key at a time; signal keys still work
    echo_off,    // echo off, the terminal's own line editing stays
};

// Switches a terminal into a mode and puts the old mode back when destroyed.
// While it is active, the usual terminating and stopping signals first put the
// old mode back and then take their ordinary course (a previous handler runs,
// or the default action); when the process goes on afterwards (continued after a
// stop, or a handler that returned), the mode is switched on again.
// One guard can be active at a time.
class terminal_mode_guard {
public:
    terminal_mode_guard() = default;
    terminal_mode_guard(const terminal_mode_guard&) = delete;
    terminal_mode_guard& operator=(const terminal_mode_guard&) = delete;
    ~terminal_mode_guard() { release(); }

    // Returns 0 or the error number (EBUSY when another guard is active).
    int apply(int fd, tty_mode mode);
    // The same for the terminal a stdio stream reads from.
    int apply_to_stream(std::FILE* f, tty_mode mode);
    void release();
    bool active() const { return active_; }

private:
    bool active_ = false;
};

// ---- the console -------------------------------------------------------------------

// The controlling terminal (/dev/tty) read key by key without echo.
class console_keys {
public:
    console_keys() = default;
    console_keys(const console_keys&) = delete;
    console_keys& operator=(const console_keys&) = delete;
    ~console_keys() { close(); }

    // Opens the terminal and switches echo and line editing off.
    // Returns 0 or the error number (ENXIO and the like without a terminal).
    int open();
    // The next byte typed, or -1 when the terminal is gone or fails; *err
    // (when not null) is then 0 at the end of input, else the error number.
    int read_byte(int* err);
    // Writes text to the terminal (the "*" shown per key).
    void write(std::string_view text);
    void close();

private:
    int fd_ = -1;
    terminal_mode_guard guard_;
};

// ---- wide-character classes --------------------------------------------------------

// Unicode classes of one code point, as the C library classifies wide characters
// with LC_CTYPE "C.UTF-8" (or "C" when that locale is missing). The process's
// own locale is left alone.
enum wide_class_bits : unsigned {
    wide_lower = 0x1,
    wide_upper = 0x2,
    wide_punct = 0x4,
    wide_digit = 0x8,
    wide_space = 0x10,
};
unsigned wide_char_classes(u32 code_point);
