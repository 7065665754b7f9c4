// The private "skevlin-data" URL scheme: serves binary parts (a point list's index, colour codes)
// from memory to the map page, making parts on worker threads as the page asks for them.
#pragma once

#include "skevlin/background_work.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

#include <functional>
#include <vector>

class QBuffer;
class QWebEngineProfile;

namespace skevlin {

// Each part is reachable under an unguessable name, once, and only from the map page, whose
// requests carry this handler's token (MapPageRequestGuard); every other request fails and
// leaves the name as it was. Nothing else is reachable through the scheme.
class PayloadSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    ~PayloadSchemeHandler() override;

    // The profile's handler, installed on first use.
    static PayloadSchemeHandler* for_profile(QWebEngineProfile* profile);

    // What the map page's requests to the scheme carry in MAP_PAGE_HEADER.
    QByteArray page_token() const { return _token; }

    // `owner` keeps the bytes of `part` alive while the part waits to be served; `served` runs
    // once the engine has it (never for a part revoked first).
    QString offer(const QByteArray& owner, const QByteArray& part, std::function<void()> served = {});

    // Offers bytes that `make` computes off the GUI thread once they are asked for. Such
    // parts are made one after another, and only while fewer than MAX_IN_FLIGHT of them are
    // being made or read by the engine, so that a large list never exists whole in memory.
    QString offer_on_request(std::function<QByteArray()> make);

    void revoke(const QString& name);
    bool waiting(const QString& name) const { return _parts.contains(name); }
    // Bytes handed to the engine so far: what the renderer has been sent.
    qint64 served_bytes() const { return _served_bytes; }

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    struct Offer {
        QByteArray owner;
        QByteArray part;
        bool ready = true;
        QPointer<QWebEngineUrlRequestJob> waiting;
        std::function<QByteArray()> make;   // parts made on request
        std::function<void()> served;
    };

    static constexpr int MAX_IN_FLIGHT = 2;

    void pump();
    void make_in_background(std::function<QByteArray()> make, std::function<void(QByteArray)> done);
    static QString new_name();
    QBuffer* serve(QWebEngineUrlRequestJob* job, const QString& name);

    const QByteArray _token = new_name().toLatin1();
    QHash<QString, Offer> _parts;
    std::vector<BackgroundTask<bool>> _makers;
    QStringList _queue;   // names of requested parts waiting to be made
    int _in_flight = 0;
    qint64 _served_bytes = 0;
};

}  // namespace skevlin
