// The agent core's thread base: a joinable wxThread that runs the subclass's run().
//
// The thread logs straight into the log target that was active when it was started (the framework
// would otherwise hold a worker thread's records until the main thread is idle, and lose them when the
// process ends first).
#ifndef ZQA_RUNNABLE_H
#define ZQA_RUNNABLE_H

#include <atomic>

#include <wx/log.h>
#include <wx/thread.h>

namespace ZqaCore {

class CDom;

class CRunnable : public wxThread {
public:
    // detached: not supported by the stand-in (every runnable is joined); stackSize: bytes, or -1 for the
    // default; interruptible: interrupt() may signal the thread with SigThreadDelete.
    CRunnable(bool detached = false, int stackSize = -1, bool interruptible = false);
    ~CRunnable() override;

    // The real-time signal that interrupt() sends to wake a thread blocked in a system call. Whoever
    // enables interrupting installs a handler for it first.
    static int SigThreadDelete();

    void SetDom(CDom *dom) { m_dom = dom; }
    CDom *GetDom() const { return m_dom; }

    // priority: 0..100 as wxThread; waitRunning: return only once the new thread is running;
    // stackSize: bytes, 0 for the constructor's choice. False when the thread could not be created.
    bool start(unsigned priority = 50, bool waitRunning = true, unsigned stackSize = 0);
    // Asks run() to finish (run polls exitRequested or TestDestroy).
    virtual void requestExit();
    bool exitRequested() const { return m_exitRequested.load(); }
    // Waits for the thread to end; its exit code, or -1 when it was never started.
    int join();

    virtual void Awaken() {}
    // Sends SigThreadDelete to the running thread when interruptible and a handler is installed for it.
    virtual bool interrupt();
    // Waits up to ms milliseconds for an exit request; true when one came. interrupted is set to false.
    virtual bool TestDestroy(unsigned ms, bool *interrupted);
    using wxThread::TestDestroy;
    virtual const char *ThreadClassName() const { return "CRunnable"; }

protected:
    virtual void run() = 0;
    ExitCode Entry() override;

private:
    CDom *m_dom = nullptr;
    int m_stackSize;
    bool m_interruptible;
    bool m_started = false;
    std::atomic<bool> m_exitRequested{false};
    std::atomic<bool> m_running{false};
    wxLog *m_logTarget = nullptr;
    wxSemaphore m_entered;
};

}  // namespace ZqaCore

#endif
