// The anti-malware daemon: reads its options and ini file, detaches under its restart monitor, brings up
// logging, OpenSSL, the shared states, the feature mapping and the modules, announces that it is ready,
// runs the main loop and shuts down in order under the exit watchdog.
#include <errno.h>
#include <locale.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "main_internal.h"
#include "qelo_agent_version.h"
#include "qelo_event_dispatch.h"
#include "qelo_feature_mgr.h"
#include "qelo_healthcheck.h"
#include "qelo_module_mgr.h"
#include "qelo_prefix.h"
#include "qelo_states.h"
#include "scancache/cache.h"

// Lets the writer take every queued line before it is told to stop: a stop request while lines still
// wait in the queue can end the writer before it wrote them.
static void log_drain_and_fini()
{
    for (int i = 0; i < 200 && qelo_log_queue != NULL && g_async_queue_length(qelo_log_queue) > 0; ++i)
        usleep(5000);
    qelo_log_fini();
}

// A start-up failure: the log writer is stopped first so the failure line reaches the file, then the
// process ends at once, leaving modules and the bus as they are.
[[noreturn]] static void startup_failed()
{
    log_drain_and_fini();
    fflush(NULL);
    _exit(1);
}

int qelo_main_send_event(uint32_t event_id, uint32_t destination, bool sync)
{
    qelo_event *event = qelo_event_alloc(0);
    if (event == NULL)
        return -1;
    event->destination = destination;
    event->source = QELO_EVENT_MAIN;
    event->event_id = event_id;
    int rc = sync ? send_qelo_event_sync(event) : send_qelo_event_async(event);
    qelo_event_release(event);
    if (rc != 0)
        MAIN_LOG(2, "[MAIN] send event 0x%.08x to 0x%.08x failed: %d", event_id, destination, rc);
    else
        MAIN_LOG(5, "[MAIN] send event 0x%.08x to 0x%.08x ok", event_id, destination);
    return rc;
}

static void crypto_at_exit_cb(void)
{
    MAIN_LOG(2, "[OSSL] ATEXIT callback executed");
}

void crypto_init(void)
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_NO_ATEXIT,
                        NULL);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, NULL);
    OPENSSL_atexit(crypto_at_exit_cb);
    const std::string libDir = QELOPrefix::GetInstance().GetLibDir();
    OSSL_PROVIDER_set_default_search_path(NULL, libDir.c_str());
    const std::string cnf = libDir + (qelo_fips_requested ? "openssl-fips.cnf" : "openssl-default.cnf");
    if (!OSSL_LIB_CTX_load_config(NULL, cnf.c_str()))
        MAIN_LOG(2, "[OSSL] OSSL_LIB_CTX_load_config(%s) failed", cnf.c_str());
    if (qelo_fips_requested) {
        EVP_default_properties_enable_fips(NULL, 1);
        qelo_fips_mode_on = 1;
    }
    MAIN_LOG(2, "[OSSL] fips_mode=%d", qelo_fips_mode_on);
    if (QELO_LOG_ENABLED(2)) {
        MAIN_LOG(2, "[OSSL] OSSL_PROVIDER_available(base)=%d", OSSL_PROVIDER_available(NULL, "base"));
        MAIN_LOG(2, "[OSSL] OSSL_PROVIDER_available(default)=%d", OSSL_PROVIDER_available(NULL, "default"));
        MAIN_LOG(2, "[OSSL] OSSL_PROVIDER_available(fips)=%d", OSSL_PROVIDER_available(NULL, "fips"));
    }
}

void crypto_term(void)
{
    MAIN_LOG(2, "[OSSL] cleanup doing");
    OPENSSL_cleanup();
    MAIN_LOG(2, "[OSSL] cleanup done");
}

// Runs the hook drivers' init script without a shell, waited for; its result does not matter.
static void stop_hook_drivers()
{
    const std::string init = QELOPrefix::GetInstance().GetInitFile();
    char *argv[] = {const_cast<char *>(init.c_str()), const_cast<char *>("stopAll"), NULL};
    if (run_program_wait(init.c_str(), argv, NULL) < 0) {
        int e = errno;
        MAIN_LOG(4, "Error running '%s stopAll': %s (%d)", init.c_str(), strerror(e), e);
    }
}

int main(int argc, char **argv)
{
    // The log's lines reach standard output in whole writes; what the modules print there through stdio goes
    // out a line at a time too, rather than in blocks split wherever the buffer fills, which would let a log
    // line or a line on standard error (often the same file) land inside one of theirs.
    setvbuf(stdout, NULL, _IOLBF, 0);

    // 1-3: clock, locale, paths.
    qelo_started_time_us = QELOTimeNsToUs(QELOTimeGetTimeStampNS());
    setlocale(LC_CTYPE, "");
    QELOPrefix &prefix = QELOPrefix::GetInstance();
    prefix.Init();
    qelo_running = 1;
    qelo_work_dir = prefix.GetWorkDir();
    qelo_ini_file = prefix.GetConfigIni();
    qelo_daemonise = 1;

    // 4: the command line.
    int status = process_options(argc, argv);
    if (status >= 0)
        return status;

    // 5: ini file, after the command line, so its settings win.
    qelo_log_key_init();
    if (chdir(qelo_work_dir.c_str()) != 0) {
    }
    read_ini_file(qelo_ini_file.c_str());

    // 6: detach under the restart monitor.
    if (qelo_daemonise) {
        if (do_daemon(qelo_work_dir.c_str()) != 0) {
            MAIN_LOG(2, "daemon error. exit");
            return 1;
        }
    }

    // 7: signals. The mask comes first: a SIGINT or SIGTERM arriving between the two calls would otherwise
    // meet the placeholder handler and be lost instead of waiting for the signal thread.
    set_startup_sigmask();
    install_worker_signals();

    // 8-9.
    qelo_thread_pool_mode_set_default();
    if (qelo_rthook_support)
        stop_hook_drivers();

    // 10-11: logging and OpenSSL.
    update_log_mask();
    qelo_log_init();
    prepare_fatal_log();
    crypto_init();

    // 12.
    MAIN_LOG(6, "Log setting: %dMB*%d, queue size =%d", qelo_log_file_MB, qelo_log_file_count, qelo_log_queue_size);
    MAIN_LOG(2, "Pid (%u/%u) using parameter dir = %s", (unsigned)getpid(), (unsigned)getppid(), qelo_work_dir.c_str());
    MAIN_LOG(2, "qelo_version=%s, qelo_running_platform=%d, qelo_rthook_support=%d, qelo_thread_pool_mode=%d",
             QELO_VERSION_TEXT, qelo_running_platform, (int)qelo_rthook_support, qelo_thread_pool_mode);
    MAIN_LOG(2, "qelo_sync_process_tp_cnt=%d, qelo_sync_file_tp_cnt=%d, qelo_async_common_tp_cnt=%d",
             qelo_sync_process_tp_cnt, qelo_sync_file_tp_cnt, qelo_async_common_tp_cnt);

    // 13-14: shared states and agent version.
    QELOStates &states = QELOStates::GetInstance();
    states.SetProcessType(QELOStates::PROCESS_TYPE_WORKER);
    states.SetWorkingFolder(qelo_work_dir.c_str());
    if (!states.InitStates())
        startup_failed();
    AgentVersion::GetInstance().ReadAgentVersionFromFile();

    // 15-16: features and modules.
    FeatureMgr *features = FeatureMgr::GetInstance();
    features->Init(qelo_running_platform, qelo_rthook_support != 0);
    if (!features->LoadFeatureSetMappingFile())
        startup_failed();
    features->ParseArgumentFile(qelo_ini_file.c_str());
    features->Dump();
    ModuleMgr *modules = ModuleMgr::GetInstance();
    if (!modules->Init())
        startup_failed();

    // 17-21: the bus, and the modules initialised while it is paused, then started.
    qelo_ctx *ctx = init_qelo_ctx();
    if (ctx == NULL) {
        MAIN_LOG(2, "memory allocation error, exit");
        startup_failed();
    }
    qelo_event_thread_stop();
    if (!modules->InitAllModules()) {
        MAIN_LOG(2, "Init plugins failed, abort");
        startup_failed();
    }
    qelo_event_thread_resume();
    if (!modules->StartAllModules()) {
        MAIN_LOG(2, "Start plugins failed, abort");
        startup_failed();
    }

    // 22-25: configuration, readiness, health check.
    EventDispatchDump();
    if (qelo_main_send_event(QELO_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG, QELO_EVENT_CMD_HANDLER, true) != 0) {
        MAIN_LOG(2, "Reload all config failed");
        startup_failed();
    }
    MAIN_LOG(2, "Reload all config done");
    if (qelo_main_send_event(QELO_EVENT_DISPATCHER_STATE_READY, QELO_EVENT_DISPATCHER, false) != 0) {
        MAIN_LOG(2, "Notify state ready failed");
        startup_failed();
    }
    if (InitHCEngine() != 0) {
        MAIN_LOG(3, "Init HC engine failed");
        startup_failed();
    }
    MAIN_LOG(2, "Change QELO state ready done");

    // 26-27.
    start_signal_thread();
    srand((unsigned)time(NULL));
    MAIN_LOG(5, "Random number generator initialized successfully.");

    // 28: main loop, then the orderly shut-down under the watchdog.
    main_runloop(ctx);

    pthread_t watchdog;
    // The shut-down starts once the watchdog runs: on a busy host it could otherwise begin its countdown
    // only after a slow stop, or not at all before a quick one ends the process. Static: a watchdog that
    // starts after the wait gave up still posts to a live semaphore.
    static sem_t armed;
    const bool wait_armed = sem_init(&armed, 0, 0) == 0;
    int rc = pthread_create(&watchdog, NULL, main_exit, wait_armed ? &armed : NULL);
    if (rc == 0) {
        pthread_detach(watchdog);
        MAIN_LOG(2, "Create main_exit thread successfully");
        if (wait_armed) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 2;
            while (sem_timedwait(&armed, &until) != 0 && errno == EINTR) {
            }
        }
    } else {
        MAIN_LOG(3, "pthread_create main_exit failed: %s(%d)", strerror(rc), rc);
    }
    MAIN_LOG(6, "wait child threads");
    modules->StopAllModules();
    modules->ReleaseAllModules();
    FiniHCEngine();
    scancache_flush_all();
    states.DeinitStates();
    crypto_term();
    MAIN_LOG(6, "end");
    main_shutdown_target();
    log_drain_and_fini();
    return 0;
}
