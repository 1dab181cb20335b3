// Table file reader: works in place on an 8-aligned writable image, checks every mark and the digest and
// points the header, the main and list records and the automaton descriptors into the image. Counts come
// from records that are not hashed, so every section is checked against the image end in 64-bit
// arithmetic before a byte of it is touched.
#include <string.h>

#include <openssl/evp.h>

#include "zqx_table.h"

namespace {

struct reader {
    uint8_t *img = nullptr;
    uint64_t limit = 0;  // first byte that no section may reach (the final 4-byte word)
    uint64_t pos = 0;
    uint32_t tag = 1;
    bool hashing = false;
    EVP_MD_CTX *sha = nullptr;
};

reader R;

void hash(uint64_t off, uint64_t n) {
    if (R.hashing && n) EVP_DigestUpdate(R.sha, R.img + off, (size_t)n);
}

uint32_t word_at(uint64_t off) {
    uint32_t w;
    memcpy(&w, R.img + off, 4);
    return w;
}

// Data of n bytes at the current position, zeroed padding to 8 and a mark with the running tag.
// Returns the data offset, or -1.
int64_t section(uint64_t n, bool vec, uint64_t esize, uint64_t count) {
    uint64_t start = R.pos;
    if (zqx_debug) {
        if (vec)
            printf("vecread @%lx sz %d n=%d tag %d\n", (unsigned long)start, (int)esize, (int)count, (int)R.tag);
        else
            printf("ptrread @%lx sz %d tag %d\n", (unsigned long)start, (int)n, (int)R.tag);
    }
    uint64_t end = start + n;
    if (n > R.limit || end > R.limit) return -1;
    // Padding is measured from the real address, so the mark lands on an 8-aligned address; with
    // an 8-aligned image, an end of 13 gives padn 3 and the mark at 16.
    uint64_t padn = (8 - (((uintptr_t)R.img + end) % 8)) % 8;
    if (end + padn + 8 > R.limit) return -1;
    if (padn) {
        if (zqx_debug) printf("pad @%lx pad=%d\n", (unsigned long)end, (int)padn);
        // The padding is zeroed before hashing, so the digest sees zeros there whatever the file
        // held.
        memset(R.img + end, 0, (size_t)padn);
    }
    // The digest covers the data, the padding and the 8-byte mark together.
    hash(start, n + padn + 8);
    uint64_t mk = end + padn;
    uint32_t magic = word_at(mk), tag = word_at(mk + 4);
    if (zqx_debug) printf("check @%lx magic=%x tag=%d\n", (unsigned long)mk, magic, (int)tag);
    // The tag must equal the running count, so sections are accepted only in their fixed order,
    // starting at 1 for the header.
    if (magic != ZQX_MAGIC || tag != R.tag) {
        if (zqx_debug) printf("structure integrity check failed at tag %d\n", (int)R.tag);
        return -1;
    }
    R.tag++;
    R.pos = mk + 8;
    return (int64_t)start;
}

// A vector section: count elements of esize bytes; stores its address (or none when empty).
template <typename T>
bool vec(T **field, uint64_t esize, uint64_t count) {
    // An empty vector still consumes its padding and mark and advances the tag; only the stored
    // pointer is null.
    int64_t off = section(esize * count, true, esize, count);
    if (off < 0) return false;
    *field = count ? (T *)(R.img + off) : nullptr;
    return true;
}

// A padded run without a mark (pools).
bool padded(uint64_t n, uint64_t *start) {
    *start = R.pos;
    uint64_t end = R.pos + n;
    if (n > R.limit || end > R.limit) return false;
    uint64_t padn = (8 - (((uintptr_t)R.img + end) % 8)) % 8;
    if (end + padn > R.limit) return false;
    if (padn) {
        if (zqx_debug) printf("pad @%lx pad=%d\n", (unsigned long)end, (int)padn);
        memset(R.img + end, 0, (size_t)padn);
    }
    hash(R.pos, n + padn);
    R.pos = end + padn;
    return true;
}

// Returns 0 on success, -28 when the trailer or the separator is not ZQX_MAGIC, and -1 for any
// other layout or digest failure; R is shared and reset at the start of each call.
int read_gen(size_t size, uint8_t *image, int mini) {
    R = reader();
    R.img = image;
    if (size < 4) return -28;
    // In mini mode the trailer is checked by the wrapper only after a successful read.
    if (!mini && word_at(size - 4) != ZQX_MAGIC) return -28;
    R.limit = size - 4;
    if (R.limit < ZQX_HEADER_SIZE + 8) return -1;
    zqx_header *hdr = (zqx_header *)image;
    // The stored digest is saved and the header field zeroed, so the digest is computed over a
    // header whose digest field is zero.
    uint8_t saved[20];
    memcpy(saved, hdr->digest, 20);
    memset(hdr->digest, 0, 20);
    R.sha = EVP_MD_CTX_new();
    // Returning early here leaves the context in R.sha, where the wrapper frees it.
    if (!R.sha || EVP_DigestInit_ex(R.sha, EVP_sha1(), nullptr) != 1) return -1;
    R.hashing = true;
    // The header is checked before unscrambling; the unscramble below starts right after its mark
    // and runs to size, the final word included.
    if (section(ZQX_HEADER_SIZE, false, 0, 0) < 0) return -1;

    zqx_scrambler s;
    zqx_scramble_reset(&s);
    for (uint64_t i = R.pos; i < size; i++) image[i] = zqx_unscramble_byte(&s, image[i]);

    if (!vec(&hdr->micro_a, ZQX_MICRO_ROW, hdr->micro_rows)) return -1;
    if (!vec(&hdr->micro_b, ZQX_MICRO_ROW, hdr->micro_rows)) return -1;
    if (!vec(&hdr->logpol, ZQX_LOGPOL_SIZE, hdr->nlogpol)) return -1;
    // The main and list records are read with hashing off, so their bytes do not enter the digest
    // although the counts below come from them.
    R.hashing = false;
    if (!vec(&hdr->main, sizeof(zqx_main), 1)) return -1;
    if (!vec(&hdr->list, sizeof(zqx_list), 1)) return -1;
    R.hashing = true;
    zqx_main *m = hdr->main;
    zqx_list *l = hdr->list;
    if (!vec(&m->ct_first, 4, m->nctypes) || !vec(&m->ct_count, 4, m->nctypes) ||
        !vec(&m->ct_vars, 4, m->nctypes) || !vec(&m->globals, 4, m->nglobals) ||
        !vec(&m->ports, sizeof(zqx_ctport), m->nports) || !vec(&m->dports, 4, m->ndports))
        return -1;
    // List slots read in this order, each with its element size.
    static const struct {
        int idx;
        uint64_t esize;
    } lists1[] = {{ZQX_L_IFCFG, sizeof(zqx_ifcfg)}, {ZQX_L_PKTRULES, sizeof(zqx_pktrule)},
                  {ZQX_L_SCHED, ZQX_SCHED_SIZE},   {ZQX_L_MAC, ZQX_MAC_SIZE},
                  {ZQX_L_PORTS, sizeof(zqx_portrange)}, {ZQX_L_IPMASK, ZQX_IPENT_SIZE},
                  {ZQX_L_IPRANGE, ZQX_IPENT_SIZE}};
    for (const auto &e : lists1)
        if (!vec(&l->a[e.idx].p, e.esize, l->a[e.idx].n)) return -1;
    if (!vec(&m->contexts, ZQX_CONTEXT_SIZE, m->ncontexts)) return -1;
    // Two fixed vectors of 256 elements of 32 bytes each.
    if (!vec(&m->pset_a, 32, 256) || !vec(&m->pset_b, 32, 256)) return -1;
    m->r2888 = 0;

    // The mini read stops after this prefix and clears every later pointer and count; it compares
    // no digest and does not require the prefix to reach the limit.
    if (mini) {
        m->nopts = 0;
        m->opts = nullptr;
        m->uri = nullptr;
        m->pool = nullptr;
        m->poollen = 0;
        m->ev_first = nullptr;
        m->nevents = 0;
        m->evrules = nullptr;
        m->nevrules = 0;
        m->lexops = nullptr;
        m->nlexops = 0;
        m->insns = nullptr;
        m->ninsns = 0;
        m->bytesets = nullptr;
        m->nbytesets = 0;
        m->regexes = nullptr;
        m->nregexes = 0;
        m->strms = nullptr;
        m->nstrms = 0;
        m->fltdefs = nullptr;
        m->nfltdefs = 0;
        m->ntags = 0;
        return 0;
    }

    // A bare hashed 4-byte word, outside the mark scheme; minilen records the offset just past it.
    if (R.pos + 4 > R.limit) return -1;
    hash(R.pos, 4);
    const uint32_t separator = word_at(R.pos);
    R.pos += 4;
    hdr->minilen = (uint32_t)R.pos;
    // The mini read of this prefix refuses a separator that is not the mark; the full read must not
    // accept more than it.
    if (separator != ZQX_MAGIC) return -28;
    uint64_t off;
    if (!padded(l->a[ZQX_L_PKTPOOL].n, &off)) return -1;
    l->a[ZQX_L_PKTPOOL].p = l->a[ZQX_L_PKTPOOL].n ? image + off : nullptr;
    if (!vec(&l->a[ZQX_L_USERS].p, ZQX_USER_SIZE, l->a[ZQX_L_USERS].n)) return -1;
    if (!vec(&l->a[ZQX_L_PROCS].p, ZQX_PROC_SIZE, l->a[ZQX_L_PROCS].n)) return -1;
    if (!padded(m->poollen, &off)) return -1;
    m->pool = m->poollen ? image + off : nullptr;
    if (m->nopts < 0) return -1;
    // Options and URI share one padded run: nopts entries of 8 bytes, then urilen bytes; with
    // nopts 3 and urilen 10 the run is 34 bytes and the URI starts 24 bytes in.
    uint64_t optbytes = 8ull * (uint64_t)m->nopts;
    if (!padded(optbytes + m->urilen, &off)) return -1;
    m->opts = m->nopts ? (uint32_t *)(image + off) : nullptr;
    m->uri = m->urilen ? image + off + optbytes : nullptr;
    if (!vec(&m->ev_first, 4, m->nevents) || !vec(&m->evrules, sizeof(zqx_patrule), m->nevrules) ||
        !vec(&m->insns, sizeof(zqx_insn), m->ninsns) || !vec(&m->lexops, ZQX_LEXOP_SIZE, m->nlexops) ||
        !vec(&m->bytesets, ZQX_BYTESET_SIZE, m->nbytesets) ||
        !vec(&m->regexes, sizeof(zqx_bpreg), m->nregexes) || !vec(&m->strms, sizeof(zqx_hpstr), m->nstrms) ||
        !vec(&m->fltdefs, ZQX_FLTDEF_SIZE, m->nfltdefs))
        return -1;
    // Each automaton occupies one contiguous blob with neither mark nor padding, sized by
    // zqx_acblob_size; tags with no states get null tables and take no space.
    for (int t = 0; t < ZQX_NTAGS; t++) {
        zqx_acdesc *d = &m->ac[t];
        if (d->nstates == 0) {
            d->dense = d->sidx = d->strans = d->fail = d->firstrule = d->cmap = nullptr;
            d->rules = d->extras = nullptr;
            continue;
        }
        uint64_t need = zqx_acblob_size(d);
        // Comparing against the space left, rather than adding to R.pos, avoids wrapping.
        if (need > R.limit - R.pos) return -1;
        uint8_t *p = image + R.pos;
        uint64_t s = d->nstates, r = (uint64_t)d->nr + d->na + 1;
        d->dense = (uint32_t *)p;
        // Each dense table takes 1024 bytes.
        p += 1024ull * d->ndense;
        d->sidx = (uint32_t *)p;
        p += 4 * s;
        d->strans = (uint32_t *)p;
        p += 4ull * d->nstrans;
        d->fail = (uint32_t *)p;
        p += 4 * s;
        d->firstrule = (uint32_t *)p;
        p += 4 * s;
        d->rules = p;
        p += sizeof(zqx_patrule) * r;
        d->extras = p;
        p += ZQX_RULEEXTRA_SIZE * r;
        // cmap takes whatever remains of the blob.
        d->cmap = (uint32_t *)p;
        hash(R.pos, need);
        R.pos += need;
    }
    // Bytes between the last section and the trailer would be neither used nor covered by the digest.
    if (R.pos != R.limit) return -1;
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int dl = 0;
    if (EVP_DigestFinal_ex(R.sha, md, &dl) != 1 || dl != 20) return -1;
    // The computed digest is written back into the header whether or not it matches the saved one.
    memcpy(hdr->digest, md, 20);
    if (memcmp(md, saved, 20) != 0) {
        if (zqx_debug) printf("HASH check failed");
        return -1;
    }
    return 0;
}

}  // namespace

// Frees the digest context on every path, since read_gen may return with it still allocated.
int zqx_read_filters_gen(size_t size, uint8_t *image, int mini) {
    int rc = read_gen(size, image, mini);
    EVP_MD_CTX_free(R.sha);
    R.sha = nullptr;
    // In mini mode the trailer check runs here, on the image after read_gen has unscrambled it.
    if (rc == 0 && mini) {
        uint32_t w;
        memcpy(&w, image + size - 4, 4);
        if (w != ZQX_MAGIC) return -28;
    }
    return rc;
}

int zqx_read_filters(size_t size, uint8_t *image) { return zqx_read_filters_gen(size, image, 0); }

int zqx_read_filters_mini(size_t size, uint8_t *image) { return zqx_read_filters_gen(size, image, 1); }
