// The command handler and the event dispatcher loaded by the module manager from an enciphered feature
// mapping in the test program's installation root. The working directory is the root's WorkDir, with the
// siblings "guests" and "patterns" beside it; clients reach the command socket through the folder's
// descriptor, so the length of the temporary path never matters.
#ifndef CMD_FIXTURE_H
#define CMD_FIXTURE_H

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd_handler_ipc.h"
#include "qelo_common.h"
#include "qelo_module_mgr.h"
#include "test_support.h"

namespace ctest {

// A response as it came off the socket.
struct Response {
    ZqAmRspHdr hdr{};
    std::string body;
};

ZqAmRqHdr Header(int32_t code, int32_t seq = 1, int32_t data_len = 0, const std::string &vm = "");

// Sends everything; false when the peer went away.
bool SendAll(int fd, const void *data, size_t len);
bool SendAll(int fd, const std::string &data);
// Reads exactly len bytes, waiting at most deadline; false on EOF, error or time-out.
bool RecvAll(int fd, void *data, size_t len, std::chrono::milliseconds deadline = std::chrono::seconds(10));
// True when the peer closes the connection before deadline (any bytes before are discarded into *seen).
bool WaitEof(int fd, std::chrono::milliseconds deadline, std::string *seen = nullptr);
// Reads one response, body included when result is 0.
bool ReadResponse(int fd, Response &rsp);

// The clock of the runtime library, held still while a test moves it.
void HoldClock(uint64_t ns);
void ReleaseClock();

// A further module of the feature mapping's "CORE" feature: library file name, hex id, argument string.
struct ExtraModule {
    std::string lib;
    std::string id;
    std::string args;
};

class CmdHandlerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Unloads everything, then loads and starts the dispatcher and the command handler with args.
    void Load(const std::string &args = "", const std::vector<ExtraModule> &extra = {});
    void Unload();
    // Publishes the state-ready event to the dispatcher as the daemon does, or synchronously.
    void PublishStateReady(bool async = true);
    // Publishes the state-ready event asynchronously and waits for the command socket.
    void StateReady();
    // A client on the command socket, -1 on failure.
    int Connect() const;
    // One request and its response on a new connection.
    Response Request(const ZqAmRqHdr &hdr, const std::string &body = "");
    // Routes an event straight to the command handler through the module manager.
    int Deliver(uint32_t event, void *result = nullptr, size_t result_size = 0);
    // The module's own operations (notify_stop, stop) as the manager would call them.
    qelo_module_operations *Ops();

    // A symbol of the loaded command handler library.
    template <class T> T *Sym(const char *name)
    {
        void *h = dlopen((libDir + "libqelo_cmdhandler.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr)
            return nullptr;
        void *s = dlsym(h, name);
        dlclose(h);
        return reinterpret_cast<T *>(s);
    }

    // ---- Recording stand-ins and probes: each records into dumps + <module id> ----
    static void RemoveTree(const std::string &path);

    // Event lines a stand-in recorded ("<event> from <source> size=<n>").
    std::vector<std::string> Events(const std::string &module, const std::string &event = "");

    std::string Dump(const std::string &module, const std::string &name);

    Response Send(int32_t code, const std::string &body = "", const std::string &vm = "");
    // One request after the module was told to stop, on a connection it served before (a new one would
    // never be accepted once the listener ends).
    Response SendStopping(int32_t code, const std::string &body = "", const std::string &vm = "");
    static bool Exists(const std::string &path);

    std::string libDir, work, guests, patterns, dumps;
    qtest::LogCapture logs;

private:
    char oldCwd_[4096];
    int oldMask_ = 0;
};

}  // namespace ctest

#endif
