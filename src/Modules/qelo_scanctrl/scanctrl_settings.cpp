/*
 * Gives storage, with C linkage, to every setting the header declares. Each initializer is the
 * value the setting holds until the argument parser or a configuration stores another.
 */
#include "scanctrl_settings.h"

extern "C" {

int sctrl_max_objs = 8;
int sctrl_mmap_threshold = 4096;
int sctrl_audit_performance = 0;
int sctrl_extract_file_count = -1;
int sctrl_extract_file_ratio = -1;
int sctrl_extract_file_size = -1;
int sctrl_active_content_quick = 0;
int sctrl_debug_pasq = 0;
int sctrl_virus_info_count = 2147483647;
int sctrl_object_info_count = 2147483647;
int sctrl_error_info_count = 2147483647;
int sctrl_debug_read_unit = 2147483647;
int sctrl_pirk_paging_enable = 1;
int sctrl_moltex_enable = -1;
int sctrl_moltex_telemetry_enable = 1;
int sctrl_moltex_telemetry_thread_count = 3;
int sctrl_moltex_telemetry_stop_timeout = 3;
int sctrl_filetype_cache_enable = 0;
int sctrl_sorel_try_update = 1;
int sctrl_sorel_ipresolve_mode = 0;
int sctrl_deep_scan_enable = 1;
int sctrl_hypersensitive_mode_enabled = -1;
int sctrl_suspicious_trigger_type = 0;
int sctrl_xdr_fenn_fields_enabled = -1;
int sctrl_process_chain_info_size_threshold_kb = 0;

// These are effective values, not arguments, so there is no -1 marker here. They hold these
// defaults only until the first global configuration re-derives them.
int final_hypersensitive_mode_enabled = 1;
int final_suspicious_trigger_type = 0;

}
