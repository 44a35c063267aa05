/*
 * Gathers figures from /proc, statvfs and the list of acquisitions into one JSON object. Processor
 * load cannot be read directly, so the counters are sampled twice and the helpers work on the
 * difference. Only a failure to read the process's own stat line gives up the snapshot; other
 * sources that cannot be read leave nulls, zeros or empty lists. The host's strings are read once
 * and shared by later calls.
 */
#include "system/system_info.hpp"

#include "acquisition/acquisition.hpp"
#include "common/utf8.hpp"
#include "system/os_release.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace velk {
namespace json = boost::json;

namespace {

// Gives the first line only; a file that is empty or cannot be opened gives nothing.
std::optional<std::string> read_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// An empty text becomes null too, so the reader has a single form of "unknown" to handle.
json::value text_or_null(const std::optional<std::string> &text) {
    return text && !text->empty() ? json::value(*text) : json::value(nullptr);
}


struct HostStrings {
    std::optional<std::string> name, kernel_version, os_version, host_name;
};

// The static is initialised once, and safely when several threads arrive together. A host name
// changed later shows up only after a restart.
const HostStrings &host_strings() {
    static const HostStrings strings = [] {
        HostStrings s;
        std::ifstream file("/etc/os-release");
        const std::string text{std::istreambuf_iterator<char>(file), {}};
        const OsRelease release = parse_os_release(text);
        // The name belongs with os_version, so both come from the distribution; the kernel's type is
        // only a stand-in where the distribution names none.
        s.name = release.name ? release.name : read_line("/proc/sys/kernel/ostype");
        s.os_version = release.version_id;
        s.kernel_version = read_line("/proc/sys/kernel/osrelease");
        // One byte less than the buffer is offered, so the last zero stays even if a long name is
        // cut without a terminator.
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) s.host_name = std::string(host);
        return s;
    }();
    return strings;
}

// Ticks counted since boot, so only the difference of two samples says anything about the current
// load.
struct CpuTimes {
    std::uint64_t busy = 0, total = 0;
};

std::vector<CpuTimes> cpu_times() {
    std::vector<CpuTimes> cpus;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        // The digit test drops the summary line "cpu " and keeps "cpu0", "cpu1" and so on. Without
        // it the sum would be taken for a processor and shift the others by one place.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
        std::istringstream fields(line.substr(line.find(' ')));
        std::uint64_t value, index = 0;
        CpuTimes times;
        while (fields >> value) {
            times.total += value;
            if (index != 3 && index != 4) times.busy += value; // idle and iowait are not busy
            ++index;
        }
        cpus.push_back(times);
    }
    return cpus;
}

// Both tick counts are in units of _SC_CLK_TCK; start_ticks counts from boot, and resident_pages
// is in units of the page size.
struct ProcessTimes {
    std::string name;
    std::uint64_t cpu_ticks = 0, start_ticks = 0, resident_pages = 0;
};

std::optional<ProcessTimes> process_times() {
    auto line = read_line("/proc/self/stat");
    if (!line) return std::nullopt;
    // The name stands in parentheses and may itself hold spaces or a ")", so the last ")" ends it.
    // Splitting the whole line at blanks would shift the fields after such a name.
    const auto open = line->find('('), close = line->rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcessTimes p;
    p.name = line->substr(open + 1, close - open - 1);
    std::istringstream rest(line->substr(close + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    // Fields after the name start at "state" (field 3 of the stat line).
    if (fields.size() < 22) return std::nullopt;
    // Field n of the stat line is at index n - 3: user and system time (14 and 15) at 11 and 12,
    // start time (22) at 19, resident pages (24) at 21.
    p.cpu_ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
    p.start_ticks = std::stoull(fields[19]);
    p.resident_pages = std::stoull(fields[21]);
    return p;
}

// Reads lines of "key: number". A unit after the number is ignored, so "MemTotal: 2048 kB" gives
// 2048, and the caller must know the unit.
std::map<std::string, std::uint64_t> key_values(const std::string &path) {
    std::map<std::string, std::uint64_t> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        try {
            // The right side is evaluated first, so a value that is no number throws before an
            // entry is made and the key stays absent.
            values[line.substr(0, colon)] = std::stoull(line.substr(colon + 1));
        } catch (...) {
        }
    }
    return values;
}

// Joins the samples with /proc/cpuinfo by position. Where cpuinfo lacks one of the keys, as on
// some architectures, the text stays empty or the frequency 0.
json::array cpu_info(const std::vector<CpuTimes> &before, const std::vector<CpuTimes> &after) {
    std::vector<std::string> brands, vendors;
    std::vector<std::uint64_t> frequencies;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The key is padded before the colon: "model name" followed by a tab and ":" is cut after
        // its last "e".
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        if (key == "model name") brands.push_back(value);
        if (key == "vendor_id") vendors.push_back(value);
        if (key == "cpu MHz") frequencies.push_back(static_cast<std::uint64_t>(std::atof(value.c_str())));
    }
    json::array cpus;
    for (std::size_t i = 0; i < after.size(); ++i) {
        // A processor that the first sample did not have gets a difference of 0, and so a usage of
        // 0.
        const auto total = i < before.size() ? after[i].total - before[i].total : 0;
        const auto busy = i < before.size() ? after[i].busy - before[i].busy : 0;
        json::object cpu;
        cpu["name"] = "cpu" + std::to_string(i);
        cpu["brand"] = i < brands.size() ? brands[i] : "";
        cpu["vendor_id"] = i < vendors.size() ? vendors[i] : "";
        // With 5 busy ticks out of 20 the usage is 25.0. No ticks at all would divide by zero,
        // hence the test.
        cpu["usage"] = total ? static_cast<float>(100.0 * busy / total) : 0.0f;
        cpu["frequency"] = i < frequencies.size() ? frequencies[i] : 0;
        cpus.push_back(std::move(cpu));
    }
    return cpus;
}

// Makes one entry per mount, so a device mounted in two places is listed twice. Mounts without a
// /dev/ device, such as proc or tmpfs, are left out.
json::array disks() {
    json::array out;
    std::ifstream mounts("/proc/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device, mount_point;
        fields >> device >> mount_point;
        if (device.rfind("/dev/", 0) != 0) continue;
        struct statvfs fs {};
        if (::statvfs(mount_point.c_str(), &fs) != 0) continue;
        json::object disk;
        disk["name"] = to_valid_utf8(device.substr(5));
        // Block counts are in units of f_frsize, not f_bsize. f_bavail leaves out the blocks
        // reserved for the superuser.
        disk["total_space"] = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
        disk["available_space"] = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        out.push_back(std::move(disk));
    }
    return out;
}

json::object networks() {
    json::object out;
    std::ifstream dev("/proc/net/dev");
    std::string line;
    // The first two lines are column headings.
    std::getline(dev, line);
    std::getline(dev, line);
    while (std::getline(dev, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream fields(line.substr(colon + 1));
        std::vector<std::uint64_t> values{std::istream_iterator<std::uint64_t>(fields), {}};
        // Eight receive columns come before the transmit ones, so index 0 is bytes received and
        // index 8 bytes sent; nine values are the least that hold both.
        if (values.size() < 9) continue;
        json::object network;
        network["total_received"] = values[0];
        network["total_transmitted"] = values[8];
        out[to_valid_utf8(name)] = std::move(network);
    }
    return out;
}

// An acquisition whose size cannot be determined counts as 0 instead of failing the sum.
std::uint64_t disk_usage(const std::filesystem::path &root) {
    std::uint64_t total = 0;
    for (const auto &acquisition : list_acquisitions(root)) total += acquisition.total_size().ok() ? *acquisition.total_size() : 0;
    return total;
}

} // namespace

std::optional<json::value> take_system_snapshot(const std::filesystem::path &root) {
    // Done before the first sample, so that the work of listing the acquisitions does not count as
    // processor use of the process.
    const std::uint64_t usage = disk_usage(root);
    auto cpus_before = cpu_times();
    auto process_before = process_times();
    if (!process_before) return std::nullopt;
    const auto measured_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto cpus_after = cpu_times();
    auto process_after = process_times();
    if (!process_after) return std::nullopt;
    // The time is measured because a sleep may last longer than asked; assuming 200 ms would then
    // overstate the usage.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from).count();

    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const auto memory = key_values("/proc/meminfo");
    // The kernel's "kB" here means 1024 bytes. A missing key gives 0.
    auto kib = [&](const char *key) { return memory.count(key) ? memory.at(key) * 1024 : 0; };
    double up_time = 0;
    if (auto line = read_line("/proc/uptime")) up_time = std::atof(line->c_str());

    const auto &host = host_strings();
    json::object system;
    system["name"] = text_or_null(host.name);
    system["kernel_version"] = text_or_null(host.kernel_version);
    system["os_version"] = text_or_null(host.os_version);
    system["host_name"] = text_or_null(host.host_name);
    system["disks"] = disks();
    system["cpus"] = cpu_info(cpus_before, cpus_after);
    system["total_memory"] = kib("MemTotal");
    // The subtraction is unsigned: min keeps it from wrapping to a huge number if more is reported
    // available than there is in total.
    system["used_memory"] = kib("MemTotal") - std::min(kib("MemTotal"), kib("MemAvailable"));
    system["total_swap"] = kib("SwapTotal");
    system["used_swap"] = kib("SwapTotal") - std::min(kib("SwapTotal"), kib("SwapFree"));
    system["networks"] = networks();

    const auto io = key_values("/proc/self/io");
    const double cpu_seconds = double(process_after->cpu_ticks - process_before->cpu_ticks) / ticks_per_second;
    // At least 1, since it is a divisor and the list is empty when /proc/stat cannot be read.
    const auto processors = std::max<std::size_t>(1, cpus_after.size());
    json::object process;
    // The name can hold arbitrary bytes, while JSON text has to be UTF-8.
    process["name"] = to_valid_utf8(process_after->name);
    process["memory"] = process_after->resident_pages * static_cast<std::uint64_t>(page_size);
    // A share of the whole machine, not of one processor: 0.1 s of processor time in 0.2 s on 4
    // processors gives 12.5.
    process["cpu_usage"] = static_cast<float>(elapsed > 0 ? 100.0 * cpu_seconds / elapsed / processors : 0.0);
    process["disk_bytes_written"] = io.count("write_bytes") ? io.at("write_bytes") : 0;
    process["disk_bytes_read"] = io.count("read_bytes") ? io.at("read_bytes") : 0;
    const double started = double(process_after->start_ticks) / ticks_per_second;
    // Both times count from boot. If the uptime could not be read it is 0 and the difference
    // negative, which must not be cast to an unsigned type.
    process["run_time"] = static_cast<std::uint64_t>(std::max(0.0, up_time - started));
    system["process"] = std::move(process);
    system["up_time"] = static_cast<std::uint64_t>(up_time);

    json::object info;
    info["system"] = std::move(system);
    info["disk_usage"] = usage;
    info["working_dir"] = to_valid_utf8(root.string());
    return json::value(std::move(info));
}

} // namespace velk
