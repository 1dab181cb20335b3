/*
 * Counts a monitor's failures and, once the count reaches the shared FailOpenThreshold, marks it
 * failed open. ThreadStart resets the state and starts a worker that sleeps on cv_ until
 * SendSignal or ThreadStop wakes it. While failed open, the worker runs the fail-open callback
 * outside mu_, and a true answer clears both the state and the count. Started monitors are listed
 * by name in a process-wide map for FindForTest; the key is the name Setup gave before the start.
 */
#include <algorithm>
#include <map>

#include "hc_engine.h"

// One value for all monitors, read at each failure; with 3, the third IncreaseFailureCount call
// sets the fail-open state.
int HCMonitorThread::FailOpenThreshold = 3;

namespace {

// Function-local statics are built on first use, so the registry exists whenever a monitor starts,
// whatever the order of static initialization.
std::mutex &RegistryLock()
{
    static std::mutex mu;
    return mu;
}

std::map<std::string, HCMonitorThread *> &Registry()
{
    static std::map<std::string, HCMonitorThread *> reg;
    return reg;
}

}  // namespace

HCMonitorThread::HCMonitorThread() = default;

// Stopping joins the worker before mu_, cv_ and failOpen_ are destroyed, so the thread never
// touches freed members.
HCMonitorThread::~HCMonitorThread() { ThreadStop(); }

void HCMonitorThread::Setup(const char *name, int, FailOpenFn failOpen)
{
    std::lock_guard<std::mutex> g(mu_);
    name_ = name ? name : "";
    failOpen_ = std::move(failOpen);
}

bool HCMonitorThread::ThreadStart()
{
    std::lock_guard<std::mutex> g(mu_);
    if (running_)
        return true;
    // A restart begins from zero failures and signals, whatever a previous run left behind.
    stop_ = signalled_ = failOpened_ = false;
    failures_ = signals_ = 0;
    try {
        thread_ = std::thread(&HCMonitorThread::Run, this);
    } catch (...) {
        // If the thread cannot be created, running_ stays false and nothing is registered, so
        // ThreadStop is a no-op.
        return false;
    }
    running_ = true;
    // The registry lock is taken while mu_ is held; ThreadStop takes it only after releasing mu_,
    // and FindForTest takes it alone, so the two locks never wait on each other in opposite
    // orders.
    std::lock_guard<std::mutex> r(RegistryLock());
    // A second started monitor with the same name replaces the first in the map.
    Registry()[name_] = this;
    return true;
}

void HCMonitorThread::ThreadStop()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!running_)
            return;
        // stop_ is set under the lock before notifying, so the woken worker sees it. Clearing
        // running_ here makes a second ThreadStop, such as the destructor's, return at once.
        stop_ = true;
        running_ = false;
        cv_.notify_all();
    }
    // The join happens outside mu_, because Run must take mu_ to see stop_ and return.
    thread_.join();
    std::lock_guard<std::mutex> r(RegistryLock());
    auto it = Registry().find(name_);
    // The entry is erased only if it still points here, so stopping an older monitor leaves a
    // newer one of the same name listed.
    if (it != Registry().end() && it->second == this)
        Registry().erase(it);
}

bool HCMonitorThread::IsFailOpened()
{
    std::lock_guard<std::mutex> g(mu_);
    return failOpened_;
}

void HCMonitorThread::SendSignal()
{
    std::lock_guard<std::mutex> g(mu_);
    ++signals_;
    // Signals that arrive before the worker wakes merge into one probe, while signals_ still
    // counts each one.
    signalled_ = true;
    cv_.notify_all();
}

void HCMonitorThread::IncreaseFailureCount()
{
    std::lock_guard<std::mutex> g(mu_);
    // The count keeps rising past the threshold; only a successful probe resets it.
    if (++failures_ >= FailOpenThreshold)
        failOpened_ = true;
}

int HCMonitorThread::SignalCountForTest()
{
    std::lock_guard<std::mutex> g(mu_);
    return signals_;
}

HCMonitorThread *HCMonitorThread::FindForTest(const char *name)
{
    std::lock_guard<std::mutex> r(RegistryLock());
    auto it = Registry().find(name ? name : "");
    return it == Registry().end() ? NULL : it->second;
}

void HCMonitorThread::Run()
{
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        // The predicate covers spurious wakeups and a signal sent before the worker started
        // waiting.
        cv_.wait(g, [this] { return stop_ || signalled_; });
        // Stop is checked before the signal, so a signal still pending at shut-down is never
        // probed.
        if (stop_)
            return;
        signalled_ = false;
        // A signal while not failed open, or with no callback set, is consumed without a probe.
        if (!failOpened_ || !failOpen_)
            continue;
        // The copy keeps the callback fixed for this probe even if Setup replaces failOpen_ while
        // the lock is released.
        FailOpenFn test = failOpen_;
        g.unlock();
        bool back = test();  // the service's own probe runs without the monitor's lock
        g.lock();
        // Failures counted during the probe are cleared as well when it reports the service back.
        if (back) {
            failOpened_ = false;
            failures_ = 0;
        }
    }
}
