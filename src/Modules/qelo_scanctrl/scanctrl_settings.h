// Settings of the scan control module that other parts of the module read.
#ifndef SCANCTRL_SETTINGS_H
#define SCANCTRL_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

// Largest single read of the active content detector (module argument debug_read_unit); above 0 and not
// above the free room, each read asks for exactly that many bytes.
extern int sctrl_debug_read_unit;

#ifdef __cplusplus
}
#endif

#endif
