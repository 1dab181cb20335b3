// The event dispatcher loaded by the module manager from an enciphered feature mapping in the test
// program's installation root, with listener modules (libdlistener_<id>.so) that register in their start
// slot and log every delivery to one file.
#ifndef DISPATCHER_FIXTURE_H
#define DISPATCHER_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "qelo_common.h"
#include "qelo_event_dispatch.h"
#include "test_support.h"

namespace dtest {

// One listener module: its id (the library is libdlistener_<id>.so) and its arguments besides the log.
struct Listener {
    std::string id;  // hexadecimal, without 0x
    std::string args;
};

// One line of the delivery log.
struct Delivery {
    uint32_t listener = 0, event = 0, source = 0, destination = 0, sync = 0;
    unsigned long long size = 0;
    long tid = 0;
    std::string items;  // notify data: "id/mask/allFlag;" per item
};

// What a publisher reads after its synchronous send.
struct Published {
    uint32_t flags = 0, source = 0, destination = 0;
};

long ThreadId();

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Unloads everything, then loads and starts the dispatcher and the listeners (ascending ids).
    void Load(const std::vector<Listener> &listeners);
    void Unload();

    std::vector<Delivery> Deliveries() const;
    // The deliveries of one event id, in log order.
    std::vector<Delivery> DeliveriesOf(uint32_t event) const;
    std::vector<uint32_t> ReceiversOf(uint32_t event) const;
    // Polls until n deliveries of the event are logged.
    bool WaitForDeliveries(uint32_t event, size_t n) const;
    void ClearDeliveries() const;

    // A synchronous publication to the dispatcher from 0x100400. result, when given, goes in with size
    // result_size and EventDispatchResultFree unless destructor says otherwise; payload likewise.
    Published Publish(uint32_t event, void *payload = nullptr, size_t payload_size = 0,
                      qelo_event_destructor_fn payload_destructor = nullptr, EventDispatchResult *block = nullptr,
                      size_t result_size = sizeof(EventDispatchResult));
    // The same record sent asynchronously; the caller waits for what it expects.
    void PublishAsync(uint32_t event, void *payload = nullptr, size_t payload_size = 0,
                      qelo_event_destructor_fn payload_destructor = nullptr);
    // Routes a record straight to the dispatcher's receive_event and returns what it returns. The record
    // is marked synchronous like a synchronous send would.
    int Direct(uint32_t event, void *payload, size_t payload_size, void *result = nullptr, size_t result_size = 0,
               qelo_event_destructor_fn result_destructor = nullptr);

    // The dispatcher's six sections through QELO_EVENT_DISPATCHER_GET_METRICS, as the data of a type-6
    // block (18848 bytes).
    std::vector<unsigned char> Metrics();

    qtest::TempDir dir;
    std::string libDir, work, deliveryLog;
    qtest::LogCapture logs;

private:
    char oldCwd_[4096];
    int oldMask_ = 0;
};

uint64_t U64(const std::vector<unsigned char> &block, size_t offset);
// Every non-zero count (slot offsets 0 and 16) of the dispatcher's region, by block offset.
std::vector<std::pair<size_t, uint64_t>> NonZeroCounts(const std::vector<unsigned char> &block);

}  // namespace dtest

#endif
