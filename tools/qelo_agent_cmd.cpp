// qelo_agent_cmd: sends one request to the daemon's command socket as the agent would and prints the
// response: "seq=<seq> result=<result> length=<length>", a newline, then the answer body exactly as it came.
//
//   qelo_agent_cmd [--dir WORKDIR] [--vm VMID] [--global] [--seq N]
//                  [--body TEXT | --body-file FILE | --int N] CODE
//   qelo_agent_cmd -h | --help
//
// Exit status: 0 result 0, 1 result not 0, 2 usage or socket error.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cmd_handler_ipc.h"

namespace {

const char kUsage[] =
    "usage: qelo_agent_cmd [--dir WORKDIR] [--vm VMID] [--global] [--seq N]\n"
    "                      [--body TEXT | --body-file FILE | --int N] CODE\n"
    "Sends one request with the request code CODE to the command socket of the daemon whose working\n"
    "directory is WORKDIR (default: .) and prints \"seq=<seq> result=<result> length=<length>\" and the\n"
    "answer body. Codes: 1 global configuration (with --global), 2 VM configuration, 4 manual scan,\n"
    "7 scan status, 10 status, 22 metrics. Exit status: 0 result 0, 1 result not 0, 2 usage or socket error.\n";

// Prints the message and the usage to stderr and returns 2, the status for usage errors.
int Usage(const char *msg)
{
    fprintf(stderr, "qelo_agent_cmd: %s\n%s", msg, kUsage);
    return 2;
}

// Accepts the whole string only, in any base strtoll takes with base 0 ("0x10" is 16, "010" is 8);
// trailing text, empty input, overflow or a value outside lo..hi gives false and leaves *out
// untouched.
bool ParseInt(const char *s, long long lo, long long hi, int32_t *out)
{
    char *end = NULL;
    errno = 0;
    long long v = strtoll(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        return false;
    *out = (int32_t)v;
    return true;
}

}  // namespace

// Options and the code may come in any order; a body file is read while the arguments are parsed,
// so an unreadable file ends the run before any connection.
int main(int argc, char **argv)
{
    std::string dir = ".", vm, body;
    bool global = false, haveBody = false;
    int32_t seq = 1, code = 0;
    bool haveCode = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last without its value falls through to the "needs a value" branch.
        bool hasValue = i + 1 < argc;
        if (a == "--dir" && hasValue) {
            dir = argv[++i];
        } else if (a == "--vm" && hasValue) {
            vm = argv[++i];
        } else if (a == "--global") {
            global = true;
        } else if (a == "--seq" && hasValue) {
            if (!ParseInt(argv[++i], INT32_MIN, INT32_MAX, &seq))
                return Usage("--seq needs a 32-bit number");
        } else if ((a == "--body" || a == "--body-file" || a == "--int") && hasValue) {
            // Only one body source may be given.
            if (haveBody)
                return Usage("give one of --body, --body-file and --int");
            haveBody = true;
            const char *v = argv[++i];
            if (a == "--body") {
                body = v;
            } else if (a == "--body-file") {
                std::ifstream in(v, std::ios::binary);
                if (!in)
                    return Usage((std::string("cannot read ") + v).c_str());
                std::ostringstream all;
                all << in.rdbuf();
                body = all.str();
            } else {
                int32_t n = 0;
                if (!ParseInt(v, INT32_MIN, INT32_MAX, &n))
                    return Usage("--int needs a 32-bit number");
                // --int sends the four bytes of the number in host byte order.
                body.assign(reinterpret_cast<const char *>(&n), sizeof(n));
            }
        } else if (a == "--dir" || a == "--vm" || a == "--seq" || a == "--body" || a == "--body-file" || a == "--int") {
            return Usage((a + " needs a value").c_str());
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (!haveCode && ParseInt(argv[i], INT32_MIN, INT32_MAX, &code)) {
            haveCode = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage(("unknown option " + a).c_str());
        } else if (!haveCode) {
            return Usage("the code must be a number");
        } else {
            return Usage(("unexpected argument " + a).c_str());
        }
    }
    if (!haveCode)
        return Usage("no request code");
    // The id must leave at least one zero byte in the zeroed vm_id field.
    if (vm.size() >= sizeof(ZqAm_VmId))
        return Usage("a VM id holds at most 47 characters");
    // The length must fit the signed 32-bit data_len.
    if (body.size() > (size_t)INT32_MAX)
        return Usage("body too long");

    ZqAmRqHdr hdr;
    // Zeroing clears every field not set below and the vm_id bytes after the id.
    memset(&hdr, 0, sizeof(hdr));
    hdr.version = 1;
    hdr.seq = seq;
    hdr.code = code;
    memcpy(hdr.vm_id, vm.data(), vm.size());
    hdr.data_len = (int32_t)body.size();
    hdr.flags = global ? ZQAM_FLAG_IS_GLOBAL : 0;

    int fd = ZqAmConnectIn(dir.c_str(), ZQAM_CMD_SOCKET_NAME);
    if (fd < 0) {
        fprintf(stderr, "qelo_agent_cmd: cannot connect to %s/%s: %s\n", dir.c_str(), ZQAM_CMD_SOCKET_NAME,
                strerror(errno));
        return 2;
    }
    ZqAmRspHdr rsp;
    // Header then body are sent on one stream; a failed send or a response header that does not
    // arrive whole ends with status 2.
    if (!ZqAmSendAll(fd, &hdr, sizeof(hdr)) || !ZqAmSendAll(fd, body.data(), body.size()) ||
        ZqAmRecvAll(fd, &rsp, sizeof(rsp)) != ZQAM_RECV_DONE) {
        fprintf(stderr, "qelo_agent_cmd: the daemon closed the connection\n");
        close(fd);
        return 2;
    }
    // The response line is printed before the body is read, so it appears even when the body is
    // cut short.
    printf("seq=%d result=%d length=%d\n", rsp.seq, rsp.result, rsp.length);
    // The body follows only for a successful request.
    if (rsp.result == 0 && rsp.length > 0) {
        // Exactly length bytes are read; the body is written raw, with no newline added.
        std::string answer((size_t)rsp.length, '\0');
        if (ZqAmRecvAll(fd, &answer[0], answer.size()) != ZQAM_RECV_DONE) {
            fprintf(stderr, "qelo_agent_cmd: answer cut short\n");
            close(fd);
            return 2;
        }
        fwrite(answer.data(), 1, answer.size(), stdout);
    }
    close(fd);
    // Status 1 for any non-zero result, whatever its value.
    return rsp.result == 0 ? 0 : 1;
}
