/*
 * Implements the thread base's life cycle: start creates and runs the wxThread, Entry installs the
 * starter's log target, posts m_entered and calls run(), and join waits for the exit code. Exit
 * requests are an atomic flag that run() polls directly or through TestDestroy, and interrupt
 * sends the real-time signal only when a handler exists for it.
 */
#include "zqa_runnable.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <wx/log.h>

namespace ZqaCore {

CRunnable::CRunnable(bool, int stackSize, bool interruptible)
    : wxThread(wxTHREAD_JOINABLE), m_stackSize(stackSize), m_interruptible(interruptible)
{
}

CRunnable::~CRunnable() = default;

int CRunnable::SigThreadDelete() { return SIGRTMIN + 3; }

bool CRunnable::start(unsigned priority, bool waitRunning, unsigned stackSize)
{
    if (m_started) return false;
    // An explicit stackSize wins, then a positive constructor size, else 0, which wxThread takes
    // as its default; e.g. start(50, true, 0) on a runnable built with -1 creates with 0.
    unsigned stack = stackSize ? stackSize : (m_stackSize > 0 ? static_cast<unsigned>(m_stackSize) : 0);
    if (Create(stack) != wxTHREAD_NO_ERROR) return false;
    if (priority != wxPRIORITY_DEFAULT) SetPriority(priority);
    // Read on the starting thread before Run, so Entry finds it already set.
    m_logTarget = wxLog::GetActiveTarget();
    if (Run() != wxTHREAD_NO_ERROR) return false;
    m_started = true;
    // Entry posts before calling run(), so this returns once the thread is inside Entry, not when
    // run() has finished.
    if (waitRunning) m_entered.Wait();
    return true;
}

wxThread::ExitCode CRunnable::Entry()
{
    if (m_logTarget) wxLog::SetThreadActiveTarget(m_logTarget);
    m_running = true;
    m_entered.Post();
    run();
    m_running = false;
    if (m_logTarget) wxLog::SetThreadActiveTarget(nullptr);
    return nullptr;
}

void CRunnable::requestExit() { m_exitRequested = true; }

int CRunnable::join()
{
    if (!m_started) return -1;
    // Cleared before waiting, so a second join returns -1 instead of waiting again.
    m_started = false;
    // The exit code travels as a pointer; Entry returns nullptr, so this gives 0.
    return static_cast<int>(reinterpret_cast<intptr_t>(Wait()));
}

bool CRunnable::interrupt()
{
    if (!m_interruptible || !m_running) return false;
    struct sigaction current;
    if (sigaction(SigThreadDelete(), nullptr, &current) != 0) return false;
    // A handler counts as installed when SA_SIGINFO is set or sa_handler is neither default nor
    // ignore; otherwise the signal would take its default action.
    if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
        return false;
    return pthread_kill(static_cast<pthread_t>(GetId()), SigThreadDelete()) == 0;
}

bool CRunnable::TestDestroy(unsigned ms, bool *interrupted)
{
    if (interrupted) *interrupted = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Polls every 10 ms, so a request is seen up to about 10 ms late; with ms 0 it returns false
    // at once unless a request already came.
    while (!m_exitRequested) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace ZqaCore
