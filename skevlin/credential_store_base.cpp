/*
 * Holds the one installed credential store behind a mutex; callers get their own shared_ptr, so a
 * replaced store lives until they release it.
 */
#include "skevlin/credential_store_base.h"

#include <mutex>

namespace skevlin {

namespace {

std::mutex store_mutex;
std::shared_ptr<CredentialStore> installed_store;

}  // namespace

void set_credential_store(std::shared_ptr<CredentialStore> store)
{
    std::lock_guard lock(store_mutex);
    installed_store = std::move(store);
}

std::shared_ptr<CredentialStore> credential_store()
{
    std::lock_guard lock(store_mutex);
    return installed_store;
}

}  // namespace skevlin
