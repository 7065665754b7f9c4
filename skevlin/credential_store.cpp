/*
 * Reads, writes and deletes one keychain entry, each call waiting in a local event loop until its
 * job ends. Without an application object a call fails at once with an error, and the insecure
 * fallback is switched off for every job.
 */
#include "skevlin/credential_store.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <qt6keychain/keychain.h>

namespace skevlin {

namespace {

// QtKeychain jobs are asynchronous; configuration reads and writes are synchronous steps.
void run_job(QKeychain::Job& job)
{
    // The jobs live on the caller's stack, so they must not delete themselves when finished.
    job.setAutoDelete(false);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    // Leaving out user input keeps clicks and keys from re-entering the program during the wait;
    // timers and other events still run.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

std::optional<QString> KeychainCredentialStore::read_api_key(QString* error)
{
    if (!QCoreApplication::instance()) {
        *error = QStringLiteral("no application event loop");
        return std::nullopt;
    }
    QKeychain::ReadPasswordJob job(KEYCHAIN_SERVICE);
    job.setInsecureFallback(false);
    job.setKey(KEYCHAIN_API_KEY_ENTRY);
    run_job(job);
    if (job.error() == QKeychain::NoError)
        return job.textData();
    // A missing entry leaves error untouched, which is how a caller tells it from a failed read.
    if (job.error() != QKeychain::EntryNotFound)
        *error = job.errorString();
    return std::nullopt;
}

bool KeychainCredentialStore::write_api_key(const QString& key, QString* error)
{
    if (!QCoreApplication::instance()) {
        *error = QStringLiteral("no application event loop");
        return false;
    }
    if (key.isEmpty()) {
        QKeychain::DeletePasswordJob job(KEYCHAIN_SERVICE);
        job.setInsecureFallback(false);
        job.setKey(KEYCHAIN_API_KEY_ENTRY);
        run_job(job);
        // Removing an entry that does not exist counts as done.
        if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound)
            return true;
        *error = job.errorString();
        return false;
    }
    QKeychain::WritePasswordJob job(KEYCHAIN_SERVICE);
    job.setInsecureFallback(false);
    job.setKey(KEYCHAIN_API_KEY_ENTRY);
    job.setTextData(key);
    run_job(job);
    if (job.error() == QKeychain::NoError)
        return true;
    *error = job.errorString();
    return false;
}

}  // namespace skevlin
