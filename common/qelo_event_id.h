// Module ids and event ids of the daemon side. A module owns a 32-bit id and numbers its events just
// above it; ids 0xffffc02 to 0xffffc0f are common commands understood by several modules. Where one
// event id goes by two names, both are kept.
#ifndef QELO_IDS_HEADER_H
#define QELO_IDS_HEADER_H

// ---- Module ids -------------------------------------------------------------------------------------
#define QELO_EVENT_MAIN                 0x100400u  // the daemon's own main loop
// Each module id here ends in three hex zeros except the two ending in 0x400, which leaves the low
// bits for its events; the dispatcher's file events at 0x119080 and its process event at 0x119101
// sit at offsets 0x80 and 0x101 inside that room.
#define QELO_EVENT_DISPATCHER           0x119000u  // event dispatcher
#define QELO_EVENT_CMD_HANDLER          0x132000u  // command handler
#define QELO_EVENT_MANUALSCAN           0x232000u  // full scan
#define QELO_EVENT_EXCEPTION            0x24b000u  // exclusions
// Besides its own events at 0x3190xx, this module also goes by four common-command ids through the
// RTSCAN_*_ODS aliases further down.
#define QELO_EVENT_RTSCAN               0x319000u  // on-demand and real-time scan
#define QELO_EVENT_METAINV              0x419000u  // file metadata
#define QELO_EVENT_TAVRY                0x44b000u  // file prevalence
// Scan control's own events run from 0x47d005 to 0x47d014; its aliases below resolve to ids in the
// dispatcher's range and in the common range, not in its own.
#define QELO_EVENT_SCANENGINE           0x47d000u  // scan control
// Like the main loop, this id ends in 0x400 rather than 0x000, so its first event is 0x500401.
#define QELO_EVENT_AMSCAN               0x500400u  // anti-malware scan scheduling
// Modules outside this system that events are addressed to.
#define QELO_EVENT_RTHOOK               0x332000u  // real-time hook
#define QELO_EVENT_BM                   0x519000u  // behaviour monitoring
#define QELO_EVENT_AC                   0x525800u  // application control
// Integrity scans have their own owner id, 0x532000, separate from integrity monitoring at
// 0x596000, whose events start at 0x596001.
#define QELO_EVENT_IM_SCAN              0x532000u  // owner of integrity scans (scan type 3)
#define QELO_EVENT_RECOMMENDATION_SCAN  0x54b000u  // recommendation scan
#define QELO_EVENT_MODULE_564000        0x564000u  // active-content scan settings
#define QELO_EVENT_WBLN                 0x57d000u  // sensor
#define QELO_EVENT_IM                   0x596000u  // integrity monitoring
// Listed with the outside modules although its value, 0x4af000, falls between scan control
// (0x47d000) and anti-malware scan scheduling (0x500400).
#define QELO_EVENT_LIRN                 0x4af000u  // LIRN sensor engine

// ---- Main loop ----------------------------------------------------------------------------------------
#define QELO_EVENT_MAIN_EXIT                            0x100401u
#define QELO_EVENT_MAIN_RELOAD_MODULE                   0x100402u
#define QELO_EVENT_MAIN_THREAD_POOL_MODE_CHANGED        0x100403u

// ---- Event dispatcher -----------------------------------------------------------------------------
#define QELO_EVENT_DISPATCHER_REGISTER                  0x119001u
#define QELO_EVENT_DISPATCHER_UNREGISTER                0x119002u
#define QELO_EVENT_DISPATCHER_DUMP                      0x119003u
#define QELO_EVENT_DISPATCHER_FILE_MS                   0x119005u
// Distinct from QELO_EVENT_COMMON_QUERY_VM (0xffffc04); the scan-control alias
// QELO_EVENT_SCANENGINE_QUERY_VM expands to this dispatcher value, 0x119009.
#define QELO_EVENT_DISPATCHER_QUERY_VM                  0x119009u
#define QELO_EVENT_DISPATCHER_DELETE_VM                 0x11900au
// Not the same value as QELO_EVENT_COMMON_VMOTION_SAVE (0xffffc02), and likewise SCANENGINE_LOADED
// below (0x11900c) differs from QELO_EVENT_COMMON_SCANENGINE_LOADED (0xffffc07); code matching one
// id does not match the other.
#define QELO_EVENT_DISPATCHER_VMOTION_SAVE              0x11900bu
#define QELO_EVENT_DISPATCHER_SCANENGINE_LOADED         0x11900cu
#define QELO_EVENT_DISPATCHER_GLOBAL_CONFIG             0x11900du
#define QELO_EVENT_DISPATCHER_VM_CONFIG                 0x11900eu
#define QELO_EVENT_DISPATCHER_PATTERN_UPDATE            0x11900fu
// QELO_EVENT_SCANENGINE_GET_METRICS expands to this value, so both names compare equal and cannot
// both be case labels of one switch.
#define QELO_EVENT_DISPATCHER_GET_METRICS               0x119010u
#define QELO_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK        0x119011u
#define QELO_EVENT_DISPATCHER_NOTIFY_EVENT              0x119012u
#define QELO_EVENT_DISPATCHER_DISABLE_HOOK              0x119013u
#define QELO_EVENT_DISPATCHER_FILE_SCAN_KIND6           0x119014u
#define QELO_EVENT_DISPATCHER_SEND_NOTIFY_DATA          0x119015u
#define QELO_EVENT_DISPATCHER_STATE_READY               0x119016u
#define QELO_EVENT_DISPATCHER_REGISTER_EX               0x119017u
#define QELO_EVENT_DISPATCHER_UNREGISTER_EX             0x119018u
#define QELO_EVENT_DISPATCHER_SET_EXCLUSION_PATH        0x11901au
#define QELO_EVENT_DISPATCHER_FILE_SCAN_KIND7           0x11901bu
#define QELO_EVENT_DISPATCHER_GET_BLP_DRIVER_STATUS     0x11901eu
#define QELO_EVENT_DISPATCHER_RESET_BLP_FAILURE_COUNT   0x11901fu
// File events of the real-time hook, by kind.
#define QELO_EVENT_DISPATCHER_FILE_OPEN_PRE             0x119080u
#define QELO_EVENT_DISPATCHER_FILE_OPEN_POST            0x119081u
#define QELO_EVENT_DISPATCHER_FILE_CLOSE_PRE            0x119082u
#define QELO_EVENT_DISPATCHER_FILE_CLOSE_POST           0x119083u
#define QELO_EVENT_DISPATCHER_FILE_DELETE_PRE           0x119084u
#define QELO_EVENT_DISPATCHER_FILE_DELETE_POST          0x119085u
#define QELO_EVENT_DISPATCHER_FILE_RENAME_PRE           0x119086u
#define QELO_EVENT_DISPATCHER_FILE_RENAME_POST          0x119087u
// QELOConvertOperationName maps both chown ids and both chmod ids (0x119088 to 0x11908b) to the
// same FILE_PRE_SET_SECURITY and FILE_POST_SET_SECURITY names, and maps the open ids 0x119080 and
// 0x119081 to the READ names.
#define QELO_EVENT_DISPATCHER_FILE_CHOWN_PRE            0x119088u
#define QELO_EVENT_DISPATCHER_FILE_CHOWN_POST           0x119089u
#define QELO_EVENT_DISPATCHER_FILE_CHMOD_PRE            0x11908au
#define QELO_EVENT_DISPATCHER_FILE_CHMOD_POST           0x11908bu
// Process events start at offset 0x101; QELOConvertOperationName names this id
// PROCESS_PRE_CREATEPROCESS.
#define QELO_EVENT_DISPATCHER_PROCESS_PRE_CREATEPROCESS_01 0x119101u
#define QELO_EVENT_DISPATCHER_AM_REALTIME_ENABLED       0x11918du
#define QELO_EVENT_DISPATCHER_AM_REALTIME_DISABLED      0x11918eu

// ---- Command handler ------------------------------------------------------------------------------
#define QELO_EVENT_CMD_HANDLER_SCAN_STARTED             0x132001u
#define QELO_EVENT_CMD_HANDLER_SCAN_PAUSED              0x132002u
#define QELO_EVENT_CMD_HANDLER_SCAN_RESUMED             0x132003u
#define QELO_EVENT_CMD_HANDLER_SCAN_STOPPED             0x132004u
#define QELO_EVENT_CMD_HANDLER_SCAN_STALLED             0x132005u
#define QELO_EVENT_CMD_HANDLER_SCAN_RESULT              0x132006u
#define QELO_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED 0x132009u
#define QELO_EVENT_CMD_HANDLER_QTN_FULL                 0x13200au
#define QELO_EVENT_CMD_HANDLER_HC_CAT_COMMON            0x13200bu
#define QELO_EVENT_CMD_HANDLER_SOREL_CONNECTION         0x13200cu
#define QELO_EVENT_CMD_HANDLER_GET_NOTIFICATIONS        0x13200du
#define QELO_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG        0x13200eu
#define QELO_EVENT_CMD_HANDLER_AC_NOTIFICATIONS         0x13200fu
#define QELO_EVENT_CMD_HANDLER_AC_INV_REPORT            0x132010u
#define QELO_EVENT_CMD_HANDLER_RTIM_REPORT              0x132011u
#define QELO_EVENT_CMD_HANDLER_BM_REPORT                0x132012u
#define QELO_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS  0x132013u
#define QELO_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED 0x132014u
#define QELO_EVENT_CMD_HANDLER_IM_SCAN_FOR_CHANGES_COMPLETE 0x132015u
#define QELO_EVENT_CMD_HANDLER_IM_EVENT_FQ              0x132016u
#define QELO_EVENT_CMD_HANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED 0x132017u
#define QELO_EVENT_CMD_HANDLER_SUSPICIOUS               0x132018u
#define QELO_EVENT_CMD_HANDLER_ADC_REPORT               0x132019u

// ---- Full scan ------------------------------------------------------------------------------------
#define QELO_EVENT_MANUALSCAN_START_SCAN                0x232001u
#define QELO_EVENT_MANUALSCAN_STOP_SCAN                 0x232002u
#define QELO_EVENT_MANUALSCAN_SCAN_FINISHED             0x232003u
#define QELO_EVENT_MANUALSCAN_RESTORE_SCAN              0x232004u
#define QELO_EVENT_MANUALSCAN_SET_WORKER                0x232005u
#define QELO_EVENT_MANUALSCAN_SCAN_SKIPPED_DIRS         0x232006u

// ---- Exclusions -----------------------------------------------------------------------------------
#define QELO_EVENT_EXCEPTION_WILDCARD_MATCH             0x24b001u
#define QELO_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE       0x24b002u

// ---- On-demand and real-time scan -----------------------------------------------------------------
#define QELO_EVENT_RTSCAN_CONFIG                        0x319001u
#define QELO_EVENT_RTSCAN_PURGE_CACHE                   0x319002u
#define QELO_EVENT_RTSCAN_PURGE_ALL_CACHE               0x319003u
#define QELO_EVENT_RTSCAN_SKIP_FILE_SYSTEM              0x319005u
#define QELO_EVENT_RTSCAN_SET_ACTION                    0x319006u
#define QELO_EVENT_RTSCAN_SET_KERNEL_EXCLUSION          0x319009u

// ---- Real-time hook (outside) ---------------------------------------------------------------------
#define QELO_EVENT_RTHOOK_KERNEL_CACHE_PURGE            0x332009u
#define QELO_EVENT_RTHOOK_GET_TOPN_BUSY_PROCESS         0x33200au
#define QELO_EVENT_RTHOOK_GET_TOPN_DIR_PATH             0x33200bu
#define QELO_EVENT_RTHOOK_SET_SELF_PROTECTION           0x33200fu

// ---- File metadata --------------------------------------------------------------------------------
#define QELO_EVENT_METAINV_QUERY                        0x419001u
#define QELO_EVENT_METAINV_QUERY_CREDENTIAL             0x419002u
#define QELO_EVENT_METAINV_QUERY_PROCESS                0x419003u
#define QELO_EVENT_METAINV_QUERY_PROCESS_TABLE_ENABLE   0x419005u

// ---- File prevalence ------------------------------------------------------------------------------
#define QELO_EVENT_TAVRY_GET_VERSION                    0x44b001u
#define QELO_EVENT_TAVRY_GET_FILE_RATING                0x44b002u
#define QELO_EVENT_TAVRY_FEEDBACK                       0x44b003u

// ---- Scan control ---------------------------------------------------------------------------------
#define QELO_EVENT_SCANENGINE_RESTART                   0x47d005u
#define QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG           0x47d008u
#define QELO_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE   0x47d009u
#define QELO_EVENT_SCANENGINE_GET_ENGINE_VER            0x47d00au
#define QELO_EVENT_SCANENGINE_GET_PATTERNS_VER          0x47d00bu
#define QELO_EVENT_SCANENGINE_SCAN_REQUEST_C            0x47d00cu
#define QELO_EVENT_SCANENGINE_SCAN_REQUEST_D            0x47d00du
#define QELO_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES   0x47d00eu
#define QELO_EVENT_SCANENGINE_GET_DUP_MS_CONFIG         0x47d00fu
#define QELO_EVENT_SCANENGINE_SCAN_REQUEST_10           0x47d010u
#define QELO_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE    0x47d011u
#define QELO_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC      0x47d012u
#define QELO_EVENT_SCANENGINE_SUSPICIOUS_EVENT          0x47d013u
#define QELO_EVENT_SCANENGINE_CLONE_K                   0x47d014u
// Scan control's names for ids it shares with the dispatcher and the common commands.
#define QELO_EVENT_SCANENGINE_QUERY_VM                  QELO_EVENT_DISPATCHER_QUERY_VM
#define QELO_EVENT_SCANENGINE_GET_METRICS               QELO_EVENT_DISPATCHER_GET_METRICS
// Refers to a macro defined further down; the preprocessor expands it only where it is used, so it
// resolves to 0xffffc0d at any use after this header.
#define QELO_EVENT_SCANENGINE_SCAN_SYNC                 QELO_EVENT_COMMON_SCAN_SYNC

// ---- Anti-malware scan scheduling -----------------------------------------------------------------
#define QELO_EVENT_AMSCAN_MS_SYNC                       0x500401u

// ---- Outside modules ------------------------------------------------------------------------------
#define QELO_EVENT_AC_BUILD_INVENTORY                   0x525801u
#define QELO_EVENT_AC_SET_RULESETS                      0x525802u
#define QELO_EVENT_AC_SET_CONFIG                        0x525803u
#define QELO_EVENT_AC_GET_STATUS                        0x525804u
#define QELO_EVENT_AC_GET_INVENTORY                     0x525805u
#define QELO_EVENT_AC_GET_METRICS                       0x525806u
#define QELO_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS      0x525807u
#define QELO_EVENT_RECOMMENDATION_SCAN_START            0x54b001u
// Module 564000's events start at offset 2; 0x564001 is not defined.
#define QELO_EVENT_MODULE_564000_SET_ABILITY            0x564002u
#define QELO_EVENT_MODULE_564000_SET_VM_CONFIG          0x564003u
#define QELO_EVENT_MODULE_564000_GET_STATUS             0x564004u
// The sensor's events skip 0x57d003.
#define QELO_EVENT_WBLN_GET_SENSOR_INDICATOR            0x57d001u
#define QELO_EVENT_WBLN_GET_SENSOR_ACTIVITY             0x57d002u
#define QELO_EVENT_WBLN_SET_XDR_CONFIG                  0x57d004u
#define QELO_EVENT_WBLN_HANDLE_COMMAND                  0x57d005u
// Integrity-monitoring events are 0x596000 plus 1 to 7.
#define QELO_EVENT_IM_RTIM_SET_CONFIG                   0x596001u
#define QELO_EVENT_IM_BUILD_BASELINE                    0x596002u
#define QELO_EVENT_IM_SCAN_FOR_CHANGES                  0x596003u
#define QELO_EVENT_IM_SET_RULESET                       0x596004u
#define QELO_EVENT_IM_GET_STATUS                        0x596005u
#define QELO_EVENT_IM_MIGRATE_BASELINE                  0x596006u
#define QELO_EVENT_IM_GET_BASELINE                      0x596007u

// ---- Common commands ------------------------------------------------------------------------------
#define QELO_EVENT_COMMON_VMOTION_SAVE                  0xffffc02u
#define QELO_EVENT_COMMON_VMOTION_RESTORE               0xffffc03u
#define QELO_EVENT_COMMON_QUERY_VM                      0xffffc04u
#define QELO_EVENT_COMMON_DELETE_VM                     0xffffc05u
#define QELO_EVENT_COMMON_STOP_VM                       0xffffc06u
#define QELO_EVENT_COMMON_SCANENGINE_LOADED             0xffffc07u
#define QELO_EVENT_COMMON_SCANENGINE_UNLOADED           0xffffc08u
#define QELO_EVENT_COMMON_START_ODS                     0xffffc09u
#define QELO_EVENT_COMMON_PAUSE_ODS                     0xffffc0au
#define QELO_EVENT_COMMON_RESUME_ODS                    0xffffc0bu
#define QELO_EVENT_COMMON_STOP_ODS                      0xffffc0cu
// QELO_EVENT_SCANENGINE_SCAN_SYNC is an alias of this id.
#define QELO_EVENT_COMMON_SCAN_SYNC                     0xffffc0du
#define QELO_EVENT_COMMON_SCAN_ASYNC                    0xffffc0eu
#define QELO_EVENT_COMMON_AGENT_ACTIVATION              0xffffc0fu
// The on-demand scan module's names for the common scan-task commands.
#define QELO_EVENT_RTSCAN_START_ODS                     QELO_EVENT_COMMON_START_ODS
#define QELO_EVENT_RTSCAN_PAUSE_ODS                     QELO_EVENT_COMMON_PAUSE_ODS
#define QELO_EVENT_RTSCAN_RESUME_ODS                    QELO_EVENT_COMMON_RESUME_ODS
#define QELO_EVENT_RTSCAN_STOP_ODS                      QELO_EVENT_COMMON_STOP_ODS

// Scan control's name for the clone request of the metadata module.
#define QELO_EVENT_SCANENGINE_CLONE_KxC                 QELO_EVENT_SCANENGINE_CLONE_K

// ---- Outside modules with no counterpart in this system (the command handler only forwards to them) ----
#define QELO_EVENT_MODULE_600400                        0x600400u
#define QELO_EVENT_MODULE_600400_IPC_HANG_TEST          0x600401u
// Another module id, with no events defined for it in this header.
#define QELO_EVENT_MODULE_732000                        0x732000u

#endif
