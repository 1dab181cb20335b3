// Settings of the scan control module that other parts of the module read: the globals of the module's
// argument string (each holds its load value until the argument parser stores another) and the effective
// values derived from them and the daemon-wide configuration.
#ifndef SCANCTRL_SETTINGS_H
#define SCANCTRL_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

// Module arguments, in the order of the argument table.
extern int sctrl_max_objs;                       // 8; 1..8 slots for engine generations
extern int sctrl_mmap_threshold;                 // 4096; only logged
extern int sctrl_audit_performance;              // 0; non-zero: every scan is timed
extern int sctrl_extract_file_count;             // -1: the configuration's archive member count limit
extern int sctrl_extract_file_ratio;             // -1: the configuration's ratio limit
extern int sctrl_extract_file_size;              // -1: the configuration's member size limit
extern int sctrl_active_content_quick;           // 0; only logged
extern int sctrl_debug_pasq;                     // 0; non-zero: the data-type table is dumped at init
extern int sctrl_virus_info_count;               // 2147483647: cap of virus-information entries per result
extern int sctrl_object_info_count;              // 2147483647: cap of object-information entries per result
extern int sctrl_error_info_count;               // 2147483647: cap of error-information entries per result
// Largest single read of the active content detector; above 0 and not above the free room, each read
// asks for exactly that many bytes.
extern int sctrl_debug_read_unit;                // 2147483647
extern int sctrl_pirk_paging_enable;             // 1: engine paging on
extern int sctrl_moltex_enable;                  // -1: the engine extension follows the global configuration
extern int sctrl_moltex_telemetry_enable;        // 1
extern int sctrl_moltex_telemetry_thread_count;  // 3
extern int sctrl_moltex_telemetry_stop_timeout;  // 3
extern int sctrl_filetype_cache_enable;          // 0; non-zero: data types come from the metadata module
extern int sctrl_sorel_try_update;               // 1
extern int sctrl_sorel_ipresolve_mode;           // 0
extern int sctrl_deep_scan_enable;               // 1; only logged
extern int sctrl_hypersensitive_mode_enabled;    // -1: keep the effective value
extern int sctrl_suspicious_trigger_type;        // 0: take the global configuration's
extern int sctrl_xdr_fenn_fields_enabled;        // -1: take the VM configuration's
extern int sctrl_process_chain_info_size_threshold_kb;  // 0: take the VM configuration's

// Effective suspicious-event settings, re-derived on every global configuration.
extern int final_hypersensitive_mode_enabled;  // 1
extern int final_suspicious_trigger_type;      // 0

#ifdef __cplusplus
}
#endif

#endif
