/*
 * Checks the scan-control module from outside: its topN cache of scanned files and the names its
 * shared library exports.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "pasq.h"
#include "scanctrl_topn.h"

namespace {

TEST(ScanctrlTopN, ModuleCacheRanksByCountWithRoomFor1000)
{
    // Cache type 1 holds 1000 entries; of 1001 entries added with equal counts, the first one,
    // /f0, is the one dropped.
    EXPECT_EQ(topNScannedFiles.GetCacheType(), 1);
    topNScannedFiles.FlushCache();
    for (int i = 0; i < 1001; i++) {
        QELOTopNScannedFilesValue v;
        v.file = "/f" + std::to_string(i);
        topNScannedFiles.AddCacheNode(v.file, v);
    }
    EXPECT_EQ(topNScannedFiles.Size(), 1000u);
    EXPECT_FALSE(topNScannedFiles.IsCacheExist("/f0"));
    topNScannedFiles.FlushCache();
    EXPECT_EQ(topNScannedFiles.Size(), 0u);
}

// Other modules and the daemon find these by their plain names.
TEST(ScanctrlTopN, ModuleLibraryExportsPlainNames)
{
    void *lib = dlopen(QELO_SCANCTRL_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name : {"InitDataTypeTable", "ResetDataTypeTable", "DumpDataTypeTable", "DataTypeTable",
                             "g_ulNumOfDtTable", "topNScannedFiles"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    int *count = (int *)dlsym(lib, "g_ulNumOfDtTable");
    ASSERT_NE(count, nullptr);
    // Read through dlsym, the exported count holds the 221 built-in rows.
    EXPECT_EQ(*count, 221);
    dlclose(lib);
}

}  // namespace
