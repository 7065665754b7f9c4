#include "skevlin/map_widget.h"

#include "skevlin/device_table.h"
#include "skevlin/map_payload.h"
#include "skevlin/map_page_guard.h"
#include "skevlin/tile_cache.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <utility>

namespace skevlin {

Q_LOGGING_CATEGORY(lcMapWidget, "skevlin.map_widget")

namespace {

constexpr int MAX_CRASH_RELOADS = 3;

class OwningBuffer : public QBuffer {
public:
    explicit OwningBuffer(QByteArray owner) : _owner(std::move(owner)) {}

private:
    QByteArray _owner;
};

// Serves payload parts from memory to the map page. Each part is reachable under an
// unguessable name, once, and only from the map page, whose requests carry this handler's
// token (MapPageRequestGuard); every other request fails and leaves the name as it was.
// Nothing else is reachable through the scheme.
class PayloadSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    ~PayloadSchemeHandler() override
    {
        for (QThread* t : std::as_const(_threads)) {
            t->wait();
            delete t;
        }
    }

    static PayloadSchemeHandler* for_profile(QWebEngineProfile* profile)
    {
        const QByteArray scheme(MapWidget::PAYLOAD_SCHEME);
        auto* existing = const_cast<QWebEngineUrlSchemeHandler*>(profile->urlSchemeHandler(scheme));
        if (existing)
            return static_cast<PayloadSchemeHandler*>(existing);
        auto* handler = new PayloadSchemeHandler(profile);
        profile->installUrlSchemeHandler(scheme, handler);
        return handler;
    }

    // What the map page's requests to the scheme carry in MAP_PAGE_HEADER.
    QByteArray page_token() const { return _token; }

    // `owner` keeps the bytes of `part` alive while the part waits to be served.
    QString offer(const QByteArray& owner, const QByteArray& part)
    {
        const QString name = new_name();
        _parts.insert(name, Offer{owner, part, true, {}, {}});
        return name;
    }

    // Offers bytes that `make` computes on a thread of its own; a request that comes first
    // waits for them.
    QString offer_later(std::function<QByteArray()> make)
    {
        const QString name = new_name();
        _parts.insert(name, Offer{{}, {}, false, {}, {}});
        make_in_thread(std::move(make), [this, name](QByteArray bytes) {
            auto it = _parts.find(name);
            if (it == _parts.end())
                return;   // revoked meanwhile
            it->part = std::move(bytes);
            it->ready = true;
            if (it->waiting)
                serve(it->waiting, name);
        });
        return name;
    }

    // Offers bytes that `make` computes on a thread of its own once they are asked for. Such
    // parts are made one after another, and only while fewer than MAX_IN_FLIGHT of them are
    // being made or read by the engine, so that a large list never exists whole in memory.
    QString offer_on_request(std::function<QByteArray()> make)
    {
        const QString name = new_name();
        _parts.insert(name, Offer{{}, {}, false, {}, std::move(make)});
        return name;
    }

    void revoke(const QString& name)
    {
        auto it = _parts.find(name);
        if (it == _parts.end())
            return;
        if (it->waiting)
            it->waiting->fail(QWebEngineUrlRequestJob::RequestAborted);
        _parts.erase(it);
    }
    bool waiting(const QString& name) const { return _parts.contains(name); }

    void requestStarted(QWebEngineUrlRequestJob* job) override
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

private:
    struct Offer {
        QByteArray owner;
        QByteArray part;
        bool ready = true;
        QPointer<QWebEngineUrlRequestJob> waiting;
        std::function<QByteArray()> make;   // parts made on request
    };

    static constexpr int MAX_IN_FLIGHT = 2;

    // Starts making requested parts while there is room.
    void pump()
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
            make_in_thread(std::exchange(it->make, nullptr), [this, name](QByteArray bytes) {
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

    // Runs `make` on a thread of its own and hands its bytes to `done` on this one.
    void make_in_thread(std::function<QByteArray()> make, std::function<void(QByteArray)> done)
    {
        auto result = std::make_shared<QByteArray>();
        QThread* thread = QThread::create([make = std::move(make), result] { *result = make(); });
        _threads << thread;
        connect(thread, &QThread::finished, this, [this, thread, result, done = std::move(done)] {
            _threads.removeOne(thread);
            thread->deleteLater();
            done(std::move(*result));
        });
        thread->start(QThread::LowPriority);
    }

    static QString new_name()
    {
        quint32 words[4];
        QRandomGenerator::system()->fillRange(words);
        QString name;
        for (quint32 w : words)
            name += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
        return name;
    }

    // Each name is served once: the offer goes with its reply.
    QBuffer* serve(QWebEngineUrlRequestJob* job, const QString& name)
    {
        auto it = _parts.find(name);
        // A part is a view into its owner's bytes: the buffer must keep the owner alive, or a
        // newer point list frees them while the engine's IO thread is still reading.
        auto* buffer = new OwningBuffer(it->owner);
        buffer->setData(it->part);
        _parts.erase(it);
        buffer->open(QIODevice::ReadOnly);
        QObject::connect(job, &QObject::destroyed, buffer, &QObject::deleteLater);
        job->reply(QByteArrayLiteral("application/octet-stream"), buffer);
        return buffer;
    }

    const QByteArray _token = new_name().toLatin1();
    QHash<QString, Offer> _parts;
    QList<QThread*> _threads;
    QStringList _queue;   // names of requested parts waiting to be made
    int _in_flight = 0;
};

bool is_external_link(const QUrl& url)
{
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// A page opened by a link with a target: hands its first navigation to the system browser.
class ExternalLinkPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        if (is_external_link(url))
            QDesktopServices::openUrl(url);
        deleteLater();
        return false;
    }
};

// The map never navigates away from itself: links go to the system browser.
class MapPage : public QWebEnginePage {
public:
    MapPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}
    QUrl map_url;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override
    {
        if (main_frame && url.adjusted(QUrl::RemoveFragment) == map_url)
            return true;
        if (type == NavigationTypeLinkClicked && is_external_link(url))
            QDesktopServices::openUrl(url);
        else
            qCInfo(lcMapWidget) << "Blocked navigation to" << url.toString();
        return false;
    }

    QWebEnginePage* createWindow(WebWindowType) override
    {
        return new ExternalLinkPage(profile(), this);
    }
};

QString canonical_or_absolute(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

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
}

MapWidget::MapLocation MapWidget::locate_map_folder(const QString& application_dir)
{
    MapLocation location;
    QString base = qEnvironmentVariable("SKEVLIN_RESOURCE_BASE");
    if (base.isEmpty())
        base = QDir::cleanPath(QDir(application_dir).absoluteFilePath(QStringLiteral("../share/skevlin")));
    if (QFileInfo(base).isDir()) {
        location.packaged = true;
        location.resource_base = canonical_or_absolute(base);
        const QString parent = QFileInfo(location.resource_base).absolutePath();
        const QStringList candidates = {
            location.resource_base + QStringLiteral("/skevlin/resources/map"),
            parent + QStringLiteral("/skevlin/resources/map"),
            parent + QStringLiteral("/_internal/skevlin/resources/map"),
        };
        location.folder = canonical_or_absolute(candidates.first());
        for (const QString& candidate : candidates) {
            if (QFileInfo::exists(candidate + QStringLiteral("/map.html"))) {
                location.folder = canonical_or_absolute(candidate);
                break;
            }
        }
        return location;
    }
    location.folder = canonical_or_absolute(QStringLiteral(SKEVLIN_SOURCE_DIR "/resources/map"));
    return location;
}

MapWidget::MapWidget(const AppConfig& config, QWidget* parent) : QWidget(parent), _config(config)
{
    bridge = new MapBridge(this);

    _view = new QWebEngineView(this);
    // No Back/Reload/View-source menu on the map, and dropped files go to the window (an import)
    // instead of being opened by the view.
    _view->setContextMenuPolicy(Qt::NoContextMenu);
    _view->setAcceptDrops(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_view);

    auto* page = new MapPage(map_profile(_config), _view);
    _view->setPage(page);
    restrict_map_page_settings(page);

    _channel = new QWebChannel(_view);
    _channel->registerObject(QStringLiteral("bridge"), bridge);
    page->setWebChannel(_channel);
    auto* handler = PayloadSchemeHandler::for_profile(page->profile());

    const MapLocation location = locate_map_folder(QCoreApplication::applicationDirPath());
    const QString html = location.folder + QStringLiteral("/map.html");
    _map_url = QUrl::fromLocalFile(html);
    page->map_url = _map_url;
    page->setUrlRequestInterceptor(
        new MapPageRequestGuard(PAYLOAD_SCHEME, handler->page_token(), _map_url, page));
    if (!QFileInfo::exists(html)) {
        qCWarning(lcMapWidget) << "Map page not found:" << html;
        QDir().mkpath(DATA_DIR());
    }

    // A refused navigation (a link) also starts and ends a "load"; only a load of the map page
    // itself replaces the page that holds the points.
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus &&
            info.url().adjusted(QUrl::RemoveFragment) == _map_url)
            _on_load_started();
    });
    connect(_view, &QWebEngineView::loadFinished, this, &MapWidget::_on_load_finished);
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                _on_render_process_terminated(int(status), code);
            });
    _view->load(_map_url);
}

MapWidget::~MapWidget()
{
    _cancel_layout();
    for (QThread* t : std::as_const(_layout_threads)) {
        t->wait();
        delete t;
    }
    _revoke_offers();
}

void MapWidget::run_js(const QString& code)
{
    _view->page()->runJavaScript(code, QWebEngineScript::MainWorld);
}

void MapWidget::set_points(const QByteArray& payload_json)
{
    _forget_points();
    _has_points = true;
    _points = payload_json;
    if (_ready) {
        _send_points(_points);
        _send_held();
    }
}

void MapWidget::set_points(const Selection& selection)
{
    if (!selection.table()) {
        set_points(QByteArrayLiteral("[]"));
        return;
    }
    if (selection.count() < WRITE_AT_ONCE_BELOW) {
        set_points(points_payload(*selection.table(), selection.rows()));
        return;
    }
    _forget_points();
    _has_points = true;
    _points_table = selection.table();
    _points_positions = selection.shared_rows();
    if (_ready) {
        // Until the new list is in force, a click on the old one would name the wrong device.
        run_js(QStringLiteral("window.skevlin && window.skevlin.pointsStale();"));
        _send_table_points();
    }
}

namespace {

struct LaidOut {
    std::shared_ptr<const PointsLayout> layout;
    QByteArray index;
    QByteArray payload;   // the whole list when it is small enough for a statement
};

}  // namespace

void MapWidget::_send_table_points()
{
    _laying_out = true;
    const quint64 generation = _layout_generation;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    _layout_cancel = cancel;
    auto result = std::make_shared<LaidOut>();
    QThread* thread = QThread::create([table = _points_table, positions = _points_positions, cancel, result] {
        auto is_cancelled = [&cancel] { return cancel->load(std::memory_order_relaxed); };
        PointsLayout layout = points_layout(*table, positions.get(), PART_SIZE, is_cancelled);
        if (is_cancelled())
            return;
        if (layout.total_bytes <= OUT_OF_BAND_THRESHOLD)
            result->payload = points_payload(*table, positions.get());
        result->index = std::move(layout.index);
        result->layout = std::make_shared<const PointsLayout>(std::move(layout));
    });
    _layout_threads << thread;
    connect(thread, &QThread::finished, this, [this, thread, generation, result] {
        _layout_threads.removeOne(thread);
        thread->deleteLater();
        if (generation != _layout_generation || !_ready)
            return;   // superseded
        _laying_out = false;
        _layout_cancel.reset();
        if (!result->payload.isEmpty())
            _send_points(result->payload);
        else
            _offer_layout(result->layout, std::move(result->index));
        _send_held();
    });
    thread->start();
}

void MapWidget::_offer_layout(std::shared_ptr<const PointsLayout> layout, QByteArray index)
{
    auto* handler = PayloadSchemeHandler::for_profile(_view->page()->profile());
    QStringList parts;
    for (std::size_t part = 0; part < layout->part_count(); ++part)
        parts << handler->offer_on_request([table = _points_table, positions = _points_positions, layout, part] {
            return points_part(*table, positions.get(), *layout, part);
        });
    _load_points(parts, handler->offer(index, index));
}

void MapWidget::_load_points(const QStringList& part_names, const QString& index_name)
{
    _offers << part_names << index_name;
    auto url = [](const QString& name) { return QStringLiteral("'%1:%2'").arg(QLatin1String(PAYLOAD_SCHEME), name); };
    QStringList urls;
    for (const QString& name : part_names)
        urls << url(name);
    run_js(QStringLiteral("window.skevlin && window.skevlin.loadPoints([") + urls.join(QStringLiteral(", ")) +
           QStringLiteral("], ") + url(index_name) + QStringLiteral(");"));
}

// The list on show is replaced: whatever of it is still on its way is stopped.
void MapWidget::_forget_points()
{
    _cancel_layout();
    _drop_transfer();
    _has_points = false;
    _points.clear();
    _points_table.reset();
    _points_positions.reset();
    _crash_reloads = 0;
}

void MapWidget::_cancel_layout()
{
    if (_layout_cancel)
        _layout_cancel->store(true);
    _layout_cancel.reset();
    ++_layout_generation;
    _laying_out = false;
}

void MapWidget::_command(const QString& statement)
{
    if (!_ready)
        return;
    if (_laying_out)
        _held << statement;
    else
        run_js(statement);
}

void MapWidget::_send_held()
{
    const QStringList held = std::exchange(_held, {});
    for (const QString& statement : held)
        run_js(statement);
}

void MapWidget::_send_points(const QByteArray& payload)
{
    if (payload.size() <= OUT_OF_BAND_THRESHOLD) {
        run_js(QStringLiteral("window.skevlin && window.skevlin.setPoints(") +
               QString::fromLatin1(payload) + QStringLiteral(");"));
        return;
    }
    // One statement of hundreds of megabytes blocks the GUI thread for seconds and V8 parses
    // it in quadratic time; the page fetches the same bytes instead, in parts.
    auto* handler = PayloadSchemeHandler::for_profile(_view->page()->profile());
    QStringList names;
    const auto parts = payload_parts(payload, PART_SIZE);
    for (const auto& [first, last] : parts)
        names << handler->offer(payload, QByteArray::fromRawData(payload.constData() + first, last - first));
    // The positions and types the page draws from, read off the payload on a worker thread
    // while the parts travel; the page reads the parts itself should this fail.
    _load_points(names, handler->offer_later([payload, parts] { return points_index(payload, parts); }));
}

void MapWidget::clear_points()
{
    _forget_points();
    if (_ready) {
        run_js(QStringLiteral("window.skevlin && window.skevlin.clearPoints();"));
        _send_held();
    }
}

void MapWidget::fit_bounds()
{
    _view_statement = QStringLiteral("window.skevlin && window.skevlin.fitBounds();");
    _command(_view_statement);
}

void MapWidget::zoom_to_point(double lat, double lon, int zoom)
{
    _view_statement = QStringLiteral("window.skevlin && window.skevlin.zoomToPoint(%1, %2, %3);")
                          .arg(float_text(lat), float_text(lon), QString::number(zoom));
    _command(_view_statement);
}

void MapWidget::set_highlight(double lat, double lon)
{
    _has_highlight = true;
    _highlight_lat = lat;
    _highlight_lon = lon;
    _command(QStringLiteral("window.skevlin && window.skevlin.setHighlightMarker(%1, %2);")
                 .arg(float_text(lat), float_text(lon)));
}

void MapWidget::set_view_mode(const QString& mode)
{
    _view_mode = mode;
    _command(QStringLiteral("window.skevlin && window.skevlin.setViewMode('") + mode +
             QStringLiteral("');"));
}

void MapWidget::apply_tile_config()
{
    if (apply_tile_cache_limit(_config)) {
        // The profile's network started anew: the page takes tiles again once reloaded, and
        // the load replays its points, view and highlight.
        _view->reload();
        return;
    }
    // Before the page is ready the load handler sends it.
    _command(QStringLiteral("window.skevlin && window.skevlin.initMap(") +
             QString::fromLatin1(map_init_config_payload(_config)) + QStringLiteral(");"));
}

void MapWidget::_on_load_started()
{
    _page_gone();
}

// The page and whatever it was given are gone; the remembered state is replayed on the next load.
void MapWidget::_page_gone()
{
    _ready = false;
    _cancel_layout();
    _held.clear();
    _revoke_offers();
}

void MapWidget::_on_load_finished(bool ok)
{
    if (!ok || _ready)
        return;
    _ready = true;
    apply_tile_config();
    // Commands given before the page could take them (or before a crash) are sent again.
    if (_has_points && _points_table)
        _send_table_points();
    else if (_has_points)
        _send_points(_points);
    if (!_view_mode.isEmpty())
        set_view_mode(_view_mode);
    if (!_view_statement.isEmpty())
        _command(_view_statement);
    if (_has_highlight)
        set_highlight(_highlight_lat, _highlight_lon);
    emit pageReady();
}

void MapWidget::_on_render_process_terminated(int status, int exit_code)
{
    _page_gone();
    if (status == QWebEnginePage::NormalTerminationStatus)
        return;
    qCWarning(lcMapWidget) << "Map renderer ended (status" << status << "code" << exit_code << ")";
    if (_crash_reloads >= MAX_CRASH_RELOADS) {
        qCCritical(lcMapWidget) << "Map renderer keeps failing; not reloading again";
        return;
    }
    ++_crash_reloads;
    QPointer<QWebEngineView> view = _view;
    const QUrl url = _map_url;
    QTimer::singleShot(0, this, [view, url] {
        if (view)
            view->load(url);
    });
}

void MapWidget::_drop_transfer()
{
    // Nothing to drop once every part has been asked for.
    if (!_offers.isEmpty()) {
        auto* handler = PayloadSchemeHandler::for_profile(_view->page()->profile());
        _offers.removeIf([handler](const QString& name) { return !handler->waiting(name); });
    }
    if (_ready && !_offers.isEmpty())
        run_js(QStringLiteral("window.skevlin && window.skevlin.dropLoad();"));
    _revoke_offers();
}

// Parts of a list the page no longer needs are neither made nor sent.
void MapWidget::_revoke_offers()
{
    if (_offers.isEmpty() || !_view)
        return;
    auto* handler = PayloadSchemeHandler::for_profile(_view->page()->profile());
    for (const QString& name : std::as_const(_offers))
        handler->revoke(name);
    _offers.clear();
}

}  // namespace skevlin
