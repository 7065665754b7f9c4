// The interface to the store that keeps the tile-service API key, and the installed one.
#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace skevlin {

// The platform credential store that keeps the tile-service API key. The core library only
// knows this interface; the application installs the real backend at start-up.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored key; nullopt when there is no entry. On failure returns nullopt and sets error.
    virtual std::optional<QString> read_api_key(QString* error) = 0;
    // Stores the key; an empty key removes the entry. Returns false and sets error on failure.
    virtual bool write_api_key(const QString& key, QString* error) = 0;
};
void set_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> credential_store();

}  // namespace skevlin
