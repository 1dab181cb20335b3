// The agent's side of the event channels: listens on "event_socket_am" and "event_socket_ac" in a folder
// (the daemon's WorkDir/.. ) and records every event written to them, header and body. An agent restart is
// the object destroyed and made again; a missing socket, no object at all.
#ifndef QELO_TEST_FAKE_AGENT_H
#define QELO_TEST_FAKE_AGENT_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd_handler_ipc.h"

namespace qtest {

class FakeAgent {
public:
    struct Event {
        std::string channel;  // "am" or "ac"
        ZqAmEvtHdr hdr;
        std::string body;
    };

    // Binds both sockets in dir (any length of path) and serves them on a thread of its own.
    explicit FakeAgent(const std::string &dir);
    ~FakeAgent();
    FakeAgent(const FakeAgent &) = delete;
    FakeAgent &operator=(const FakeAgent &) = delete;

    std::vector<Event> Events() const;
    // Waits until at least n events were recorded; false at the deadline.
    bool WaitForEvents(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    void Clear();
    // Connections accepted so far, over both channels.
    int Connections() const;

private:
    void Run();

    std::string dir_;
    int listen_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
    int connections_ = 0;
    std::thread thread_;
};

// An agent that is hung: it listens on "event_socket_<channel>" in dir with its backlog filled by
// connections of its own and never accepts, so a further connect answers EAGAIN.
class StuckListener {
public:
    StuckListener(const std::string &dir, const std::string &channel);
    ~StuckListener();
    StuckListener(const StuckListener &) = delete;
    StuckListener &operator=(const StuckListener &) = delete;

private:
    std::string path_;
    int listen_ = -1;
    std::vector<int> fillers_;
};

}  // namespace qtest

#endif
