#pragma once
// Control of the simulated D2XX library: a set of device records, each with a board behind it that
// sends back whatever is written to it and can be given bytes of its own to send. Plain C so that the
// C++ tests call it directly and the Python tests reach it through ctypes.
#ifdef __cplusplus
extern "C" {
#endif

// Forgets every device, call record and pending failure; writes are accepted whole again.
void velk_d2xx_sim_reset(void);
// Appends a device record; an empty serial number makes a record that cannot be opened by it.
void velk_d2xx_sim_add_device(const char *serial_number, const char *description);
// The board of the device `serial_number` sends `count` bytes to the host.
void velk_d2xx_sim_board_send(const char *serial_number, const unsigned char *bytes, unsigned long count);
// The next call of the library function `call` (for example "FT_SetBaudRate") fails; NULL or "" for the
// next call of any function.
void velk_d2xx_sim_fail_next(const char *call);
// Each write accepts at most `bytes` bytes; a write that accepts none waits out the write time-out.
void velk_d2xx_sim_set_write_limit(unsigned long bytes);
// The calls made since the last reset, one line each ("FT_SetTimeouts(1, 2)"), copied into `out` as a
// NUL-terminated text when `capacity` allows; returns the text's length.
unsigned long velk_d2xx_sim_calls(char *out, unsigned long capacity);
// How many devices are open now.
int velk_d2xx_sim_open_count(void);

#ifdef __cplusplus
}
#endif
