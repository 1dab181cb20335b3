// The health-check engine as the daemon uses it: started once the daemon is ready, finished at shut-down.
//
// This build's stand-in keeps no probes. In the current working directory, a file "qelo_healthcheck.ctl"
// whose first word is "init_fail" makes InitHCEngine fail; each FiniHCEngine appends the line
// "FiniHCEngine" to "qelo_healthcheck.rec", and each DoHealthCheck the line "DoHealthCheck".
#ifndef QELO_HEALTHCHECK_H
#define QELO_HEALTHCHECK_H

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the engine is up.
int InitHCEngine(void);
// Stops what InitHCEngine started; called once at shut-down. The result is not looked at.
int FiniHCEngine(void);
// One round of the health checks, run after a configuration was applied. The result is not looked at.
int DoHealthCheck(void);

#ifdef __cplusplus
}
#endif

#endif
