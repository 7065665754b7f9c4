// The platform credential store (Secret Service, Keychain, Credential Manager) via QtKeychain.
#pragma once

#include "skevlin/config.h"

namespace skevlin {

inline const QString KEYCHAIN_SERVICE = QStringLiteral("Skevlin");
inline const QString KEYCHAIN_API_KEY_ENTRY = QStringLiteral("tile_api_key");

class KeychainCredentialStore : public CredentialStore {
public:
    std::optional<QString> read_api_key(QString* error) override;
    bool write_api_key(const QString& key, QString* error) override;
};

}  // namespace skevlin
