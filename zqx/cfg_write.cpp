// Table file writer: plain header, then every section scrambled and marked, the digest rewritten at the
// end. The writer keeps its own file position so that padding follows the layout even on streams that
// cannot tell their position (a pipe, /dev/full).
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

#include "zqx_config.h"
#include "zqx_table.h"

// Serialises the compiled filter tables held by a zqx_header into one stream and frees them. Every
// byte of the stream except the final header rewrite passes through obfwrite, which feeds the
// SHA-1 digest while hashing is on, scrambles while scrambling is on, and advances the position
// that pad uses for 8-byte alignment. vecwrite closes each section with that padding and a
// numbered ZQX_MAGIC marker. All of this state sits in the single file-scope writer W, which
// zqx_write_filters resets on entry, so only one table can be written at a time.
int zqx_debug = 0;
// When zero, the writer's progress and failure messages are not printed; the failure itself is
// still recorded.
int zqc_stdout = 1;

// Nine words added to the scrambler state in turn, one per byte, with index i cycling through
// them.
static const uint32_t pokey[9] = ZQX_POKEY_WORDS;

void zqx_scramble_reset(zqx_scrambler *s) {
    s->k = 0;
    s->i = 0;
}

// Adds the next pokey word to k, XORs the plaintext with k's low byte, then adds the plaintext
// byte itself to k, so each output byte depends on every earlier plaintext byte. From a reset
// state the first output is p XOR the low byte of pokey[0], and i wraps back to 0 after the ninth
// byte.
uint8_t zqx_scramble_byte(zqx_scrambler *s, uint8_t p) {
    s->k += pokey[s->i];
    uint8_t c = p ^ (uint8_t)(s->k & 0xff);
    s->k += p;
    s->i = (s->i + 1) % 9;
    return c;
}

// Mirrors zqx_scramble_byte: the recovered plaintext, not the input, is added to k, so both sides'
// states stay equal byte for byte; one skipped or extra byte upsets everything after it.
uint8_t zqx_unscramble_byte(zqx_scrambler *s, uint8_t c) {
    s->k += pokey[s->i];
    uint8_t p = c ^ (uint8_t)(s->k & 0xff);
    s->k += p;
    s->i = (s->i + 1) % 9;
    return p;
}

// Sizes the arrays the final loop of zqx_write_filters writes for one descriptor: 1024 per dense
// row, three 4-byte arrays of nstates entries, 4 per sparse transition, 44 plus ZQX_RULEEXTRA_SIZE
// per rule slot and 4 per cmap entry. Example: nstates 10, ndense 1, nstrans 20, nr 2, na 1, nk 3
// gives 1024 + 120 + 80 + 176 + 16 = 1416 bytes plus 4 times ZQX_RULEEXTRA_SIZE.
uint64_t zqx_acblob_size(const zqx_acdesc *d) {
    // Descriptors without states are skipped by the writer as well, so they count as zero bytes.
    if (d->nstates == 0) return 0;
    uint64_t s = d->nstates, dn = d->ndense, t = d->nstrans;
    uint64_t r = (uint64_t)d->nr + d->na + 1, k = (uint64_t)d->nk + 1;
    return 1024 * dn + 12 * s + 4 * t + (44 + ZQX_RULEEXTRA_SIZE) * r + 4 * k;
}

// Frees the eight arrays of one descriptor; the pointer fields keep their old values, so the
// descriptor must not be freed again or read afterwards.
void zqx_acdesc_free_arrays(zqx_acdesc *d) {
    free(d->dense);
    free(d->sidx);
    free(d->strans);
    free(d->fail);
    free(d->firstrule);
    free(d->rules);
    free(d->extras);
    free(d->cmap);
}

namespace {

// State for one table write: sha is null when the digest could not be set up, which turns hashing
// off in effect; failed stays set once any write falls short; pos counts every byte handed to
// obfwrite; tag numbers the next section marker, starting at 1.
struct writer {
    FILE *fp = nullptr;
    EVP_MD_CTX *sha = nullptr;
    bool hashing = false;
    bool scrambling = false;
    bool failed = false;
    zqx_scrambler scr{};
    uint64_t pos = 0;
    uint32_t tag = 1;
};

writer W;

// Returns the byte count written, or -1 or a short count when the stream takes fewer. The digest
// sees the plaintext before scrambling. A zero-byte request returns 0 without touching digest,
// position or data, so a null array with a zero count is accepted.
long obfwrite(const void *data, size_t size, size_t count) {
    size_t n = size * count;
    if (n == 0) return 0;
    const uint8_t *p = (const uint8_t *)data;
    if (W.hashing && W.sha) EVP_DigestUpdate(W.sha, p, n);
    long written;
    if (W.scrambling) {
        uint8_t buf[4096];
        size_t done = 0;
        written = 0;
        while (done < n) {
            // Scrambled bytes go out in 4096-byte chunks through a stack buffer; the scrambler
            // state carries across chunks, so the chunk size does not change the output.
            size_t chunk = n - done < sizeof buf ? n - done : sizeof buf;
            for (size_t j = 0; j < chunk; j++) buf[j] = zqx_scramble_byte(&W.scr, p[done + j]);
            size_t w = fwrite(buf, 1, chunk, W.fp);
            if (w != chunk) {
                written = -1;
                break;
            }
            done += chunk;
            written = (long)done;
        }
    } else {
        written = (long)fwrite(p, 1, n, W.fp);
    }
    // The position moves by the full request even after a short write.
    W.pos += n;
    if (written != (long)n) {
        if (zqc_stdout)
            fprintf(stderr, "obfwrite %ld*%ld bytes, but only %ld was written\n", (long)size, (long)count, written);
        // failed is never cleared here; zqx_write_filters checks it once at the end.
        W.failed = true;
    }
    return written;
}

void pad() {
    static const uint8_t zeros[8] = {0};
    // At pos 13 the remainder is 5, so 3 zero bytes follow; at pos 16 the outer % 8 turns 8 into
    // 0. Padding is hashed and scrambled whenever the surrounding section is.
    size_t n = (size_t)((8 - (W.pos % 8)) % 8);
    if (n) obfwrite(zeros, 1, n);
}

void mark(uint32_t tag) {
    // Two 4-byte words, so a marker written after padding leaves the next section on an 8-byte
    // boundary.
    uint32_t m[2] = {ZQX_MAGIC, tag};
    obfwrite(m, 4, 2);
}

// An empty array still gets its marker, so the numbering of later sections does not depend on
// which arrays are empty.
void vecwrite(const void *data, size_t size, size_t count) {
    obfwrite(data, size, count);
    pad();
    mark(W.tag++);
}

// Arrays hung from the main and list records, freed after writing.
void free_main(zqx_main *m) {
    if (!m) return;
    for (int t = 0; t < ZQX_NTAGS; t++) zqx_acdesc_free_arrays(&m->ac[t]);
    free(m->ct_first);
    free(m->ct_count);
    free(m->ct_vars);
    free(m->globals);
    free(m->ports);
    free(m->dports);
    free(m->fltdefs);
    free(m->pool);
    free(m->opts);
    free(m->uri);
    free(m->ev_first);
    free(m->evrules);
    free(m->lexops);
    free(m->insns);
    free(m->bytesets);
    free(m->regexes);
    free(m->strms);
    free(m->contexts);
    free(m->pset_a);
    free(m->pset_b);
    free(m);
}

void free_list(zqx_list *l) {
    if (!l) return;
    for (int i = 0; i < ZQX_L_COUNT; i++) free(l->a[i].p);
    free(l);
}

}  // namespace

// Nulls the pointers after freeing, so a second call finds nothing to free.
void zqx_free_tables(zqx_header *hdr) {
    free(hdr->micro_a);
    free(hdr->micro_b);
    free(hdr->logpol);
    free_list(hdr->list);
    free_main(hdr->main);
    hdr->micro_a = hdr->micro_b = hdr->logpol = nullptr;
    hdr->list = nullptr;
    hdr->main = nullptr;
}

// Returns 0, or -1 if the main or list record is missing or any write, flush or seek fails. The
// header's arrays are detached from hdr at once and freed on every return path, so the caller must
// not free them again.
int zqx_write_filters(zqx_header *hdr, FILE *out) {
    W = writer();
    W.fp = out;
    uint8_t *micro_a = hdr->micro_a, *micro_b = hdr->micro_b, *logpol = hdr->logpol;
    zqx_list *list = hdr->list;
    zqx_main *m = hdr->main;
    hdr->micro_a = hdr->micro_b = hdr->logpol = nullptr;
    hdr->list = nullptr;
    hdr->main = nullptr;
    // Missing records end the call before anything is written.
    if (!m || !list) {
        free(micro_a);
        free(micro_b);
        free(logpol);
        free_list(list);
        free_main(m);
        return -1;
    }
    m->magic = ZQX_MAGIC;

    W.sha = EVP_MD_CTX_new();
    // Without a digest context the write goes on: obfwrite skips hashing and the header keeps its
    // zeroed digest.
    if (!W.sha || EVP_DigestInit_ex(W.sha, EVP_sha1(), nullptr) != 1) {
        if (zqc_stdout) fprintf(stderr, "failed to initialize sha\n");
        EVP_MD_CTX_free(W.sha);
        W.sha = nullptr;
    }
    hdr->revision = ZQX_REVISION;
    hdr->ver[0] = ZQX_VER1;
    hdr->ver[1] = ZQX_VER2;
    hdr->ver[2] = ZQX_VER3;
    hdr->ver[3] = ZQX_VER4;
    hdr->r24 = 0;
    // The header is hashed with a zero digest field; the real digest arrives only in the final
    // rewrite.
    memset(hdr->digest, 0, sizeof hdr->digest);
    hdr->minilen = 0;

    W.hashing = true;
    W.scrambling = false;
    // The scrambler starts from reset at the first byte of micro_a, because the plain header does
    // not advance its state.
    zqx_scramble_reset(&W.scr);
    vecwrite(hdr, ZQX_HEADER_SIZE, 1);

    // From here every byte, padding and markers included, forms one continuous scrambled stream up
    // to the trailer.
    W.scrambling = true;
    vecwrite(micro_a, ZQX_MICRO_ROW, hdr->micro_rows);
    vecwrite(micro_b, ZQX_MICRO_ROW, hdr->micro_rows);
    vecwrite(logpol, ZQX_LOGPOL_SIZE, hdr->nlogpol);

    // The main and list records are not hashed; their pointer fields are written as zeros so that a
    // table does not depend on where the compiler's memory happened to lie.
    W.hashing = false;
    // A copy, so m keeps its own pointers for the array sections written below.
    zqx_main mc = *m;
    for (int t = 0; t < ZQX_NTAGS; t++) {
        zqx_acdesc *d = &mc.ac[t];
        d->dense = d->sidx = d->strans = d->fail = d->firstrule = d->cmap = nullptr;
        d->rules = d->extras = nullptr;
    }
    mc.ct_first = mc.ct_count = mc.ct_vars = mc.globals = mc.dports = mc.opts = mc.ev_first = nullptr;
    mc.ports = nullptr;
    mc.fltdefs = mc.pool = mc.uri = mc.evrules = mc.lexops = mc.bytesets = mc.regexes = mc.strms = nullptr;
    mc.contexts = mc.pset_a = mc.pset_b = nullptr;
    mc.insns = nullptr;
    vecwrite(&mc, sizeof mc, 1);
    zqx_list lc = *list;
    for (int i = 0; i < ZQX_L_COUNT; i++) lc.a[i].p = nullptr;
    vecwrite(&lc, sizeof lc, 1);
    W.hashing = true;

    // A reader must repeat this section order exactly, since both tag numbers and scrambler state
    // depend on it.
    vecwrite(m->ct_first, 4, m->nctypes);
    vecwrite(m->ct_count, 4, m->nctypes);
    vecwrite(m->ct_vars, 4, m->nctypes);
    vecwrite(m->globals, 4, m->nglobals);
    vecwrite(m->ports, sizeof(zqx_ctport), m->nports);
    vecwrite(m->dports, 4, m->ndports);
    vecwrite(list->a[ZQX_L_IFCFG].p, sizeof(zqx_ifcfg), list->a[ZQX_L_IFCFG].n);
    vecwrite(list->a[ZQX_L_PKTRULES].p, sizeof(zqx_pktrule), list->a[ZQX_L_PKTRULES].n);
    vecwrite(list->a[ZQX_L_SCHED].p, ZQX_SCHED_SIZE, list->a[ZQX_L_SCHED].n);
    vecwrite(list->a[ZQX_L_MAC].p, ZQX_MAC_SIZE, list->a[ZQX_L_MAC].n);
    vecwrite(list->a[ZQX_L_PORTS].p, sizeof(zqx_portrange), list->a[ZQX_L_PORTS].n);
    vecwrite(list->a[ZQX_L_IPMASK].p, ZQX_IPENT_SIZE, list->a[ZQX_L_IPMASK].n);
    vecwrite(list->a[ZQX_L_IPRANGE].p, ZQX_IPENT_SIZE, list->a[ZQX_L_IPRANGE].n);
    vecwrite(m->contexts, ZQX_CONTEXT_SIZE, m->ncontexts);
    // Both pset arrays are always 256 entries of 32 bytes.
    vecwrite(m->pset_a, 32, 256);
    vecwrite(m->pset_b, 32, 256);
    // The magic word and packet pool form one unmarked section closed only by padding, so no tag
    // number is used; the pool, and opts with uri, below are handled the same way.
    obfwrite(&m->magic, 4, 1);
    obfwrite(list->a[ZQX_L_PKTPOOL].p, 1, list->a[ZQX_L_PKTPOOL].n);
    pad();
    vecwrite(list->a[ZQX_L_USERS].p, ZQX_USER_SIZE, list->a[ZQX_L_USERS].n);
    vecwrite(list->a[ZQX_L_PROCS].p, ZQX_PROC_SIZE, list->a[ZQX_L_PROCS].n);
    obfwrite(m->pool, 1, m->poollen);
    pad();
    // A negative option count writes nothing.
    obfwrite(m->opts, 8, m->nopts > 0 ? (size_t)m->nopts : 0);
    obfwrite(m->uri, 1, m->urilen);
    pad();
    vecwrite(m->ev_first, 4, m->nevents);
    vecwrite(m->evrules, sizeof(zqx_patrule), m->nevrules);
    vecwrite(m->insns, sizeof(zqx_insn), m->ninsns);
    vecwrite(m->lexops, ZQX_LEXOP_SIZE, m->nlexops);
    vecwrite(m->bytesets, ZQX_BYTESET_SIZE, m->nbytesets);
    vecwrite(m->regexes, sizeof(zqx_bpreg), m->nregexes);
    vecwrite(m->strms, sizeof(zqx_hpstr), m->nstrms);
    vecwrite(m->fltdefs, ZQX_FLTDEF_SIZE, m->nfltdefs);
    // Descriptor arrays follow one another with no padding or markers; each descriptor totals
    // zqx_acblob_size bytes.
    for (int t = 0; t < ZQX_NTAGS; t++) {
        const zqx_acdesc *d = &m->ac[t];
        if (d->nstates == 0) continue;
        size_t r = (size_t)d->nr + d->na + 1;
        obfwrite(d->dense, 1024, d->ndense);
        obfwrite(d->sidx, 4, d->nstates);
        obfwrite(d->strans, 4, d->nstrans);
        obfwrite(d->fail, 4, d->nstates);
        obfwrite(d->firstrule, 4, d->nstates);
        obfwrite(d->rules, sizeof(zqx_patrule), r);
        obfwrite(d->extras, ZQX_RULEEXTRA_SIZE, r);
        obfwrite(d->cmap, 4, (size_t)d->nk + 1);
    }

    // Trailer and header rewrite: plain, outside the digest. Every step is checked, since a table that
    // lost its last bytes or its digest would only be refused later by the driver.
    W.hashing = false;
    W.scrambling = false;
    // The trailer follows the last descriptor byte directly, without padding.
    uint32_t trailer = m->magic;
    obfwrite(&trailer, 4, 1);
    if (W.sha) {
        unsigned int dl = 0;
        uint8_t md[EVP_MAX_MD_SIZE];
        // Only a 20-byte result, the SHA-1 length, is stored; otherwise the header keeps a zero
        // digest.
        if (EVP_DigestFinal_ex(W.sha, md, &dl) == 1 && dl == 20) {
            memcpy(hdr->digest, md, 20);
            if (zqc_stdout) printf("hash: %02x%02x%02x%02x\n", md[0], md[1], md[2], md[3]);
        } else if (zqc_stdout) {
            fprintf(stderr, "failed to finalize sha\n");
        }
        EVP_MD_CTX_free(W.sha);
        W.sha = nullptr;
    }
    // The header is rewritten in place at offset 0; a stream that cannot seek fails here and the
    // call returns -1.
    if (fflush(out) != 0 || fseek(out, 0, SEEK_SET) != 0) W.failed = true;
    // Only the first 48 header bytes are rewritten, and not at all once an earlier write has
    // failed.
    if (!W.failed && fwrite(hdr, 1, 48, out) != 48) W.failed = true;
    if (fflush(out) != 0) W.failed = true;

    free(micro_a);
    free(micro_b);
    free(logpol);
    free_list(list);
    free_main(m);
    return W.failed ? -1 : 0;
}
