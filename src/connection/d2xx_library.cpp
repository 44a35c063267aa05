#include "connection/d2xx_library.hpp"

#include "common/log_span.hpp"

#include "common/log_text.hpp"

#include <dlfcn.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace velk {

namespace {

constexpr const char *default_file = "libftd2xx.so";

template <class Function> bool find(void *handle, const char *name, Function *&slot) {
    slot = reinterpret_cast<Function *>(::dlsym(handle, name));
    if (!slot) server_logger().error("D2XX library lacks {}", name);
    return slot != nullptr;
}

} // namespace

std::shared_ptr<const D2xxLibrary> D2xxLibrary::load() {
    const char *named = std::getenv("VELKDAQ_D2XX_LIBRARY");
    return load(named && *named ? named : default_file);
}

std::shared_ptr<const D2xxLibrary> D2xxLibrary::load(const char *file) {
    void *handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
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
