/*
 * Gathers system information on Linux from /proc, /sys, the os-release file and the hooks in a
 * sysinfo_sources value, and turns it into named categories of key=value instances.
 * irrg_run_sys_query collects each requested query, formats it and writes it as a result file in
 * an output directory; irrg_get_sys_info later reads one such file back into a single string or
 * into per-category strings, then removes it. Every path passes through source_path, so a test
 * root can stand in for the live system, while live_sysinfo_sources points the root at "/" and the
 * hooks at the platform calls. The state query carries fresh kernel random bytes, so its values,
 * text and any result a failed run leaves are wiped or removed on every exit path.
 */
#include "fwk/fwk_sysinfo.h"

#include "fwk/fwk_args.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_sort.h"
#include "fwk/fwk_time.h"
#include "fwk/fwk_validate.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// The query IDs are bit flags, and this order is kept both when the result files are written and
// when names are matched: long identity first, then state, then short identity.
constexpr std::array<u32, 3> query_order = {QRY_SYSTEM_ID_INFO_LONG, QRY_SYSTEM_STATE_INFO,
                                            QRY_SYSTEM_ID_INFO_SHORT};

// ---- reading the sources -------------------------------------------------------

// `path` is absolute; under a test root it becomes a path below that root.
std::string source_path(const sysinfo_sources& src, std::string_view path) {
    // An empty root, or "/", means the live system, and the absolute path is returned as it is.
    if (src.root.empty() || src.root == "/") {
        return std::string(path);
    }
    std::string_view root(src.root);
    // Trailing separators of the root go, but a lone "/" is kept. With root "/tmp/r//" and path
    // "/proc/stat", the root becomes "/tmp/r" and the path "proc/stat" before path_join puts them
    // together.
    while (root.size() > 1 && root.back() == path_separator) {
        root.remove_suffix(1);
    }
    // A leading separator would make the joined path absolute again, so every one is stripped from
    // the path.
    while (!path.empty() && path.front() == path_separator) {
        path.remove_prefix(1);
    }
    return path_join(root, path);
}

// The six whitespace characters of the C locale. The test is written out rather than calling
// isspace, so the result does not depend on the current locale.
bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Strips those characters from both ends. A string made only of blanks comes back empty, since b
// then meets e.
std::string trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && is_blank(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && is_blank(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return std::string(s.substr(b, e - b));
}

// A value must stay on its one line of the result file: control characters
// become blanks, and blanks at either end go.
std::string clean_value(std::string_view s) {
    // Works on a copy, so the caller's text is never changed.
    std::string out(s);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        // Bytes 0x80 and above are left alone, so UTF-8 text survives. For example "\tA\x01B \n"
        // becomes " A B  " and then "A B" after the trim.
        if (u < 0x20 || u == 0x7f) {
            c = ' ';
        }
    }
    return trim(out);
}

// The content of a one-value file (DMI, sysfs attributes), or empty.
std::string read_value(const sysinfo_sources& src, std::string_view path) {
    std::string text;
    // One-value files are capped at 4096 bytes. A missing or unreadable file gives an empty value
    // rather than an error, so a category simply shows that key with nothing after the '='.
    if (read_small_file(source_path(src, path), text, 4096) != 0) {
        return {};
    }
    return clean_value(text);
}

std::string read_text(const sysinfo_sources& src, std::string_view path) {
    std::string text;
    // No size cap is passed here, so whatever default read_small_file applies is used; as with
    // read_value, any failure yields empty text.
    if (read_small_file(source_path(src, path), text) != 0) {
        return {};
    }
    return text;
}

// Splits on '\n' and drops one '\r' before it. "a\r\nb\n" gives {"a","b"}: a final newline adds no
// empty line, because the text is then empty and the loop stops. "a\n\nb" keeps the empty middle
// line, and empty text gives no lines at all.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool parse_u64(std::string_view s, u64& out) {
    // More than 20 digits can never fit in 64 bits, so such text is refused before any arithmetic.
    // Empty text is refused as well.
    if (s.empty() || s.size() > 20) {
        return false;
    }
    u64 v = 0;
    // Only the ASCII digits are accepted: no sign, blank or separator may appear anywhere.
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        u64 d = static_cast<u64>(c - '0');
        // Checks for overflow before multiplying: "18446744073709551615" is accepted, while
        // "18446744073709551616" fails on its last digit. On any failure out is left unchanged.
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    out = v;
    return true;
}

std::string u64_text(u64 v) {
    return strprintf("%" PRIu64, v);
}

// "Key:   value kB" lines of /proc/meminfo, values in kB.
std::map<std::string, u64> read_meminfo(const sysinfo_sources& src) {
    // A line such as "MemTotal:       16318480 kB" gives the key "MemTotal" and the value
    // 16318480. Lines with no colon, or whose first word after the colon is not a number, are
    // skipped. If a key appears twice, the later line wins.
    std::map<std::string, u64> out;
    for (const auto& line : split_lines(read_text(src, "/proc/meminfo"))) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string rest = trim(std::string_view(line).substr(colon + 1));
        // The unit after the number is cut off at the first space; a value with no unit is parsed
        // whole, since substr with npos takes the rest of the string.
        std::size_t blank = rest.find(' ');
        u64 v = 0;
        if (parse_u64(std::string_view(rest).substr(0, blank), v)) {
            out[line.substr(0, colon)] = v;
        }
    }
    return out;
}

std::string meminfo_value(const std::map<std::string, u64>& mem, const char* key) {
    auto it = mem.find(key);
    // An absent key yields an empty string, which is not the same as "0".
    return it == mem.end() ? std::string() : u64_text(it->second);
}

// The value of one KEY=value line of os-release, quotes and escapes removed.
std::string os_release_value(const sysinfo_sources& src, std::string_view key) {
    // The second file is tried only when the first one gives empty text, whether it is missing,
    // unreadable or empty.
    std::string text = read_text(src, "/etc/os-release");
    if (text.empty()) {
        text = read_text(src, "/usr/lib/os-release");
    }
    for (const auto& raw : split_lines(text)) {
        std::string line = trim(raw);
        // Needs the exact key followed straight by '='. This way "NAME" does not match
        // "NAME_X=..." or "PRETTY_NAME=..."; the first line that matches is the one used.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
            line[key.size()] != '=') {
            continue;
        }
        std::string_view v = std::string_view(line).substr(key.size() + 1);
        std::string out;
        // A quoted value runs up to its closing quote, or to the end of the line if there is none.
        // Inside double quotes a backslash takes the next character literally, so PRETTY_NAME="A
        // \"B\"" gives A "B". Inside single quotes backslashes are kept as they are.
        if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
            char quote = v.front();
            for (std::size_t i = 1; i < v.size() && v[i] != quote; ++i) {
                if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) {
                    ++i;
                }
                out.push_back(v[i]);
            }
        } else {
            // An unquoted value is taken as it stands; the line was already trimmed, so it has no
            // blanks at its ends.
            out.assign(v);
        }
        return clean_value(out);
    }
    return {};
}

// Fields of the "cpu " line of /proc/stat, and its "btime".
struct proc_stat_info {
    // The numbers of the aggregate "cpu " line, in the order they appear; the per-core lines
    // "cpu0", "cpu1" and so on are not matched, because they lack the space.
    std::vector<u64> cpu;
    // Already converted back to decimal text, or left empty when the line is missing or does not
    // parse.
    std::string btime;
};

proc_stat_info read_proc_stat(const sysinfo_sources& src) {
    proc_stat_info out;
    for (const auto& line : split_lines(read_text(src, "/proc/stat"))) {
        // rfind with position 0 tests only for the prefix, so this matches just the line that
        // begins "cpu ".
        if (line.rfind("cpu ", 0) == 0) {
            std::string_view rest = std::string_view(line).substr(4);
            while (!rest.empty()) {
                while (!rest.empty() && rest.front() == ' ') {
                    rest.remove_prefix(1);
                }
                std::size_t blank = rest.find(' ');
                u64 v = 0;
                // A field that does not parse is left out rather than stored as 0, so the fields
                // after it move down one place in the vector.
                if (!rest.empty() && parse_u64(rest.substr(0, blank), v)) {
                    out.cpu.push_back(v);
                }
                rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank);
            }
        } else if (line.rfind("btime ", 0) == 0) {
            u64 v = 0;
            if (parse_u64(trim(std::string_view(line).substr(6)), v)) {
                out.btime = u64_text(v);
            }
        }
    }
    return out;
}

// Share of the CPU time since boot that was not idle, in whole percent.
std::string load_percentage(const proc_stat_info& st) {
    // At least the first four fields (user, nice, system, idle) are needed. The total adds up at
    // most the first eight, and idle counts field 3 plus field 4 (iowait) when that field is
    // present.
    if (st.cpu.size() < 4) {
        return {};
    }
    u64 total = 0;
    for (std::size_t i = 0; i < st.cpu.size() && i < 8; ++i) {
        total += st.cpu[i];
    }
    u64 idle = st.cpu[3] + (st.cpu.size() > 4 ? st.cpu[4] : 0);
    // A zero total would divide by zero, and idle above the total would underflow; both give an
    // empty value. For example, a total of 1000 with idle 750 gives (1000-750)*100/1000 = 25.
    if (total == 0 || idle > total) {
        return {};
    }
    return u64_text((total - idle) * 100 / total);
}

// ---- categories ----------------------------------------------------------------

sysinfo_category motherboard(const sysinfo_sources& src) {
    // Each DMI value that cannot be read leaves its key with an empty value; the category still
    // has its one instance.
    return {"Motherboard",
            {{{"Manufacturer", read_value(src, "/sys/class/dmi/id/board_vendor")},
              {"Product", read_value(src, "/sys/class/dmi/id/board_name")},
              {"SerialNumber", read_value(src, "/sys/class/dmi/id/board_serial")},
              {"Version", read_value(src, "/sys/class/dmi/id/board_version")}}}};
}

sysinfo_category bios(const sysinfo_sources& src) {
    // The SerialNumber here is read from the product serial file, the same file the_computer uses
    // for IdentifyingNumber.
    return {"BIOS",
            {{{"Manufacturer", read_value(src, "/sys/class/dmi/id/bios_vendor")},
              {"Name", read_value(src, "/sys/class/dmi/id/bios_version")},
              {"ReleaseDate", read_value(src, "/sys/class/dmi/id/bios_date")},
              {"SerialNumber", read_value(src, "/sys/class/dmi/id/product_serial")}}}};
}

// One instance per physical package, in the order /proc/cpuinfo first names it.
sysinfo_category cpus(const sysinfo_sources& src, bool with_device_id) {
    // One physical package: the "physical id" value as text, and the first model name seen for
    // that id.
    struct package {
        std::string id;
        std::string name;
    };
    std::vector<package> packages;
    // A block with no "physical id" line counts as package "0", so on a machine whose cpuinfo
    // never names a package, every block collapses into one instance.
    std::string block_id = "0";
    std::string block_name;
    bool in_block = false;
    // Closes a block of cpuinfo lines. Only the first block for each id is kept; later blocks with
    // the same id are dropped, name included. The block state is then reset for the next block.
    auto finish = [&] {
        if (!in_block) {
            return;
        }
        bool known = false;
        for (const auto& p : packages) {
            known = known || p.id == block_id;
        }
        if (!known) {
            packages.push_back({block_id, block_name});
        }
        block_id = "0";
        block_name.clear();
        in_block = false;
    };
    for (const auto& line : split_lines(read_text(src, "/proc/cpuinfo"))) {
        // cpuinfo separates processors with blank lines. Any other line, even one with no colon,
        // marks that a block is open.
        if (trim(line).empty()) {
            finish();
            continue;
        }
        in_block = true;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = trim(std::string_view(line).substr(0, colon));
        std::string value = clean_value(std::string_view(line).substr(colon + 1));
        if (key == "physical id") {
            block_id = value;
        } else if (key == "model name" || (key == "cpu model" && block_name.empty())) {
            block_name = value;
        }
    }
    finish();
    // When no block was found at all, one instance with empty values is still emitted, so the
    // category is never empty.
    if (packages.empty()) {
        packages.push_back({"", ""});
    }
    // One signature from the hook is shared by every package; when no hook is set, the value is
    // empty.
    std::string signature = src.cpu_signature ? clean_value(src.cpu_signature()) : std::string();
    sysinfo_category cat{"CPUs", {}};
    for (const auto& p : packages) {
        sysinfo_instance inst;
        if (with_device_id) {
            // For example, package id "1" gives "CPU1", while the placeholder package with an
            // empty id gives an empty DeviceID.
            inst.push_back({"DeviceID", p.id.empty() ? std::string() : "CPU" + p.id});
        }
        inst.push_back({"Name", p.name});
        inst.push_back({"ProcessorId", signature});
        cat.instances.push_back(std::move(inst));
    }
    return cat;
}

// One memory device of the firmware's tables (DMI structure type 17).
struct memory_device {
    // The bank label from the structure's string set, empty when none is given.
    std::string bank;
    // Size in bytes; 0 stands for an unknown size and is written as an empty value.
    u64 capacity = 0;
    std::string manufacturer;
    std::string part;
    std::string serial;
};

bool parse_dmi_memory_device(std::string_view raw, memory_device& out) {
    // The formatted area must be at least 0x1B bytes long and its type byte must be 17. The
    // declared length in byte 1 must also fall inside the raw data, so every offset read below
    // stays within bounds.
    if (raw.size() < 0x1B || static_cast<unsigned char>(raw[0]) != 17) {
        return false;
    }
    std::size_t length = static_cast<unsigned char>(raw[1]);
    if (length < 0x1B || length > raw.size()) {
        return false;
    }
    auto byte = [&](std::size_t off) {
        return static_cast<u32>(static_cast<unsigned char>(raw[off]));
    };
    // Little-endian 16-bit read: bytes 0x00 and 0x20 at off give 0x2000.
    auto word = [&](std::size_t off) { return byte(off) | (byte(off + 1) << 8); };
    // Text fields are numbers of the NUL-terminated strings after the formatted area.
    std::vector<std::string_view> strings;
    std::string_view rest = raw.substr(length);
    // Collects strings until the empty string that ends the set. A set with no final NUL is taken
    // as far as the data goes.
    while (!rest.empty() && rest.front() != '\0') {
        std::size_t nul = rest.find('\0');
        strings.push_back(rest.substr(0, nul));
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    auto text = [&](std::size_t off) {
        u32 n = byte(off);
        // String numbers start at 1. A 0, or a number past the strings collected, yields an empty
        // value instead of an out-of-range read.
        return (n == 0 || n > strings.size()) ? std::string() : clean_value(strings[n - 1]);
    };
    u32 size = word(0x0C);
    if (size == 0) {
        return false; // empty slot
    }
    // 0xFFFF leaves the capacity at 0, so it is shown empty. 0x7FFF, when the formatted area
    // reaches 0x20 bytes, takes the low 31 bits of the 32-bit value at 0x1C and shifts by 20. With
    // bit 15 set, the other 15 bits shift by 10: 0x8200 gives 512<<10 = 524288. Otherwise the word
    // shifts by 20: 0x2000 gives 8192<<20 = 8 GiB.
    if (size == 0xFFFF) {
        out.capacity = 0;
    } else if (size == 0x7FFF && length >= 0x20) {
        u32 ext = word(0x1C) | (word(0x1E) << 16);
        out.capacity = static_cast<u64>(ext & 0x7FFFFFFFu) << 20;
    } else if ((size & 0x8000u) != 0) {
        out.capacity = static_cast<u64>(size & 0x7FFFu) << 10;
    } else {
        out.capacity = static_cast<u64>(size) << 20;
    }
    out.bank = text(0x11);
    out.manufacturer = text(0x17);
    out.serial = text(0x18);
    out.part = text(0x1A);
    return true;
}

sysinfo_category memory(const sysinfo_sources& src, bool with_bank) {
    std::vector<memory_device> devices;
    std::vector<std::string> entries;
    // The directory listing is read from under the source root; any entry not named "17-..." is
    // skipped, and so is any whose raw file cannot be read or parsed (empty slots included).
    std::string dir = source_path(src, "/sys/firmware/dmi/entries");
    // A listing failure, or no usable devices, falls through to the total-only instance below.
    if (list_directory(dir, entries) == 0) {
        for (const auto& e : entries) {
            if (e.rfind("17-", 0) != 0) {
                continue;
            }
            std::string raw;
            memory_device dev;
            if (read_small_file(path_join(path_join(dir, e), "raw"), raw, 65536) == 0 &&
                parse_dmi_memory_device(raw, dev)) {
                devices.push_back(std::move(dev));
            }
        }
    }
    sysinfo_category cat{"Memory", {}};
    if (devices.empty()) {
        // Without firmware tables only the total is known.
        auto mem = read_meminfo(src);
        auto it = mem.find("MemTotal");
        memory_device total;
        if (it != mem.end()) {
            // MemTotal is in kB, so for example 16318480 becomes 16710123520 bytes. When MemTotal
            // is missing as well, the instance still appears, with an empty Capacity.
            total.capacity = it->second * 1024;
        }
        devices.push_back(total);
    }
    for (const auto& d : devices) {
        sysinfo_instance inst;
        // Only the long query lists the bank, so the short query's instances have four keys and
        // the long query's have five.
        if (with_bank) {
            inst.push_back({"BankLabel", d.bank});
        }
        inst.push_back({"Capacity", d.capacity == 0 ? std::string() : u64_text(d.capacity)});
        inst.push_back({"Manufacturer", d.manufacturer});
        inst.push_back({"PartNumber", d.part});
        inst.push_back({"SerialNumber", d.serial});
        cat.instances.push_back(std::move(inst));
    }
    return cat;
}

// The kind of interface is read from the kernel's device name prefix alone, with prefixes matched
// from the start of the name: "sda" gives SCSI, "nvme0n1" gives NVMe and "xvda" gives Xen. A name
// with no match gets an empty type.
std::string interface_type(std::string_view dev) {
    struct prefix_type {
        const char* prefix;
        const char* type;
    };
    static constexpr prefix_type table[] = {{"nvme", "NVMe"}, {"sd", "SCSI"},    {"vd", "VirtIO"},
                                            {"xvd", "Xen"},   {"mmcblk", "MMC"}, {"hd", "IDE"},
                                            {"sr", "SCSI"}};
    for (const auto& t : table) {
        if (dev.rfind(t.prefix, 0) == 0) {
            return t.type;
        }
    }
    return {};
}

// Block devices backed by hardware (those with a "device" link); loop, RAM and
// mapper devices have none.
sysinfo_category disk_drives(const sysinfo_sources& src) {
    sysinfo_category cat{"DiskDrives", {}};
    std::vector<std::string> names;
    // A listing failure leaves names empty, and the category then has no instances; that is not an
    // error.
    list_directory(source_path(src, "/sys/block"), names);
    for (const auto& n : names) {
        // Kept as an absolute live-system path; source_path is applied once in each read, so a
        // test root is added only once.
        const std::string base = path_join("/sys/block", n);
        // Skips block devices that have no device entry under them.
        if (!is_directory(source_path(src, path_join(base, "device")))) {
            continue;
        }
        // Falls back to a second attribute when the first is empty, and likewise for the serial
        // below, since devices expose these under different names.
        std::string firmware = read_value(src, path_join(base, "device/firmware_rev"));
        if (firmware.empty()) {
            firmware = read_value(src, path_join(base, "device/rev"));
        }
        std::string serial = read_value(src, path_join(base, "device/serial"));
        if (serial.empty()) {
            serial = read_value(src, path_join(base, "serial"));
        }
        std::string removable = read_value(src, path_join(base, "removable"));
        // Only the exact texts "1" and "0" are mapped; anything else, including a missing file,
        // leaves MediaType empty.
        std::string media = removable == "1"   ? "Removable Media"
                            : removable == "0" ? "Fixed hard disk media"
                                               : "";
        cat.instances.push_back({{"FirmwareRevision", firmware},
                                 {"InterfaceType", interface_type(n)},
                                 {"MediaType", media},
                                 {"Model", read_value(src, path_join(base, "device/model"))},
                                 {"SerialNumber", serial}});
    }
    return cat;
}

// ASCII-only uppercase; other bytes pass through unchanged, so "aa:bb" becomes "AA:BB".
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

// Interfaces with a hardware address; the addresses come from the address hook.
sysinfo_category network_info(const sysinfo_sources& src) {
    sysinfo_category cat{"NetworkInfo", {}};
    std::vector<iface_address> addrs;
    // A missing hook, or one that fails, leaves no addresses; interfaces are still listed, with an
    // empty IPAddress.
    if (src.interfaces) {
        if (src.interfaces(addrs) != 0) {
            addrs.clear();
        }
    }
    std::vector<std::string> names;
    list_directory(source_path(src, "/sys/class/net"), names);
    for (const auto& n : names) {
        const std::string base = path_join("/sys/class/net", n);
        std::string mac = read_value(src, path_join(base, "address"));
        // An interface whose address has only zeros and colons (for example "00:00:00:00:00:00")
        // has no real hardware address and is left out.
        if (mac.empty() || mac.find_first_not_of("0:") == std::string::npos) {
            continue;
        }
        std::string ips;
        for (const auto& a : addrs) {
            if (a.name == n) {
                ips.append(ips.empty() ? "{" : ",").append("\"").append(a.address).append("\"");
            }
        }
        if (!ips.empty()) {
            ips.push_back('}');
        }
        cat.instances.push_back({{"Description", n},
                                 {"IPAddress", clean_value(ips)},
                                 {"MACAddress", upper(mac)},
                                 {"SettingID", read_value(src, path_join(base, "ifindex"))}});
    }
    return cat;
}

sysinfo_category the_computer(const sysinfo_sources& src) {
    // Product fields of the DMI tables, each empty when its file cannot be read.
    return {"TheComputer",
            {{{"IdentifyingNumber", read_value(src, "/sys/class/dmi/id/product_serial")},
              {"Name", read_value(src, "/sys/class/dmi/id/product_name")},
              {"UUID", read_value(src, "/sys/class/dmi/id/product_uuid")},
              {"Vendor", read_value(src, "/sys/class/dmi/id/sys_vendor")},
              {"Version", read_value(src, "/sys/class/dmi/id/product_version")}}}};
}

sysinfo_category os_identity(const sysinfo_sources& src) {
    uname_info u;
    // A missing or failing uname hook resets u, so any partly filled result is not used.
    if (!src.uname || src.uname(u) != 0) {
        u = uname_info{};
    }
    auto mem = read_meminfo(src);
    std::string total_virtual;
    auto total = mem.find("MemTotal");
    if (total != mem.end()) {
        auto swap = mem.find("SwapTotal");
        // Physical memory plus swap, both in kB: 16000000 and 2000000 give 18000000. A missing
        // SwapTotal counts as 0, but without MemTotal the value stays empty.
        total_virtual = u64_text(total->second + (swap == mem.end() ? 0 : swap->second));
    }
    // Minutes from UTC, as given by the hook, for example -300; empty when no hook is set.
    std::string zone =
        src.utc_offset_minutes ? strprintf("%" PRId32, src.utc_offset_minutes()) : std::string();
    // Release and version are joined by a blank; clean_value drops that blank again when both are
    // empty.
    std::string version = clean_value(u.release + " " + u.version);
    return {"OSinfo",
            {{{"Caption", os_release_value(src, "PRETTY_NAME")},
              {"CSName", clean_value(u.nodename)},
              {"CurrentTimeZone", zone},
              {"OSArchitecture", clean_value(u.machine)},
              {"SerialNumber", read_value(src, "/etc/machine-id")},
              {"TotalVirtualMemorySize", total_virtual},
              {"Version", version}}}};
}

u8 cpu_state(global_context* ctx, const sysinfo_sources& src, sysinfo_category* out) {
    secure_array<unsigned char, sysinfo_random_bytes> random;
    // With no random hook the query fails with ENOSYS, unlike the other hooks, whose absence only
    // leaves a value empty.
    int err = src.random_bytes ? src.random_bytes(std::span<unsigned char>(random)) : ENOSYS;
    if (err != 0) {
        fwk_error(ctx, "collect_sys_query(): Failed reading the kernel random source");
        fwk_print_system_error(ctx, err);
        return 0;
    }
    secure_array<char, hex_text_size(sysinfo_random_bytes)> hex;
    // The hex text buffer is sized by hex_text_size for the byte count, and the conversion is
    // given that whole size.
    if (byte_array_to_hex(ctx, random.data(), static_cast<s32>(random.size()), hex.data(),
                          static_cast<u32>(hex.size())) == 0) {
        fwk_error(ctx, "collect_sys_query(): Failed converting random bytes to hex");
        return 0;
    }
    // The random text is written once, into its final place: a braced list
    // would leave copies of it in freed memory.
    sysinfo_category cat{"CPUinfo", {}};
    sysinfo_instance& inst = cat.instances.emplace_back();
    // Room for both pairs is made first, so neither push_back reallocates and the random text,
    // written below, sits in the string it ends up in.
    inst.reserve(2);
    inst.push_back({"LoadPercentage", load_percentage(read_proc_stat(src))});
    inst.push_back({"KernelRandom", std::string()});
    // The hex is written straight into the pair's own string, rather than being built into a
    // temporary string and moved there.
    inst.back().value.assign(hex.data());
    *out = std::move(cat);
    return 1;
}

sysinfo_category os_state(const sysinfo_sources& src) {
    auto mem = read_meminfo(src);
    std::string free_virtual;
    auto avail = mem.find("MemAvailable");
    // MemAvailable is preferred and MemFree is the fallback; SwapFree is added to it, all in kB:
    // 8000000 and 1000000 give 9000000.
    if (avail == mem.end()) {
        avail = mem.find("MemFree");
    }
    if (avail != mem.end()) {
        auto swap = mem.find("SwapFree");
        free_virtual = u64_text(avail->second + (swap == mem.end() ? 0 : swap->second));
    }
    // Same category name as os_identity's; the two never appear in the same query.
    return {"OSinfo",
            {{{"FreePhysicalMemory", meminfo_value(mem, "MemFree")},
              {"FreeSpaceInPagingFiles", meminfo_value(mem, "SwapFree")},
              {"FreeVirtualMemory", free_virtual},
              {"LastBootUpTime", read_proc_stat(src).btime},
              {"LocalDateTime", src.local_date_time ? clean_value(src.local_date_time()) : ""},
              {"SizeStoredInPagingFiles", meminfo_value(mem, "SwapTotal")}}}};
}

// Values of one /proc/[pid]/stat line. The command name stands in parentheses and
// may itself hold blanks and parentheses, so the fields are counted from the
// last ')'.
sysinfo_instance process_instance(const std::string& pid, std::string_view stat, u64 ticks) {
    std::string name;
    std::string kernel, user, faults, vsize;
    // The first '(' and the last ')' bound the name, so a command such as "a) (b" is kept whole.
    // When either is missing, only the Handle is filled in.
    std::size_t open = stat.find('(');
    std::size_t close = stat.rfind(')');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        name = clean_value(stat.substr(open + 1, close - open - 1));
        std::vector<std::string_view> fields;
        std::string_view rest = stat.substr(close + 1);
        while (!rest.empty()) {
            // Fields are split on blanks and newlines only, skipping any run of them.
            std::size_t b = rest.find_first_not_of(" \n");
            if (b == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(b);
            std::size_t e = rest.find_first_of(" \n");
            fields.push_back(rest.substr(0, e));
            rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
        }
        // fields[0] is the state (the third field of the line).
        u64 minflt = 0, majflt = 0, utime = 0, stime = 0, vs = 0;
        // After ')' the field numbers drop by three: fields[7] is minor faults, fields[9] major
        // faults, fields[11] user time, fields[12] system time and fields[20] the virtual size in
        // bytes. If fewer than 21 fields are present, or any of these fails to parse, all four
        // values stay empty.
        if (fields.size() > 20 && parse_u64(fields[7], minflt) && parse_u64(fields[9], majflt) &&
            parse_u64(fields[11], utime) && parse_u64(fields[12], stime) &&
            parse_u64(fields[20], vs)) {
            // Process times in 100-nanosecond units.
            u64 per_tick = ticks == 0 ? 100000 : 10000000 / ticks;
            // With 100 ticks per second, per_tick is 100000, so 250 ticks of system time become
            // 25000000 units of 100 ns, which is 2.5 s. A tick rate of 0 is treated as 100.
            kernel = u64_text(stime * per_tick);
            user = u64_text(utime * per_tick);
            faults = u64_text(minflt + majflt);
            // The virtual size in bytes divided down to kB.
            vsize = u64_text(vs / 1024);
        }
    }
    return {{"Handle", pid},        {"Name", name},         {"KernelModeTime", kernel},
            {"UserModeTime", user}, {"PageFaults", faults}, {"PageFileUsage", vsize}};
}

sysinfo_category process_info(const sysinfo_sources& src) {
    sysinfo_category cat{"ProcessInfo", {}};
    std::vector<std::string> names;
    list_directory(source_path(src, "/proc"), names);
    for (const auto& n : names) {
        u64 pid = 0;
        // Only entries whose names are all digits are processes; every other entry in /proc is
        // skipped.
        if (!parse_u64(n, pid)) {
            continue;
        }
        std::string stat;
        // A process that ended since the listing is simply left out.
        if (read_small_file(source_path(src, path_join(path_join("/proc", n), "stat")), stat,
                            4096) != 0 ||
            stat.empty()) {
            continue;
        }
        cat.instances.push_back(process_instance(n, stat, src.clock_ticks));
    }
    return cat;
}

// A query whose every value is empty is treated as having found nothing; a single non-empty value
// anywhere is enough.
bool has_any_value(std::span<const sysinfo_category> cats) {
    for (const auto& c : cats) {
        for (const auto& inst : c.instances) {
            for (const auto& p : inst) {
                if (!p.value.empty()) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Always returns 0, so a caller can report and fail in one return statement.
u8 report_removal(global_context* ctx, const char* fmt, const std::string& path, int err) {
    fwk_error(ctx, with_path(fmt, shown_text(path)));
    fwk_print_system_error(ctx, err);
    return 0;
}

// Checks that a file left by an earlier run, if any, is a regular file, which a
// new result may replace; `kind_fmt` is the caller's message.
u8 check_old_file(global_context* ctx, const std::string& path, const char* kind_fmt) {
    file_status st;
    // A path that cannot be stat'ed (usually because there is no old file) passes; only an
    // existing entry that is not a regular file, such as a directory, fails.
    if (plat_stat(path.c_str(), st) != 0) {
        return 1;
    }
    if (st.kind != file_kind::regular) {
        fwk_error(ctx, with_path(kind_fmt, shown_text(path)));
        return 0;
    }
    return 1;
}

// Whitespace of the C locale, for the reader's trimming.
bool c_space(char c) {
    // Uses the same character set as is_blank, for the reader's trimming.
    return is_blank(static_cast<unsigned char>(c));
}

} // namespace

// Unknown IDs, including combinations of several flags, give nullptr, which callers treat as an
// invalid ID.
const char* qry_id_name(u32 id) {
    switch (id) {
    case QRY_SYSTEM_ID_INFO_LONG:
        return "System_ID_Info_Long";
    case QRY_SYSTEM_STATE_INFO:
        return "System_State_Info";
    case QRY_SYSTEM_ID_INFO_SHORT:
        return "System_ID_Info_Short";
    default:
        return nullptr;
    }
}

std::string qry_result_file_name(u32 id) {
    const char* name = qry_id_name(id);
    // For example "System_State_Info.txt"; an unknown ID gives an empty name.
    return name != nullptr ? std::string(name) + ".txt" : std::string();
}

sysinfo_sources live_sysinfo_sources(global_context* ctx) {
    sysinfo_sources src;
    // With "/" as root, source_path hands every path back unchanged.
    src.root = "/";
    src.cpu_signature = plat_cpuid_signature;
    src.uname = plat_uname;
    src.interfaces = plat_interface_addresses;
    src.random_bytes = plat_getrandom;
    src.utc_offset_minutes = plat_utc_offset_minutes;
    // Captures ctx for the time call. A failure gives an empty LocalDateTime value instead of
    // failing the query.
    src.local_date_time = [ctx]() {
        std::string t;
        return get_time_string(ctx, &t, 1) != 0 ? t : std::string();
    };
    // The tick rate is read once here and then used for every process the state query lists.
    src.clock_ticks = plat_clock_ticks();
    return src;
}

u8 collect_sys_query(global_context* ctx, u32 id, const sysinfo_sources& src,
                     std::vector<sysinfo_category>* out) {
    if (ctx == nullptr) {
        return null_context_error("collect_sys_query");
    }
    if (out == nullptr) {
        fwk_error(ctx, "collect_sys_query(): Invalid null pointer to query results");
        return 0;
    }
    // Cleared first, so a failed state query leaves out empty, and stale categories never mix with
    // new ones.
    out->clear();
    switch (id) {
    // The categories go into the result file in the order they are pushed: eight for the long
    // query, three for the state query and four for the short one.
    case QRY_SYSTEM_ID_INFO_LONG:
        out->push_back(motherboard(src));
        out->push_back(bios(src));
        out->push_back(cpus(src, true));
        out->push_back(memory(src, true));
        out->push_back(disk_drives(src));
        out->push_back(network_info(src));
        out->push_back(the_computer(src));
        out->push_back(os_identity(src));
        return 1;
    case QRY_SYSTEM_STATE_INFO: {
        sysinfo_category cpu;
        // The random bytes are the one source whose failure fails the whole query; every other
        // source only leaves values empty.
        if (cpu_state(ctx, src, &cpu) == 0) {
            return 0;
        }
        out->push_back(std::move(cpu));
        out->push_back(os_state(src));
        out->push_back(process_info(src));
        return 1;
    }
    case QRY_SYSTEM_ID_INFO_SHORT:
        out->push_back(motherboard(src));
        out->push_back(bios(src));
        out->push_back(cpus(src, false));
        out->push_back(memory(src, false));
        return 1;
    default:
        fwk_errorf(ctx, "collect_sys_query(): Invalid query ID: %" PRIu32, id);
        return 0;
    }
}

// The output is "==Name", a newline, then for each instance an empty line followed by "key=value"
// lines, and an empty line after each category. The size computed first is exact: category "BIOS"
// with the one pair Name=X counts 4+4, plus 1, plus 4+1+2, which is 16 bytes, matching
// "==BIOS\n\nName=X\n\n".
std::string format_sys_query(std::span<const sysinfo_category> categories) {
    // Sized first, so that the text (which may hold random bytes) is never
    // copied by growing.
    std::size_t size = 0;
    for (const auto& c : categories) {
        // Two for "==", one for the newline after the name and one for the empty line that ends
        // the category.
        size += c.name.size() + 4;
        for (const auto& inst : c.instances) {
            size += 1;
            for (const auto& p : inst) {
                // Two for the '=' and the newline after the value.
                size += p.name.size() + p.value.size() + 2;
            }
        }
    }
    std::string out;
    out.reserve(size);
    for (const auto& c : categories) {
        out.append("==").append(c.name).append("\n");
        for (const auto& inst : c.instances) {
            out.append("\n");
            for (const auto& p : inst) {
                out.append(p.name).append("=").append(p.value).append("\n");
            }
        }
        out.append("\n");
    }
    return out;
}

u8 qry_id_list_to_flags(global_context* ctx, const char* list, u32* flags) {
    if (ctx == nullptr) {
        return null_context_error("qry_id_list_to_flags");
    }
    if (list == nullptr) {
        fwk_error(ctx, "qry_id_list_to_flags(): Invalid null pointer to list of Query ID strings");
        return 0;
    }
    if (*list == '\0') {
        fwk_error(ctx, "qry_id_list_to_flags(): List of Query ID strings may not be a null string");
        return 0;
    }
    if (flags == nullptr) {
        fwk_error(ctx,
                  "qry_id_list_to_flags(): Invalid null pointer to variable to hold Query ID bit "
                  "flags");
        return 0;
    }
    constexpr u16 max_names = 256;
    // A writable copy that includes the terminating NUL, so that list_to_array works on it and the
    // caller's list is left untouched.
    std::vector<char> copy(list, list + std::strlen(list) + 1);
    std::array<char*, max_names> items{};
    u16 count = 0;
    // At most 256 names are taken from the comma-separated list.
    if (list_to_array(ctx, copy.data(), items.data(), max_names, &count, ",") == 0) {
        fwk_error(ctx, "qry_id_list_to_flags(): Failed parsing the list of Query ID names");
        return 0;
    }
    u32 result = 0;
    for (u16 i = 0; i < count; ++i) {
        u32 id = 0;
        // Names must match exactly, case included. "System_State_Info,System_ID_Info_Short" gives
        // the two flags ORed together, and a repeated name only sets the same bit again.
        for (u32 q : query_order) {
            if (std::strcmp(items[i], qry_id_name(q)) == 0) {
                id = q;
            }
        }
        // The IDs are non-zero flags, so 0 means no name matched. The error gives the item's
        // zero-based index in the list.
        if (id == 0) {
            fwk_errorf(ctx,
                       "qry_id_list_to_flags(): Unrecognized Query ID name \"%s\" at index %lu",
                       shown_text(items[i]).c_str(), static_cast<unsigned long>(i));
            return 0;
        }
        result |= id;
    }
    *flags = result;
    return 1;
}

u8 irrg_run_sys_query(global_context* ctx, u32 flags, const char* output_dir) {
    if (ctx == nullptr) {
        return null_context_error("irrg_run_sys_query");
    }
    // Production entry point: the same run as below, reading the live system.
    return irrg_run_sys_query(ctx, flags, output_dir, live_sysinfo_sources(ctx));
}

u8 irrg_run_sys_query(global_context* ctx, u32 flags, const char* output_dir,
                      const sysinfo_sources& src) {
    if (ctx == nullptr) {
        return null_context_error("irrg_run_sys_query");
    }
    // Refuses any bit outside the known queries before anything is touched.
    if ((flags & ~QRY_VALID_BITS) != 0) {
        fwk_error(ctx, "irrg_run_sys_query(): Unrecognized bits set in batch script IDs list");
        return 0;
    }
    if (flags == 0) {
        fwk_error(ctx,
                  "irrg_run_sys_query(): Batch script IDs list must include at least one batch "
                  "script ID");
        return 0;
    }
    if (output_dir == nullptr) {
        fwk_error(ctx, "irrg_run_sys_query(): Output directory may not be a null pointer");
        return 0;
    }
    if (*output_dir == '\0') {
        fwk_error(ctx, "irrg_run_sys_query(): Output directory may not be a null string");
        return 0;
    }
    if (validate_directory(ctx, output_dir) == 0) {
        fwk_error(ctx, "irrg_run_sys_query(): Output directory failed validation");
        return 0;
    }
    // No result may take the log's place: checked for all before any is written.
    for (u32 id : query_order) {
        // Every requested result path is checked against the log first, so a refused path fails
        // the call before any file has been written.
        if ((flags & id) != 0 &&
            refuse_log_as_run_file(ctx, "query result",
                                   path_join(output_dir, qry_result_file_name(id)).c_str()) == 0) {
            return 0;
        }
    }
    // The state file holds fresh random bytes: it is removed again when a
    // later query of the same call fails (the other files are kept).
    struct random_files {
        // Only the state file is recorded, and only after it has been written completely.
        std::vector<std::string> paths;
        bool keep = false;
        // Runs on every early return after a write: if the short query fails after the state file
        // was written, the state file is unlinked, while the long query's file stays.
        ~random_files() {
            if (!keep) {
                for (const auto& p : paths) {
                    plat_unlink(p.c_str());
                }
            }
        }
    } written;
    for (u32 id : query_order) {
        if ((flags & id) == 0) {
            continue;
        }
        // Queries run in query_order: long identity, then state, then short identity.
        const char* name = qry_id_name(id);
        std::string path = path_join(output_dir, qry_result_file_name(id));
        std::vector<sysinfo_category> cats;
        // Every value is wiped however this step ends.
        struct wipe_values {
            std::vector<sysinfo_category>& cats;
            // Wipes each value's whole capacity, not only its size, so bytes left behind by
            // earlier, longer contents are cleared too.
            ~wipe_values() {
                for (auto& c : cats) {
                    for (auto& inst : c.instances) {
                        for (auto& p : inst) {
                            secure_wipe(p.value.data(), p.value.capacity());
                        }
                    }
                }
            }
        } values_guard{cats};
        if (collect_sys_query(ctx, id, src, &cats) == 0) {
            fwk_errorf(ctx, "irrg_run_sys_query(): Failed gathering system info for query \"%s\"",
                       name);
            // Returning here runs the guards, which wipe this query's values and may remove an
            // earlier state file.
            return 0;
        }
        // A query that found nothing at all fails the call rather than writing an empty-valued
        // file.
        if (!has_any_value(cats)) {
            fwk_errorf(ctx, "irrg_run_sys_query(): System info query \"%s\" yielded no information",
                       name);
            return 0;
        }
        // Built in one allocation by format_sys_query, and wiped by text_guard on every exit path.
        std::string text = format_sys_query(cats);
        // The state text carries fresh random bytes for the seeding.
        struct wipe_text {
            std::string& s;
            ~wipe_text() { secure_wipe(s.data(), s.capacity()); }
        } text_guard{text};
        // Done before opening, so that an existing directory or other non-regular entry at the
        // result's path fails with its own message.
        if (check_old_file(ctx, path,
                           "irrg_run_sys_query(): Output file \"%s\" is not a normal file. [1]") ==
            0) {
            return 0;
        }
        // Written to a private temporary file beside the result, which takes the
        // old result's place only when complete: a failed write leaves the old
        // result as it was, and runs side by side each put a whole file there.
        // Written straight from the text, with no stream buffer holding a copy.
        replacing_writer out;
        int err = out.open(path.c_str());
        if (err != 0) {
            fwk_errorf(ctx, "irrg_run_sys_query():\n\nUnable to open file \"%s\"\n",
                       shown_text(path).c_str());
            fwk_print_system_error(ctx, err);
            return 0;
        }
        // The descriptor is taken from the writer's stream once its buffer is flushed, so the
        // bytes go through write_fd_all only; a descriptor that cannot be had is reported as
        // EBADF.
        const int fd = stream_flushed_fd(out.stream());
        err = fd < 0 ? EBADF : write_fd_all(fd, text);
        if (err == 0) {
            // Commits only after the whole text is written; a failed write or commit abandons the
            // temporary file.
            err = out.commit();
        }
        if (err != 0) {
            out.abandon();
            fwk_errorf(ctx, "irrg_run_sys_query(): Error writing system info to file \"%s\"",
                       shown_text(path).c_str());
            fwk_print_system_error(ctx, err);
            return 0;
        }
        // Recorded only once its write has succeeded, so that a later failure removes it.
        if (id == QRY_SYSTEM_STATE_INFO) {
            written.paths.push_back(path);
        }
    }
    // Set only when every requested query has been written, so the destructor then keeps the state
    // file.
    written.keep = true;
    return 1;
}

u8 irrg_get_sys_info(global_context* ctx, u32 id, std::string* info,
                     std::vector<std::string>* short_data, std::vector<std::string>* long_data,
                     std::vector<std::string>* names, u32 max_length, u32 max_categories,
                     u32* count, const char* dir_override) {
    if (ctx == nullptr) {
        return null_context_error("irrg_get_sys_info");
    }
    const char* query = qry_id_name(id);
    if (query == nullptr) {
        fwk_errorf(ctx, "irrg_get_sys_info(): Invalid batch script ID: %lu",
                   static_cast<unsigned long>(id));
        return 0;
    }
    // Category mode is chosen by a non-null short_data; info is then ignored. Category mode also
    // needs long_data, names and count, a max_length of at most 4095, and at least one category.
    const bool category_mode = short_data != nullptr;
    if (category_mode) {
        if (long_data == nullptr) {
            fwk_error(ctx,
                      "irrg_get_sys_info(): Must specify long categories data array if specify "
                      "short data array");
            return 0;
        }
        if (names == nullptr) {
            fwk_error(ctx,
                      "irrg_get_sys_info(): Must specify category names array if specify short "
                      "data array");
            return 0;
        }
        if (max_length >= 4096) {
            fwk_errorf(ctx,
                       "irrg_get_sys_info(): Max string size for categories array is %lu (input "
                       "was %lu)",
                       4095ul, static_cast<unsigned long>(max_length));
            return 0;
        }
        if (max_categories < 1) {
            fwk_error(ctx,
                      "irrg_get_sys_info(): Categories array must contain at least one element");
            return 0;
        }
        if (count == nullptr) {
            fwk_error(
                ctx,
                "irrg_get_sys_info(): Invalid null pointer to category strings count variable");
            return 0;
        }
    } else if (info == nullptr) {
        fwk_error(
            ctx, "irrg_get_sys_info(): Must specify either system info string or categories array");
        return 0;
    }

    std::string dir;
    // The override replaces the log directory as the place the result file is read from.
    if (dir_override != nullptr) {
        dir = dir_override;
    } else if (get_log_directory(ctx, &dir) == 0) {
        fwk_error(ctx, "irrg_get_sys_info(): Unable to get log/working directory");
        return 0;
    }
    std::string path = path_join(dir, qry_result_file_name(id));
    file_status st;
    // Only a not-found error stops the call here; any other stat error goes on to the open below,
    // which reports its own failure.
    if (int err = plat_stat(path.c_str(), st); err != 0 && is_not_found_error(err)) {
        fwk_errorf(ctx, "irrg_get_sys_info(): Input data file \"%s\" not found.",
                   shown_text(path).c_str());
        return 0;
    }

    // In string mode the text must fit a buffer of max_length bytes with its
    // terminating zero; category elements hold up to max_length characters.
    const std::size_t short_max =
        category_mode ? max_length : (max_length == 0 ? 0 : std::size_t(max_length) - 1);
    if (category_mode) {
        // Every slot is reset to empty, so the slots past the last category read stay empty.
        short_data->assign(max_categories, std::string());
        long_data->assign(max_categories, std::string());
        names->assign(max_categories, std::string());
    } else {
        info->clear();
        // Reserved once, so that no copy of the text is left behind by growth.
        info->reserve(short_max);
    }
    u32 current = 0;
    bool named = false;
    bool short_full = false;
    bool long_full = false;
    bool any_value = false;

    // The stream reads through a buffer of ours, wiped when the routine ends
    // (declared before the stream, so it outlives it).
    secure_array<char, 4096> stream_buf;
    unique_file in;
    if (int err = open_private_stream(path.c_str(), open_how::read, in); err != 0) {
        fwk_errorf(ctx, "irrg_get_sys_info():\n\nUnable to open file \"%s\"\n",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // Set before the first read, as setvbuf requires, so the stream never buffers file bytes
    // anywhere but in stream_buf.
    std::setvbuf(in.get(), stream_buf.data(), _IOFBF, stream_buf.size());
    file_status opened;
    // The status at open time is compared after reading, to detect a file changed in place while
    // it was read.
    if (int err = stream_status(in.get(), opened); err != 0) {
        fwk_errorf(ctx, "irrg_get_sys_info(): Error calling fstat() for file \"%s\"",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // A failure from here on removes the result file: it may hold random bytes
    // and no later run reads it.
    struct remove_on_failure {
        const std::string& path;
        bool done = false;
        // Removes the path only when it is still a regular file, so an entry that replaced the
        // file with something else is left alone.
        ~remove_on_failure() {
            file_status st;
            if (!done && plat_stat(path.c_str(), st) == 0 && st.kind == file_kind::regular) {
                plat_unlink(path.c_str());
            }
        }
    } cleanup{path};
    secure_array<char, 513> line_buf;
    // Each fgets reads at most 512 characters; a longer line arrives in several pieces, each
    // handled as a line of its own.
    while (std::fgets(line_buf.data(), static_cast<int>(line_buf.size()), in.get()) != nullptr) {
        std::string_view line(line_buf.data());
        // Both newline and carriage-return endings are stripped, and the rest is trimmed of
        // C-locale whitespace.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        while (!line.empty() && c_space(line.front())) {
            line.remove_prefix(1);
        }
        while (!line.empty() && c_space(line.back())) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        // A header needs something after "==". In string mode headers are skipped, so the values
        // of every category run into the one string.
        if (line.size() > 2 && line.substr(0, 2) == "==") {
            if (!category_mode) {
                continue;
            }
            // The first header names slot 0, and each later one moves to the next slot, resetting
            // both full flags. With max_categories 3, a fourth header finds current at 2 and
            // fails, since 2+1 >= 3.
            if (named) {
                if (current + 1 >= max_categories) {
                    fwk_errorf(ctx,
                               "irrg_get_sys_info(): About to exceed max allowed category entries "
                               "(max= %lu, current= %lu)",
                               static_cast<unsigned long>(max_categories),
                               static_cast<unsigned long>(current));
                    return 0;
                }
                ++current;
                short_full = false;
                long_full = false;
            }
            named = true;
            (*names)[current].assign(line.substr(2, 63));
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            // Lines without '=' are skipped; the value is everything after the first '=', so it
            // may contain '=' itself.
            continue;
        }
        std::string_view value = line.substr(eq + 1);
        // Even an empty-valued pair leaves any_value false; only a non-empty value sets it.
        any_value = any_value || !value.empty();
        if (category_mode && !long_full) {
            std::string& target = (*long_data)[current];
            // The long slot gathers whole "key=value" lines, separated by blanks. With max_length
            // 20, "Name=X" (6) and then "Version=1.2.3" (13 plus a blank) fill it to exactly 20,
            // and the next line marks it full for the rest of the category.
            std::size_t add = line.size() + (target.empty() ? 0 : 1);
            if (target.size() + add > max_length) {
                long_full = true;
                continue;
            }
            if (target.capacity() < max_length) {
                target.reserve(max_length); // no copies left behind by growing
            }
            if (!target.empty()) {
                target.push_back(' ');
            }
            target.append(line);
        }
        if (short_full) {
            continue;
        }
        std::string& target = category_mode ? (*short_data)[current] : *info;
        // The short form keeps values only. An empty value still adds a separator, so "A", "" and
        // "B" give "A  B".
        std::size_t add = value.size() + (target.empty() ? 0 : 1);
        // Once one value does not fit, the category (or, in string mode, the whole file) takes no
        // more short values, even ones that would still fit.
        if (target.size() + add > short_max) {
            short_full = true;
            continue;
        }
        if (target.capacity() < short_max) {
            target.reserve(short_max);
        }
        if (!target.empty()) {
            target.push_back(' ');
        }
        target.append(value);
    }
    u64 bytes_read = 0;
    // Reads whatever fgets left unread, so that bytes_read reaches the end of the file for the
    // size comparison.
    bool read_error = std::ferror(in.get()) != 0 || read_to_end(in.get(), &bytes_read) != 0;
    // The values are of one version of the result: a result changed in place
    // while it was read fails the query.
    if (!read_error && check_file_unchanged(ctx, "irrg_get_sys_info", path.c_str(), in.get(),
                                            opened, bytes_read) == 0) {
        return 0;
    }
    // The file is closed before the type check and the unlink; a close error is reported only when
    // no read error came first.
    if (std::fclose(in.release()) != 0 && !read_error) {
        fwk_errorf(ctx, "irrg_get_sys_info():\n\nUnable to close file \"%s\"\n",
                   shown_text(path).c_str());
        return 0;
    }
    if (read_error) {
        fwk_errorf(ctx, "irrg_get_sys_info(): Error reading file \"%s\"", shown_text(path).c_str());
        return 0;
    }
    // Checked again just before the unlink, so only a regular file is removed.
    if (plat_stat(path.c_str(), st) != 0 || st.kind != file_kind::regular) {
        fwk_errorf(ctx, "irrg_get_sys_info(): Temp file \"%s\" is not a normal file.",
                   shown_text(path).c_str());
        return 0;
    }
    // Set before the unlink, so the guard does not try to remove the file a second time once this
    // step has run, whether or not the unlink succeeds.
    cleanup.done = true;
    // A result is read once: on success the file is removed here, and on failure the guard removes
    // it.
    if (int err = plat_unlink(path.c_str()); err != 0) {
        return report_removal(ctx, "irrg_get_sys_info():\n  Error removing file \"%s\"", path, err);
    }
    if (category_mode) {
        *count = current + 1;
    }
    // An empty result would seed from nothing but the time; that is an error,
    // not an empty success.
    if (!any_value) {
        fwk_errorf(ctx, "irrg_get_sys_info(): Input data file \"%s\" holds no system info values",
                   shown_text(path).c_str());
        return 0;
    }
    return 1;
}

u8 set_sys_query_prog_path(global_context* ctx, const char* path) {
    if (ctx == nullptr) {
        return null_context_error("set_sys_query_prog_path");
    }
    if (path == nullptr) {
        fwk_error(ctx,
                  "set_sys_query_prog_path(): System Info Query Utility full pathname may not be a "
                  "null pointer");
        return 0;
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    // Anything longer than max_path_length characters is cut to that length.
    fwk->sys_query_utility_full_pathname = std::string_view(path).substr(0, max_path_length);
    return 1;
}

u8 set_sys_query_prog_path_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_sys_query_prog_path_A");
    }
    // Test mode shows the whole value; the setting keeps a path's length of it.
    return text_option_callback(
        ctx, args, index, "set_sys_query_prog_path", "Sys Info Query Prog Pathname",
        std::string_view::npos,
        [&](const std::string& value) { return set_sys_query_prog_path(ctx, value.c_str()); });
}

u8 get_sys_query_prog_path(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_sys_query_prog_path");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_sys_query_prog_path(): Null System Info Query full pathname pointer");
        return 0;
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    *out = fwk->sys_query_utility_full_pathname;
    return 1;
}
