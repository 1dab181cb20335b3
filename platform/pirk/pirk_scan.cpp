// Resources, data types and the scan itself: objects are read in pieces (every plug-in read is preceded by
// a seek, since callbacks may move the plug-in), ZIP members are extracted (in memory while the scan's
// in-memory budget lasts, else into an unnamed temporary file) and scanned in turn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>
#include <unzip.h>

#include "pirk_internal.h"

namespace pirk {
namespace {

constexpr uint32_t kResMagic = 0x4b785273;
constexpr uint32_t kHandleMagic = 0x4b784864;
constexpr uint32_t kResEngineOwned = 1;     // handed to a callback; the caller must not close it
constexpr size_t kHeadSize = 4096;
constexpr size_t kChunk = 16384;
constexpr uint32_t kCloudQueryKind = 1;  // the query names the object by its SHA-1
constexpr uint64_t kMemberHardCap = 64ull << 20;  // bounds the temporary space one member takes
constexpr size_t kZipCache = 16384;  // read-ahead for the archive walk, which reads headers a few bytes at a time
constexpr uint64_t kLocalHeaderMin = 30;  // fixed part of a local entry header
constexpr uint64_t kHeldMax = 1ull << 20;  // the largest object held whole, whatever a context's budget

struct Source {
    virtual ~Source() = default;
    virtual int ReadAt(uint64_t off, void *buf, uint32_t n, uint32_t *got) = 0;
    virtual int Size(uint64_t *size) = 0;
    // All of the object's bytes when they are in memory; null otherwise.
    virtual const char *Bytes(uint64_t *n) {
        *n = 0;
        return nullptr;
    }
};

bool PluginUsable(const KxIOPlugIn *p) {
    return p && p->size >= 72 && p->cf_GetSize && p->cf_Seek && p->cf_Read;
}

// A read of an object whose bytes are all in memory.
int ReadBytesAt(const char *bytes, uint64_t len, uint64_t off, void *buf, uint32_t n, uint32_t *got) {
    *got = 0;
    if (off >= len) return 0;
    uint64_t k = len - off < n ? len - off : n;
    std::memcpy(buf, bytes + off, k);
    *got = static_cast<uint32_t>(k);
    return 0;
}

int PluginReadAt(const KxIOPlugIn *p, uint64_t off, void *buf, uint32_t n, uint32_t *got) {
    *got = 0;
    if (off > 0x7fffffffu) return KxRC_IO_ERROR;
    uint32_t pos = 0;
    if (p->cf_Seek(p->priv, static_cast<int32_t>(off), &pos, SEEK_SET) != 0 || pos != off) return KxRC_IO_ERROR;
    if (p->cf_Read(p->priv, buf, n, got) != 0 || *got > n) return KxRC_IO_ERROR;
    return 0;
}

// A plug-in object opened as a resource, held whole in memory once it is first typed or scanned when it is no
// larger than the asking context's in-memory budget (and kHeldMax): its data type and its scan then cost one
// plug-in read instead of a head read for the type, a head read and a read per piece for the scan.
struct HeldObject {
    const KxIOPlugIn *plugin = nullptr;
    void *priv = nullptr;  // the plug-in's, when the resource was opened
    uint64_t size = 0;     // the plug-in's size when the resource was opened
    std::mutex mu;
    bool tried = false;  // with mu
    std::atomic<bool> ready{false};
    std::unique_ptr<char[]> bytes;
    uint64_t length = 0;

    // Reads the object once if it fits limit. A failed or growing read leaves it to plug-in reads, which then
    // meet the same failure as before.
    void Hold(uint64_t limit) {
        std::lock_guard<std::mutex> g(mu);
        if (tried) return;
        tried = true;
        if (size > limit || size > kHeldMax) return;
        std::unique_ptr<char[]> b(new (std::nothrow) char[size + 1]);
        if (!b) return;
        uint64_t got = 0;
        while (got < size) {
            uint32_t k = 0;
            // One byte more than the size asked: a longer object shows itself instead of being cut short.
            if (PluginReadAt(plugin, got, b.get() + got, static_cast<uint32_t>(size + 1 - got), &k) < 0) return;
            if (k == 0) break;
            got += k;
        }
        if (got > size) return;
        if (got == 0) {  // an empty object, or one that emptied: only a read at its end tells
            uint32_t k = 0;
            if (PluginReadAt(plugin, 0, b.get(), 1, &k) < 0 || k != 0) return;
        }
        bytes = std::move(b);
        length = got;
        ready.store(true, std::memory_order_release);
    }
};
using HeldRef = std::shared_ptr<HeldObject>;

struct PluginSource : Source {
    const KxIOPlugIn *p;
    HeldRef held;  // set for a resource's plug-in
    explicit PluginSource(const KxIOPlugIn *pl, HeldRef h = nullptr) : p(pl), held(std::move(h)) {}
    int ReadAt(uint64_t off, void *buf, uint32_t n, uint32_t *got) override {
        uint64_t len = 0;
        if (const char *b = Bytes(&len)) {
            *got = 0;
            if (off > 0x7fffffffu) return KxRC_IO_ERROR;  // as a plug-in read would answer
            return ReadBytesAt(b, len, off, buf, n, got);
        }
        return PluginReadAt(p, off, buf, n, got);
    }
    int Size(uint64_t *size) override {
        if (Bytes(size)) return 0;
        int32_t s = 0;
        if (p->cf_GetSize(p->priv, &s) != 0 || s < 0) return KxRC_IO_ERROR;
        *size = static_cast<uint64_t>(s);
        return 0;
    }
    const char *Bytes(uint64_t *n) override {
        if (held && held->ready.load(std::memory_order_acquire)) {
            *n = held->length;
            return held->bytes.get();
        }
        *n = 0;
        return nullptr;
    }
    void Hold(const Settings &s) {
        if (held && s.MemoryDecompressSize > 0) held->Hold(static_cast<uint64_t>(s.MemoryDecompressSize));
    }
};

struct FdSource : Source {
    int fd;
    explicit FdSource(int f) : fd(f) {}
    ~FdSource() override {
        if (fd >= 0) close(fd);
    }
    int ReadAt(uint64_t off, void *buf, uint32_t n, uint32_t *got) override {
        ssize_t r;
        do r = pread(fd, buf, n, static_cast<off_t>(off)); while (r < 0 && errno == EINTR);
        if (r < 0) return KxRC_IO_ERROR;
        *got = static_cast<uint32_t>(r);
        return 0;
    }
    int Size(uint64_t *size) override {
        struct stat st;
        if (fstat(fd, &st) != 0) return KxRC_IO_ERROR;
        *size = static_cast<uint64_t>(st.st_size);
        return 0;
    }
};

struct MemSource : Source {
    std::string data;
    const char *Bytes(uint64_t *n) override {
        *n = data.size();
        return data.data();
    }
    int ReadAt(uint64_t off, void *buf, uint32_t n, uint32_t *got) override {
        return ReadBytesAt(data.data(), data.size(), off, buf, n, got);
    }
    int Size(uint64_t *size) override {
        *size = data.size();
        return 0;
    }
};

// Where an extracted member's bytes go while it is extracted, and what reads them afterwards.
struct Sink {
    virtual ~Sink() = default;
    virtual bool Append(const char *p, size_t n) = 0;
    virtual Source &Read() = 0;
};

struct MemSink : Sink {
    MemSource mem;
    explicit MemSink(uint64_t size) { mem.data.reserve(static_cast<size_t>(size)); }
    bool Append(const char *p, size_t n) override {
        mem.data.append(p, n);
        return true;
    }
    Source &Read() override { return mem; }
};

struct FileSink : Sink {
    FdSource file;
    explicit FileSink(int fd) : file(fd) {}
    bool Append(const char *p, size_t n) override {
        while (n > 0) {
            ssize_t w = write(file.fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    Source &Read() override { return file; }
};

// An unnamed file in dir (the working folder when dir is empty); it goes with its descriptor.
int OpenSpill(const std::string &dir) {
    std::string d = dir.empty() ? "." : dir;
    int fd = open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string t = d + "/pirk_member.XXXXXX";  // file systems without unnamed files
    fd = mkostemp(&t[0], O_CLOEXEC);
    if (fd >= 0) unlink(t.c_str());
    return fd;
}

// Reads until n bytes or the end.
int ReadFull(Source &s, uint64_t off, char *buf, uint32_t n, uint32_t *got) {
    *got = 0;
    while (*got < n) {
        uint32_t k = 0;
        int rc = s.ReadAt(off + *got, buf + *got, n - *got, &k);
        if (rc < 0) return rc;
        if (k == 0) break;
        *got += k;
    }
    return 0;
}

// The object's first bytes: in place when the object is in memory, else read into buf.
int ReadHead(Source &s, std::string *buf, std::string_view *head) {
    uint64_t n = 0;
    if (const char *b = s.Bytes(&n)) {
        *head = std::string_view(b, n < kHeadSize ? n : kHeadSize);
        return 0;
    }
    buf->assign(kHeadSize, '\0');
    uint32_t got = 0;
    int rc = ReadFull(s, 0, &(*buf)[0], kHeadSize, &got);
    buf->resize(got);
    *head = *buf;
    return rc;
}

// Data type of an object from its head: a read failure, or KxRC_NOT_FOUND when the type is unknown.
int DataTypeOf(Source &s, int16_t *type, int16_t *subtype) {
    std::string buf;
    std::string_view head;
    int rc = ReadHead(s, &buf, &head);
    if (rc < 0) return rc;
    return ClassifyHead(head, type, subtype) ? 0 : KxRC_NOT_FOUND;
}

struct ResBox {
    KxResource r{};
    KxHandle h{};
    HeldRef held;  // a plug-in resource's bytes once held
    std::unique_ptr<Source> owned;
    Source *src = nullptr;
    std::string name;
    uint64_t pos = 0;
    ResBox(Source *s, std::unique_ptr<Source> own, const std::string &nm, int32_t type, uint32_t flags)
        : owned(std::move(own)), src(s ? s : owned.get()), name(nm) {
        r.r_Magic = kResMagic;
        r.r_Flags = flags;
        r.r_Name = name.c_str();
        r.r_Handle = &h;
        r.r_Type = type;
        r.r_Priv = this;
        h.h_Magic = kHandleMagic;
        h.h_Priv = this;
        h.h_DataType = -1;
        h.h_SubType = -1;
        uint64_t sz = 0;
        if (src && src->Size(&sz) == 0) h.h_Size = sz;
    }
};

Sharded<std::mutex, std::unordered_set<KxResource *>> g_open;  // resources handed out by KxOpenResource
// The object held for each plug-in opened as a resource, so that asking the plug-in's data type reads no more.
Sharded<std::mutex, std::unordered_map<const KxIOPlugIn *, HeldRef>> g_held;

HeldRef HeldFor(const KxIOPlugIn *p) {
    auto &sh = g_held.Of(p);
    std::lock_guard<std::mutex> g(sh.mu);
    auto it = sh.table.find(p);
    if (it == sh.table.end() || it->second->priv != p->priv) return nullptr;
    return it->second;
}

ResBox *BoxOf(KxResource *r) {
    if (!r || r->r_Magic != kResMagic || !r->r_Priv) return nullptr;
    return static_cast<ResBox *>(r->r_Priv);
}

// Opens what a resource type names: a plug-in (144) or a local path (0).
int OpenSource(void *src, int32_t type, std::unique_ptr<Source> *out, std::string *name) {
    if (type == KxRESTYPE_IOPLUGIN) {
        const KxIOPlugIn *p = static_cast<const KxIOPlugIn *>(src);
        if (!PluginUsable(p)) return KxRC_BAD_PARAM;
        out->reset(new PluginSource(p));
        name->clear();
        return 0;
    }
    if (type == KxRESTYPE_PATH) {
        const char *path = static_cast<const char *>(src);
        if (!path || !*path) return KxRC_BAD_PARAM;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? KxRC_NOT_FOUND : KxRC_IO_ERROR;
        out->reset(new FdSource(fd));
        *name = path;
        return 0;
    }
    return KxRC_BAD_PARAM;
}

// ---- minizip over a Source ----
struct ZStream {
    Source *src = nullptr;
    uint64_t pos = 0, size = 0;
    int err = 0;
    std::vector<char> cache;  // bytes from cache_at on
    uint64_t cache_at = 0;
};
voidpf ZOpen(voidpf, const void *filename, int) { return const_cast<void *>(filename); }
uLong ZRead(voidpf, voidpf stream, void *buf, uLong size) {
    ZStream *z = static_cast<ZStream *>(stream);
    char *out = static_cast<char *>(buf);
    uint32_t got = 0;
    if (size >= kZipCache) {
        if (ReadFull(*z->src, z->pos, out, static_cast<uint32_t>(size), &got) < 0) {
            z->err = 1;
            return 0;
        }
    } else {
        if (z->pos < z->cache_at || z->pos + size > z->cache_at + z->cache.size()) {
            // The end-of-archive search walks backwards: a backward miss fills the window that ends here.
            uint64_t at = z->pos;
            if (z->pos < z->cache_at && !z->cache.empty()) at = z->pos + size > kZipCache ? z->pos + size - kZipCache : 0;
            z->cache.resize(kZipCache);
            uint32_t n = 0;
            if (ReadFull(*z->src, at, z->cache.data(), kZipCache, &n) < 0) {
                z->cache.clear();
                z->err = 1;
                return 0;
            }
            z->cache.resize(n);
            z->cache_at = at;
        }
        uint64_t end = z->cache_at + z->cache.size();
        uint64_t have = end > z->pos ? end - z->pos : 0;
        got = static_cast<uint32_t>(have < size ? have : size);
        std::memcpy(out, z->cache.data() + (z->pos - z->cache_at), got);
    }
    z->pos += got;
    return got;
}
uLong ZWrite(voidpf, voidpf, const void *, uLong) { return 0; }
ZPOS64_T ZTell(voidpf, voidpf stream) { return static_cast<ZStream *>(stream)->pos; }
long ZSeek(voidpf, voidpf stream, ZPOS64_T off, int origin) {
    ZStream *z = static_cast<ZStream *>(stream);
    uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? z->pos : z->size;
    uint64_t np = base + off;
    if (np > z->size) return -1;
    z->pos = np;
    return 0;
}
int ZClose(voidpf, voidpf) { return 0; }
int ZError(voidpf, voidpf stream) { return static_cast<ZStream *>(stream)->err; }

struct Layer {
    std::string name;
    int16_t type = -1, subtype = -1;
};

struct Detection {
    uint16_t source = 0;
    std::string long_name;
    uint8_t sha1[20] = {};
    int16_t list_action = 0;
};

class Scanner {
public:
    Scanner(KxC ctx, SettingsRef s, PatternRef set, void *user, std::string path)
        : ctx_(ctx), held_(std::move(s)), s_(*held_), set_(std::move(set)), user_(user), path_(std::move(path)) {
        memory_left_ = s_.MemoryDecompressSize > 0 ? static_cast<uint64_t>(s_.MemoryDecompressSize) : 0;
        auto total = s_.config.find(KxCFG_EXTRACT_TOTAL_SIZE_LIMIT);
        if (total != s_.config.end() && total->second >= 0)
            expand_left_ = static_cast<uint64_t>(total->second);
        else
            expand_left_ = static_cast<uint64_t>(s_.ExtractFileSizeLimit > 0 ? s_.ExtractFileSizeLimit : 0) *
                           static_cast<uint64_t>(s_.ExtractFileCountLimit > 0 ? s_.ExtractFileCountLimit : 0);
    }

    int Run(Source &src, const std::string &name) {
        stack_.push_back(Layer{name});
        return Object(src);
    }

private:
    KxC ctx_;
    SettingsRef held_;
    const Settings &s_;
    PatternRef set_;
    void *user_;
    std::string path_;
    std::vector<Layer> stack_;
    bool stop_ = false;
    uint64_t memory_left_ = 0;  // member bytes this scan may still hold in memory at once
    uint64_t expand_left_ = 0;  // member bytes this scan may still extract

    int Layer0() const { return static_cast<int>(stack_.size()) - 1; }

    // One pass over the object: the SHA-1 of all bytes when asked, and the markers found when asked.
    int Search(Source &src, bool markers, bool hash, std::vector<const Signature *> *hits, uint8_t sha1[20]) {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> h(nullptr, EVP_MD_CTX_free);
        if (hash) {
            h.reset(EVP_MD_CTX_new());
            if (!h || EVP_DigestInit_ex(h.get(), EVP_sha1(), nullptr) != 1) return KxRC_NO_MEMORY;
        }
        std::vector<bool> found(set_ ? set_->sigs.size() : 0, false);
        uint64_t whole_n = 0;
        if (const char *whole = src.Bytes(&whole_n)) {  // one piece: nothing to read, no seams
            if (whole_n > 0) {
                if (h) EVP_DigestUpdate(h.get(), whole, whole_n);
                if (markers && set_)
                    for (size_t i = 0; i < set_->sigs.size(); i++) {
                        const std::string &m = set_->sigs[i].marker;
                        if (memmem(whole, whole_n, m.data(), m.size())) found[i] = true;
                    }
            }
        } else {
            int rc = PieceSearch(src, markers, h.get(), &found);
            if (rc < 0) return rc;
        }
        if (h) EVP_DigestFinal_ex(h.get(), sha1, nullptr);
        for (size_t i = 0; i < found.size(); i++)
            if (found[i]) hits->push_back(&set_->sigs[i]);
        return 0;
    }

    // Search over an object read in pieces. Each piece is searched where it was read; only a marker that starts
    // in the bytes kept from the pieces before (one byte less than the longest marker) is looked for in those
    // bytes joined to the head of the piece.
    int PieceSearch(Source &src, bool markers, EVP_MD_CTX *h, std::vector<bool> *found_out) {
        std::vector<bool> &found = *found_out;
        size_t keep = markers && set_ && set_->max_marker > 1 ? set_->max_marker - 1 : 0;
        std::string tail, seam;
        std::vector<char> buf(kChunk);
        uint64_t off = 0;
        for (;;) {
            uint32_t got = 0;
            int rc = ReadFull(src, off, buf.data(), kChunk, &got);
            if (rc < 0) return rc;
            if (got == 0) break;
            off += got;
            if (h) EVP_DigestUpdate(h, buf.data(), got);
            if (!markers || !set_) continue;
            if (!tail.empty()) {
                seam.assign(tail);
                seam.append(buf.data(), got < keep ? got : keep);
            }
            for (size_t i = 0; i < set_->sigs.size(); i++) {
                if (found[i]) continue;
                const std::string &m = set_->sigs[i].marker;
                if (memmem(buf.data(), got, m.data(), m.size()) ||
                    (!tail.empty() && memmem(seam.data(), seam.size(), m.data(), m.size())))
                    found[i] = true;
            }
            if (got >= keep) {
                tail.assign(buf.data() + got - keep, keep);
            } else {
                tail.append(buf.data(), got);
                if (tail.size() > keep) tail.erase(0, tail.size() - keep);
            }
        }
        return 0;
    }

    int Object(Source &src) {
        std::string head_buf;
        std::string_view head;
        int rc = ReadHead(src, &head_buf, &head);
        if (rc < 0) return rc;
        Layer &me = stack_.back();
        if (!ClassifyHead(head, &me.type, &me.subtype)) me.type = me.subtype = -1;
        bool zip = IsZipHead(head);
        Script sc;
        if (!zip) sc = ParseScript(head);  // an archive's raw bytes script nothing: its members do
        if (sc.present) RememberScripted(sc);
        std::vector<const Signature *> hits;
        uint8_t sha1[20] = {};
        int32_t own = 0;
        if (zip) own = Archive(src);
        // The SHA-1 only goes into detections, list matches and cloud queries. When none of them can come
        // before the markers are known, the object is hashed only once a marker was found, in a second pass.
        const bool hash_now = (own == 0 && ListsApply()) || sc.sorel || !sc.virus.empty();
        rc = Search(src, !zip, hash_now, &hits, sha1);
        if (rc >= 0 && !hash_now && !hits.empty()) rc = Search(src, false, true, nullptr, sha1);
        if (rc < 0) return rc;
        if (sc.sorel && own == 0) own = CloudQuery(sha1);
        for (const auto &o : sc.ole) {
            if (!s_.ole_embed || stop_) break;
            ResBox box(nullptr, std::unique_ptr<Source>(new MemSource()), o, KxRESTYPE_MEMORY, kResEngineOwned);
            KxOleEmbedInfo oei{};
            oei.oei_Layer = Layer0();
            oei.oei_DataType = -1;
            oei.oei_SubType = -1;
            oei.oei_Resource = &box.r;
            s_.ole_embed(ctx_, &oei, user_);
        }
        Report(own, sc, hits, sha1);
        return 0;
    }

    // Asks the context's cloud reputation hooks about the object's SHA-1 and frees their bucket. A failed
    // query makes the object's status KxRC_SOREL_QUERY; without hooks nothing is asked.
    int32_t CloudQuery(const uint8_t sha1[20]) {
        auto *h = static_cast<Kx_SOREL_HANDLE *>(s_.sorel_handle);
        if (!h || h->size < sizeof(Kx_SOREL_HANDLE) || !h->query) return 0;
        uint8_t *result = nullptr;
        uint32_t length = 0;
        void *bucket = nullptr;
        int rc = h->query(ctx_, kCloudQueryKind, sha1, 20, &result, &length, 0, &bucket);
        if (bucket && h->free_bucket) h->free_bucket(ctx_, bucket);
        return rc < 0 ? KxRC_SOREL_QUERY : 0;
    }

    // Walks the members of a ZIP object. Returns the archive's own status.
    int32_t Archive(Source &src) {
        ZStream z;
        z.src = &src;
        if (src.Size(&z.size) < 0) return KxRC_DAMAGED;
        zlib_filefunc64_def def{};
        def.zopen64_file = ZOpen;
        def.zread_file = ZRead;
        def.zwrite_file = ZWrite;
        def.ztell64_file = ZTell;
        def.zseek64_file = ZSeek;
        def.zclose_file = ZClose;
        def.zerror_file = ZError;
        unzFile uf = unzOpen2_64(&z, &def);
        if (!uf) return KxRC_DAMAGED;
        std::string archive = stack_.back().name;
        Spans spans;
        int32_t members = 0;
        for (int r = unzGoToFirstFile(uf); r == UNZ_OK && !stop_; r = unzGoToNextFile(uf)) {
            unz_file_info64 fi;
            // minizip leaves a name that fills its buffer unterminated: size the buffer from the entry itself.
            if (unzGetCurrentFileInfo64(uf, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
            std::vector<char> nm(fi.size_filename + 1, '\0');
            if (unzGetCurrentFileInfo64(uf, &fi, nm.data(), nm.size(), nullptr, 0, nullptr, 0) != UNZ_OK) break;
            size_t len = strnlen(nm.data(), fi.size_filename);
            if (len == 0 || nm[len - 1] == '/') continue;
            std::string name(nm.data(), len);
            if (members >= s_.ExtractFileCountLimit) {
                // The first member past the limit reports it; the rest of the archive is not walked.
                ReportUnextracted(name, KxRC_TOO_MANY);
                break;
            }
            members++;
            Member(uf, fi, name, archive, &spans);
        }
        unzClose(uf);
        return 0;
    }

    // Where the members extracted from one archive lie in it: start -> end.
    using Spans = std::map<uint64_t, uint64_t>;

    // Records [start, end) unless it meets a recorded span: entries that share bytes would expand them
    // again and again.
    static bool Claim(Spans *spans, uint64_t start, uint64_t end) {
        auto next = spans->lower_bound(start);
        if (next != spans->end() && next->first < end) return false;
        if (next != spans->begin() && std::prev(next)->second > start) return false;
        (*spans)[start] = end;
        return true;
    }

    void ReportUnextracted(const std::string &name, int32_t status) {
        stack_.push_back(Layer{name});
        Script none;
        uint8_t nosha[20] = {};
        Report(status, none, {}, nosha);
        stack_.pop_back();
    }

    // A member the limits refuse, or 0.
    int32_t Refusal(const unz_file_info64 &fi, int layer) const {
        if (fi.flag & 1) return KxRC_ENCRYPTED;
        if (layer > s_.DecompressLayer || layer >= KxPFCB_MAX_LAYER) return KxRC_TOO_DEEP;
        uint64_t size = fi.uncompressed_size;
        if (size > static_cast<uint64_t>(s_.ExtractFileSizeLimit) || size > kMemberHardCap) return KxRC_TOO_LARGE;
        if (s_.ExtractFileRatioLimit > 0) {
            uint64_t packed = fi.compressed_size > 0 ? fi.compressed_size : 1;
            uint64_t ratio = static_cast<uint64_t>(s_.ExtractFileRatioLimit);
            if (size / packed > ratio || (size / packed == ratio && size % packed != 0)) return KxRC_TOO_LARGE;
        }
        if (size > expand_left_) return KxRC_TOO_LARGE;
        return 0;
    }

    void Member(unzFile uf, const unz_file_info64 &fi, const std::string &name, const std::string &archive,
                Spans *spans) {
        int32_t refused = Refusal(fi, Layer0() + 1);
        if (refused < 0) {
            ReportUnextracted(name, refused);
            return;
        }
        if (s_.pre_extract) s_.pre_extract(ctx_, name.c_str(), archive.c_str(), user_);
        uint64_t size = fi.uncompressed_size;
        // Small members stay in memory while the scan's budget lasts; the others go to a temporary file, so
        // nesting does not add up what one scan holds.
        bool in_memory = size <= memory_left_;
        std::unique_ptr<Sink> sink;
        int32_t status = Extract(uf, fi, spans, in_memory, &sink);
        if (status < 0) {
            ReportUnextracted(name, status);
            return;
        }
        if (in_memory) memory_left_ -= size;
        stack_.push_back(Layer{name});
        Source &src = sink->Read();
        ResBox box(&src, nullptr, name, KxRESTYPE_MEMORY, kResEngineOwned);
        if (s_.post_extract) s_.post_extract(ctx_, &box.r, user_);
        if (Object(src) < 0) {
            Script none;
            uint8_t nosha[20] = {};
            Report(KxRC_DAMAGED, none, {}, nosha);
        }
        stack_.pop_back();
        if (in_memory) memory_left_ += size;
    }

    // Extracts the current member into memory or a temporary file; a negative status when it cannot.
    int32_t Extract(unzFile uf, const unz_file_info64 &fi, Spans *spans, bool in_memory, std::unique_ptr<Sink> *out) {
        if (unzOpenCurrentFile(uf) != UNZ_OK) return KxRC_DAMAGED;
        uint64_t data = unzGetCurrentFileZStreamPos64(uf);
        uint64_t start = data > kLocalHeaderMin ? data - kLocalHeaderMin : 0;
        uint64_t end = fi.compressed_size > UINT64_MAX - data ? UINT64_MAX : data + fi.compressed_size;
        if (!Claim(spans, start, end)) {
            unzCloseCurrentFile(uf);
            return KxRC_DAMAGED;
        }
        expand_left_ -= fi.uncompressed_size;
        if (in_memory) {
            out->reset(new MemSink(fi.uncompressed_size));
        } else {
            int fd = OpenSpill(s_.temp_path);
            if (fd < 0 && !s_.temp_path.empty()) fd = OpenSpill(std::string());
            if (fd < 0) {
                unzCloseCurrentFile(uf);
                return KxRC_IO_ERROR;
            }
            out->reset(new FileSink(fd));
        }
        bool ok = true;
        uint64_t total = 0;
        std::vector<char> buf(kChunk);
        for (;;) {
            int n = unzReadCurrentFile(uf, buf.data(), static_cast<unsigned>(buf.size()));
            if (n < 0) { ok = false; break; }
            if (n == 0) break;
            total += static_cast<uint64_t>(n);
            if (total > fi.uncompressed_size) { ok = false; break; }
            if (!(*out)->Append(buf.data(), static_cast<size_t>(n))) {
                unzCloseCurrentFile(uf);
                return KxRC_IO_ERROR;
            }
        }
        if (unzCloseCurrentFile(uf) != UNZ_OK) ok = false;
        if (total != fi.uncompressed_size) ok = false;
        return ok ? 0 : KxRC_DAMAGED;
    }

    // Whether the suspicious-object lists are switched on and hold an entry.
    bool ListsApply() const {
        auto tollen = s_.config.find(KxCFG_TOLLEN_FLAG);
        return set_ && tollen != s_.config.end() && tollen->second != 0 &&
               (!set_->lists[1].empty() || !set_->lists[2].empty());
    }

    void Report(int32_t own, const Script &sc, const std::vector<const Signature *> &hits, const uint8_t sha1[20]) {
        std::vector<Detection> dets;
        std::string vname, major;
        int32_t level = 0;
        if (!sc.virus.empty()) {
            vname = sc.virus;
            major = sc.major;
            level = sc.level;
            Detection d;
            d.long_name = sc.long_name;
            std::memcpy(d.sha1, sha1, 20);
            dets.push_back(d);
        }
        for (const Signature *sg : hits) {
            if (vname.empty()) {
                vname = sg->name;
                major = sg->major;
                level = sg->level;
            }
            Detection d;
            d.long_name = sg->long_name;
            std::memcpy(d.sha1, sha1, 20);
            dets.push_back(d);
        }
        auto tollen = s_.config.find(KxCFG_TOLLEN_FLAG);
        if (own == 0 && set_ && tollen != s_.config.end() && tollen->second != 0) {
            for (uint16_t src = 1; src <= 2; src++)
                for (const TollenItem &t : set_->lists[src]) {
                    if (std::memcmp(t.sha1, sha1, 20) != 0) continue;
                    if (vname.empty()) vname = t.name;
                    Detection d;
                    d.source = src;
                    d.long_name = t.name;
                    std::memcpy(d.sha1, t.sha1, 20);
                    d.list_action = static_cast<int16_t>(t.action);
                    dets.push_back(d);
                }
        }
        int32_t status = own;
        if (own == 0) status = sc.has_status ? sc.status : (dets.empty() ? 0 : 1);

        std::vector<KxDetection> recs(dets.size());
        for (size_t i = 0; i < dets.size(); i++) {
            KxDetection &r = recs[i];
            r.d_Valid = 1;
            r.d_Source = dets[i].source;
            r.d_LongName = dets[i].long_name.empty() ? nullptr : dets[i].long_name.c_str();
            r.d_SHA1 = dets[i].sha1;
            r.d_ListAction = dets[i].list_action;
            r.d_Next = i + 1 < dets.size() ? &recs[i + 1] : nullptr;
        }
        KxVirusInfo vi{};
        vi.vi_VirusName = vname.c_str();
        vi.vi_MajorType = major.c_str();
        vi.vi_Count = static_cast<int32_t>(recs.size());
        if (sc.short_vi) {
            vi.vi_Size = KxVI_SHORT_SIZE;
        } else {
            vi.vi_Size = sizeof vi;
            vi.vi_DetectionLevel = level;
            vi.vi_Detections = recs.empty() ? nullptr : &recs[0];
        }

        KxPFCB pfcb{};
        int layer = Layer0();
        pfcb.pfcb_Status = status;
        pfcb.pfcb_Layer = layer;
        pfcb.pfcb_UserData = user_;
        for (int i = 0; i <= layer && i < KxPFCB_MAX_LAYER; i++) {
            pfcb.pfcb_NameInArchive[i] = stack_[i].name.c_str();
            pfcb.pfcb_Type[i] = stack_[i].type;
            pfcb.pfcb_SubType[i] = stack_[i].subtype;
        }
        pfcb.pfcb_VirusInfo = status > 0 ? &vi : nullptr;
        pfcb.pfcb_FileName = stack_.back().name.c_str();
        pfcb.pfcb_NewName = "";
        pfcb.pfcb_FilePath = path_.c_str();
        if (status > 0) g_detections++;
        if (!s_.process_file) return;

        int32_t action = sc.error_path ? 0 : -1;
        int r = s_.process_file(ctx_, &pfcb, 1, &action);
        if (r == KxRC_STOP) stop_ = true;
        // The engine never rewrites an archive: its own actions on members fail unless a script says else.
        if (layer > 0 && !stop_ && (action == 3 || action == 4)) {
            pfcb.pfcb_Status = sc.has_action ? sc.action_status : -1;
            r = s_.process_file(ctx_, &pfcb, 2, &action);
            if (r == 1) {
                pfcb.pfcb_Status = sc.has_action ? sc.action_status : -1;
                r = s_.process_file(ctx_, &pfcb, 3, &action);
            }
            if (r == KxRC_STOP) stop_ = true;
        }
    }
};

}  // namespace
}  // namespace pirk

using namespace pirk;

extern "C" {

int KxOpenResource(void *src, int32_t type, int32_t mode, int32_t r1, int32_t r2, KxResource **out) {
    int rc;
    // Looks at the control file on behalf of the calls on the resource and on the clone that scans it.
    if (Enter("KxOpenResource", &rc, "%p, %d, %d, %d, %d, %p", src, type, mode, r1, r2, (void *)out)) return rc;
    if (!out) return KxRC_BAD_PARAM;
    *out = nullptr;
    std::unique_ptr<Source> s;
    std::string name;
    rc = OpenSource(src, type, &s, &name);
    if (rc < 0) return rc;
    HeldRef held;
    if (type == KxRESTYPE_IOPLUGIN) {
        held = std::make_shared<HeldObject>();
        held->plugin = static_cast<const KxIOPlugIn *>(src);
        held->priv = held->plugin->priv;
        static_cast<PluginSource *>(s.get())->held = held;
    }
    ResBox *box = new (std::nothrow) ResBox(nullptr, std::move(s), name, type, 0);
    if (!box) return KxRC_NO_MEMORY;
    if (held) {
        held->size = box->h.h_Size;  // 0 when unknown: the object is then held only if it is empty
        box->held = held;
    }
    if (held) {
        auto &sh = g_held.Of(held->plugin);
        std::lock_guard<std::mutex> g(sh.mu);
        sh.table[held->plugin] = held;
    }
    auto &sh = g_open.Of(&box->r);
    std::lock_guard<std::mutex> g(sh.mu);
    sh.table.insert(&box->r);
    *out = &box->r;
    return 0;
}

int KxCloseResource(KxResource *res) {
    int rc;
    if (EnterLooking(false, "KxCloseResource", &rc, "%p", (void *)res)) return rc;
    {
        auto &sh = g_open.Of(res);
        std::lock_guard<std::mutex> g(sh.mu);
        if (!res || !sh.table.erase(res)) return KxRC_BAD_PARAM;
    }
    if (const HeldRef &held = BoxOf(res)->held) {
        auto &sh = g_held.Of(held->plugin);
        std::lock_guard<std::mutex> g(sh.mu);
        auto it = sh.table.find(held->plugin);
        if (it != sh.table.end() && it->second == held) sh.table.erase(it);
    }
    delete BoxOf(res);
    return 0;
}

int KxReadResource(KxResource *res, void *buf, uint32_t size, uint16_t *length) {
    int rc;
    if (EnterLooking(false, "KxReadResource", &rc, "%p, %p, %u, %p", (void *)res, buf, size, (void *)length)) return rc;
    ResBox *b = BoxOf(res);
    if (!b || !buf || !length) return KxRC_BAD_PARAM;
    uint32_t n = size > 65535 ? 65535 : size, got = 0;
    rc = ReadFull(*b->src, b->pos, static_cast<char *>(buf), n, &got);
    if (rc < 0) return rc;
    b->pos += got;
    *length = static_cast<uint16_t>(got);
    return 0;
}

int KxLseekResource(KxResource *res, long offset, int32_t whence) {
    int rc;
    if (EnterLooking(false, "KxLseekResource", &rc, "%p, %ld, %d", (void *)res, offset, whence)) return rc;
    ResBox *b = BoxOf(res);
    if (!b) return KxRC_BAD_PARAM;
    int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<int64_t>(b->pos);
    else if (whence == SEEK_END) {
        uint64_t sz = 0;
        if (b->src->Size(&sz) < 0) return KxRC_IO_ERROR;
        base = static_cast<int64_t>(sz);
    } else if (whence != SEEK_SET) return KxRC_BAD_PARAM;
    if (base + offset < 0) return KxRC_BAD_PARAM;
    b->pos = static_cast<uint64_t>(base + offset);
    return 0;
}

int KxScanResource(KxC ctx, KxScanDesc *desc, void *user) {
    int rc;
    // A clone's scan of a path is the first call of its object that scan control makes outside its engine lock,
    // as the opening of the resource is for a plug-in: it looks at the control file.
    const bool path = !desc || !desc->sd_Resource;
    if (path ? Enter("KxScanResource", &rc, "%p, %p, %p", (void *)ctx, (void *)desc, user)
             : EnterOn(ctx, "KxScanResource", &rc, "%p, %p, %p", (void *)ctx, (void *)desc, user))
        return rc;
    SettingsRef s;
    PatternRef set;
    if (!Snapshot(ctx, &s, &set)) return KxRC_BAD_CONTEXT;
    if (!desc) return KxRC_BAD_PARAM;
    std::unique_ptr<Source> owned;
    Source *src = nullptr;
    std::string name = desc->sd_Path ? desc->sd_Path : "";
    if (desc->sd_Resource) {
        ResBox *b = BoxOf(desc->sd_Resource);
        if (!b) return KxRC_BAD_PARAM;
        src = b->src;
        if (name.empty()) name = b->name;
        if (b->held) static_cast<PluginSource *>(b->src)->Hold(*s);
    } else {
        std::string ignored;
        rc = OpenSource(const_cast<char *>(desc->sd_Path), KxRESTYPE_PATH, &owned, &ignored);
        if (rc < 0) return rc;
        src = owned.get();
    }
    g_scans++;
    Scanner sc(ctx, std::move(s), std::move(set), user, name);
    return sc.Run(*src, name);
}

int KxResourceDataType(KxC ctx, void *src, int32_t type, int32_t r1, int32_t r2, KxDataType *out) {
    int rc;
    if (EnterOn(ctx, "KxResourceDataType", &rc, "%p, %p, %d, %d, %d, %p", (void *)ctx, src, type, r1, r2, (void *)out))
        return rc;
    SettingsRef settings;
    if (!Snapshot(ctx, &settings, nullptr)) return KxRC_BAD_CONTEXT;
    if (!out) return KxRC_BAD_PARAM;
    std::unique_ptr<Source> s;
    std::string name;
    rc = OpenSource(src, type, &s, &name);
    if (rc < 0) return rc;
    if (type == KxRESTYPE_IOPLUGIN) {
        auto *ps = static_cast<PluginSource *>(s.get());
        ps->held = HeldFor(ps->p);
        ps->Hold(*settings);
    }
    int16_t t = -1, st = -1;
    rc = DataTypeOf(*s, &t, &st);
    if (type == KxRESTYPE_IOPLUGIN) {
        const KxIOPlugIn *p = static_cast<const KxIOPlugIn *>(src);
        uint32_t pos = 0;
        p->cf_Seek(p->priv, 0, &pos, SEEK_SET);
    }
    if (rc < 0) return rc;
    out->dt_Type = t;
    out->dt_SubType = st;
    return 0;
}

int KxDataTypeFD(KxC ctx, KxHandle *handle) {
    int rc;
    if (EnterOn(ctx, "KxDataTypeFD", &rc, "%p, %p", (void *)ctx, (void *)handle)) return rc;
    if (!Live(ctx)) return KxRC_BAD_CONTEXT;
    if (!handle || handle->h_Magic != kHandleMagic || !handle->h_Priv) return KxRC_BAD_PARAM;
    ResBox *b = static_cast<ResBox *>(handle->h_Priv);
    int16_t t = -1, st = -1;
    rc = DataTypeOf(*b->src, &t, &st);
    if (rc < 0) return rc;
    handle->h_DataType = t;
    handle->h_SubType = st;
    return 0;
}

}  // extern "C"
