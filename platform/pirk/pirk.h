/* The threat scan engine's C interface (libpirk). Scan contexts (KxC) hold settings, patterns and
 * callbacks; resources are files read through an I/O plug-in (type 144) or opened by local path.
 * Every call returns an int: negative values are failures. Records that cross into the caller's
 * callbacks are read by byte offset, so their layouts are pinned below. */
#ifndef PIRK_H
#define PIRK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KX_API __attribute__((visibility("default")))
#else
#define KX_API
#endif

/* ---- result codes ---- */
#define KxRC_NO_ERROR        0
#define KxRC_ERROR          (-1)
#define KxRC_NOT_FOUND      (-2)   /* no pattern file, unknown data type, unknown name */
#define KxRC_WRITE_ERROR    (-3)
#define KxRC_DIGEST_ERROR   (-4)   /* backup does not match its digest */
#define KxRC_BAD_PATTERN    (-5)   /* a pattern file line could not be read */
#define KxRC_NO_MEMORY      (-6)
#define KxRC_BUFFER_SMALL   (-7)
#define KxRC_IO_ERROR       (-31)  /* the plug-in or the file could not be read */
#define KxRC_SOREL_QUERY    (-66)  /* the cloud reputation query failed */
#define KxRC_DAMAGED        (-70)  /* damaged archive member (CRC, truncated data, data shared with another) */
#define KxRC_TOO_MANY       (-73)  /* member past the extract file count limit of its archive */
#define KxRC_TOO_LARGE      (-74)  /* member above the extract size, ratio or total limit */
#define KxRC_TOO_DEEP       (-82)  /* member deeper than the decompress layer */
#define KxRC_ENCRYPTED      (-92)  /* encrypted archive member */
#define KxRC_STOP           (-88)  /* callback answer: stop scanning the archive */
#define KxRC_BAD_CONTEXT    (-98)
#define KxRC_BAD_PARAM      (-99)

/* ---- identifiers ---- */
#define KxRESTYPE_PATH      0
#define KxRESTYPE_MEMORY    1      /* an extracted archive member or an embedded object */
#define KxRESTYPE_IOPLUGIN  144

#define KxPP_QUERY_VERSION  0x3000001u /* pattern family version number (uint32 out) */
#define KxPP_QUERY_MAJOR    0x1000001u /* major types: KxMajorQuery in/out */
#define KxVPN_QUERY_MAJOR   0x1000001u /* virus property by name: KxVirusProperty out */

#define KxCFG_PAGING_FLAG                  0xff00000au
#define KxCFG_GREY_FLAG                    0x3000001u
#define KxCFG_PRODUCT_ID                   0x11000001u
#define KxCFG_PETRAP_SENSITIVITY           0x22000001u
#define KxCFG_PTN_OPTION_FLAG              0xff000002u
#define KxCFG_MAILTRAP_FLAG                0xff000003u
#define KxCFG_AGGRESSIVE_FLAG              0xff000007u
#define KxCFG_SOREL_HOOK                   0xff000010u /* Ex: pointer to the cloud reputation handle */
#define KxCFG_POLICY_CATEGORY_FLAG         0xff000028u
#define KxCFG_TOLLEN_FLAG                  0xff000029u /* non-zero: suspicious-object list hits count */
#define KxCFG_ENABLE_MULTI_DETECTION_FLAG  0xff00002eu
#define KxCFG_ENGINE_TLM_CFG               0xff000046u /* engine-wide (no context) */
#define KxCFG_PLATFORM_INFO                0xff000048u /* Ex: KxPlatformInfo */
#define KxCFG_EXTRACT_TOTAL_SIZE_LIMIT     0xff000050u /* bytes one scan may extract in all; unset or
                                                          negative: extract size limit x count limit */
#define KxCFG_PIRK_AGGRESSIVE_LEVEL        0x1010002u
#define KxCFG_RULE_EXCLUSION               0x1010008u /* Ex: one rule name text per call */
#define KxCFG_AFI_EVENT_ENABLE             0x100fffdu

/* ---- handles and records ---- */
typedef struct KxContext *KxC;
typedef uint64_t KxPatternState; /* number of signatures in the context after a read */

/* I/O plug-in: 13 words, the first holding 72. The engine calls only cf_GetSize, cf_Seek and cf_Read,
 * so a 9-word record (72 bytes) is enough. Every callback takes the private word first; 0 is success. */
typedef struct KxIOPlugIn {
    uint32_t size;
    void *priv;
    int32_t (*cf_GetSize)(void *priv, int32_t *size);
    int32_t (*cf_Seek)(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence);
    int32_t (*cf_Read)(void *priv, void *buf, uint32_t count, uint32_t *nread);
    int32_t (*cf_Write)(void *priv, const void *buf, uint32_t count, uint32_t *nwritten);
    int32_t (*cf_SetSize)(void *priv, int32_t size);
    int32_t (*cf_Replace)(void *priv, void *resource);
    int32_t (*cf_GetAttr)(void *priv, int32_t kind, void *filetimes);
    int32_t (*cf_GetAttrEx)(void *priv, uint64_t kind_mask, void *buf, int32_t *len);
    void (*cf_Free)(struct KxIOPlugIn *self);
    int32_t (*cf_Ioctl)(void *priv, uint64_t request, void *arg);
    int32_t (*cf_GetSizeEx)(void *priv, uint64_t *size);
} KxIOPlugIn;

/* The open handle behind a resource; its data type is filled by KxDataTypeFD (-1 unknown). */
typedef struct KxHandle {
    uint32_t h_Magic;
    uint32_t h_Flags;
    void *h_Priv;
    uint64_t h_Size;
    uint64_t h_Reserved[4];
    int16_t h_DataType;   /* byte 56 */
    int16_t h_SubType;    /* byte 58 */
    uint32_t h_Pad;
} KxHandle;

/* A resource: a file opened on a plug-in or a path, or an extracted member (extraction callbacks). */
typedef struct KxResource {
    uint32_t r_Magic;
    uint32_t r_Flags;
    const char *r_Name;   /* byte 8 */
    KxHandle *r_Handle;   /* byte 16 */
    int32_t r_Type;       /* byte 24: KxRESTYPE_... */
    int32_t r_Reserved;
    void *r_Priv;         /* engine-internal */
} KxResource;
typedef KxResource RESOURCE;

/* What KxScanResource scans: a resource, or (resource null, type 0) the file at sd_Path. */
typedef struct KxScanDesc {
    const char *sd_Path;
    const char *sd_Path2;
    KxResource *sd_Resource;
    int32_t sd_Type;
} KxScanDesc;

/* One detection of a virus information record. */
typedef struct KxDetection {
    int16_t d_Valid;              /* 0 = skip */
    uint16_t d_Source;            /* 0 pattern, 1 CDF list, 2 UDF list */
    uint32_t d_Pad;
    const char *d_LongName;       /* byte 8 */
    const uint8_t *d_SHA1;        /* byte 16, 20 bytes */
    int16_t d_ListAction;         /* byte 24 */
    int16_t d_Pad2[3];
    struct KxDetection *d_Next;   /* byte 32 */
} KxDetection;

#define KxVI_SHORT_SIZE 24  /* a record this small carries no level and no detection list */
typedef struct KxVirusInfo {
    uint32_t vi_Flags;
    int32_t vi_Count;             /* number of detections */
    const char *vi_VirusName;     /* byte 8 */
    const char *vi_MajorType;
    uint64_t vi_Reserved;
    uint16_t vi_Size;             /* byte 32: sizeof(KxVirusInfo), or KxVI_SHORT_SIZE */
    uint16_t vi_Pad[3];
    uint64_t vi_Reserved2;
    int32_t vi_DetectionLevel;    /* byte 48 */
    int32_t vi_Pad2;
    KxDetection *vi_Detections;   /* byte 56 */
} KxVirusInfo;

#define KxPFCB_MAX_LAYER 20
/* Process-file control block handed to the process-file callback. */
typedef struct KxPFCB {
    int32_t pfcb_Status;                        /* 0 clean, 1 detection, negative error */
    int32_t pfcb_Layer;                         /* archive layers above the file */
    void *pfcb_UserData;                        /* KxScanResource's user data */
    const char *pfcb_NameInArchive[KxPFCB_MAX_LAYER]; /* byte 16: name of each layer, 0 = scanned file */
    int16_t pfcb_Type[KxPFCB_MAX_LAYER];        /* byte 176 */
    int16_t pfcb_SubType[KxPFCB_MAX_LAYER];     /* byte 216 */
    KxVirusInfo *pfcb_VirusInfo;                /* byte 256, null when clean */
    const char *pfcb_FileName;                  /* byte 264 */
    const char *pfcb_NewName;                   /* byte 272 */
    const char *pfcb_FilePath;                  /* byte 280 */
} KxPFCB;

/* Embedded OLE object. */
typedef struct KxOleEmbedInfo {
    int32_t oei_Layer;
    int16_t oei_DataType;
    int16_t oei_SubType;
    KxResource *oei_Resource;                   /* byte 8 */
} KxOleEmbedInfo;

/* Virus property (22 bytes), also the form of one KxPP_QUERY_MAJOR record. */
#pragma pack(push, 1)
typedef struct KxVirusProperty {
    uint16_t vp_Action1;
    uint16_t vp_Action2;
    char vp_MajorType[18];                      /* byte 4, NUL-terminated */
} KxVirusProperty;
#pragma pack(pop)

/* KxPP_QUERY_MAJOR: count 0 asks for the number; then count records are written to records. */
typedef struct KxMajorQuery {
    int32_t mq_Count;
    KxVirusProperty *mq_Records;
} KxMajorQuery;

typedef struct KxVersion {
    uint32_t major, minor, revision, build;
} KxVersion;

typedef struct KxDataType {
    int16_t dt_Type;
    int16_t dt_SubType;
} KxDataType;

typedef struct KxPlatformInfo {
    uint32_t pi_Size;      /* 20 */
    uint32_t pi_Platform;
    uint8_t pi_Reserved[12];
} KxPlatformInfo;

/* Backup information record (1072 bytes). */
typedef struct KxBackupInfo {
    char bi_FileName[1024];
    char bi_Platform[32];
    uint64_t bi_Attributes;  /* byte 1056: the file mode */
    uint32_t bi_IsUnicode;   /* byte 1064 */
    uint32_t bi_BackupTime;  /* byte 1068: seconds since the epoch */
} KxBackupInfo;

/* Buffer of KxGetGenericData and of text-valued KxGetConfigEx ids. */
typedef struct KxGenericData {
    uint32_t gd_Length;
    uint32_t gd_Capacity;
    char *gd_Buffer;
} KxGenericData;

/* Suspicious-object list block: header then count entries, little-endian. */
#pragma pack(push, 1)
typedef struct KxTollenHeader {
    uint32_t th_HeaderSize;  /* 12 */
    uint32_t th_Count;
    uint16_t th_Version;     /* 1 */
    uint16_t th_SourceType;  /* 1 CDF, 2 UDF */
} KxTollenHeader;
typedef struct KxTollenEntry {
    uint32_t te_FilterCRC;
    uint8_t te_SHA1[20];
    uint32_t te_Action;
    char te_VirusName[17];
    uint8_t te_Zero[3];
} KxTollenEntry;
#pragma pack(pop)

/* Cloud reputation hooks the engine calls for its own queries (KxCFG_SOREL_HOOK). On the 64-bit platform
 * the size word takes 8 bytes and five pointers follow: 48 bytes. */
typedef struct Kx_SOREL_HANDLE {
    uint32_t size;  /* 48 */
    void *reserved;
    int (*query)(void *engine, uint32_t kind, const uint8_t *data, uint32_t length, uint8_t **result,
                 uint32_t *result_length, uint32_t flags, void **bucket);
    int (*free_bucket)(void *engine, void *bucket);
    int (*lcrc_enum)(void *engine, void **data, uint32_t *length);
    int (*vinf_enum)(void *engine, uint32_t kind, void **data, uint32_t *length);
} Kx_SOREL_HANDLE;

/* ---- callbacks ---- */
typedef int (*KxProcessFileFunc)(KxC ctx, KxPFCB *pfcb, int32_t time, int32_t *action);
typedef int (*KxPreExtractFunc)(KxC ctx, const char *member, const char *archive, void *user);
typedef int (*KxPostExtractFunc)(KxC ctx, KxResource *resource, void *user);
typedef int (*KxOleEmbedFunc)(KxC ctx, KxOleEmbedInfo *info, void *user);

/* ---- contexts, patterns, versions ---- */
KX_API int KxInit(int32_t flags, const char *client, KxC parent, KxC *out);
KX_API int KxQuit(KxC ctx);
KX_API int KxGetVersion(KxVersion *out);
KX_API int KxSetPatternPath(KxC ctx, const char *path);
KX_API int KxGetPatternPath(KxC ctx, KxGenericData *out);
/* name / suffix buffers hold at least KxPATTERN_NAME_MAX bytes */
#define KxPATTERN_NAME_MAX 256
KX_API int KxGetLastPattern(const char *path, const char *prefix, char *name, int32_t validate);
KX_API int KxFindNewestPattern(KxC ctx, const char *path, const char *prefix, char *suffix);
KX_API int KxReadVirusPattern(KxC ctx, KxC source, const char *prefix, KxPatternState *state);
KX_API int KxGetPatternProperty(KxC ctx, uint32_t query, const char *prefix, void *out);
KX_API int KxGetVirusPropertyByName(KxC ctx, const char *name, uint32_t query, int32_t reserved,
                                    KxVirusProperty *out);
KX_API int KxLoadTollenList(KxC ctx, uint32_t size, const void *block);

/* ---- settings (ctx null for engine-wide ids) ---- */
KX_API int KxSetConfig(KxC ctx, uint32_t id, long value);
KX_API int KxGetConfig(KxC ctx, uint32_t id, long *value);
KX_API int KxSetConfigEx(KxC ctx, uint32_t id, void *data);
KX_API int KxGetConfigEx(KxC ctx, uint32_t id, void *data);

#define KX_INT_SETTINGS(X) \
    X(ActiveScanFlag) X(BackupEncodeFlag) X(CleanBackupFlag) X(CleanZipFlag) X(DecodeFlag) \
    X(EncryptTempFileFlag) X(ExpandLiteFlag) X(ExtractAmgFlag) X(ExtractArchiveFlag) \
    X(KeepDecompressFileFlag) X(LogFlag) X(ProcessAllFileFlag) X(ProcessAllFileInArcFlag) \
    X(RedAlertFlag) X(ScanBPFlag) X(ScanMemoryFlag) X(SmartDecompressFlag) X(SoftMiceFlag) \
    X(StripMacroFlag) X(ScanMacroFlag) X(DecompressLayer) X(OleEmbedScanLayer) \
    X(ExtractFileCountLimit) X(ExtractFileRatioLimit) X(ExtractFileSizeLimit) X(HeuristicLevel) \
    X(MemoryDecompressSize) X(KxVerboseLevel)
#define KX_DECLARE_INT_SETTING(n) \
    KX_API int KxSet##n(KxC ctx, int32_t value); \
    KX_API int KxGet##n(KxC ctx, int32_t *value);
KX_INT_SETTINGS(KX_DECLARE_INT_SETTING)
#undef KX_DECLARE_INT_SETTING

KX_API int KxSetVirusHospitalPath(KxC ctx, const char *path);
KX_API int KxGetVirusHospitalPath(KxC ctx, KxGenericData *out);
KX_API int KxSetTempPath(KxC ctx, const char *path);
KX_API int KxGetTempPath(KxC ctx, KxGenericData *out);

/* Extension tables; the getters write the names joined by ';'. */
KX_API int KxClearProcessExcludeExtNameTable(KxC ctx);
KX_API int KxAddProcessExcludeExtName(KxC ctx, const char *ext);
KX_API int KxGetProcessExcludeExtNameTable(KxC ctx, KxGenericData *out);
KX_API int KxClearArchProcessExtNameTable(KxC ctx);
KX_API int KxAddArchProcessExtName(KxC ctx, const char *ext);
KX_API int KxGetArchProcessExtNameTable(KxC ctx, KxGenericData *out);
KX_API int KxClearArchProcessExcludeExtNameTable(KxC ctx);
KX_API int KxAddArchProcessExcludeExtName(KxC ctx, const char *ext);
KX_API int KxGetArchProcessExcludeExtNameTable(KxC ctx, KxGenericData *out);

KX_API int KxSetProcessFileCallBackFunc(KxC ctx, KxProcessFileFunc fn);
KX_API int KxSetPreExtractArchFunc(KxC ctx, KxPreExtractFunc fn);
KX_API int KxSetPostExtractArchFunc(KxC ctx, KxPostExtractFunc fn);
KX_API int KxSetOleEmbedCallBackFunc(KxC ctx, KxOleEmbedFunc fn);

/* ---- resources and scanning ---- */
/* src is a KxIOPlugIn* for type 144, a path text for type 0. */
KX_API int KxOpenResource(void *src, int32_t type, int32_t mode, int32_t r1, int32_t r2, KxResource **out);
KX_API int KxCloseResource(KxResource *res);
KX_API int KxReadResource(KxResource *res, void *buf, uint32_t size, uint16_t *length);
KX_API int KxLseekResource(KxResource *res, long offset, int32_t whence);
KX_API int KxScanResource(KxC ctx, KxScanDesc *desc, void *user);
KX_API int KxResourceDataType(KxC ctx, void *src, int32_t type, int32_t r1, int32_t r2, KxDataType *out);
KX_API int KxDataTypeFD(KxC ctx, KxHandle *handle);

/* ---- cleaning and backups ---- */
KX_API int KxCleanVirus(KxC ctx, const char *path, int32_t r1, int32_t r2, void *r3);
KX_API int KxEncBackupFile(const char *source, const char *backup);
KX_API int KxRestoreFile(const char *backup, const char *target);
KX_API int KxGetBackupFileInfo(const char *backup, KxBackupInfo *out);

/* ---- services and telemetry ---- */
KX_API int KxStartService(int32_t threads, int32_t enable);
KX_API int KxStopService(int32_t timeout);
KX_API int KxGetGenericData(int32_t kind, int32_t reserved, KxGenericData *out);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define KX_STATIC_ASSERT static_assert
#else
#define KX_STATIC_ASSERT _Static_assert
#endif
KX_STATIC_ASSERT(sizeof(KxIOPlugIn) == 104, "KxIOPlugIn is 13 words");
KX_STATIC_ASSERT(offsetof(KxIOPlugIn, cf_Read) == 32, "cf_Read at 32");
KX_STATIC_ASSERT(offsetof(KxIOPlugIn, cf_GetSizeEx) == 96, "cf_GetSizeEx at 96");
KX_STATIC_ASSERT(offsetof(KxHandle, h_DataType) == 56 && offsetof(KxHandle, h_SubType) == 58, "handle type");
KX_STATIC_ASSERT(offsetof(KxResource, r_Name) == 8 && offsetof(KxResource, r_Handle) == 16, "resource");
KX_STATIC_ASSERT(offsetof(KxResource, r_Type) == 24, "resource type at 24");
KX_STATIC_ASSERT(offsetof(KxDetection, d_LongName) == 8 && offsetof(KxDetection, d_SHA1) == 16, "detection");
KX_STATIC_ASSERT(offsetof(KxDetection, d_ListAction) == 24 && offsetof(KxDetection, d_Next) == 32, "detection");
KX_STATIC_ASSERT(offsetof(KxVirusInfo, vi_VirusName) == 8 && offsetof(KxVirusInfo, vi_Size) == 32, "vi");
KX_STATIC_ASSERT(offsetof(KxVirusInfo, vi_DetectionLevel) == 48, "vi level at 48");
KX_STATIC_ASSERT(offsetof(KxVirusInfo, vi_Detections) == 56, "vi list at 56");
KX_STATIC_ASSERT(sizeof(KxPFCB) == 288, "KxPFCB is 288 bytes");
KX_STATIC_ASSERT(offsetof(KxPFCB, pfcb_NameInArchive) == 16 && offsetof(KxPFCB, pfcb_Type) == 176, "pfcb");
KX_STATIC_ASSERT(offsetof(KxPFCB, pfcb_SubType) == 216 && offsetof(KxPFCB, pfcb_VirusInfo) == 256, "pfcb");
KX_STATIC_ASSERT(offsetof(KxPFCB, pfcb_FileName) == 264 && offsetof(KxPFCB, pfcb_FilePath) == 280, "pfcb");
KX_STATIC_ASSERT(offsetof(KxOleEmbedInfo, oei_DataType) == 4 && offsetof(KxOleEmbedInfo, oei_Resource) == 8, "oei");
KX_STATIC_ASSERT(sizeof(KxVirusProperty) == 22 && offsetof(KxVirusProperty, vp_MajorType) == 4, "property");
KX_STATIC_ASSERT(sizeof(KxBackupInfo) == 1072, "backup information is 1072 bytes");
KX_STATIC_ASSERT(offsetof(KxBackupInfo, bi_Attributes) == 1056 && offsetof(KxBackupInfo, bi_BackupTime) == 1068, "bi");
KX_STATIC_ASSERT(sizeof(KxTollenHeader) == 12 && sizeof(KxTollenEntry) == 48, "tollen");
KX_STATIC_ASSERT(offsetof(KxTollenEntry, te_SHA1) == 4 && offsetof(KxTollenEntry, te_Action) == 24, "tollen");
KX_STATIC_ASSERT(offsetof(KxTollenEntry, te_VirusName) == 28, "tollen name");
KX_STATIC_ASSERT(sizeof(KxPlatformInfo) == 20, "platform information is 20 bytes");
KX_STATIC_ASSERT(sizeof(Kx_SOREL_HANDLE) == 48 && offsetof(Kx_SOREL_HANDLE, reserved) == 8, "sorel handle");
KX_STATIC_ASSERT(offsetof(Kx_SOREL_HANDLE, query) == 16 && offsetof(Kx_SOREL_HANDLE, vinf_enum) == 40, "sorel hooks");
#undef KX_STATIC_ASSERT

#endif
