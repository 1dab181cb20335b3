// qelo_content [--root DIR] genkey [--force] | encrypt IN OUT | decrypt IN OUT; -h or --help prints the usage
//
// Works on the installation under DIR (default: the build's installation root). The key and IV stay in
// the key file; this tool never prints them.
#include <cstdio>
#include <cstring>
#include <string>

#include <glib.h>

#include "qelo_content_mgr.h"
#include "qelo_log.h"
#include "qelo_prefix.h"

static void Usage(FILE *to)
{
    fprintf(to,
            "usage: qelo_content [--root DIR] genkey [--force]\n"
            "       qelo_content [--root DIR] encrypt IN OUT\n"
            "       qelo_content [--root DIR] decrypt IN OUT\n"
            "The key file is DIR/opt/zq_agent/etc/content.key; genkey keeps an existing one unless --force.\n");
}

static bool IsHelp(const char *a)
{
    return strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0;
}

// Library lines go to stderr as plain text, so a failure says why.
static void PrintLog(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    fprintf(stderr, "%s\n", message);
}

int main(int argc, char **argv)
{
    int i = 1;
    std::string root;
    bool haveRoot = false;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (IsHelp(argv[i])) {
            Usage(stdout);
            return 0;
        }
        if (strcmp(argv[i], "--root") != 0 || i + 1 >= argc) {
            fprintf(stderr, "qelo_content: %s %s\n", strcmp(argv[i], "--root") == 0 ? "a value must follow" : "unknown option",
                    argv[i]);
            Usage(stderr);
            return 2;
        }
        root = argv[++i];
        haveRoot = true;
    }
    if (i >= argc) {
        Usage(stderr);
        return 2;
    }
    for (int k = i + 1; k < argc; ++k) {
        if (IsHelp(argv[k])) {
            Usage(stdout);
            return 0;
        }
    }
    if (haveRoot)
        qelo_install_root = root.c_str();
    g_log_set_default_handler(PrintLog, NULL);
    // Errors only: the mode line and debug lines are of no use here. The path service announces its mode
    // at critical level when it is first used, so it is brought up while only errors pass.
    qelo_log_mask = 1 << QELO_LOG_ERR;
    (void)ContentMgr::KeyFilePath();
    qelo_log_mask = (1 << QELO_LOG_CRIT) | (1 << QELO_LOG_ERR);

    std::string cmd = argv[i++];
    int rest = argc - i;
    if (cmd == "genkey" && (rest == 0 || (rest == 1 && strcmp(argv[i], "--force") == 0))) {
        bool force = rest == 1;
        if (!ContentMgr::GenerateKeyFile(force)) {
            fprintf(stderr, "qelo_content: no key written\n");
            return 1;
        }
        printf("%s\n", ContentMgr::KeyFilePath().c_str());
        return 0;
    }
    if ((cmd == "encrypt" || cmd == "decrypt") && rest == 2) {
        ContentMgr *mgr = ContentMgr::GetInstance();
        bool ok = cmd == "encrypt" ? mgr->EncryptFile(argv[i], argv[i + 1]) : mgr->DecryptFile(argv[i], argv[i + 1]);
        if (!ok) {
            fprintf(stderr, "qelo_content: %s failed\n", cmd.c_str());
            return 1;
        }
        return 0;
    }
    Usage(stderr);
    return 2;
}
