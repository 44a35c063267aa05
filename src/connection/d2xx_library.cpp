#include "connection/d2xx_library.hpp"

#include "common/log_span.hpp"

#include "common/log_text.hpp"

#include "common/file_descriptor.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk {

namespace {

constexpr const char *default_file = "libftd2xx.so";

template <class Function> bool find(void *handle, const char *name, Function *&slot) {
    slot = reinterpret_cast<Function *>(::dlsym(handle, name));
    if (!slot) server_logger().error("D2XX library lacks {}", name);
    return slot != nullptr;
}

// Why a library file must not be loaded, or nothing when it may be. The loader maps the file's segments
// as they are described: a segment past the end of a truncated file ends the process at its first touch,
// and a FIFO or a device blocks the loader, so only a regular file whose program headers and segments all
// lie within it is handed over. `file` stays open for the loader, which is given that very file.
std::optional<std::string> refusal_of_library(const FileDescriptor &file) {
    struct stat st {};
    if (!file.valid()) return std::string("it cannot be opened");
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string("it is not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Elf64_Ehdr header{};
    if (size < sizeof header || !file.read_exact_at(std::as_writable_bytes(std::span(&header, 1)), 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        return std::string("it is not a 64-bit ELF file");
    }
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > size ||
        std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr) > size - header.e_phoff) {
        return std::string("its program headers lie outside the file");
    }
    std::vector<Elf64_Phdr> programs(header.e_phnum);
    if (!file.read_exact_at(std::as_writable_bytes(std::span(programs)), header.e_phoff)) {
        return std::string("its program headers cannot be read");
    }
    for (const auto &program : programs) {
        if (program.p_offset > size || program.p_filesz > size - program.p_offset) {
            return std::string("a segment lies outside the file (is it truncated?)");
        }
    }
    return std::nullopt;
}

} // namespace

std::shared_ptr<const D2xxLibrary> D2xxLibrary::load() {
    const char *named = std::getenv("VELKDAQ_D2XX_LIBRARY");
    return load(named && *named ? named : default_file);
}

std::shared_ptr<const D2xxLibrary> D2xxLibrary::load(const char *file) {
    // A bare name is found by the system's loader in its own library directories; a path is checked
    // first, and the loader then opens the checked file itself, not whatever the path names by then.
    std::string load_name = file;
    FileDescriptor checked;
    if (std::strchr(file, '/')) {
        checked = FileDescriptor::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (auto refusal = refusal_of_library(checked)) {
            server_logger().error("D2XX library {} is not loaded: {}", quoted_loggable(file), *refusal);
            return nullptr;
        }
        load_name = fmt::format("/proc/self/fd/{}", checked.get());
    }
    void *handle = ::dlopen(load_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *reason = ::dlerror();
        server_logger().error("D2XX library {} cannot be loaded: {}", quoted_loggable(file), reason ? reason : "");
        return nullptr;
    }
    std::shared_ptr<D2xxLibrary> library(new D2xxLibrary(handle));
    auto &l = *library;
    const bool complete =
        find(handle, "FT_CreateDeviceInfoList", l.create_device_info_list) &
        find(handle, "FT_GetDeviceInfoList", l.get_device_info_list) & find(handle, "FT_OpenEx", l.open_ex) &
        find(handle, "FT_Close", l.close) &
        find(handle, "FT_SetDataCharacteristics", l.set_data_characteristics) &
        find(handle, "FT_SetBaudRate", l.set_baud_rate) & find(handle, "FT_SetTimeouts", l.set_timeouts) &
        find(handle, "FT_SetFlowControl", l.set_flow_control) & find(handle, "FT_Purge", l.purge) &
        find(handle, "FT_Write", l.write) & find(handle, "FT_Read", l.read) &
        find(handle, "FT_GetDeviceInfo", l.get_device_info);
    if (!complete) return nullptr;
    return library;
}

D2xxLibrary::~D2xxLibrary() {
    ::dlclose(handle_);
}

} // namespace velk
