// User and group names for the metadata module's credential queries. A query answers at once from what
// the cache holds (an empty name for an id not known yet) and queues missing and expired ids; the
// resolver thread looks them up in the user database and keeps each name for a while.
#ifndef METAINV_CREDENTIAL_CACHE_H
#define METAINV_CREDENTIAL_CACHE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <list>
#include <map>
#include <string>

#include "metainvUtil.h"

#define METACRED_EXPORT __attribute__((visibility("default")))

#define CREDENTIAL_TYPE_USER 0
#define CREDENTIAL_TYPE_GROUP 1

// One name look-up: type 0 uid, 1 gid. Writes a NUL-terminated name into name (size bytes) and returns 1,
// or 0 when the database has no entry. Tests put their own in place to count or fail the look-ups.
typedef int (*metainv_credential_lookup_fn)(int type, int id, char *name, size_t size);

extern "C" {
// Puts lookup in place of the user database (NULL restores it); returns the one replaced (NULL for the
// database).
METACRED_EXPORT metainv_credential_lookup_fn MetaInvSetCredentialLookup(metainv_credential_lookup_fn lookup);
}

typedef struct credential_node_t {
    std::string name;
    time_t expiry;  // seconds; looked up again after this
} credential_node_t;

class CredentialCache {
public:
    CredentialCache();
    virtual ~CredentialCache();
    CredentialCache(const CredentialCache &) = delete;
    CredentialCache &operator=(const CredentialCache &) = delete;

    bool Init();
    // Stops and joins the resolver and empties the maps. The locks live on with the object: handlers that
    // a forced stop left behind may still be inside QueryCredential.
    void Deinit();
    bool QueryCredential(MetaUtilQueryCredentialOption_t *option);
    std::string QueryCredentialByType(int type, int id);
    void QueryPendingNamesByType(int type);
    void QueryThreadWaitSignal();
    void FlushCache();
    void Dump();
    std::map<int, credential_node_t> &GetCredentailMapByType(int type);
    std::list<int> &GetPendingListByType(int type);

    // How long a name stays fresh, in seconds. Writable so that tests can shorten it.
    static METACRED_EXPORT int64_t CacheExpireTimePeriodInSecond;

private:
    static void *QueryThreadFunction(void *self);

    bool initialised_ = false;
    std::map<int, credential_node_t> users_;
    std::map<int, credential_node_t> groups_;
    pthread_mutex_t mapMutex_;
    pthread_t thread_{};
    std::atomic<bool> running_{false};
    pthread_mutex_t wakeMutex_;
    pthread_cond_t cond_;
    pthread_mutex_t pendingMutex_;
    std::list<int> userPending_;
    std::list<int> groupPending_;
};

#endif
