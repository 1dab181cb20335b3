// The script thread: runs the application's script and ends the process by its mode.
#include <wx/evtloop.h>

#include "zqa_app.h"

CScriptThread::CScriptThread() : ZqaCore::CRunnable(false, -1, false) {}

CScriptThread::~CScriptThread() = default;

void CScriptThread::run()
{
    CAgentApp &app = wxGetApp();
    const int status = app.OnRunScript();
    if (!app.IsAgent() && !app.Background()) {
        CleanupProcess();
        exit(status);
    }
    // The main loop may not run yet: a queued call is handled once it does, and ends it with the status.
    app.QueueEvent(new wxIdleEvent);
    app.CallAfter([status]() {
        if (wxEventLoopBase *loop = wxTheApp->GetMainLoop()) loop->ScheduleExit(status);
    });
}

