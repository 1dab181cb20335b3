/*
 * Keeps one reference-counted configuration record per (VM uuid, cache type) in a process-wide
 * map, keyed by the uuid text plus a type suffix. scancache_vm_cfg_set builds a complete record,
 * including a SHA-256 digest of policy, tenant and id, and swaps it into the map under the
 * registry mutex. scancache_vm_cfg_get finds a record and takes a reference under that same mutex,
 * and scancache_vm_cfg_put gives it back. A replaced record stays allocated until its last
 * reference is put, and both set and put free records only after the mutex is released.
 */
#include "config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include <openssl/evp.h>

#include "qelo_lock.h"
#include "qelo_log.h"

#define CONFIG_LOG(level, fmt, ...) QELO_LOG_AT(level, "scancache/config", __LINE__, __func__, fmt, ##__VA_ARGS__)

namespace {

// The registry: key text -> record. Its mutex also guards every record's refcount.
struct ConfigRegistry {
    LockMutex mutex;
    std::map<std::string, scancache_vmconfig_s *> map;
};

ConfigRegistry &Registry()
{
    // Never destroyed: records may still be put back by threads running during process exit.
    static ConfigRegistry *registry = new ConfigRegistry;
    return *registry;
}

// "/%2d": a slash, then the type right-aligned in two characters.
std::string TypeSuffix(scancache_type_t type)
{
    char buf[16];
    // Type 3 gives "/ 3" and type 12 gives "/12". A negative or three-digit type only widens the
    // text, which 16 bytes hold for any int, so distinct types always give distinct keys.
    snprintf(buf, sizeof buf, "/%2d", (int)type);
    return buf;
}

void PutLE32(unsigned char *out, uint32_t v)
{
    // The lowest byte comes first whatever the host byte order, so the digest input is the same on
    // every platform: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out[i] = (unsigned char)(v >> (8 * i));
}

bool ConfigDigest(uint32_t policy, uint32_t tenant, const char *id, unsigned char *out)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    unsigned char ids[8];
    PutLE32(ids, policy);
    PutLE32(ids + 4, tenant);
    unsigned int len = 0;
    // The digest covers the 8 id bytes, then the id text without its terminator. It succeeds only
    // if every step succeeds and exactly SCANCACHE_DIGEST_LEN bytes come out, so on any failure
    // the caller discards out.
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) == 1 && EVP_DigestUpdate(ctx, ids, sizeof ids) == 1 &&
              EVP_DigestUpdate(ctx, id, strlen(id)) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1 &&
              len == SCANCACHE_DIGEST_LEN;
    // The context is freed on the success path and the failure path alike.
    EVP_MD_CTX_free(ctx);
    return ok;
}

void FreeConfig(scancache_vmconfig_s *config)
{
    free(config->key);
    free(config);
}

}  // namespace

extern "C" void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy, uint32_t tenant,
                                     const char *id)
{
    if (!uuid) {
        CONFIG_LOG(QELO_LOG_ERR, "no uuid given for type %d", (int)type);
        return;
    }
    // A NULL id hashes exactly like an empty id, so the two give the same digest.
    if (!id)
        id = "";
    const std::string suffix = TypeSuffix(type);
    const std::string key = std::string(uuid) + suffix;

    unsigned char digest[SCANCACHE_DIGEST_LEN];
    if (!ConfigDigest(policy, tenant, id, digest))
        return;

    scancache_vmconfig_s *config = static_cast<scancache_vmconfig_s *>(calloc(1, sizeof *config));
    char *key_copy = static_cast<char *>(malloc(key.size() + 1));
    // Either allocation failing frees both, since free(NULL) does nothing, and returns before the
    // registry is touched.
    if (!config || !key_copy) {
        free(config);
        free(key_copy);
        CONFIG_LOG(QELO_LOG_CRIT, "can't alloc vmconfig");
        return;
    }
    memcpy(key_copy, key.c_str(), key.size() + 1);
    // The record is filled in completely before it is published below, because holders read its
    // fields without the mutex.
    config->refcount = 1;
    config->key = key_copy;
    config->policy = policy;
    memcpy(config->digest, digest, sizeof digest);
    config->tenant = tenant;

    CONFIG_LOG(QELO_LOG_NOTICE, "set config for <%s> type %d policy=%d tenant=%d id=%s->%s\n", uuid, (int)type,
               (int)policy, (int)tenant, suffix.c_str(), id);

    scancache_vmconfig_s *old = NULL;
    {
        ConfigRegistry &reg = Registry();
        ScopeLock guard(&reg.mutex);
        // For a new key, operator[] inserts a NULL slot. An existing record loses the registry's
        // reference here; a getter still holding one keeps it alive until its put.
        scancache_vmconfig_s *&slot = reg.map[key];
        if (slot && --slot->refcount == 0)
            old = slot;
        slot = config;
    }
    if (old)
        FreeConfig(old);
}

extern "C" scancache_vmconfig_s *scancache_vm_cfg_get_(const char *uuid, scancache_type_t type)
{
    if (!uuid)
        return NULL;
    ConfigRegistry &reg = Registry();
    auto it = reg.map.find(std::string(uuid) + TypeSuffix(type));
    // A NULL slot counts as no entry.
    if (it == reg.map.end() || !it->second)
        return NULL;
    CONFIG_LOG(QELO_LOG_INFO, "get config for <%s> type %d -> policy=%d", uuid, (int)type,
               (int)it->second->policy);
    return it->second;
}

extern "C" scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type)
{
    ConfigRegistry &reg = Registry();
    ScopeLock guard(&reg.mutex);
    // The lookup and the increment happen under one lock, so a concurrent set cannot free the
    // record between them.
    scancache_vmconfig_s *config = scancache_vm_cfg_get_(uuid, type);
    if (config)
        ++config->refcount;
    return config;
}

extern "C" void scancache_vm_cfg_put(scancache_vmconfig_s *config)
{
    if (!config)
        return;
    bool last;
    {
        ConfigRegistry &reg = Registry();
        ScopeLock guard(&reg.mutex);
        // Example: the registry holds 1 and a getter makes it 2. A set then replaces the record
        // (2→1, kept), and the getter's put takes it 1→0 and frees it.
        last = --config->refcount == 0;
    }
    if (last)
        FreeConfig(config);
}
