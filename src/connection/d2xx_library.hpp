#pragma once
// The D2XX vendor library, loaded at run time so that the system starts and serves without it. The
// file is "libftd2xx.so" from the usual library search path unless the environment variable
// VELKDAQ_D2XX_LIBRARY names another.
#include "connection/d2xx_api.hpp"

#include <memory>

namespace velk {

class D2xxLibrary {
  public:
    // The library, loaded afresh each time so that a library installed or named after start-up is found;
    // nothing when it is missing or lacks one of the calls (logged).
    static std::shared_ptr<const D2xxLibrary> load();
    static std::shared_ptr<const D2xxLibrary> load(const char *file);

    D2xxLibrary(const D2xxLibrary &) = delete;
    D2xxLibrary &operator=(const D2xxLibrary &) = delete;
    ~D2xxLibrary();

    d2xx::CreateDeviceInfoList *create_device_info_list = nullptr;
    d2xx::GetDeviceInfoList *get_device_info_list = nullptr;
    d2xx::OpenEx *open_ex = nullptr;
    d2xx::Close *close = nullptr;
    d2xx::SetDataCharacteristics *set_data_characteristics = nullptr;
    d2xx::SetBaudRate *set_baud_rate = nullptr;
    d2xx::SetTimeouts *set_timeouts = nullptr;
    d2xx::SetFlowControl *set_flow_control = nullptr;
    d2xx::Purge *purge = nullptr;
    d2xx::Write *write = nullptr;
    d2xx::Read *read = nullptr;
    d2xx::GetDeviceInfo *get_device_info = nullptr;

  private:
    explicit D2xxLibrary(void *handle) : handle_(handle) {}
    void *handle_;
};

} // namespace velk
