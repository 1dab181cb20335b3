/*
 * Builds the inputs and observers the engine tests share. FilePlugin fills a 72-byte plug-in
 * record whose callbacks reach the FilePlugin back through priv, counting reads and flagging any
 * read that no seek of its own preceded; NewShortPlugin copies that record into a separate 72-byte
 * block. MakeZip writes archives with minizip through a temporary file, and SharedEntries repeats
 * the central directory of such an archive. One Recorder at a time registers itself in a
 * file-level pointer, which the four engine callbacks append Events to, so callbacks need a live
 * Recorder.
 */
#include "pirk_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <zip.h>

namespace pt {

// Rebuilds the string at run time by XORing each table byte with 0x33.
std::string Eicar() {
    static const unsigned char k[] = {
        0x6b, 0x06, 0x7c, 0x12, 0x63, 0x16, 0x73, 0x72, 0x63, 0x68, 0x07, 0x6f, 0x63, 0x69, 0x6b, 0x06, 0x07,
        0x1b, 0x63, 0x6d, 0x1a, 0x04, 0x70, 0x70, 0x1a, 0x04, 0x4e, 0x17, 0x76, 0x7a, 0x70, 0x72, 0x61, 0x1e,
        0x60, 0x67, 0x72, 0x7d, 0x77, 0x72, 0x61, 0x77, 0x1e, 0x72, 0x7d, 0x67, 0x7a, 0x65, 0x7a, 0x61, 0x66,
        0x60, 0x1e, 0x67, 0x76, 0x60, 0x67, 0x1e, 0x75, 0x7a, 0x7f, 0x76, 0x12, 0x17, 0x7b, 0x18, 0x7b, 0x19};
    std::string s;
    for (unsigned char b : k) s.push_back(static_cast<char>(b ^ 0x33));
    return s;
}

// Returns the 20 raw digest bytes, not hex text, to compare with the raw digest bytes copied out
// of detections.
std::string Sha1(const std::string &data) {
    unsigned char d[20];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char *>(d), 20);
}

// Reports the size from fstat on the plug-in's descriptor, narrowed to the engine's int32_t.
static int32_t PGetSize(void *priv, int32_t *size) {
    FilePlugin *p = static_cast<FilePlugin *>(priv);
    struct stat st;
    if (fstat(p->fd, &st) != 0) return -1;
    *size = static_cast<int32_t>(st.st_size);
    return 0;
}
// A successful seek sets seeked, which the next PRead consumes.
static int32_t PSeek(void *priv, int32_t off, uint32_t *pos, int32_t whence) {
    FilePlugin *p = static_cast<FilePlugin *>(priv);
    off_t r = lseek(p->fd, off, whence);
    if (r < 0) return -1;
    *pos = static_cast<uint32_t>(r);
    p->seeked = true;
    return 0;
}
// Each read counts once and clears seeked, so two reads after one seek mark the second as
// unseeked. Requests above max_read are cut to it, so a 9009-byte object with max_read 1000 takes
// ten reads.
static int32_t PRead(void *priv, void *buf, uint32_t count, uint32_t *nread) {
    FilePlugin *p = static_cast<FilePlugin *>(priv);
    p->reads++;
    if (!p->seeked) p->unseeked_reads++;
    p->seeked = false;
    ssize_t r = read(p->fd, buf, count < p->max_read ? count : p->max_read);
    if (r < 0) return -1;
    *nread = static_cast<uint32_t>(r);
    return 0;
}
// Aborts the process, so any free of a record the test owns stops the run at once.
static void PFree(KxIOPlugIn *) { std::abort(); }  // the engine must never call it

// Opens read-only and throws if that fails; copies are deleted because io.priv holds this object's
// address.
FilePlugin::FilePlugin(const std::string &path) {
    fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("open " + path);
    io.size = 72;
    io.priv = this;
    io.cf_GetSize = PGetSize;
    io.cf_Seek = PSeek;
    io.cf_Read = PRead;
    io.cf_Free = PFree;
}
FilePlugin::~FilePlugin() { close(fd); }
off_t FilePlugin::Position() const { return lseek(fd, 0, SEEK_CUR); }

// Copies only the first 72 bytes; priv still points at backing, so reads through the copy update
// backing's counters. The block comes from malloc and the caller releases it with free.
KxIOPlugIn *NewShortPlugin(FilePlugin &backing) {
    void *mem = std::malloc(72);
    std::memcpy(mem, &backing.io, 72);
    return static_cast<KxIOPlugIn *>(mem);
}

// Reserves a unique name with mkstemp, lets zipOpen64 create the archive there, reads the bytes
// back and deletes the file. Stored members use method 0 and level 0, the others deflate at the
// default level; zip_fileinfo is zeroed, so members carry a zero time and no attributes. Any
// member failing to write throws.
std::string MakeZip(const std::vector<ZipItem> &items) {
    char tmpl[] = "/tmp/pirk_zip_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    zipFile zf = zipOpen64(tmpl, APPEND_STATUS_CREATE);
    if (!zf) throw std::runtime_error("zipOpen64");
    for (const auto &it : items) {
        zip_fileinfo zi{};
        if (zipOpenNewFileInZip64(zf, it.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                  it.stored ? 0 : Z_DEFLATED, it.stored ? 0 : Z_DEFAULT_COMPRESSION, 0) != ZIP_OK ||
            zipWriteInFileInZip(zf, it.data.data(), static_cast<unsigned>(it.data.size())) != ZIP_OK ||
            zipCloseFileInZip(zf) != ZIP_OK)
            throw std::runtime_error("zip member");
    }
    zipClose(zf, nullptr);
    std::string out = ReadAll(tmpl);
    unlink(tmpl);
    return out;
}

// Reads four little-endian bytes: the loop starts at the highest address, so bytes 01 02 03 04
// give 0x04030201.
static uint32_t Le32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
// Writes the low `bytes` bytes of v, lowest first, over the string in place.
static void PutLe(std::string *s, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Without an archive comment the end record is the last 22 bytes, and its fields at 12 and 16 hold
// the directory size and offset. The directory is repeated where it stood, so the offset stays,
// while the entry counts at 8 and 10 and the size at 12 are rewritten: a 55-byte directory with
// copies 3 becomes 165 bytes listing three entries.
std::string SharedEntries(const std::string &zip, uint32_t copies) {
    size_t eocd = zip.size() - 22;  // MakeZip writes no archive comment
    uint32_t cd_size = Le32(zip, eocd + 12), cd_off = Le32(zip, eocd + 16);
    std::string out = zip.substr(0, cd_off);
    for (uint32_t i = 0; i < copies; i++) out += zip.substr(cd_off, cd_size);
    std::string end = zip.substr(eocd);
    PutLe(&end, 8, copies, 2);
    PutLe(&end, 10, copies, 2);
    PutLe(&end, 12, cd_size * copies, 4);
    return out + end;
}

// Set by the Recorder constructor and cleared by its destructor; destroying any Recorder sets it
// to null, and every callback dereferences it.
static Recorder *g_rec = nullptr;

// Turns a callback record into an Event: kind is t followed by the time, and names and types are
// taken for layers 0 through pfcb_Layer, capped at KxPFCB_MAX_LAYER. The level and detection list
// are read only when vi_Size exceeds 27; smaller records give just the name and size here.
static Event FromPfcb(const KxPFCB *p, int32_t time, int32_t action) {
    Event e;
    e.kind = "t" + std::to_string(time);
    e.name = p->pfcb_FileName ? p->pfcb_FileName : "";
    e.layer = p->pfcb_Layer;
    e.status = p->pfcb_Status;
    e.action = action;
    e.user = p->pfcb_UserData;
    for (int i = 0; i <= p->pfcb_Layer && i < KxPFCB_MAX_LAYER; i++) {
        e.names.push_back(p->pfcb_NameInArchive[i] ? p->pfcb_NameInArchive[i] : "");
        e.types.push_back(p->pfcb_Type[i]);
    }
    const KxVirusInfo *vi = p->pfcb_VirusInfo;
    if (vi) {
        e.has_vi = true;
        e.vi_name = vi->vi_VirusName ? vi->vi_VirusName : "";
        e.vi_size = vi->vi_Size;
        if (vi->vi_Size > 27) {
            e.vi_level = vi->vi_DetectionLevel;
            for (const KxDetection *d = vi->vi_Detections; d; d = d->d_Next)
                e.dets.push_back(Event::Det{d->d_Valid, d->d_Source, d->d_ListAction,
                                            d->d_LongName ? d->d_LongName : "",
                                            d->d_SHA1 ? std::string(reinterpret_cast<const char *>(d->d_SHA1), 20)
                                                      : std::string()});
        }
    }
    return e;
}

// The event keeps the action as it came in; on_process may then change *action and chooses the
// value returned to the engine.
static int CbProcess(KxC, KxPFCB *pfcb, int32_t time, int32_t *action) {
    Event e = FromPfcb(pfcb, time, *action);
    int r = 0;
    if (g_rec->on_process) r = g_rec->on_process(e, action);
    g_rec->events.push_back(e);
    return r;
}
static int CbPre(KxC, const char *member, const char *archive, void *user) {
    Event e;
    e.kind = "pre";
    e.name = member ? member : "";
    e.archive = archive ? archive : "";
    e.user = user;
    g_rec->events.push_back(e);
    return 0;
}
// handle_type stays -100 when no handle is queried, becomes -1 when KxDataTypeFD fails, and
// otherwise is the handle's data type. on_post runs before the event is stored and may change
// settings on the context.
static int CbPost(KxC ctx, KxResource *res, void *user) {
    Event e;
    e.kind = "post";
    e.name = res && res->r_Name ? res->r_Name : "";
    e.user = user;
    e.res_type = res ? res->r_Type : -1;
    if (g_rec->query_handle_type && res && res->r_Handle) {
        if (KxDataTypeFD(ctx, res->r_Handle) >= 0) e.handle_type = res->r_Handle->h_DataType;
        else e.handle_type = -1;
    }
    if (g_rec->on_post) g_rec->on_post(ctx, res);
    g_rec->events.push_back(e);
    return 0;
}
static int CbOle(KxC, KxOleEmbedInfo *oei, void *user) {
    Event e;
    e.kind = "ole";
    e.layer = oei->oei_Layer;
    e.name = oei->oei_Resource && oei->oei_Resource->r_Name ? oei->oei_Resource->r_Name : "";
    e.user = user;
    g_rec->events.push_back(e);
    return 0;
}

Recorder::Recorder() { g_rec = this; }
Recorder::~Recorder() { g_rec = nullptr; }
void Recorder::Install(KxC ctx) {
    KxSetProcessFileCallBackFunc(ctx, CbProcess);
    KxSetPreExtractArchFunc(ctx, CbPre);
    KxSetPostExtractArchFunc(ctx, CbPost);
    KxSetOleEmbedCallBackFunc(ctx, CbOle);
}
std::vector<Event> Recorder::Of(const std::string &kind) const {
    std::vector<Event> out;
    for (const auto &e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}
std::string Recorder::Order() const {
    std::string s;
    for (const auto &e : events) {
        if (!s.empty()) s += ' ';
        s += e.kind + ":" + e.name;
    }
    return s;
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("write " + path);
}
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates a root context with no parent; with an empty prefix no family is read. If the read
// fails, the context is quit and nullptr returned.
KxC NewEngine(const std::string &dir, const std::string &prefix) {
    KxC ctx = nullptr;
    if (KxInit(0, "QEL", nullptr, &ctx) != 0) return nullptr;
    KxSetPatternPath(ctx, dir.c_str());
    if (!prefix.empty()) {
        KxPatternState st = 0;
        if (KxReadVirusPattern(ctx, nullptr, prefix.c_str(), &st) != 0) {
            KxQuit(ctx);
            return nullptr;
        }
    }
    return ctx;
}

}  // namespace pt
