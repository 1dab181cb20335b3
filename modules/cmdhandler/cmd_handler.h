// The command handler module (id 0x132000): its module-wide state, the command socket's connection
// registry, the command-thread watchdog and the pieces the socket server, the request dispatch and the
// daemon-event routing call of each other. The scalars are exported with C names so that dlsym finds them.
#ifndef CMD_HANDLER_H
#define CMD_HANDLER_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <wx/string.h>

#include "cmd_handler_ipc.h"
#include "qelo_common.h"

extern "C" {

// 1 once the module is told to stop; read and written with GCC atomics only.
extern int32_t am_cmd_handler_stop;
// The main thread serving the command socket; 0 when none runs.
extern pthread_t th_cmd_handler;
// Command-thread time-out from the module argument (seconds, 0 not given) and the one the watchdog uses.
extern int32_t custom_ipc_conn_timeout;
extern int32_t qelo_ipc_conn_timeout;
// Time-out handed to the recommendation scan (seconds).
extern int32_t timeoutEpsecScanRequest;
// Guards activeCmdThreadMap.
extern pthread_mutex_t procCmdThreadMutex;

}  // extern "C"

// The CPU-usage label reported in the metrics.
extern wxString cpuLabel;

// One connection thread, owned by that thread for its whole life.
struct cmd_thread_info {
    int32_t code;         // request code being served; written by its thread with an atomic store
    unsigned thread_id;   // the thread's own id (registry key)
    uint64_t created_ns;  // QELOTimeGetTimeStampNS at the thread's start
    // QELOTimeGetTimeStampNS when the request being served arrived, 0 between requests; written by its
    // thread with an atomic store. The watchdog measures this age: a kept connection may live for days.
    uint64_t request_ns;
    char name[16];        // "CMDFD_%.05d" with the descriptor
    int fd;               // the connection, so that stop can end a thread waiting in a read or a write
};

// Thread id -> record of every running connection thread, under procCmdThreadMutex. Never owns records.
extern std::map<unsigned, cmd_thread_info *> activeCmdThreadMap;

struct cmd_handler_ipc_info_t {
    int64_t numOfActiveCmdThreads;
    int64_t numOfActiveCmdThreadsOverTimeout;
    int32_t shouldRestart;
};

// Text lists the agent left per VM (request code 19), under g_notification_mutex.
extern std::map<std::string, std::vector<wxString>> g_notification_map;
extern std::mutex g_notification_mutex;
// Serialises whole send attempts on the event sockets.
extern std::recursive_mutex g_event_channel_mutex;
// Serialises reloads of the stored configuration.
extern std::mutex g_reload_mutex;
// Guards the stop flag's reads in the operation gate and its write by the stop-process operation.
extern std::mutex g_stop_mutex;

extern "C" {
void get_qelo_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info);
int handle_check_cmd_thread_status(qelo_event *event);
int zqam_reload(void);
int build_pattern_softlinks(void);
void printRQ(const ZqAmRqHdr *hdr);
}

// ---- Command socket (cmd_socket.cpp) ---------------------------------------------------------------
// The listener: serves "am_cmd_socket" in the working directory until the stop flag is set.
void am_cmd_handler(void);
// Body of a connection thread; arg is a malloc'ed int holding the descriptor, freed here.
void *processRequest(void *arg);
// After the listener ended: shuts every connection down both ways, so that a thread waiting to read a
// request or to write an answer gives up at once, and waits for all of them, so that no thread runs the
// library's code once stop returns.
void cmd_socket_drain(void);
// Upper limit of a request body; a larger data_len ends the connection like a failed body read.
constexpr int32_t kMaxRequestBody = 64 * 1024 * 1024;

// ---- Request dispatch (cmd_dispatch.cpp) -----------------------------------------------------------
// answer collects the answer text as UTF-8; bin/bin_len receive a malloc'ed binary answer.
int do_rq(const ZqAmRqHdr &hdr, const char *body, int32_t len, std::string &answer, void **bin, int32_t *bin_len);

// ---- Daemon events addressed to the module (cmd_events.cpp) -----------------------------------------
int handle_agent_event(qelo_event *event);
int handle_am_event(qelo_event *event);
int handle_qtn_full_event(qelo_event *event);
int handle_hc_cat_common_event(qelo_event *event);
int handle_sorel_connection_event(qelo_event *event);
int handle_zqam_get_notification_event(qelo_event *event);
int handle_ac_event(qelo_event *event);
int handle_ac_inv_report(qelo_event *event);
int handle_rtim_report(qelo_event *event);
int handle_bm_report(qelo_event *event);
int handle_im_event(qelo_event *event, int code);
int handle_suspicious_event(qelo_event *event);
int handle_adc_report(qelo_event *event);

#endif
