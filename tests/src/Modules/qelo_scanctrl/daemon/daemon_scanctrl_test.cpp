// Scan control inside the built daemon. The installed mapping's dispatcher and metadata module run under
// "CORE" and scan control under "AM"; the fake command handler ("TEST") switches "AM" on at start-up,
// publishes the configuration when the engine announces itself, sends scan requests for real files over
// the scan scheduling module's I/O plug-in and writes down the verdicts and the reports it receives.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "engine_test_util.h"
#include "test_support.h"

using namespace dtest;

namespace {

const char kVm[] = "0000-0000-0000";

// The modules the installed mapping lists under feature for the given libraries.
std::vector<Module> Installed(const std::string &feature, const std::vector<std::string> &libraries)
{
    std::ifstream in(std::string(QELO_SOURCE_DIR) + "/daemon/install/feature_set_mapping.xml");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string xml = ss.str();
    std::vector<Module> mods;
    size_t at = xml.find("<Feature name=\"" + feature + "\">");
    size_t end = xml.find("</Feature>", at);
    if (at == std::string::npos || end == std::string::npos)
        return mods;
    std::string part = xml.substr(at, end - at);
    std::regex module("<Module name=\"([^\"]+)\" id=\"([^\"]+)\"");
    for (std::sregex_iterator i(part.begin(), part.end(), module), e; i != e; ++i)
        for (const std::string &lib : libraries)
            if ((*i)[1] == lib)
                mods.push_back({(*i)[1], (*i)[2], "", feature});
    return mods;
}

std::vector<std::string> Lines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The tab-separated fields of a report line as key -> value.
std::map<std::string, std::string> Fields(const std::string &line)
{
    std::map<std::string, std::string> f;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, '\t')) {
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            f[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return f;
}

class ScanCtrlDaemon : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (daemon_) {
            kill(daemon_->pid(), SIGTERM);
            EXPECT_EQ(daemon_->Wait(), 0) << Log();
            daemon_.reset();
        }
    }

    // Lays the root out and starts the daemon; the fake command handler gets cmdArgs besides its files.
    void Start(const std::string &cmdArgs, const std::string &scanctrlArgs = "")
    {
        const std::string work = P().work;
        requests_ = work + "requests";
        verdicts_ = work + "verdicts";
        results_ = work + "results";
        std::vector<Module> mods = Installed("CORE", {"libqelo_eventdispatcher.so", "libqelo_metainv.so"});
        std::vector<Module> am = Installed("AM", amLibraries_);
        ASSERT_EQ(mods.size(), 2u);
        ASSERT_EQ(am.size(), amLibraries_.size());
        for (Module &m : am) {
            if (m.library == "libqelo_scanctrl.so")
                m.args = scanctrlArgs;
            mods.push_back(m);
        }
        mods.push_back({"libfake_cmdhandler.so", "0x132000",
                        "events=" + work + "cmd.log,requests=" + requests_ + ",verdicts=" + verdicts_ +
                            ",results=" + results_ + (cmdArgs.empty() ? "" : "," + cmdArgs),
                        "TEST"});
        LayOut(mods);
        qtest::WriteFile(work + "zkr$wmn.001", "version 1234567\n");
        qtest::WriteFile(work + "hxcpr.001", "version 1234567\n");
        for (const char *d : {"molte/tmp", "molte/hospital", "molte/extract", "molte/log", "../guests/0000-0000-0000/quarantined"})
            qtest::MakeDirs(work + d);
        files_ = work + "files/";
        qtest::MakeDirs(files_);
        daemon_.reset(new Daemon({"-n", "-v", "7"}));
        ASSERT_TRUE(WaitLog("Change QELO state ready done")) << Log();
        // The VM configuration is in place once the module logged its combined per-VM settings.
        ASSERT_TRUE(WaitLog("[SCAN] final_process_chain_info_size_threshold_kb")) << Log();
    }

    std::string File(const std::string &name, const std::string &content)
    {
        qtest::WriteFile(files_ + name, content);
        return files_ + name;
    }

    // Sends the scan lines and waits for their answers; returns the new lines of the verdicts file.
    std::vector<std::string> Send(const std::vector<std::string> &lines)
    {
        size_t before = Lines(verdicts_).size();
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        EXPECT_TRUE(qtest::WaitFor([&] { return access(requests_.c_str(), F_OK) != 0; }, std::chrono::seconds(20)));
        qtest::WriteFile(requests_ + ".new", text);
        EXPECT_EQ(0, rename((requests_ + ".new").c_str(), requests_.c_str()));
        EXPECT_TRUE(qtest::WaitFor([&] { return Lines(verdicts_).size() >= before + lines.size(); },
                                   std::chrono::seconds(30)))
            << Log();
        std::vector<std::string> all = Lines(verdicts_);
        return std::vector<std::string>(all.begin() + (long)std::min(before, all.size()), all.end());
    }

    std::string ScanLine(const std::string &path, uint32_t id = 0x47d00c, int profile = 2, int event = 0, int fs = 0)
    {
        char head[64];
        snprintf(head, sizeof head, "scan %x %d %d %d ", (unsigned)id, profile, event, fs);
        return head + path;
    }

    // The report lines naming path, after waiting up to a few seconds for count of them.
    std::vector<std::string> Reports(const std::string &path, size_t count)
    {
        auto matching = [&] {
            std::vector<std::string> out;
            for (const std::string &l : Lines(results_))
                if (l.find("\tpath=" + path + "\t") != std::string::npos)
                    out.push_back(l);
            return out;
        };
        if (count > 0)
            qtest::WaitFor([&] { return matching().size() >= count; }, std::chrono::seconds(20));
        return matching();
    }

    std::unique_ptr<Daemon> daemon_;
    std::string requests_, verdicts_, results_, files_;
    std::vector<std::string> amLibraries_{"libqelo_scanctrl.so"};
};

struct RoadCase {
    const char *name;
    int act1;  // the first action for every malware type
    enum Content { Eicar, Clean, ZipEicar, Empty } content;
    int verdict, kind, scanned;
    const char *virus;  // the report's first virus, nullptr for no report
    const char *detail;  // text the report's detail holds
    bool quarantined;
};

std::string ContentOf(RoadCase::Content c, const std::string &scratch)
{
    switch (c) {
    case RoadCase::Eicar:
        return enginetest::Eicar();
    case RoadCase::Clean:
        return "a plain text file\n";
    case RoadCase::ZipEicar:
        return enginetest::Zip({{"eicar.com", enginetest::Eicar()}}, scratch);
    default:
        return "";
    }
}

}  // namespace

TEST_F(ScanCtrlDaemon, ScanRequestsGetTheVerdictAndTheReportTheFileDeserves)
{
    const RoadCase cases[] = {
        {"eicar.com", 0, RoadCase::Eicar, 3, 2, 1, "Eicar_test_file", "", false},
        {"clean.txt", 0, RoadCase::Clean, 1, 1, 1, nullptr, nullptr, false},
        {"archive.zip", 0, RoadCase::ZipEicar, 3, 2, 1, "Eicar_test_file", "eicar.com", false},
        {"empty.txt", 0, RoadCase::Empty, 1, 8, 0, nullptr, nullptr, false},
        {"quarantine.com", 2, RoadCase::Eicar, 3, 2, 1, "Eicar_test_file", "", true},
    };
    for (int act1 : {0, 2}) {
        Start("act1=" + std::to_string(act1));
        for (const RoadCase &c : cases) {
            if (c.act1 != act1)
                continue;
            SCOPED_TRACE(c.name);
            std::string path = File(c.name, ContentOf(c.content, files_ + "scratch.zip"));
            std::vector<std::string> got = Send({ScanLine(path)});
            ASSERT_EQ(got.size(), 1u);
            char want[256];
            snprintf(want, sizeof want, "action=%d data=%d,0,%d", c.verdict, c.kind, c.scanned);
            EXPECT_NE(got[0].find(want), std::string::npos) << got[0];
            std::vector<std::string> reports = Reports(path, c.virus ? 1 : 0);
            if (!c.virus) {
                // A report would come asynchronously: give it the time a sent one takes.
                Send({ScanLine(File("later.txt", "x"))});
                EXPECT_TRUE(Reports(path, 0).empty()) << Lines(results_).size();
                continue;
            }
            ASSERT_EQ(reports.size(), 1u) << Log();
            std::map<std::string, std::string> f = Fields(reports[0]);
            EXPECT_EQ(f["source"], "0x00232000");
            EXPECT_EQ(f["flags"], "6");
            EXPECT_EQ(f["size"], "0");
            EXPECT_EQ(f["kind"], "2");
            EXPECT_EQ(f["virus"], c.virus);
            EXPECT_NE(f["detail"].find(c.detail), std::string::npos) << f["detail"];
            if (c.quarantined) {
                EXPECT_NE(0, access(path.c_str(), F_OK)) << "the file is gone";
                EXPECT_EQ(f["qid"].size(), 6u) << reports[0];
                EXPECT_EQ(0, access((P().work + "../guests/0000-0000-0000/quarantined/" + f["qid"] + ".qtn").c_str(), F_OK));
            } else {
                EXPECT_TRUE(f["qid"].empty());
            }
        }
        TearDown();
    }
}

TEST_F(ScanCtrlDaemon, ReportsCarryTheProcessChainWhenTheExtendedFieldsAreOn)
{
    // The threshold is 4194304 kB, 4 GiB: taken in 32 bits it would wrap round to 0 and drop every chain.
    struct Case {
        std::string args;
        bool chain;
    } cases[] = {
        {"xdr=1,chain_kb=4194304,pid=self", true},
        {"xdr=1,chain_kb=1024,pid=self", true},
        {"xdr=0,chain_kb=1024,pid=self", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Start(c.args);
        std::string path = File("eicar.com", enginetest::Eicar());
        Send({ScanLine(path)});
        std::vector<std::string> reports = Reports(path, 1);
        ASSERT_EQ(reports.size(), 1u) << Log();
        std::string chain = Fields(reports[0])["chain"];
        if (c.chain) {
            // The chain's JSON array (how many processes it lists is the metadata module's business).
            EXPECT_EQ('[', chain.empty() ? ' ' : chain[0]) << reports[0];
        } else {
            EXPECT_TRUE(chain.empty()) << chain;
        }
        EXPECT_FALSE(LogHas("Process chain size exceeds threshold")) << Log();
        TearDown();
    }
}

TEST_F(ScanCtrlDaemon, NetworkAndExcludedFilesAreSkippedBeforeTheEngine)
{
    Start("netdir=0,exclude_dirs=" + P().work + "files/skip");
    qtest::MakeDirs(files_ + "skip");
    std::string remote = File("remote.com", enginetest::Eicar());
    std::string excluded = File("skip/excluded.com", enginetest::Eicar());
    std::vector<std::string> got = Send({ScanLine(remote, 0x47d00c, 2, 0, 2), ScanLine(excluded), ScanLine(remote)});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("action=1 data=8,0,0"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("action=1 data=6,0,0"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("action=3 data=2,0,1"), std::string::npos) << "the same file on a local file system";
    EXPECT_TRUE(LogHas("(Network Directory) skip MOLTE scan: [" + remote + "]")) << Log();
    EXPECT_EQ(Reports(excluded, 0).size(), 0u);
}

TEST_F(ScanCtrlDaemon, ScanSyncHandsTheResultBackAndTheDispatcherIdsAnswerToo)
{
    Start("");
    std::string eicar = File("eicar.com", enginetest::Eicar());
    std::vector<std::string> got =
        Send({ScanLine(eicar, 0xffffc0d), ScanLine(eicar, 0x47d010), ScanLine(eicar, 0x119005)});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("kind=2 scanned=1 send=0"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("kind=2 scanned=1 send=1"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("action=3 data=2,0,1"), std::string::npos) << got[2];
    // Only the dispatcher id reports; the others hand their result to the sender.
    EXPECT_EQ(Reports(eicar, 1).size(), 1u);
    Send({ScanLine(File("later.txt", "x"))});
    EXPECT_EQ(Reports(eicar, 0).size(), 1u);
}

// With SAP on, the exclusion module keeps scan control away from the files a SAP system's own processes
// open; the same file opened by any other process is scanned and reported.
TEST_F(ScanCtrlDaemon, FilesOpenedBySapProcessesAreNotScannedWhenSapIsOn)
{
    amLibraries_.push_back("libqelo_exception.so");
    // The exclusion module (a lower id) hears the configuration before scan control, which Start waits for.
    Start("sap=1");
    const std::string sap = File("sap.com", enginetest::Eicar());
    std::vector<std::string> got = Send({"scan 47d00c 2 0 0 proc=/usr/sap/ABC/D00/exe/disp+work " + sap});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("data=15,"), std::string::npos) << got[0];
    EXPECT_TRUE(LogHas("exception_proc FOUND: /usr/sap/ABC/D00/exe/disp+work")) << Log();

    const std::string other = File("cat.com", enginetest::Eicar());
    got = Send({"scan 47d00c 2 0 0 proc=/bin/cat " + other});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("action=3 data=2,0,1"), std::string::npos) << got[0];
    EXPECT_EQ(Reports(other, 1).size(), 1u);
    EXPECT_TRUE(Reports(sap, 0).empty());
}
