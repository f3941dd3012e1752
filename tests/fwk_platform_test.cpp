#include "fwk/fwk_files.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_dir.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_platform_proc.h"
#include "fwk/fwk_platform_tty.h"
#include "fwk/fwk_secure.h"
#include "support/test_util.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

TEST(platform_paths, join_uses_one_separator) {
    EXPECT_EQ(path_join("/tmp", "a.log"), "/tmp/a.log");
    EXPECT_EQ(path_join("/tmp/", "a.log"), "/tmp/a.log");
    EXPECT_EQ(path_join("/", "a.log"), "/a.log");
    EXPECT_EQ(path_join("dir", "a\\b"), "dir/a\\b");
    EXPECT_TRUE(path_is_absolute("/x"));
    EXPECT_FALSE(path_is_absolute("x/y"));
}

TEST(platform_files, same_file_follows_device_and_inode_not_the_name) {
    temp_dir t;
    write_file(t.file("a"), "x");
    ASSERT_EQ(::link(t.file("a").c_str(), t.file("b").c_str()), 0);
    write_file(t.file("c"), "x");
    EXPECT_TRUE(same_file(t.file("a").c_str(), t.file("b").c_str()));
    EXPECT_TRUE(same_file(t.file("a").c_str(), (t.path() + "/./a").c_str()));
    EXPECT_FALSE(same_file(t.file("a").c_str(), t.file("c").c_str()));
    EXPECT_FALSE(same_file(t.file("a").c_str(), t.file("missing").c_str()));
}

TEST(platform_files, new_private_file_is_0600_and_never_replaces_an_existing_one) {
    temp_dir t;
    unique_fd fd;
    ASSERT_EQ(open_private(t.file("new").c_str(), open_how::create_new, fd), 0);
    struct stat st {};
    ASSERT_EQ(::stat(t.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unique_fd again;
    EXPECT_EQ(open_private(t.file("new").c_str(), open_how::create_new, again), EEXIST);
    ASSERT_EQ(::symlink(t.file("new").c_str(), t.file("link").c_str()), 0);
    EXPECT_EQ(open_private(t.file("link").c_str(), open_how::truncate, again), ELOOP);
}

TEST(platform_files, replacing_writer_keeps_the_old_file_until_commit) {
    temp_dir t;
    std::string target = t.file("settings.properties");
    write_file(target, "old");
    {
        replacing_writer w;
        ASSERT_EQ(w.open(target.c_str()), 0);
        std::fputs("half", w.stream());
        // Abandoned without commit.
    }
    EXPECT_EQ(read_file(target), "old");
    replacing_writer w;
    ASSERT_EQ(w.open(target.c_str()), 0);
    std::fputs("new", w.stream());
    ASSERT_EQ(w.commit(), 0);
    EXPECT_EQ(read_file(target), "new");
    std::string listing;
    run_shell("ls -A " + t.path(), &listing);
    EXPECT_EQ(listing, "settings.properties\n");
}

TEST(platform_files, replacing_writer_last_check_runs_on_a_synced_file_before_the_rename) {
    for (const bool passes : {true, false}) {
        SCOPED_TRACE(passes ? "the check passes" : "the check fails");
        temp_dir t;
        const std::string target = t.file("out.enc");
        write_file(target, "old");
        replacing_writer w;
        ASSERT_EQ(w.open(target.c_str()), 0);
        std::fputs("new", w.stream());
        const std::string temp = w.temp_path();
        std::string seen;
        const int err = w.commit([&] {
            // The whole file is there under its temporary name; the target
            // is still the old one.
            seen = read_file(temp) + "|" + read_file(target);
            return passes;
        });
        EXPECT_EQ(seen, "new|old");
        EXPECT_EQ(err, passes ? 0 : ECANCELED);
        EXPECT_EQ(read_file(target), passes ? "new" : "old");
        EXPECT_TRUE(w.temp_path().empty());
        std::string listing;
        run_shell("ls -A " + t.path(), &listing);
        EXPECT_EQ(listing, "out.enc\n");
    }
}

TEST(platform_files, a_link_is_read_as_written_and_a_watched_file_shows_its_removal) {
    temp_dir t;
    ASSERT_EQ(::symlink("../some/where", t.file("link").c_str()), 0);
    write_file(t.file("file"), "bytes");
    char text[32];
    std::size_t length = 99;
    ASSERT_EQ(plat_read_link(t.file("link").c_str(), text, sizeof text, &length), 0);
    EXPECT_EQ(std::string(text, length), "../some/where");
    EXPECT_EQ(plat_read_link(t.file("file").c_str(), text, sizeof text, &length), EINVAL);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(plat_read_link(t.file("missing").c_str(), text, sizeof text, &length), ENOENT);
    // A text that does not fit is refused, not cut.
    EXPECT_EQ(plat_read_link(t.file("link").c_str(), text, 13, &length), ENAMETOOLONG);

    unique_fd watch;
    ASSERT_EQ(open_watch_fd(t.file("link").c_str(), watch, 0), ENOENT);
    // Too few descriptors would stay free: refused, nothing held.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest) + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int refused = open_watch_fd(t.file("file").c_str(), watch, 8);
    const int taken = open_watch_fd(t.file("file").c_str(), watch, 7);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(refused, EMFILE);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(watch.get(), lowest);
    watch.reset();
    ASSERT_EQ(open_watch_fd(t.file("file").c_str(), watch, 0), 0);
    file_status before;
    ASSERT_EQ(fd_status(watch.get(), before), 0);
    EXPECT_EQ(before.links, 1u);
    EXPECT_EQ(before.size, 5u);
    ASSERT_EQ(::unlink(t.file("file").c_str()), 0);
    file_status after;
    ASSERT_EQ(fd_status(watch.get(), after), 0);
    EXPECT_EQ(after.links, 0u);
    EXPECT_TRUE(is_descriptor_limit_error(EMFILE));
    EXPECT_TRUE(is_descriptor_limit_error(ENFILE));
    EXPECT_FALSE(is_descriptor_limit_error(ENOENT));
}

TEST(platform_files, replacing_writer_commit_new_never_replaces_a_name_taken_meanwhile) {
    // What takes the target's name between open and commit_new: nothing, a
    // file, a dangling link.
    struct taker {
        const char* name;
        std::function<void(const std::string&)> take;
        int expected;
    };
    const std::vector<taker> cases = {
        {"nothing", [](const std::string&) {}, 0},
        {"file", [](const std::string& p) { write_file(p, "other run"); }, EEXIST},
        {"dangling link",
         [](const std::string& p) { ASSERT_EQ(::symlink("missing", p.c_str()), 0); }, EEXIST},
    };
    for (const taker& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir t;
        const std::string target = t.file("DS.txt");
        replacing_writer w;
        ASSERT_EQ(w.open(target.c_str()), 0);
        std::fputs("new", w.stream());
        c.take(target);
        EXPECT_EQ(w.commit_new(), c.expected);
        EXPECT_TRUE(w.temp_path().empty());
        std::string listing;
        run_shell("ls -A " + t.path(), &listing);
        EXPECT_EQ(listing, "DS.txt\n");
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        if (c.expected == 0) {
            EXPECT_EQ(read_file(target), "new");
        } else if (S_ISLNK(st.st_mode)) {
            EXPECT_EQ(std::filesystem::read_symlink(target).string(), "missing");
        } else {
            EXPECT_EQ(read_file(target), "other run");
        }
    }
}

namespace {

// A child that takes the default signal actions (and makes no core file), runs
// `prepare` and then waits to be ended by a signal; returns once it is ready,
// or -1.
pid_t start_waiting_child(const std::function<void()>& prepare) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            std::signal(s, SIG_DFL);
        }
        disable_core_dumps();
        prepare();
        if (::write(ready[1], "r", 1) != 1) {
            ::_exit(3);
        }
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char c = 0;
    const bool is_ready = pid > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (pid > 0 && !is_ready) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return is_ready ? pid : -1;
}

// Ends the waiting child with `sig`, which must be what ends it.
void end_child_by(pid_t pid, int sig) {
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
}

} // namespace

// The signal-time clean-up: a child guards a file and private directories
// (one inside the other, the outer added first) with guards that nest, drops
// some guards again, and waits. Ended by a signal, it has taken every guarded
// path with it and nothing else: a released path stays, and a directory that
// holds a file nobody named loses only the named ones.
TEST(platform_signals, an_ending_signal_removes_the_guarded_paths_and_nothing_else) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        temp_dir t;
        const std::string output = t.file("output.tmp");
        const std::string outer = t.file("private");
        const std::string inner = outer + "/inner";
        const std::string released = t.file("released.tmp");
        const std::string crowded = t.file("crowded");
        for (const std::string& d : {outer, inner, crowded}) {
            ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
        }
        for (const std::string& f : {output, outer + "/a.txt", outer + "/b.txt", inner + "/c.txt",
                                     released, crowded + "/named", crowded + "/other"}) {
            write_file(f, "x");
        }
        const pid_t pid = start_waiting_child([&] {
            // Static: the guards stay while the child waits for its signal.
            static unlink_on_signal file_guard(output);
            static unlink_on_signal dirs;
            dirs.add_directory(outer, {"a.txt", "b.txt"});
            dirs.add_directory(inner, {"c.txt"});
            static unlink_on_signal crowded_guard;
            crowded_guard.add_directory(crowded, {"named"});
            { const unlink_on_signal dropped(released); }
            static unlink_on_signal late;
            late.add_file(released);
            late.release();
        });
        ASSERT_GT(pid, 0);
        end_child_by(pid, sig);
        namespace fs = std::filesystem;
        EXPECT_FALSE(fs::exists(output));
        EXPECT_FALSE(fs::exists(outer));
        EXPECT_TRUE(fs::exists(released));
        EXPECT_FALSE(fs::exists(crowded + "/named"));
        EXPECT_TRUE(fs::exists(crowded + "/other"));
    }
}

namespace {

// Every signal whose default action ends the process and that a handler can
// catch, written out here rather than taken from the code under test.
std::vector<int> listed_ending_signals() {
    std::vector<int> sigs{SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT,
                          SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE,
                          SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                          SIGIO,   SIGSTKFLT, SIGPWR,  SIGSYS};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        sigs.push_back(sig);
    }
    return sigs;
}

std::uint64_t mask_of(const std::vector<int>& sigs) {
    std::uint64_t m = 0;
    for (int sig : sigs) {
        m |= std::uint64_t{1} << (sig - 1);
    }
    return m;
}

// A signal mask field ("SigCgt", "SigIgn", "SigBlk") of a status file in /proc.
std::uint64_t proc_mask(const std::string& status_file, const std::string& field) {
    std::ifstream in(status_file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
        }
    }
    ADD_FAILURE() << "no " << field << " in " << status_file;
    return 0;
}

void set_all(const std::vector<int>& sigs, void (*action)(int)) {
    for (int sig : sigs) {
        std::signal(sig, action);
    }
}

} // namespace

// Every ending signal is taken by the clean-up while a guard lives, when its
// action was the default (also where a sanitizer's runtime had it: the child
// gives each its default first), and none other; one the process ignores
// stays ignored. Each one ends the child by itself once the guarded file is
// gone; the ignored ones leave the child and its file alone.
TEST(platform_signals, every_ending_signal_is_cleaned_up_after_unless_it_is_ignored) {
    const std::vector<int> sigs = listed_ending_signals();
    const std::uint64_t listed = mask_of(sigs);
    const std::uint64_t never_ending =
        mask_of({SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU});
    temp_dir t;
    const std::string file = t.file("output.tmp");
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "ignored" : "default");
        write_file(file, "x");
        const pid_t pid = start_waiting_child([&] {
            set_all(sigs, ignored ? SIG_IGN : SIG_DFL);
            static unlink_on_signal g(file);
        });
        ASSERT_GT(pid, 0);
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        const std::uint64_t caught = proc_mask(status, "SigCgt");
        if (ignored) {
            EXPECT_EQ(caught & listed, 0u);
            EXPECT_EQ(proc_mask(status, "SigIgn") & listed, listed);
            for (int sig : sigs) {
                ASSERT_EQ(::kill(pid, sig), 0);
            }
            end_child_by(pid, SIGKILL);
            EXPECT_TRUE(std::filesystem::exists(file));
        } else {
            EXPECT_EQ(caught & listed, listed) << std::hex << caught;
            EXPECT_EQ(caught & never_ending, 0u) << std::hex << caught;
            end_child_by(pid, SIGKILL);
        }
    }
    for (int sig : sigs) {
        SCOPED_TRACE(sig);
        write_file(file, "x");
        const pid_t pid = start_waiting_child([&] {
            set_all(sigs, SIG_DFL);
            static unlink_on_signal g(file);
        });
        ASSERT_GT(pid, 0);
        end_child_by(pid, sig);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// A thread started while the clean-up signals are held back holds back every
// ending signal but the faults raised on the thread that caused them, for
// good; the thread that makes the guards holds back none of them. So a signal
// sent to the process reaches that thread, which cleans up.
TEST(platform_signals, worker_threads_leave_every_ending_signal_to_the_guarding_thread) {
    const std::vector<int> sigs = listed_ending_signals();
    const std::uint64_t listed = mask_of(sigs);
    const std::uint64_t faults = mask_of({SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS});
    temp_dir t;
    const std::string file = t.file("output.tmp");
    write_file(file, "x");
    const pid_t pid = start_waiting_child([&] {
        set_all(sigs, SIG_DFL);
        static unlink_on_signal g(file);
        const cleanup_signals_held held;
        std::thread([] {
            for (;;) {
                ::pause();
            }
        }).detach();
    });
    ASSERT_GT(pid, 0);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::size_t workers = 0;
    for (const auto& e : std::filesystem::directory_iterator(tasks)) {
        const std::uint64_t blocked = proc_mask(e.path().string() + "/status", "SigBlk") & listed;
        if (e.path().filename() == std::to_string(pid)) {
            EXPECT_EQ(blocked, 0u) << "the guarding thread holds back " << std::hex << blocked;
        } else {
            ++workers;
            EXPECT_EQ(blocked, listed & ~faults) << std::hex << blocked;
        }
    }
    EXPECT_EQ(workers, 1u);
    end_child_by(pid, SIGUSR1);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The calls that create temporary files and private directories guard what
// they create themselves, as part of creating it: a child makes each, with no
// guard of its own for the writer's file, and is ended by a signal. Every
// created path is gone, the file the writer was to replace (with a name that
// leaves no room for a suffix, too) is as it was, and the creation left the
// signals as they were, so that the signal did end the child.
namespace {

std::vector<std::string> sorted_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(platform_signals, created_temporary_paths_are_guarded_from_their_creation) {
    struct creator {
        const char* name;
        std::function<void(const std::string& dir)> make;
    };
    const std::string longest(255, 'n');
    const std::vector<creator> creators = {
        {"replacing writer",
         [](const std::string& dir) {
             static replacing_writer w; // left to the signal, as a run would
             if (w.open(path_join(dir, "target").c_str()) != 0 ||
                 std::fputs("half", w.stream()) < 0 || std::fflush(w.stream()) != 0) {
                 ::_exit(3);
             }
         }},
        {"replacing writer, longest name",
         [&longest](const std::string& dir) {
             static replacing_writer w;
             if (w.open(path_join(dir, longest).c_str()) != 0 ||
                 std::fputs("half", w.stream()) < 0 || std::fflush(w.stream()) != 0) {
                 ::_exit(3);
             }
         }},
        {"private file",
         [](const std::string& dir) {
             static unlink_on_signal g;
             static unique_fd fd;
             if (open_private(path_join(dir, "capture.log").c_str(), open_how::create_new_rw, fd,
                              &g) != 0) {
                 ::_exit(3);
             }
         }},
        // Whatever comes into it goes with it, a subdirectory too.
        {"private directory",
         [](const std::string& dir) {
             static unlink_on_signal g;
             static std::string made;
             static unique_fd fd;
             if (make_private_dir(dir, "sysq", made, g) != 0 ||
                 open_private(path_join(made, "result.txt.tmpAbc123").c_str(), open_how::create_new,
                              fd) != 0 ||
                 ::mkdir(path_join(made, "sub").c_str(), 0700) != 0) {
                 ::_exit(3);
             }
             write_file(path_join(made, "sub/inner.txt"), "x");
         }},
    };
    for (const creator& c : creators) {
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(sig));
            temp_dir t;
            write_file(t.file("target"), "old");
            write_file(t.file(longest), "old");
            const std::vector<std::string> before = sorted_names(t.path());
            const pid_t pid = start_waiting_child([&] { c.make(t.path()); });
            ASSERT_GT(pid, 0);
            EXPECT_EQ(sorted_names(t.path()).size(), before.size() + 1) << "nothing was created";
            end_child_by(pid, sig);
            EXPECT_EQ(sorted_names(t.path()), before);
            EXPECT_EQ(read_file(t.file("target")), "old");
            EXPECT_EQ(read_file(t.file(longest)), "old");
        }
    }
}

namespace {

// Whether thread `tid` of this process sleeps in the flock system call: its
// system call, or where the kernel has it wait when that is hidden.
bool thread_waits_in_flock(long tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream syscall_file(task + "/syscall");
    long call = -1;
    if (syscall_file >> call && call == SYS_flock) {
        return true;
    }
    std::ifstream wchan_file(task + "/wchan");
    std::string wchan;
    return static_cast<bool>(wchan_file >> wchan) && wchan.find("lock") != std::string::npos;
}

} // namespace

// The directory lock has one holder at a time: another taker without a wait
// is refused; one that waits is told once, sleeps in the lock until the holder
// lets go, and then holds it. A holder ended by SIGKILL leaves no lock behind,
// the directory never holds a lock file, and a path that is no directory is
// an error.
TEST(platform_dir, a_directory_lock_has_one_holder_and_ends_with_it) {
    temp_dir t;
    const std::string dir = t.path();
    directory_lock first;
    ASSERT_EQ(first.take(dir.c_str(), nullptr), 0);
    EXPECT_TRUE(first.held());
    {
        directory_lock second;
        EXPECT_EQ(second.take(dir.c_str(), nullptr), EWOULDBLOCK);
        EXPECT_FALSE(second.held());
    }

    directory_lock waiter;
    std::atomic<int> told{0};
    std::atomic<long> tid{0};
    int waited = -1;
    std::thread taker([&] {
        tid = ::syscall(SYS_gettid);
        waited = waiter.take(dir.c_str(), [&] { ++told; });
    });
    bool asleep = false;
    for (int i = 0; i < 600000 && !asleep; ++i) {
        asleep = told.load() == 1 && thread_waits_in_flock(tid.load());
        if (!asleep) {
            ::usleep(100);
        }
    }
    EXPECT_TRUE(asleep);
    first.release();
    taker.join();
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(waiter.held());
    waiter.release();

    const pid_t pid = start_waiting_child([&] {
        static directory_lock in_child;
        if (in_child.take(dir.c_str(), nullptr) != 0) {
            ::_exit(4);
        }
    });
    ASSERT_GT(pid, 0);
    directory_lock after;
    EXPECT_EQ(after.take(dir.c_str(), nullptr), EWOULDBLOCK);
    end_child_by(pid, SIGKILL);
    EXPECT_EQ(after.take(dir.c_str(), nullptr), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    directory_lock none;
    EXPECT_EQ(none.take(t.file("missing").c_str(), nullptr), ENOENT);
    write_file(t.file("plain"), "x");
    EXPECT_EQ(none.take(t.file("plain").c_str(), nullptr), ENOTDIR);
    EXPECT_FALSE(none.held());
}

// A file the run created and wrote nothing to is removed only while it is
// still empty and its name still leads to it: another opener may have filled
// it, or the name may lead to another file (which may even have the number
// the first had, once that is freed: the check goes through the open stream).
TEST(platform_files, an_own_empty_file_is_removed_only_while_it_is_that_file) {
    struct change {
        const char* name;
        std::function<void(const std::string& path)> make;
        int result;
        const char* left; // what the name holds afterwards; nullptr when gone
    };
    const std::vector<change> changes = {
        {"nothing", [](const std::string&) {}, 0, nullptr},
        {"filled by another opener", [](const std::string& p) { write_file(p, "a whole log"); },
         ENOTEMPTY, "a whole log"},
        {"name taken by another empty file",
         [](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             write_file(p, "");
         },
         ENOENT, ""},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.name);
        temp_dir t;
        const std::string log = t.file("tamro.txt");
        unique_file f;
        file_status st;
        bool created = false;
        ASSERT_EQ(open_log_stream(log.c_str(), false, f, st, &created), 0);
        ASSERT_TRUE(created);
        c.make(log);
        EXPECT_EQ(remove_if_still_empty(f.get(), log.c_str()), c.result);
        f.reset();
        if (c.left == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(log));
        } else {
            EXPECT_EQ(read_file(log), c.left);
        }
    }
}

// A private directory is emptied only through the descriptor held for it and
// its name removed only while it names that directory: one moved away and
// replaced by another of the same name leaves the other with all it holds.
TEST(platform_files, a_private_directory_removes_only_itself) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "in place");
        temp_dir t;
        std::string made;
        {
            private_dir d;
            ASSERT_EQ(d.make(t.path(), "sysq"), 0);
            made = d.path();
            write_file(path_join(made, "System_State_Info.txt"), "KernelRandom=00");
            if (replaced) {
                ASSERT_EQ(::rename(made.c_str(), t.file("moved").c_str()), 0);
                ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
                ASSERT_EQ(::mkdir(path_join(made, "sub").c_str(), 0700), 0);
                write_file(path_join(made, "sub/theirs.txt"), "theirs");
            }
        }
        if (replaced) {
            EXPECT_EQ(read_file(path_join(made, "sub/theirs.txt")), "theirs");
            EXPECT_TRUE(sorted_names(t.file("moved")).empty()) << "what the run wrote was left";
        } else {
            EXPECT_FALSE(std::filesystem::exists(made));
        }
    }
}

// Handing the written part to writeback on the way changes nothing in what
// the file holds when it is committed, whether or not stdio still buffers part
// of it.
TEST(platform_files, writeback_on_the_way_keeps_every_byte) {
    temp_dir t;
    const std::string target = t.file("big.bin");
    std::vector<unsigned char> block(1 << 20);
    replacing_writer w;
    ASSERT_EQ(w.open(target.c_str()), 0);
    w.start_writeback(); // nothing written yet
    for (int m = 0; m < 20; ++m) {
        std::fill(block.begin(), block.end(), static_cast<unsigned char>(m * 13 + 1));
        ASSERT_EQ(std::fwrite(block.data(), 1, block.size() - m, w.stream()), block.size() - m);
        w.start_writeback();
    }
    ASSERT_EQ(w.commit(), 0);
    std::ifstream in(target, std::ios::binary);
    for (int m = 0; m < 20; ++m) {
        std::vector<unsigned char> got(block.size() - m);
        in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
        ASSERT_EQ(static_cast<std::size_t>(in.gcount()), got.size());
        ASSERT_TRUE(std::all_of(
            got.begin(), got.end(),
            [m](unsigned char c) { return c == static_cast<unsigned char>(m * 13 + 1); }))
            << "megabyte " << m;
    }
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
}

// The processors a process may use are those of its affinity mask, not all
// the machine has: restricted to one, it counts one.
TEST(platform_process, usable_processors_follow_the_affinity_mask) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(usable_cpu_count(), static_cast<u32>(CPU_COUNT(&mine)));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &mine)) {
                CPU_SET(c, &one);
                break;
            }
        }
        const bool ok = sched_setaffinity(0, sizeof one, &one) == 0 && usable_cpu_count() == 1;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(platform_env, temp_directory_order_and_limit) {
    const char* saved_temp = std::getenv("TEMP");
    const char* saved_tmpdir = std::getenv("TMPDIR");
    std::string keep_temp = saved_temp ? saved_temp : "";
    std::string keep_tmpdir = saved_tmpdir ? saved_tmpdir : "";
    std::string out;
    ::setenv("TEMP", "/from/temp", 1);
    ::setenv("TMPDIR", "/from/tmpdir", 1);
    ASSERT_TRUE(get_temp_env(out));
    EXPECT_EQ(out, "/from/temp");
    ::setenv("TEMP", "", 1);
    ASSERT_TRUE(get_temp_env(out));
    EXPECT_EQ(out, "/from/tmpdir");
    ::unsetenv("TEMP");
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(get_temp_env(out));
    EXPECT_EQ(out, "/tmp");
    ::setenv("TEMP", std::string(1025, 'x').c_str(), 1);
    EXPECT_FALSE(get_temp_env(out));
    saved_temp ? ::setenv("TEMP", keep_temp.c_str(), 1) : ::unsetenv("TEMP");
    saved_tmpdir ? ::setenv("TMPDIR", keep_tmpdir.c_str(), 1) : ::unsetenv("TMPDIR");
}

TEST(platform_format, pointers_have_a_fixed_width) {
    EXPECT_EQ(fmt_ptr(nullptr), "0x0000000000000000");
    EXPECT_EQ(fmt_ptr(reinterpret_cast<void*>(0xabcdefULL)), "0x0000000000abcdef");
    EXPECT_EQ(strprintf("%s-%05u", "a", 42u), "a-00042");
    EXPECT_EQ(strprintf("%s", std::string(2000, 'z').c_str()).size(), 2000u);
}

TEST(platform_process, core_dumps_are_switched_off_and_the_outcome_reported) {
    EXPECT_EQ(disable_core_dumps(), 0);
    struct rlimit rl {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, 0u);
    EXPECT_EQ(rl.rlim_max, 0u);
}

TEST(platform_process, input_a_child_never_reads_is_reported_not_ignored) {
    // More than a pipe holds, to a program that ends at once.
    const std::vector<unsigned char> data(256 * 1024, 'x');
    proc_outcome outcome;
    ASSERT_EQ(proc_run({"true"}, data, -1, outcome), 0);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.input_error, EPIPE);
    // Input the child reads whole is no error.
    ASSERT_EQ(proc_run({"sh", "-c", "cat >/dev/null"}, data, -1, outcome), 0);
    EXPECT_EQ(outcome.input_error, 0);
}

namespace {

// Whether a process is gone: no longer there, or ended and waiting to be
// reaped by whoever adopted it.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return true;
    }
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Waits (by polling, at most 10 seconds) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) {
            return true;
        }
        ::usleep(5000);
    }
    return done();
}

} // namespace

// A command that ends with its caller: the caller, waiting for it in a private
// directory guarded as a whole, is ended by a clean-up signal while the
// command and a process it started keep writing there. Both are killed and
// gone, the caller was ended by its signal, and the directory is gone, with
// what they wrote in it.
TEST(platform_signals, a_tied_command_ends_with_its_caller_and_leaves_nothing) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        temp_dir t;
        const std::string pids = t.file("pids");
        // The command names itself and its own child once both write.
        const std::string script = "(while :; do echo x >>child.txt; sleep 0.01; done) & "
                                   "echo x >own.txt; while [ ! -s child.txt ]; do sleep 0.01; "
                                   "done; echo \"$$ $!\" >\"$1\"; "
                                   "while :; do echo x >>own.txt; sleep 0.01; done";
        const pid_t caller = ::fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                std::signal(s, SIG_DFL);
            }
            disable_core_dumps();
            private_dir d;
            if (d.make(t.path(), "sysq") != 0) {
                ::_exit(3);
            }
            proc_outcome outcome;
            proc_options options;
            options.work_dir = d.path().c_str();
            options.end_with_caller = true;
            proc_run_pipeline(
                std::vector<std::vector<std::string>>{{"sh", "-c", script, "sh", pids + ".new"}},
                {}, -1, outcome, options);
            ::_exit(4); // the command never ends by itself
        }
        // Taken up only once complete: renamed into place.
        ASSERT_TRUE(eventually([&] {
            return std::filesystem::exists(pids + ".new") && !read_file(pids + ".new").empty() &&
                   ::rename((pids + ".new").c_str(), pids.c_str()) == 0;
        }));
        pid_t command = 0;
        pid_t child = 0;
        {
            std::ifstream in(pids);
            in >> command >> child;
        }
        ASSERT_GT(command, 0);
        ASSERT_GT(child, 0);
        EXPECT_EQ(sorted_names(t.path()).size(), 2u); // the directory and the names
        end_child_by(caller, sig);
        EXPECT_TRUE(process_gone(command)) << "the command outlived its caller";
        EXPECT_TRUE(eventually([&] { return process_gone(child); }))
            << "what the command started outlived its caller";
        EXPECT_EQ(sorted_names(t.path()), std::vector<std::string>{"pids"});
    }
}

TEST(secure_buffers, wipe_clears_contents_in_place) {
    secure_bytes b(64, 0xAB);
    b.wipe();
    for (unsigned char c : b) {
        EXPECT_EQ(c, 0);
    }
    secure_array<u32, 8> a;
    a.fill(7);
    a.wipe();
    for (u32 v : a) {
        EXPECT_EQ(v, 0u);
    }
}

// ---- the shared byte reader ------------------------------------------------------------

namespace {

// Leaves the reader with bytes put back and a pending line end for `f`.
void leave_state_behind(std::FILE* f) {
    const std::array<u8, 2> back{'z', 'z'};
    ASSERT_TRUE(stream_unread_bytes(f, back));
    stream_line_ended_at_cr(f);
}

// The bytes the reader gives for `f` up to the end of input.
std::string read_all(std::FILE* f) {
    std::string out;
    for (int c = stream_read_byte(f, nullptr); c >= 0; c = stream_read_byte(f, nullptr)) {
        out.push_back(static_cast<char>(c));
    }
    return out;
}

unique_file open_text(const temp_dir& dir, const std::string& name, std::string_view text) {
    write_file(dir.file(name), text);
    return unique_file(std::fopen(dir.file(name).c_str(), "rb"));
}

} // namespace

TEST(stream_reader, a_stream_opened_where_a_closed_one_lived_starts_clean) {
    temp_dir dir;
    int reused = 0;
    for (int i = 0; i < 8; ++i) {
        unique_file old = open_text(dir, "old", "line\r");
        ASSERT_TRUE(old);
        const std::FILE* old_address = old.get();
        EXPECT_EQ(read_all(old.get()), "line\r");
        leave_state_behind(old.get());
        old.reset();
        unique_file next = open_text(dir, "next", "\nnext");
        ASSERT_TRUE(next);
        reused += next.get() == old_address ? 1 : 0;
        // Neither the put-back bytes nor the pending line end of the closed stream.
        EXPECT_EQ(read_all(next.get()), "\nnext") << i;
    }
    if (reused == 0) {
        GTEST_SKIP() << "the C library never reused a stream's address";
    }
}

TEST(stream_reader, handing_in_a_stream_or_dropping_its_context_starts_it_clean) {
    temp_dir dir;
    unique_file f = open_text(dir, "in", "\nrest");
    ASSERT_TRUE(f);
    auto ctx = make_context();
    leave_state_behind(f.get());
    // The same pointer handed in again stands for a new stream at that address.
    ASSERT_EQ(set_input_file_pointer(ctx.get(), f.get()), 1);
    EXPECT_EQ(read_all(f.get()), "\nrest");

    std::rewind(f.get());
    leave_state_behind(f.get());
    ctx.reset();
    EXPECT_EQ(read_all(f.get()), "\nrest");
}

TEST(stream_reader, reset_forgets_only_the_stream_it_names) {
    temp_dir dir;
    unique_file f = open_text(dir, "f", "\nab");
    unique_file other = open_text(dir, "other", "x");
    ASSERT_TRUE(f);
    ASSERT_TRUE(other);
    leave_state_behind(f.get());
    stream_reader_reset(other.get());
    // f keeps its put-back bytes; the pending line end met a put-back byte.
    EXPECT_EQ(read_all(f.get()), "zz\nab");

    std::rewind(f.get());
    leave_state_behind(f.get());
    stream_reader_reset(f.get());
    EXPECT_EQ(read_all(f.get()), "\nab");
}

namespace {

// The state letter of a process ('S' sleeping, 'Z' ended, ...), 'X' when gone.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 'X' : text[paren + 2];
}

// Waits until the child has read everything in the pipe and gone to sleep or
// ended: a reader that takes an empty pipe for the end has then seen it empty.
void wait_until_read_and_asleep(pid_t pid, int write_end) {
    for (;;) {
        int left = 0;
        const char state = process_state(pid);
        if (state == 'Z' || state == 'X' || ::ioctl(write_end, FIONREAD, &left) != 0 ||
            (left == 0 && state == 'S')) {
            return;
        }
        sched_yield();
    }
}

// Runs `fn` in a child whose standard input is a pipe (non-blocking when asked)
// that gets the pieces in turn, each once the child has read the one before
// and waits, then its end; returns the text `fn` gives back, or
// "<child failed>".
std::string on_standard_input_in_pieces(std::initializer_list<std::string> pieces,
                                        bool non_blocking, const std::function<std::string()>& fn) {
    int in[2];
    int back[2];
    if (::pipe(in) != 0 || ::pipe(back) != 0) {
        return "<pipe failed>";
    }
    if (non_blocking && ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK) != 0) {
        return "<fcntl failed>";
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(in[1]);
        ::close(back[0]);
        ::dup2(in[0], STDIN_FILENO);
        ::close(in[0]);
        const std::string text = fn();
        (void)!::write(back[1], text.data(), text.size());
        std::_Exit(0);
    }
    ::close(back[1]);
    bool first = true;
    for (const std::string& piece : pieces) {
        if (!first && pid > 0) {
            wait_until_read_and_asleep(pid, in[1]);
        }
        first = false;
        // Small pieces only: the pipe holds each whole. The read end stays
        // open here, so that a child already gone is no broken pipe.
        (void)!::write(in[1], piece.data(), piece.size());
    }
    ::close(in[1]);
    ::close(in[0]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(back[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(back[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "<child failed>";
    }
    return text;
}

// The same with all of `input` at once, on a blocking pipe.
std::string on_standard_input(const std::string& input, const std::function<std::string()>& fn) {
    return on_standard_input_in_pieces({input}, false, fn);
}

// Bulk reads of the given sizes: each piece in brackets, then the error of the last.
std::string read_in_pieces(std::FILE* f, std::initializer_list<std::size_t> sizes) {
    std::string out;
    int err = 0;
    for (std::size_t size : sizes) {
        std::vector<u8> buf(size);
        std::size_t got = 0;
        err = stream_read_bytes(f, buf, &got);
        out += "[" + std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got)) + "]";
    }
    return out + (err == 0 ? "" : " error " + std::to_string(err));
}

// Byte reads up to the end of input or a failed read, then the error of that.
std::string read_bytes_to_the_end(std::FILE* f) {
    int err = 0;
    std::string out;
    for (int c = stream_read_byte(f, &err); c >= 0; c = stream_read_byte(f, &err)) {
        out.push_back(static_cast<char>(c));
    }
    return out + (err == 0 ? "" : " error " + std::to_string(err));
}

void nothing_before(std::FILE*) {}

void one_byte_read(std::FILE* f) {
    (void)stream_read_byte(f, nullptr);
}

} // namespace

// Standard input carries typed secrets: it is read no further than the reader
// has got, so nothing past the entry in hand sits in any buffer of the process
// (stdio would have read the whole pipe into its own).
TEST(stream_reader, standard_input_is_not_read_ahead) {
    const std::string rest = on_standard_input("first\r\nsecond\nthird", [] {
        std::string line;
        for (int c = stream_read_byte(stdin, nullptr); c >= 0 && c != '\r';
             c = stream_read_byte(stdin, nullptr)) {
            line.push_back(static_cast<char>(c));
        }
        stream_line_ended_at_cr(stdin);
        std::string left;
        char buf[64];
        for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) {
            left.append(buf, static_cast<std::size_t>(n));
        }
        return line + "|" + left;
    });
    EXPECT_EQ(rest, "first|\nsecond\nthird");
}

// Bulk reads give what byte reads give: put-back bytes first, a line feed after
// a line ended at CR skipped, short only at the end, on standard input as on
// any other stream.
TEST(stream_reader, bulk_reads_take_put_back_bytes_and_line_ends_as_byte_reads_do) {
    struct bulk_case {
        const char* name;
        std::string input;
        void (*before)(std::FILE*);
        std::initializer_list<std::size_t> sizes;
        std::string expected;
    };
    const bulk_case cases[] = {
        {"plain", "abcdef", nothing_before, {4, 4, 4}, "[abcd][ef][]"},
        {"put back and line end", "\nabc", leave_state_behind, {2, 8}, "[zz][\nabc]"},
        {"line feed after CR", "\nabc", stream_line_ended_at_cr, {8}, "[abc]"},
        {"no line feed after CR", "xy", stream_line_ended_at_cr, {8}, "[xy]"},
        {"byte then bulk", "pq\nrs", one_byte_read, {8}, "[q\nrs]"},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unique_file f = open_text(dir, "in", c.input);
        ASSERT_TRUE(f);
        stream_reader_reset(nullptr);
        c.before(f.get());
        EXPECT_EQ(read_in_pieces(f.get(), c.sizes), c.expected) << "file stream";
        EXPECT_EQ(on_standard_input(c.input,
                                    [&c] {
                                        c.before(stdin);
                                        return read_in_pieces(stdin, c.sizes);
                                    }),
                  c.expected)
            << "standard input";
    }
    stream_reader_reset(nullptr);
}

// As with stdio, an end of input typed at a terminal ends every later entry too,
// until standard input is handed in afresh.
TEST(stream_reader, end_of_standard_input_is_final_until_it_is_handed_in_afresh) {
    const std::string seen = on_standard_input("ab", [] {
        std::string out = read_all(stdin);
        int more[2];
        if (::pipe(more) != 0 || ::write(more[1], "cd", 2) != 2) {
            return std::string("<pipe failed>");
        }
        ::close(more[1]);
        ::dup2(more[0], STDIN_FILENO);
        out += "|" + read_all(stdin);
        stream_reader_reset(stdin);
        return out + "|" + read_all(stdin);
    });
    EXPECT_EQ(seen, "ab||cd");
}

// A standard input handed over non-blocking has nothing yet, not its end, when
// the writer is slower than the reader: the rest of a line written in pieces
// is waited for, by byte reads and bulk reads alike.
TEST(stream_reader, non_blocking_standard_input_is_waited_for_not_taken_for_the_end) {
    struct piece_case {
        const char* name;
        std::function<std::string()> reader;
        std::string expected;
    };
    const piece_case cases[] = {
        {"byte reads", [] { return read_bytes_to_the_end(stdin); }, "Pass#Word9\n"},
        {"bulk read", [] { return read_in_pieces(stdin, {16}); }, "[Pass#Word9\n]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream_reader_reset(nullptr);
        EXPECT_EQ(on_standard_input_in_pieces({"Pass", "#Wor", "d9\n"}, true, c.reader),
                  c.expected);
    }
    stream_reader_reset(nullptr);
}

TEST(stream_reader, a_failed_read_is_reported_not_taken_for_the_end) {
    const std::string expected = "[] error " + std::to_string(EBADF);
    // Standard input that cannot be read.
    auto unreadable = [](const std::function<std::string()>& reader) {
        return on_standard_input("", [&reader] {
            const int w = ::open("/dev/null", O_WRONLY);
            ::dup2(w, STDIN_FILENO);
            return reader();
        });
    };
    EXPECT_EQ(unreadable([] { return read_in_pieces(stdin, {4}); }), expected);
    EXPECT_EQ(unreadable([] { return read_bytes_to_the_end(stdin); }),
              " error " + std::to_string(EBADF));
    temp_dir dir;
    unique_file f(std::fopen(dir.file("out").c_str(), "wb"));
    ASSERT_TRUE(f);
    EXPECT_EQ(read_in_pieces(f.get(), {4}), expected);
}

namespace {

// Whether `line` calls `name`: the name followed by "(", not part of a longer name.
bool calls(const std::string& line, const std::string& name) {
    for (std::size_t at = line.find(name + "("); at != std::string::npos;
         at = line.find(name + "(", at + 1)) {
        const unsigned char before = at == 0 ? ' ' : static_cast<unsigned char>(line[at - 1]);
        if (!std::isalnum(before) && before != '_') {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(platform_layer, file_calls_and_path_joins_stay_in_the_platform_layer) {
    // Files are opened, positioned and named only through the platform layer;
    // the system-information collectors join paths with path_join.
    const std::filesystem::path top = std::filesystem::path(TAMRO_TEST_DATA_DIR) / ".." / "..";
    std::vector<std::string> found;
    for (const char* dir : {"fwk", "crypt", "tamro", "utf", "utilities"}) {
        if (!std::filesystem::is_directory(top / dir)) {
            continue;
        }
        for (const auto& e : std::filesystem::directory_iterator(top / dir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("fwk_platform", 0) == 0 ||
                (e.path().extension() != ".cpp" && e.path().extension() != ".h")) {
                continue;
            }
            std::ifstream in(e.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                bool bad = false;
                for (const char* f :
                     {"fopen", "freopen", "fdopen", "fseek", "fseeko", "ftell", "ftello"}) {
                    bad = bad || calls(line, f);
                }
                if (name == "fwk_sysinfo.cpp") {
                    bad = bad || line.find("/\" +") != std::string::npos ||
                          line.find("+ \"/") != std::string::npos;
                }
                if (bad) {
                    found.push_back(std::string(dir) + "/" + name + ":" + std::to_string(n) + ": " +
                                    line);
                }
            }
        }
    }
    for (const auto& f : found) {
        ADD_FAILURE() << f;
    }
}

TEST(build_hardening, programs_are_built_as_a_distribution_package_builds_them) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer tree keeps its own flags";
#endif
    // This test program and every suite program built beside it.
    std::vector<std::string> files = {std::filesystem::read_symlink("/proc/self/exe").string()};
    for (const char* prog :
         {"tamro", "tamro_auth", "tamro_indir", "tamro_sdgen", "tamro_csum", "tamro_sysq"}) {
        const std::string path = binary_dir() + "/" + prog;
        if (std::filesystem::is_regular_file(path)) {
            files.push_back(path);
        }
    }
    auto line_with = [](const std::string& text, const std::string& key) {
        const std::size_t at = text.find(key);
        if (at == std::string::npos) {
            return std::string();
        }
        const std::size_t end = text.find('\n', at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f);
        std::string out;
        ASSERT_EQ(run_shell("readelf -W -h -l -d --dyn-syms '" + f + "' 2>&1", &out), 0) << out;
        EXPECT_NE(line_with(out, "Type:").find("DYN"), std::string::npos)
            << "not position-independent";
        EXPECT_NE(out.find("GNU_RELRO"), std::string::npos) << "no read-only relocations";
        EXPECT_TRUE(out.find("BIND_NOW") != std::string::npos ||
                    line_with(out, "(FLAGS_1)").find(" NOW") != std::string::npos)
            << "relocations not bound at start";
        EXPECT_NE(out.find("__stack_chk_fail"), std::string::npos) << "no stack protector";
        bool fortified = false;
        for (const char* chk : {"__vsnprintf_chk", "__snprintf_chk", "__memcpy_chk",
                                "__memmove_chk", "__memset_chk", "__fgets_chk", "__read_chk"}) {
            fortified = fortified || out.find(chk) != std::string::npos;
        }
        EXPECT_TRUE(fortified) << "no fortified C library calls";
    }
}

// Key material of a whole run lives in one such record: it starts zeroed,
// sits in pages of its own (locked into RAM where the limits allow), and
// wipe() clears every byte.
TEST(platform_memory, secure_locked_record_starts_zeroed_and_wipes_all_of_itself) {
    struct record {
        std::array<unsigned char, 300000> bytes;
        std::array<u32, 1000> words;
    };
    secure_locked<record> r;
    ASSERT_EQ(r.allocate(), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.get()) % 4096, 0u);
    for (unsigned char b : r->bytes) {
        ASSERT_EQ(b, 0);
    }
    r->bytes.fill(0xA5);
    r->words.fill(0xDEADBEEF);
    r.wipe();
    EXPECT_TRUE(
        std::all_of(r->bytes.begin(), r->bytes.end(), [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(r->words.begin(), r->words.end(), [](u32 w) { return w == 0; }));
    // Where the limit leaves room (the lock is best effort), it is taken.
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_MEMLOCK, &lim) == 0 &&
        (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= (64u << 20))) {
        EXPECT_TRUE(r.locked());
    }
}
