#include "skevlin/payload_scheme_handler.h"

#include "skevlin/map_page_guard.h"
#include "skevlin/map_widget.h"
#include "skevlin/offline_tiles_handler.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <memory>
#include <utility>

namespace skevlin {

namespace {

class OwningBuffer : public QBuffer {
public:
    explicit OwningBuffer(QByteArray owner) : _owner(std::move(owner)) {}

private:
    QByteArray _owner;
};

}  // namespace

void MapWidget::register_url_schemes()
{
    QWebEngineUrlScheme scheme(PAYLOAD_SCHEME);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // Measured on Qt 6.4: fetch() refuses custom schemes, an asynchronous XMLHttpRequest from
    // the file-URL page works with these flags. The page's security policy applies to the
    // scheme like to any other (it names it in connect-src).
    scheme.setFlags(QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    OfflineTilesHandler::register_scheme();
}

PayloadSchemeHandler::~PayloadSchemeHandler()
{
    for (BackgroundTask<bool>& task : _makers)
        task.wait();
}

PayloadSchemeHandler* PayloadSchemeHandler::for_profile(QWebEngineProfile* profile)
{
    const QByteArray scheme(MapWidget::PAYLOAD_SCHEME);
    auto* existing = const_cast<QWebEngineUrlSchemeHandler*>(profile->urlSchemeHandler(scheme));
    if (existing)
        return static_cast<PayloadSchemeHandler*>(existing);
    auto* handler = new PayloadSchemeHandler(profile);
    profile->installUrlSchemeHandler(scheme, handler);
    return handler;
}

QString PayloadSchemeHandler::offer(const QByteArray& owner, const QByteArray& part, std::function<void()> served)
{
    const QString name = new_name();
    _parts.insert(name, Offer{owner, part, true, {}, {}, std::move(served)});
    return name;
}

QString PayloadSchemeHandler::offer_on_request(std::function<QByteArray()> make)
{
    const QString name = new_name();
    _parts.insert(name, Offer{{}, {}, false, {}, std::move(make), {}});
    return name;
}

void PayloadSchemeHandler::revoke(const QString& name)
{
    auto it = _parts.find(name);
    if (it == _parts.end())
        return;
    if (it->waiting)
        it->waiting->fail(QWebEngineUrlRequestJob::RequestAborted);
    _parts.erase(it);
}

void PayloadSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    const QString name = url.path();
    const bool from_page = job->initiator().scheme() == QLatin1String("file") &&
                           job->requestHeaders().value(MAP_PAGE_HEADER) == _token;
    if (job->requestMethod() != "GET" || !from_page || url.hasQuery() || url.hasFragment()) {
        qCWarning(lcMapWidget) << "Refused payload request" << url.toString() << "from"
                               << job->initiator().toString();
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    auto it = _parts.find(name);
    if (it == _parts.end() || it->waiting) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    if (!it->ready) {
        it->waiting = job;
        if (it->make) {
            _queue << name;
            pump();
        }
        return;
    }
    serve(job, name);
}

// Starts making requested parts while there is room.
void PayloadSchemeHandler::pump()
{
    while (_in_flight < MAX_IN_FLIGHT && !_queue.isEmpty()) {
        const QString name = _queue.takeFirst();
        auto it = _parts.find(name);
        if (it == _parts.end())
            continue;   // revoked
        if (!it->waiting) {
            _parts.erase(it);   // the request went away; each name is asked for once
            continue;
        }
        ++_in_flight;
        make_in_background(std::exchange(it->make, nullptr), [this, name](QByteArray bytes) {
            auto it = _parts.find(name);
            if (it == _parts.end() || !it->waiting) {
                if (it != _parts.end())
                    _parts.erase(it);
                --_in_flight;
                pump();
                return;
            }
            it->part = std::move(bytes);
            it->ready = true;
            QWebEngineUrlRequestJob* job = it->waiting;
            it->waiting = nullptr;
            QBuffer* buffer = serve(job, name);
            // Room for the next part once the engine has read this one.
            connect(buffer, &QObject::destroyed, this, [this] {
                --_in_flight;
                pump();
            });
        });
    }
}

// Runs `make` off the GUI thread and hands its bytes to `done` on this one (empty bytes should
// `make` fail, so that the page's request ends and the next part can start).
void PayloadSchemeHandler::make_in_background(std::function<QByteArray()> make,
                                              std::function<void(QByteArray)> done)
{
    std::erase_if(_makers, [](const BackgroundTask<bool>& task) { return !task.is_running(); });
    auto bytes = std::make_shared<QByteArray>();
    _makers.push_back(run_in_background<bool>(
        this,
        [make = std::move(make), bytes](WorkControl&) {
            *bytes = make();
            return true;
        },
        {.ended = [bytes, done = std::move(done)] { done(std::move(*bytes)); }}));
}

QString PayloadSchemeHandler::new_name()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString name;
    for (quint32 w : words)
        name += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
    return name;
}

// Each name is served once: the offer goes with its reply.
QBuffer* PayloadSchemeHandler::serve(QWebEngineUrlRequestJob* job, const QString& name)
{
    auto it = _parts.find(name);
    // A part is a view into its owner's bytes: the buffer must keep the owner alive, or a
    // newer point list frees them while the engine's IO thread is still reading.
    auto* buffer = new OwningBuffer(it->owner);
    buffer->setData(it->part);
    _served_bytes += it->part.size();
    const std::function<void()> served = std::move(it->served);
    _parts.erase(it);
    buffer->open(QIODevice::ReadOnly);
    QObject::connect(job, &QObject::destroyed, buffer, &QObject::deleteLater);
    job->reply(QByteArrayLiteral("application/octet-stream"), buffer);
    if (served)
        served();
    return buffer;
}

}  // namespace skevlin
