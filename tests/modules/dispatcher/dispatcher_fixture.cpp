/*
 * Loads the event dispatcher library and test listener libraries as modules, sends events to the
 * dispatcher synchronously, asynchronously or straight to the module manager, and reads back what
 * the listeners wrote to one shared delivery log. SetUp links the libraries once, moves into the
 * module work folder and widens the log mask; TearDown undoes both after unloading. Load unloads
 * any previous modules and empties the log before mapping new ones, so Deliveries, DeliveriesOf
 * and ReceiversOf only see the current load's events. Metrics and NonZeroCounts read the
 * dispatcher's metrics block as raw 64-bit counters.
 */
#include "dispatcher_fixture.h"

#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "install_root.h"
#include "module_loader.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

namespace dtest {

namespace {

// Made before anything asks the path service for a path.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

ModuleMgr *mm()
{
    return ModuleMgr::GetInstance();
}

// Links the dispatcher and the listener libraries into the root's library folder, once.
std::string InstallLibraries()
{
    // The function-local static is built on the first call only, so the libraries are linked once
    // per process however many tests run.
    static const std::string libDir =
        qtest::InstallLibraries(DISPATCH_TEST_LIB_DIR, qtest::SplitNames(DISPATCH_TEST_LIBS));
    return libDir;
}

// Builds an event sent from main to the dispatcher. The payload and its destructor travel with the
// event, and a failed allocation throws instead of returning null.
qelo_event *Make(uint32_t event, void *payload, size_t payload_size, qelo_event_destructor_fn destructor)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e)
        throw std::bad_alloc();
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_MAIN;
    e->event_id = event;
    e->payload = payload;
    e->payload_size = payload_size;
    e->payload_destructor = destructor;
    return e;
}

}  // namespace

// The kernel thread id, comparable with the tid= field that listeners write to each delivery line.
long ThreadId()
{
    return (long)syscall(SYS_gettid);
}

// Unloading at the end clears any modules an earlier test left loaded, before this test maps its
// own.
void DispatcherTest::SetUp()
{
    libDir = InstallLibraries();
    qtest::EnsureContentKey();
    work = qtest::ModuleWorkDir();
    ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
    ASSERT_EQ(chdir(work.c_str()), 0);
    deliveryLog = dir / "deliveries.log";
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xfc;  // levels 2 to 7
    Unload();
}

// Modules are unloaded before the log mask and working folder are restored.
void DispatcherTest::TearDown()
{
    Unload();
    qelo_log_mask = oldMask_;
    ASSERT_EQ(chdir(oldCwd_), 0);
}

void DispatcherTest::Unload()
{
    qtest::UnloadModules();
}

// Each listener is mapped at its own id, with the shared log path as its first argument and any
// extra arguments after a comma. For example, id "132000" with args "reg=1" becomes
// libdlistener_132000.so with "log=<deliveryLog>,reg=1".
void DispatcherTest::Load(const std::vector<Listener> &listeners)
{
    Unload();
    ClearDeliveries();
    std::vector<qtest::MappedModule> mods = {{"libqelo_eventdispatcher.so", "119000", ""}};
    for (const Listener &l : listeners)
        mods.push_back({"libdlistener_" + l.id + ".so", l.id, "log=" + deliveryLog + (l.args.empty() ? "" : "," + l.args)});
    ASSERT_TRUE(qtest::LoadModules(mods));
}

// Lines without all seven leading fields are skipped. An items list, when present, is taken from
// after " items=" to the end of the line.
std::vector<Delivery> DispatcherTest::Deliveries() const
{
    std::vector<Delivery> out;
    std::istringstream in(qtest::ReadFile(deliveryLog));
    for (std::string line; std::getline(in, line);) {
        Delivery d;
        if (sscanf(line.c_str(), "deliver %x ev=%x src=%x dst=%x sync=%u size=%llu tid=%ld", &d.listener, &d.event,
                   &d.source, &d.destination, &d.sync, &d.size, &d.tid) != 7)
            continue;
        size_t items = line.find(" items=");
        if (items != std::string::npos)
            d.items = line.substr(items + 7);
        out.push_back(d);
    }
    return out;
}

std::vector<Delivery> DispatcherTest::DeliveriesOf(uint32_t event) const
{
    std::vector<Delivery> out;
    for (const Delivery &d : Deliveries())
        if (d.event == event)
            out.push_back(d);
    return out;
}

std::vector<uint32_t> DispatcherTest::ReceiversOf(uint32_t event) const
{
    std::vector<uint32_t> out;
    for (const Delivery &d : DeliveriesOf(event))
        out.push_back(d.listener);
    return out;
}

// Rereads the log on every poll until at least n deliveries of the event are listed.
bool DispatcherTest::WaitForDeliveries(uint32_t event, size_t n) const
{
    return qtest::WaitFor([&] { return DeliveriesOf(event).size() >= n; });
}

void DispatcherTest::ClearDeliveries() const
{
    qtest::WriteFile(deliveryLog, "");
}

// Sends the event synchronously. An optional result block is attached with EventDispatchResultFree
// as its destructor. The flags, source and destination are captured before the event is released.
Published DispatcherTest::Publish(uint32_t event, void *payload, size_t payload_size,
                                  qelo_event_destructor_fn payload_destructor, EventDispatchResult *block,
                                  size_t result_size)
{
    qelo_event *e = Make(event, payload, payload_size, payload_destructor);
    if (block) {
        e->result = block;
        e->result_size = result_size;
        e->result_destructor = EventDispatchResultFree;
    }
    e->dispatch_flags = 0xff;  // the dispatcher starts every fan-out from 0
    send_qelo_event_sync(e);
    Published p{e->dispatch_flags, e->source, e->destination};
    qelo_event_release(e);
    return p;
}

// The test's reference is dropped right after sending, so results can only be seen through the
// delivery log.
void DispatcherTest::PublishAsync(uint32_t event, void *payload, size_t payload_size,
                                  qelo_event_destructor_fn payload_destructor)
{
    qelo_event *e = Make(event, payload, payload_size, payload_destructor);
    send_qelo_event_async(e);
    qelo_event_release(e);
}

// Hands a synchronous event straight to the module manager and frees any output buffer it returns.
// The payload pointer is cleared before release because the payload stays the caller's.
int DispatcherTest::Direct(uint32_t event, void *payload, size_t payload_size, void *result, size_t result_size,
                           qelo_event_destructor_fn result_destructor)
{
    qelo_event *e = Make(event, payload, payload_size, nullptr);
    e->sync = 1;
    e->result = result;
    e->result_size = result_size;
    e->result_destructor = result_destructor;
    void *out = nullptr;
    size_t outSize = 0;
    int rc = mm()->HandleEvent(e, &out, &outSize);
    free(out);
    e->payload = nullptr;  // the caller's
    qelo_event_release(e);
    return rc;
}

// The block's bytes are copied out before release, because the event's result destructor frees the
// block.
std::vector<unsigned char> DispatcherTest::Metrics()
{
    EventDispatchResult *block = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_METRICS);
    if (!block)
        throw std::bad_alloc();
    qelo_event *e = Make(QELO_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, nullptr);
    e->result = block;
    e->result_size = sizeof(EventDispatchResult);
    e->result_destructor = EventDispatchResultFree;
    send_qelo_event_sync(e);
    const unsigned char *data = static_cast<const unsigned char *>(block->data);
    std::vector<unsigned char> out(data, data + QELO_METRICS_BLOCK_SIZE);
    qelo_event_release(e);
    return out;
}

// memcpy reads the value at any offset without an aligned access, in native byte order.
uint64_t U64(const std::vector<unsigned char> &block, size_t offset)
{
    uint64_t v = 0;
    memcpy(&v, block.data() + offset, sizeof(v));
    return v;
}

// Steps through the dispatcher's range 32 bytes at a time and reads 64-bit values at offsets 0 and
// 16 of each slot. It returns the absolute offset and value of each non-zero one; for example, a 3
// at BEGIN+32+16 gives (BEGIN+48, 3).
std::vector<std::pair<size_t, uint64_t>> NonZeroCounts(const std::vector<unsigned char> &block)
{
    std::vector<std::pair<size_t, uint64_t>> out;
    for (size_t slot = QELO_METRICS_DISPATCHER_BEGIN; slot < QELO_METRICS_DISPATCHER_END; slot += 32) {
        for (size_t field : {0, 16}) {
            uint64_t v = U64(block, slot + field);
            if (v != 0)
                out.emplace_back(slot + field, v);
        }
    }
    return out;
}

}  // namespace dtest
